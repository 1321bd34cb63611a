// TLS and the SMTP submission log-in, kept as values beside the fixed records (whose
// layouts stay as they are): the servers' own under a run name no principal has, and an
// account's own under its run name, which override the servers' field by field. A store
// made before these values existed reads as TLS off for both servers and no log-in.
#pragma once

#include <optional>
#include <string>

#include "storelib/engine.h"

namespace storelib {

inline constexpr char kServersRunName[] = "";  // whose values are the servers' own
inline constexpr char kKeyPopTls[] = "Mail\\PopTls";
inline constexpr char kKeyPopCaFile[] = "Mail\\PopCaFile";
inline constexpr char kKeySmtpTls[] = "Mail\\SmtpTls";
inline constexpr char kKeySmtpCaFile[] = "Mail\\SmtpCaFile";
inline constexpr char kKeySmtpUser[] = "Mail\\SmtpUser";
inline constexpr char kKeySmtpPassword[] = "Mail\\SmtpPassword";  // sealed (secret_box.h)
inline constexpr char kTlsOff[] = "off";

// One side's values as stored: unset fields are not set there.
struct TlsValues {
  std::optional<std::string> popTls, popCaFile, smtpTls, smtpCaFile, smtpUser, smtpPassword;
};

// Reads the values stored under `runName`. False: engine.Error() says why.
bool ReadTlsValues(CStoreEngine& engine, const std::string& runName, TlsValues* out);
// Writes the set fields (an empty text removes the value). The password must be sealed.
bool WriteTlsValues(CStoreEngine& engine, const std::string& runName, const TlsValues& change);
// What a run uses: the account's values over the servers', "off" for a mode set nowhere.
TlsValues ResolveTlsValues(const TlsValues& account, const TlsValues& servers);

}  // namespace storelib
