// One TLS client session over OpenSSL memory BIOs: the caller moves ciphertext between the
// session and its socket (PutCiphertext, TakeCiphertext) and reads and writes plaintext;
// the session itself never touches a socket.
//
// Policy, fixed here: TLS 1.2 at least, the peer's certificate verified (the system trust
// store, or only the given CA file), the host checked as written (a name against the DNS
// names, an IP literal against the IP addresses), SNI sent for names only, renegotiation
// refused, and a stream that ends without close_notify is a failure, never a clean end.
//
// Errors: every failed step leaves one line in Error(), in words ("certificate has
// expired", "TLS handshake failed: wrong version number"), and the session stays failed.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_session_st SSL_SESSION;  // as <openssl/ssl.h> declares it

namespace net {

struct TlsOptions {
  std::string host;    // as the user wrote it, without brackets or a port
  std::string caFile;  // PEM; empty: the system trust store
};

// What the handshake settled, for a report to the user.
struct TlsPeerInfo {
  std::string version;   // "TLSv1.3"
  std::string cipher;    // "TLS_AES_256_GCM_SHA384"
  std::string subject;   // the certificate's subject, one line
  std::string notAfter;  // its expiry, "Dec 18 20:00:00 2027 GMT"
};

class CTlsSession {
 public:
  CTlsSession();
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // Sets the session up for `options` (the CA file is read here), offering to resume
  // `resume` (a session of an earlier connection to the same host with the same options,
  // or null). False: Error() says why.
  bool Begin(const TlsOptions& options, SSL_SESSION* resume = nullptr);
  // The session for a later connection to resume (a new reference, owned by the caller),
  // or null when it cannot be resumed. Taken once the server's tickets have been read.
  SSL_SESSION* ResumableSession() const;
  // True when the handshake resumed the offered session.
  bool Resumed() const;

  enum class Progress { kDone, kWant, kFailed };
  // One step of the handshake with the ciphertext given so far; then take the ciphertext
  // it produced. kWant: more ciphertext from the peer is needed.
  Progress Handshake();
  bool Established() const { return m_bEstablished; }

  // Ciphertext from the peer, and the end of it (the socket ended: what is already given
  // is still read; a missing close_notify after it makes Read fail).
  void PutCiphertext(const char* data, size_t length);
  void EndOfCiphertext();
  // Ciphertext given but not yet processed.
  size_t HeldCiphertext() const;
  // Ciphertext waiting to go to the peer; TakeCiphertext moves up to `capacity` of it.
  size_t OutgoingCiphertext() const;
  size_t TakeCiphertext(char* out, size_t capacity);

  // Plaintext into `out`: > 0 the bytes read; 0 nothing now (more ciphertext is needed; a
  // record that held no data, such as a session ticket, gives 0 too); kReadEnded the
  // peer ended the session with close_notify; kReadFailed see Error() (a stream cut
  // without close_notify included).
  static constexpr int kReadEnded = -1;
  static constexpr int kReadFailed = -2;
  int Read(char* out, int capacity);
  // True when plaintext or unprocessed ciphertext is held inside the session, so that a
  // Read could give bytes with nothing new from the socket (poll cannot see them).
  bool HasBufferedInput() const;
  // Encrypts `length` bytes (all of them, or -1 on failure: see Error()).
  int Write(const char* data, int length);
  // Queues close_notify (once an established session has not failed).
  void Shutdown();

  bool Failed() const { return m_bFailed; }
  bool Ended() const { return m_bEnded; }  // close_notify seen, or failed
  const std::string& Error() const { return m_strError; }
  TlsPeerInfo PeerInfo() const;

 private:
  void Fail(const std::string& reason);
  // The words for a failed handshake: the certificate check's reason, else OpenSSL's.
  std::string HandshakeFailure(int result);

  struct Handles;
  std::unique_ptr<Handles> m_handles;
  bool m_bEstablished = false;
  bool m_bFailed = false;
  bool m_bEnded = false;
  std::string m_strError;
};

// Frees a session taken with ResumableSession (for std::unique_ptr).
struct TlsSessionFree {
  void operator()(SSL_SESSION* session) const;
};

// True for an IPv4 or IPv6 address literal (no brackets): no SNI is sent for those.
bool IsAddressLiteral(const std::string& host);

}  // namespace net
