// Key file handling and password sealing with libsodium.
#include "storelib/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storelib/location.h"

namespace storelib {
namespace {

inline constexpr unsigned char kSealVersion = 1;
// 32 bytes of key, and below 24 of nonce and 16 of authentication tag, so a sealed password is 41
// bytes longer than its plaintext.
inline constexpr size_t kKeyBytes = crypto_secretbox_xchacha20poly1305_KEYBYTES;
inline constexpr size_t kNonceBytes = crypto_secretbox_xchacha20poly1305_NONCEBYTES;
inline constexpr size_t kMacBytes = crypto_secretbox_xchacha20poly1305_MACBYTES;

// The key in memory, wiped when it goes.
struct CStoreKey {
  unsigned char bytes[kKeyBytes];
  CStoreKey() = default;
  // Copying is barred so that no second key is left in memory outside the wipe's reach.
  CStoreKey(const CStoreKey&) = delete;
  CStoreKey& operator=(const CStoreKey&) = delete;
  ~CStoreKey() { sodium_memzero(bytes, sizeof bytes); }
};

bool InitSodium(std::string* error) {
  // sodium_init returns 1 when it has already run, so calling this before each key load is fine;
  // only a negative result is a failure.
  if (sodium_init() >= 0) return true;
  *error = "the cryptography library could not be initialised";
  return false;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop continues from where it stopped; an
    // interrupted call is repeated.
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the key file. missing: set when the file does not exist (no other error).
bool ReadKey(const std::string& path, CStoreKey* key, bool* missing, std::string* error) {
  *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    *error = "store key file " + path + ": " + std::strerror(errno);
    return false;
  }
  // The check gets the open descriptor as well as the path, and the key is then read from that
  // same descriptor.
  if (std::string why; !CheckPrivateFile(fd, path, &why)) {
    close(fd);
    *error = "store key file " + why;
    return false;
  }
  struct stat st {};
  ssize_t n = -1;
  // The size must match exactly before anything is read; otherwise n stays -1 and the file is
  // reported as not a key, as is a short read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyBytes))
    n = read(fd, key->bytes, kKeyBytes);
  close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes)) {
    *error = "store key file " + path + ": not a key (expected " + std::to_string(kKeyBytes) +
             " bytes)";
    return false;
  }
  return true;
}

// Makes a new key file atomically: written to a private temporary name, then linked in
// place, so that two first uses at once agree on one key.
bool CreateKey(const std::string& path, std::string* error) {
  if (!MakeParentDirectories(path, error)) return false;
  CStoreKey key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  std::string temp = path + ".new." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create store key file " + temp + ": " + std::strerror(errno);
    return false;
  }
  // Synced before the link, so the final name does not appear for a key whose bytes have not been
  // flushed.
  bool written = WriteAll(fd, key.bytes, sizeof key.bytes) && fsync(fd) == 0;
  close(fd);
  // link does not replace an existing file. EEXIST counts as success because another process was
  // first; LoadKey then reads the file again and so both use that one key, not the bytes generated
  // here.
  bool linked = written && (link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  // Saved before unlink, which can change errno.
  int linkErrno = errno;
  unlink(temp.c_str());
  if (!linked) {
    *error = "cannot create store key file " + path + ": " + std::strerror(linkErrno);
    return false;
  }
  return true;
}

bool LoadKey(bool create, CStoreKey* key, std::string* error) {
  if (!InitSodium(error)) return false;
  const std::string path = ResolveKeyPath();
  bool missing = false;
  if (ReadKey(path, key, &missing, error)) return true;
  // Only an absent file leads to a new key. One that is present but unreadable or of the wrong
  // size stays an error, even when sealing.
  if (!missing) return false;
  if (!create) {
    *error = "store key file " + path +
             " is missing: the stored POP3 password cannot be decrypted without it";
    return false;
  }
  // After a first creation `error` still holds the text of the failed first read, so callers must
  // go by the return value.
  return CreateKey(path, error) && ReadKey(path, key, &missing, error);
}

}  // namespace

bool SealPassword(const std::string& plain, std::string* sealed, std::string* error) {
  CStoreKey key;
  if (!LoadKey(true, &key, error)) return false;
  // Version, nonce, tag and ciphertext in one string: an 8-byte password gives 1 + 24 + 16 + 8 =
  // 49 bytes.
  sealed->assign(1 + kNonceBytes + kMacBytes + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed->data());
  out[0] = kSealVersion;
  // A fresh random nonce for each sealing, as a nonce must not repeat under the same key; it is
  // stored in the clear because opening needs it.
  randombytes_buf(out + 1, kNonceBytes);
  crypto_secretbox_xchacha20poly1305_easy(out + 1 + kNonceBytes,
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          plain.size(), out + 1, key.bytes);
  return true;
}

bool OpenPassword(const std::string& sealed, char* out, size_t room, std::string* error) {
  if (room > 0) out[0] = '\0';
  // The length test guarantees that the subtraction below cannot wrap; exactly 41 bytes is an
  // empty password.
  if (sealed.size() < 1 + kNonceBytes + kMacBytes ||
      static_cast<unsigned char>(sealed[0]) != kSealVersion) {
    *error = "the stored POP3 password is damaged";
    return false;
  }
  const size_t plainSize = sealed.size() - 1 - kNonceBytes - kMacBytes;
  // Checked before decryption, which writes plainSize bytes into `out` without knowing its room.
  if (plainSize + 1 > room) {
    *error = "the stored POP3 password is too long for the account record";
    return false;
  }
  CStoreKey key;
  if (!LoadKey(false, &key, error)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  // The tag is verified as part of opening, so a wrong key and altered bytes both end up here and
  // cannot be told apart.
  if (crypto_secretbox_xchacha20poly1305_open_easy(reinterpret_cast<unsigned char*>(out),
                                                   in + 1 + kNonceBytes, sealed.size() - 1 - kNonceBytes,
                                                   in + 1, key.bytes) != 0) {
    sodium_memzero(out, room);
    *error = "the stored POP3 password cannot be decrypted with store key file " +
             ResolveKeyPath() + " (a different key?)";
    return false;
  }
  // The box holds no NUL, so it is added here, in the byte the room check reserved.
  out[plainSize] = '\0';
  return true;
}

}  // namespace storelib
