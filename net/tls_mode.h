// How a connection to a mail server uses TLS, as a user configures it: "starttls" (STLS or
// STARTTLS after the greeting, required), "implicit" (TLS from the first byte) or "off".
// A server text set without a mode takes DefaultTlsMode of its port.
#pragma once

#include <string_view>

enum class TlsMode { kOff, kStarttls, kImplicit };

inline constexpr int kPop3ImplicitTlsPort = 995;
inline constexpr int kSmtpImplicitTlsPort = 465;

inline const char* TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kStarttls: return "starttls";
    case TlsMode::kImplicit: return "implicit";
    case TlsMode::kOff: break;
  }
  return "off";
}

// False for any other text than the three names.
inline bool ParseTlsMode(std::string_view text, TlsMode* mode) {
  for (TlsMode m : {TlsMode::kOff, TlsMode::kStarttls, TlsMode::kImplicit}) {
    if (text == TlsModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

// Implicit TLS on the two ports that speak it from the first byte, else STLS/STARTTLS.
inline TlsMode DefaultTlsMode(int port) {
  return port == kPop3ImplicitTlsPort || port == kSmtpImplicitTlsPort ? TlsMode::kImplicit
                                                                      : TlsMode::kStarttls;
}
