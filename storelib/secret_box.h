// The POP3 password's protection: XChaCha20-Poly1305 secretbox under a 32-byte key kept in
// a 0600 key file outside the database (see ResolveKeyPath). A sealed password is
// version byte 1, the 24-byte nonce and the box. Failures come back as a one-line text.
#pragma once

#include <cstddef>
#include <string>

namespace storelib {

inline constexpr size_t kSecretMax = 255;  // bytes of a sealed SMTP password, at most

// Encrypts `plain`, creating the key file on first use.
bool SealPassword(const std::string& plain, std::string* sealed, std::string* error);

// Decrypts `sealed` straight into `out` (room bytes, NUL-terminated). A missing key file,
// a wrong key or a password that does not fit is an error; `out` then holds "".
bool OpenPassword(const std::string& sealed, char* out, size_t room, std::string* error);

}  // namespace storelib
