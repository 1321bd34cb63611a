// The TLS and log-in steps of CSmtpClient::OpenSession after the first EHLO: STARTTLS
// with its guard against bytes sent ahead of the handshake (then EHLO again, whose
// keywords alone count), and AUTH PLAIN or LOGIN, only ever over TLS.
#include <cstring>
#include <sstream>
#include <string>

#include "jcode/base64_codec.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_protocol.h"

namespace {

std::string Formatted(const char* format, const std::string& argument) {
  std::string line(format);
  line.replace(line.find("%s"), 2, argument);
  return line;
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  CBase64Codec::EncodeBase64(data.data(), data.size(), out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

void Wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}


}  // namespace

int CSmtpClient::FailSession(const std::string& reason) {
  if (m_strSessionFailure.empty()) m_strSessionFailure = reason;
  return 0;
}

bool CSmtpClient::HasExtension(const char* keyword, const char* parameter) const {
  for (const std::string& line : m_extensions) {
    // "AUTH PLAIN LOGIN", and the older "AUTH=PLAIN LOGIN".
    std::istringstream words(line);
    std::string word;
    words >> word;
    const size_t equals = word.find('=');
    std::string first = word.substr(0, equals);
    if (first != keyword) continue;
    if (parameter == nullptr) return true;
    if (equals != std::string::npos && word.substr(equals + 1) == parameter) return true;
    while (words >> word) {
      if (word == parameter) return true;
    }
  }
  return false;
}

int CSmtpClient::SecureAndAuthenticate(const std::string& heloName) {
  if (m_nTlsMode == TlsMode::kStarttls) {
    if (!HasExtension(smtp::kExtStarttls)) return FailSession(smtp::kTextNoStarttls);
    if (!Command(smtp::kCmdStarttls, smtp::kReplyReady, m_nLoginTimeout, smtp::kStepStarttls))
      return m_strLastReply.empty() || m_strLastReply == smtp::kNoReply
                 ? 0
                 : FailSession(smtp::kTextStarttlsRefused + m_strLastReply);
    // Anything after the 220 came before the handshake: never part of the session.
    ReceivePending();
    if (m_nRecvLen > 0) return FailSession(smtp::kTextDataAfterStarttls);
    if (!StartTls(m_strCaFile.c_str())) return FailSession(m_strTlsError);
    // What the server said before TLS may have been forged: ask again.
    if (!Greet(heloName)) return 0;
  }
  return m_strAuthUser.empty() ? 1 : Authenticate();
}

int CSmtpClient::Authenticate() {
  if (!TlsOn()) return FailSession(smtp::kTextAuthWithoutTls);
  std::string secret;
  int ok = 0;
  if (HasExtension(smtp::kExtAuth, smtp::kMechPlain)) {
    std::string credentials;
    credentials.push_back('\0');
    credentials += m_strAuthUser;
    credentials.push_back('\0');
    credentials += m_strAuthPassword;
    secret = Formatted(smtp::kCmdAuthPlain, Base64(credentials));
    Wipe(credentials);
    ok = Command(secret.c_str(), smtp::kReplyAuthOk, m_nLoginTimeout, smtp::kStepLogin);
  } else if (HasExtension(smtp::kExtAuth, smtp::kMechLogin)) {
    // The texts of the 334 prompts differ between servers ("VXNlcm5hbWU6", "User Name"):
    // only their code counts.
    ok = Command(smtp::kCmdAuthLogin, smtp::kReplyAuthMore, m_nLoginTimeout, smtp::kStepLogin);
    if (ok) {
      secret = Base64(m_strAuthUser) + "\r\n";
      ok = Command(secret.c_str(), smtp::kReplyAuthMore, m_nLoginTimeout, smtp::kStepLogin);
      Wipe(secret);
    }
    if (ok) {
      secret = Base64(m_strAuthPassword) + "\r\n";
      ok = Command(secret.c_str(), smtp::kReplyAuthOk, m_nLoginTimeout, smtp::kStepLogin);
    }
  } else {
    return FailSession(smtp::kTextNoMechanism);
  }
  Wipe(secret);
  if (ok) {
    m_strAuthResult = m_strLastReply;
    return 1;
  }
  if (m_strLastReply.empty() || m_strLastReply == smtp::kNoReply) return 0;  // the server went
  m_bAuthRefused = true;
  return FailSession(m_strLastReply);
}
