// The TLS steps of CPop3Client::Login: the capabilities after the greeting (CAPA), STLS
// with its guard against bytes sent ahead of the handshake, and implicit TLS.
#include <cctype>
#include <cstring>
#include <string>

#include "pop3/pop3_client.h"
#include "pop3/pop3_protocol.h"

int CPop3Client::FailTls(const std::string& reason) {
  m_nLoginFailure = kLoginTls;
  if (!reason.empty()) m_strTlsError = reason;
  Close();
  return 0;
}

int CPop3Client::StartTlsForLogin() {
  return StartTls(m_strCaFile.c_str()) ? 1 : FailTls("");
}

int CPop3Client::NegotiateAfterGreeting(char* reply) {
  m_capabilities.clear();
  // Without TLS the session stays as it always was: USER right after the greeting.
  if (m_nTlsMode == TlsMode::kOff) return 1;
  // A server without CAPA answers -ERR: it then lists nothing, STLS included.
  if (Command(pop3::kCmdCapa, m_nLoginTimeout, reply)) {
    char line[kReplyLineMax + 2];
    for (int n = 0; n < pop3::kCapaLinesMax; ++n) {
      const int length = ReadLine(line, kReplyLineMax, m_nLoginTimeout);
      if (length == 0 && line[0] != '\n') break;  // no more lines came
      if (line[length] == '\n') line[length] = '\0';
      if (std::strcmp(line, pop3::kEndLine) == 0) break;
      // The capability's name is its first word, in any letter case.
      std::string name(line, std::strcspn(line, " "));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      m_capabilities.push_back(name);
    }
  }
  if (m_nTlsMode != TlsMode::kStarttls) return 1;
  bool offered = false;
  for (const std::string& name : m_capabilities) offered = offered || name == pop3::kCapStls;
  if (!offered) return FailTls(pop3::kTextNoStls);
  if (!Command(pop3::kCmdStls, m_nLoginTimeout, reply))
    return FailTls(std::string(pop3::kTextStlsRefused) + reply);
  // Anything after the +OK came before the handshake, from the server or from someone on
  // the way: none of it may be taken as said inside the session.
  ReceivePending();
  if (m_nRecvLen > 0) return FailTls(pop3::kTextDataAfterStls);
  return StartTlsForLogin();
}
