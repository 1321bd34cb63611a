// The TLS and submission log-in values: read, written and resolved (see tls_settings.h).
#include "storelib/tls_settings.h"

#include <utility>

namespace storelib {

namespace {

// Each field of TlsValues with its key.
struct Field {
  const char* key;
  std::optional<std::string> TlsValues::*member;
};
constexpr Field kFields[] = {
    {kKeyPopTls, &TlsValues::popTls},         {kKeyPopCaFile, &TlsValues::popCaFile},
    {kKeySmtpTls, &TlsValues::smtpTls},       {kKeySmtpCaFile, &TlsValues::smtpCaFile},
    {kKeySmtpUser, &TlsValues::smtpUser},     {kKeySmtpPassword, &TlsValues::smtpPassword},
};

}  // namespace

bool ReadTlsValues(CStoreEngine& engine, const std::string& runName, TlsValues* out) {
  *out = TlsValues{};
  for (const Field& field : kFields) {
    if (!engine.ReadValue(runName, field.key, &(out->*field.member))) return false;
  }
  return true;
}

bool WriteTlsValues(CStoreEngine& engine, const std::string& runName, const TlsValues& change) {
  for (const Field& field : kFields) {
    const std::optional<std::string>& value = change.*field.member;
    if (!value) continue;
    if (!engine.WriteValue(runName, field.key,
                           value->empty() ? std::nullopt : std::optional<std::string>(*value)))
      return false;
  }
  return true;
}

TlsValues ResolveTlsValues(const TlsValues& account, const TlsValues& servers) {
  TlsValues used;
  for (const Field& field : kFields) {
    used.*field.member = (account.*field.member) ? account.*field.member : servers.*field.member;
  }
  if (!used.popTls) used.popTls = kTlsOff;
  if (!used.smtpTls) used.smtpTls = kTlsOff;
  // The log-in's user and password belong together: an account's own user never goes out
  // with the servers' password.
  if (account.smtpUser) used.smtpPassword = account.smtpPassword;
  return used;
}

}  // namespace storelib
