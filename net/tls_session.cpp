// CTlsSession: a client SSL object between two memory BIOs (see tls_session.h).
#include "net/tls_session.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "toolkit/vx_assert.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace net {

namespace {

// The reason of the last OpenSSL error in the thread's queue, in OpenSSL's words.
std::string OpenSslReason() {
  // Peeks rather than pops, so the queue stays as it was for a later SSL_get_error, which
  // HandshakeFailure calls after this. The result is empty when the queue is empty or the code has
  // no reason string; callers then put in words of their own.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "";
}

// The BIO's memory is not NUL-terminated, so the length decides what is copied. The copy lets the
// caller free the BIO straight afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

bool IsAddressLiteral(const std::string& host) {
  // Sized for the larger of the two address forms; the parsed bytes are thrown away and only the
  // return codes count.
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct CTlsSession::Handles {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl: ciphertext from the peer
  BIO* out = nullptr;  // owned by ssl: ciphertext to the peer
  bool shutDown = false;
  ~Handles() {
    // Frees both BIOs along with the SSL, so they must not be freed here again. Both calls accept
    // null, which a Begin that stopped early leaves behind.
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

// Defined here and not in the header because unique_ptr needs the complete Handles type to destroy
// it.
CTlsSession::CTlsSession() = default;
CTlsSession::~CTlsSession() = default;

void CTlsSession::Fail(const std::string& reason) {
  // The first reason wins: a later failure is usually a consequence of it. m_bEnded is set as
  // well, so Ended() holds and HasBufferedInput turns false after a failure.
  if (!m_bFailed) m_strError = reason;
  m_bFailed = true;
  m_bEnded = true;
}

void TlsSessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

SSL_SESSION* CTlsSession::ResumableSession() const {
  if (!m_bEstablished || m_bFailed) return nullptr;
  // Takes a reference of its own, so the session may outlive this object; it has to be given back
  // when the session turns out not to be resumable.
  SSL_SESSION* session = SSL_get1_session(m_handles->ssl);
  if (session != nullptr && SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

bool CTlsSession::Resumed() const { return m_bEstablished && SSL_session_reused(m_handles->ssl) == 1; }

bool CTlsSession::Begin(const TlsOptions& options, SSL_SESSION* resume) {
  VX_ASSERT(!m_handles, "CTlsSession::Begin: a session is begun once");
  // Stays set even when a later step fails, so a failed Begin cannot be repeated on the same
  // object. Members not reached by then are null, which the ciphertext methods test for.
  m_handles = std::make_unique<Handles>();
  Handles& h = *m_handles;
  ERR_clear_error();
  h.context = SSL_CTX_new(TLS_client_method());
  if (h.context == nullptr) {
    Fail("TLS set-up failed: " + OpenSslReason());
    return false;
  }
  SSL_CTX_set_min_proto_version(h.context, TLS1_2_VERSION);
  SSL_CTX_set_verify(h.context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(h.context, SSL_OP_NO_RENEGOTIATION);
  if (!options.caFile.empty()) {
    // A readable file first, so that the reason is the system's and names the file.
    if (FILE* f = std::fopen(options.caFile.c_str(), "r")) {
      std::fclose(f);
    } else {
      Fail("cannot read the CA file " + options.caFile + ": " + std::strerror(errno));
      return false;
    }
    if (SSL_CTX_load_verify_locations(h.context, options.caFile.c_str(), nullptr) != 1) {
      Fail("cannot use the CA file " + options.caFile + ": " + OpenSslReason());
      return false;
    }
  } else if (SSL_CTX_set_default_verify_paths(h.context) != 1) {
    Fail("cannot use the system's trusted certificates: " + OpenSslReason());
    return false;
  }

  h.ssl = SSL_new(h.context);
  h.in = BIO_new(BIO_s_mem());
  h.out = BIO_new(BIO_s_mem());
  // Until SSL_set_bio the BIOs have no owner, so they are freed by hand here. Nulling the pointers
  // keeps HeldCiphertext and the others from using freed memory; an SSL that was made is left to
  // ~Handles.
  if (h.ssl == nullptr || h.in == nullptr || h.out == nullptr) {
    BIO_free(h.in);
    BIO_free(h.out);
    h.in = h.out = nullptr;
    Fail("TLS set-up failed: " + OpenSslReason());
    return false;
  }
  SSL_set_bio(h.ssl, h.in, h.out);
  SSL_set_connect_state(h.ssl);
  // A wildcard must fill a whole label: "*" as the first label can match, "ma*" cannot.
  SSL_set_hostflags(h.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A name is checked against the certificate's DNS names; an IP literal against its IP
  // addresses (SSL_set1_host tells the two apart).
  if (SSL_set1_host(h.ssl, options.host.c_str()) != 1) {
    Fail("TLS set-up failed: cannot check the host " + options.host);
    return false;
  }
  if (!IsAddressLiteral(options.host) &&
      SSL_set_tlsext_host_name(h.ssl, options.host.c_str()) != 1) {
    Fail("TLS set-up failed: cannot name the host " + options.host);
    return false;
  }
  // A session that cannot be offered only costs the full handshake.
  if (resume != nullptr) SSL_set_session(h.ssl, resume);
  return true;
}

std::string CTlsSession::HandshakeFailure(int result) {
  // Asked first because the queue would only say that verification failed, not why. The result is
  // also X509_V_OK when no certificate was received, so such failures go on to the queue's reason.
  const long verify = SSL_get_verify_result(m_handles->ssl);
  if (verify != X509_V_OK)
    return std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify);
  std::string reason = OpenSslReason();
  if (reason.empty()) {
    const int error = SSL_get_error(m_handles->ssl, result);
    reason = error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                 ? "the server closed the connection"
                 : "no reason given";
  }
  return "TLS handshake failed: " + reason;
}

CTlsSession::Progress CTlsSession::Handshake() {
  VX_ASSERT(m_handles && m_handles->ssl, "CTlsSession::Handshake before a successful Begin");
  if (m_bFailed) return Progress::kFailed;
  if (m_bEstablished) return Progress::kDone;
  // SSL_get_error also looks at the thread's error queue. An old entry left there would make a
  // plain "need more bytes" look like a fatal error and fail the session.
  ERR_clear_error();
  const int result = SSL_do_handshake(m_handles->ssl);
  if (result == 1) {
    m_bEstablished = true;
    return Progress::kDone;
  }
  const int error = SSL_get_error(m_handles->ssl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Progress::kWant;
  // TakeCiphertext does not test m_bFailed, so an alert that OpenSSL queued for the peer can still
  // be taken and sent after this.
  Fail(HandshakeFailure(result));
  return Progress::kFailed;
}

void CTlsSession::PutCiphertext(const char* data, size_t length) {
  VX_ASSERT(m_handles && m_handles->in, "CTlsSession::PutCiphertext before Begin");
  while (length > 0) {
    // BIO_write takes an int, so longer input goes in pieces of at most INT_MAX bytes.
    const int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const int put = BIO_write(m_handles->in, data, piece);
    if (put <= 0) {
      Fail("TLS failed: out of memory");
      return;
    }
    data += put;
    length -= static_cast<size_t>(put);
  }
}

void CTlsSession::EndOfCiphertext() {
  // From now on an empty input BIO reads as the end of the stream, not "try again".
  if (m_handles && m_handles->in) BIO_set_mem_eof_return(m_handles->in, 0);
}

// Counts the input BIO only. If 40 bytes of a 100-byte record have come, a Read moves them into
// the SSL object and this gives 0 again, though the record is unfinished.
size_t CTlsSession::HeldCiphertext() const {
  return m_handles && m_handles->in ? BIO_ctrl_pending(m_handles->in) : 0;
}

size_t CTlsSession::OutgoingCiphertext() const {
  return m_handles && m_handles->out ? BIO_ctrl_pending(m_handles->out) : 0;
}

size_t CTlsSession::TakeCiphertext(char* out, size_t capacity) {
  const size_t n = std::min(OutgoingCiphertext(), std::min<size_t>(capacity, INT_MAX));
  // Also covers a session without handles, for which OutgoingCiphertext gives 0, so the next line
  // never dereferences null.
  if (n == 0) return 0;
  const int got = BIO_read(m_handles->out, out, static_cast<int>(n));
  return got > 0 ? static_cast<size_t>(got) : 0;
}

int CTlsSession::Read(char* out, int capacity) {
  VX_ASSERT(m_bEstablished, "CTlsSession::Read before the handshake is done");
  // Must come before the m_bEnded test: Fail sets both flags, and the other order would report a
  // broken stream as a clean end.
  if (m_bFailed) return kReadFailed;
  if (m_bEnded) return kReadEnded;
  if (capacity <= 0) return 0;
  ERR_clear_error();
  const int n = SSL_read(m_handles->ssl, out, capacity);
  if (n > 0) return n;
  switch (SSL_get_error(m_handles->ssl, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return 0;  // a partial record, or one without data (a session ticket)
    case SSL_ERROR_ZERO_RETURN:
      // Reached only through the peer's close_notify. Error() stays empty, and later reads return
      // kReadEnded without calling OpenSSL.
      m_bEnded = true;
      return kReadEnded;
    default: {
      std::string reason = OpenSslReason();
      Fail("TLS connection failed: " + (reason.empty() ? std::string("the connection broke") : reason));
      return kReadFailed;
    }
  }
}

bool CTlsSession::HasBufferedInput() const {
  // m_bEnded covers failure too, so a caller looping on this stops once Read has returned
  // kReadEnded or kReadFailed.
  if (!m_bEstablished || m_bEnded) return false;
  // Decrypted bytes not yet read, or whole records not yet looked at. (SSL_has_pending
  // also counts a partial record, which no read can finish before more bytes arrive.)
  return SSL_pending(m_handles->ssl) > 0 || BIO_ctrl_pending(m_handles->in) > 0;
}

int CTlsSession::Write(const char* data, int length) {
  VX_ASSERT(m_bEstablished, "CTlsSession::Write before the handshake is done");
  if (m_bFailed) return -1;
  if (length <= 0) return 0;
  ERR_clear_error();
  // The output is a memory BIO that grows as needed, so a slow socket never shows up here; the
  // caller has to drain it with TakeCiphertext. Partial writes are not enabled, so success means
  // the whole length. After Shutdown a Write is refused by OpenSSL and marks the session failed.
  const int n = SSL_write(m_handles->ssl, data, length);
  if (n > 0) return n;
  const std::string reason = OpenSslReason();
  Fail("TLS connection failed: " + (reason.empty() ? std::string("cannot send") : reason));
  return -1;
}

void CTlsSession::Shutdown() {
  if (!m_bEstablished || m_bFailed || m_handles->shutDown) return;
  // A second SSL_shutdown would start looking for the peer's close_notify in the input, so it is
  // called once. The peer's answer is not awaited, and what was queued still has to be taken and
  // sent.
  m_handles->shutDown = true;
  ERR_clear_error();
  SSL_shutdown(m_handles->ssl);
  ERR_clear_error();
}

TlsPeerInfo CTlsSession::PeerInfo() const {
  TlsPeerInfo info;
  // Tests only m_bEstablished, so the details remain available after the session has ended or
  // failed; before the handshake all fields are empty.
  if (!m_bEstablished) return info;
  SSL* ssl = m_handles->ssl;
  info.version = SSL_get_version(ssl);
  if (const char* cipher = SSL_get_cipher_name(ssl)) info.cipher = cipher;
  // A borrowed pointer that belongs to the SSL object, so it is not freed here.
  if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      // Dropping ASN1_STRFLGS_ESC_MSB leaves bytes above 127 as they are, so a non-ASCII name
      // comes out as UTF-8 and not as escapes.
      X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0,
                         XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
      info.subject = BioText(bio);
      BIO_free(bio);
    }
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      ASN1_TIME_print(bio, X509_get0_notAfter(certificate));
      info.notAfter = BioText(bio);
      BIO_free(bio);
    }
  }
  return info;
}

}  // namespace net
