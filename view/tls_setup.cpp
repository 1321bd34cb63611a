// The view's part in TLS: each client gets the run name's TLS mode, CA file and
// submission log-in before it connects, and a TLS or log-in failure of a client goes to
// the failure policy with the server as host:port and the reason in words (the outgoing
// phase's own report tells an SMTP client's).
#include <string.h>

#include <string>

#include "net/host_text.h"
#include "pop3/pop3_client.h"
#include "pop3/pop3_protocol.h"
#include "smtp/smtp_client.h"
#include "store/store.h"
#include "view/halvern_view.h"

namespace {

constexpr char kStepTls[] = "TLS";
constexpr char kStepLogin[] = "log-in";
constexpr char kStepSettings[] = "reading the TLS settings";

TlsMode ModeOf(const std::string& text) {
  TlsMode mode = TlsMode::kOff;
  ParseTlsMode(text, &mode);  // anything else reads as off, as an unset mode does
  return mode;
}

// The server as the failure lines name it: host:port, [v6]:port.
std::string Where(const std::string& hostText, int defaultPort) {
  HostText host;
  if (!ParseHostText(hostText, defaultPort, &host)) return hostText;
  const std::string name = host.host.find(':') != std::string::npos ? "[" + host.host + "]" : host.host;
  return name + ":" + std::to_string(host.port);
}

void Wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

bool CHalvernView::SetUpTls(CPop3Client& client) {
  RunTlsSettings tls;
  if (!SettingsReadTls(m_strName.c_str(), &tls)) {
    ReportFailure(StoreFailureReport(kStepSettings));
    return false;
  }
  Wipe(tls.smtpPassword);
  client.m_nTlsMode = ModeOf(tls.popTls);
  client.m_strCaFile = tls.popCaFile;
  return true;
}

bool CHalvernView::SetUpTls(CSmtpClient& client) {
  RunTlsSettings tls;
  if (!SettingsReadTls(m_strName.c_str(), &tls)) {
    ReportFailure(StoreFailureReport(kStepSettings));
    return false;
  }
  client.m_nTlsMode = ModeOf(tls.smtpTls);
  client.m_strCaFile = tls.smtpCaFile;
  client.m_strAuthUser = tls.smtpUser;
  Wipe(client.m_strAuthPassword);
  client.m_strAuthPassword = tls.smtpPassword;
  Wipe(tls.smtpPassword);
  return true;
}

bool CHalvernView::ReportTlsFailure(const CPop3Client& client) {
  if (client.m_nLoginFailure != CPop3Client::kLoginTls) return false;
  const int port = client.m_nTlsMode == TlsMode::kImplicit ? kPop3ImplicitTlsPort : pop3::kDefaultPort;
  ReportFailure({FailureSite::kPop3, FailureKind::kUnreachable, Where(client.m_strHost, port), kStepTls,
                 client.m_strTlsError});
  return true;
}
