// CTlsSession against an in-process OpenSSL server over memory: no sockets, every byte
// moved by the test. Certificate checks by name and address, the words of each failure,
// SNI, and the reading rules (bytes held inside the session, session tickets, the end of
// the stream with and without close_notify).
#include "net/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tests/peer/test_certs.h"

namespace {

using net::CTlsSession;
using net::TlsOptions;

// A server end: one SSL object between two memory BIOs, and the name the client asked for.
class MemoryServer {
 public:
  // `shared`: the context of an earlier server, whose session tickets this one accepts.
  MemoryServer(const std::string& cert, const std::string& key, int maxVersion = 0,
               SSL_CTX* shared = nullptr) {
    if (shared != nullptr) {
      SSL_CTX_up_ref(shared);
      m_context = shared;
      Accept();
      return;
    }
    m_context = SSL_CTX_new(TLS_server_method());
    if (maxVersion != 0) {
      // Old protocols need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(m_context, 0);
      SSL_CTX_set_min_proto_version(m_context, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(m_context, maxVersion);
      SSL_CTX_set_cipher_list(m_context, "DEFAULT:@SECLEVEL=0");
    }
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(m_context, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(m_context, key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_tlsext_servername_callback(m_context, &MemoryServer::OnServerName);
    SSL_CTX_set_tlsext_servername_arg(m_context, this);
    Accept();
  }
  void Accept() {
    m_ssl = SSL_new(m_context);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
  }
  ~MemoryServer() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_context);
  }

  // Moves the bytes each side has for the other, and lets the server take a step, until
  // nothing moves any more.
  void Exchange(CTlsSession& client, bool clientHandshakes = true) {
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      if (clientHandshakes && !client.Established() && !client.Failed()) client.Handshake();
      char buffer[32768];
      while (size_t n = client.TakeCiphertext(buffer, sizeof buffer)) {
        BIO_write(m_in, buffer, static_cast<int>(n));
        moved = true;
      }
      if (!SSL_is_init_finished(m_ssl)) SSL_do_handshake(m_ssl);
      while (BIO_ctrl_pending(m_out) > 0) {
        const int n = BIO_read(m_out, buffer, sizeof buffer);
        client.PutCiphertext(buffer, static_cast<size_t>(n));
        moved = true;
      }
      if (!moved) return;
    }
  }
  // Application data from the server, as one record; its ciphertext goes to the client.
  void Send(CTlsSession& client, const std::string& text) {
    ASSERT_EQ(SSL_write(m_ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    Exchange(client, false);
  }
  // What the server has read of the client's data.
  std::string Received() {
    std::string text;
    char buffer[4096];
    int n = 0;
    while ((n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  void CloseNotify(CTlsSession& client) {
    SSL_shutdown(m_ssl);
    Exchange(client, false);
  }
  bool Finished() const { return SSL_is_init_finished(m_ssl); }
  SSL_CTX* Context() const { return m_context; }
  // Asks the client for a new handshake (TLS 1.2); true when the server got it going.
  bool AskRenegotiation(CTlsSession& client) {
    if (SSL_renegotiate(m_ssl) != 1) return false;
    SSL_do_handshake(m_ssl);
    Exchange(client, false);
    return true;
  }
  bool Renegotiating() { return SSL_renegotiate_pending(m_ssl) == 1; }
  const std::string& ServerName() const { return m_serverName; }

 private:
  static int OnServerName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<MemoryServer*>(arg)->m_serverName = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  SSL_CTX* m_context = nullptr;
  SSL* m_ssl = nullptr;
  BIO* m_in = nullptr;
  BIO* m_out = nullptr;
  std::string m_serverName;
};

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs.Ok()) << "cannot make test certificates"; }
  const vtest::TestCerts& certs = vtest::TestCerts::Get();

  // A client for `host` trusting `caFile` (empty: the system store), begun.
  void BeginClient(CTlsSession& client, const std::string& host, const std::string& caFile) {
    ASSERT_TRUE(client.Begin(TlsOptions{host, caFile})) << client.Error();
  }
  // Reads whatever the client can give now, `capacity` bytes at a time.
  static std::string ReadAll(CTlsSession& client, int capacity, int* reads = nullptr) {
    std::string text;
    char buffer[4096];
    int n = 0;
    int count = 0;
    while ((n = client.Read(buffer, capacity)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      ++count;
    }
    if (reads) *reads = count;
    return text;
  }
};

struct HandshakeCase {
  const char* name;
  const char* host;
  const char* serverCert;  // "server", "other", "expired"
  const char* caFile;      // "ca", "rogue", "" (the system store)
  int serverMaxVersion;    // 0: any
  const char* wantError;   // empty: the handshake succeeds
  const char* wantSni;     // what the server was asked for
};

TEST_F(TlsSessionTest, HandshakeChecksTheCertificateAndTellsWhy) {
  const HandshakeCase cases[] = {
      {"name", "localhost", "server", "ca", 0, "", "localhost"},
      {"IPv4 literal", "127.0.0.1", "server", "ca", 0, "", ""},
      {"second IPv4 literal", "127.0.0.2", "server", "ca", 0, "", ""},
      {"IPv6 literal", "::1", "server", "ca", 0, "", ""},
      {"TLS 1.2 server", "localhost", "server", "ca", TLS1_2_VERSION, "", "localhost"},
      {"name not in the certificate", "localhost", "other", "ca", 0,
       "certificate not accepted: hostname mismatch", "localhost"},
      {"address not in the certificate", "127.0.0.3", "server", "ca", 0,
       "certificate not accepted: IP address mismatch", ""},
      {"expired", "localhost", "expired", "ca", 0, "certificate not accepted: certificate has expired",
       "localhost"},
      {"unrelated CA", "localhost", "server", "rogue", 0,
       "certificate not accepted: unable to get local issuer certificate", "localhost"},
      {"system store", "localhost", "server", "", 0,
       "certificate not accepted: unable to get local issuer certificate", "localhost"},
      {"TLS 1.1 server", "localhost", "server", "ca", TLS1_1_VERSION,
       "TLS handshake failed: tlsv1 alert protocol version", ""},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer server(certs.Cert(c.serverCert), certs.Key(c.serverCert), c.serverMaxVersion);
    CTlsSession client;
    const std::string ca = std::string(c.caFile) == "ca"      ? certs.Ca()
                           : std::string(c.caFile) == "rogue" ? certs.RogueCa()
                                                              : std::string();
    BeginClient(client, c.host, ca);
    server.Exchange(client);
    EXPECT_EQ(client.Error(), c.wantError);
    EXPECT_EQ(client.Established(), *c.wantError == '\0');
    EXPECT_EQ(server.ServerName(), c.wantSni);
    if (client.Established()) {
      const net::TlsPeerInfo info = client.PeerInfo();
      EXPECT_EQ(info.version, c.serverMaxVersion == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
      EXPECT_FALSE(info.cipher.empty());
      EXPECT_EQ(info.subject, "CN = localhost");
      EXPECT_NE(info.notAfter.find("GMT"), std::string::npos) << info.notAfter;
    }
  }
}

TEST_F(TlsSessionTest, PlainTextWhereTlsWasExpectedFailsAtOnce) {
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  EXPECT_EQ(client.Handshake(), CTlsSession::Progress::kWant);
  const std::string greeting = "+OK Dovecot ready.\r\n";
  client.PutCiphertext(greeting.data(), greeting.size());
  EXPECT_EQ(client.Handshake(), CTlsSession::Progress::kFailed);
  EXPECT_EQ(client.Error(), "TLS handshake failed: wrong version number");
}

TEST_F(TlsSessionTest, HandshakeCutOffEndsWithItsReason) {
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  EXPECT_EQ(client.Handshake(), CTlsSession::Progress::kWant);
  client.EndOfCiphertext();
  EXPECT_EQ(client.Handshake(), CTlsSession::Progress::kFailed);
  EXPECT_EQ(client.Error().rfind("TLS handshake failed: ", 0), 0u) << client.Error();
}

TEST_F(TlsSessionTest, CaFileThatCannotBeReadIsRefusedWithTheSystemsReason) {
  CTlsSession missing;
  EXPECT_FALSE(missing.Begin(TlsOptions{"localhost", certs.Path("none.pem")}));
  EXPECT_EQ(missing.Error(),
            "cannot read the CA file " + certs.Path("none.pem") + ": No such file or directory");
  CTlsSession notPem;
  EXPECT_FALSE(notPem.Begin(TlsOptions{"localhost", certs.Dir() + "/../"}));
  EXPECT_NE(notPem.Error().find("cannot "), std::string::npos) << notPem.Error();
}

TEST_F(TlsSessionTest, ThreeLinesInOneRecordReadALittleAtATime) {
  MemoryServer server(certs.Cert("server"), certs.Key("server"));
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  server.Exchange(client);
  ASSERT_TRUE(client.Established()) << client.Error();
  // The session tickets a TLS 1.3 server sends after the handshake carry no data: reading
  // them gives nothing and is no end.
  char buffer[16];
  EXPECT_EQ(client.Read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(client.Ended());
  EXPECT_FALSE(client.HasBufferedInput());

  server.Send(client, "+OK one\r\n+OK two\r\n+OK three\r\n");
  ASSERT_EQ(client.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "+OK o");
  // The rest sits decrypted inside the session, where poll cannot see it.
  EXPECT_TRUE(client.HasBufferedInput());
  int reads = 0;
  EXPECT_EQ(ReadAll(client, 5, &reads), "ne\r\n+OK two\r\n+OK three\r\n");
  EXPECT_EQ(reads, 5);
  EXPECT_FALSE(client.HasBufferedInput());
}

TEST_F(TlsSessionTest, WholeRecordsNotYetReadCountAsBufferedInput) {
  MemoryServer server(certs.Cert("server"), certs.Key("server"));
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  server.Exchange(client);
  ASSERT_TRUE(client.Established());
  server.Send(client, "first\r\n");
  server.Send(client, "second\r\n");
  char buffer[64];
  ASSERT_EQ(client.Read(buffer, sizeof buffer), 7);
  EXPECT_TRUE(client.HasBufferedInput());  // the second record, still ciphertext
  EXPECT_EQ(ReadAll(client, 64), "second\r\n");
}

TEST_F(TlsSessionTest, WritesReachTheServer) {
  MemoryServer server(certs.Cert("server"), certs.Key("server"));
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  server.Exchange(client);
  ASSERT_TRUE(client.Established());
  const std::string big(40000, 'x');
  EXPECT_EQ(client.Write("CAPA\r\n", 6), 6);
  EXPECT_EQ(client.Write(big.data(), static_cast<int>(big.size())), 40000);
  server.Exchange(client, false);
  EXPECT_EQ(server.Received(), "CAPA\r\n" + big);
}

TEST_F(TlsSessionTest, TheEndOfTheStreamIsCleanOnlyWithCloseNotify) {
  {
    SCOPED_TRACE("close_notify");
    MemoryServer server(certs.Cert("server"), certs.Key("server"));
    CTlsSession client;
    BeginClient(client, "localhost", certs.Ca());
    server.Exchange(client);
    server.Send(client, "+OK bye\r\n");
    server.CloseNotify(client);
    client.EndOfCiphertext();
    EXPECT_EQ(ReadAll(client, 64), "+OK bye\r\n");
    char buffer[8];
    EXPECT_EQ(client.Read(buffer, sizeof buffer), CTlsSession::kReadEnded);
    EXPECT_TRUE(client.Ended());
    EXPECT_FALSE(client.Failed());
  }
  {
    SCOPED_TRACE("TCP ended without close_notify");
    MemoryServer server(certs.Cert("server"), certs.Key("server"));
    CTlsSession client;
    BeginClient(client, "localhost", certs.Ca());
    server.Exchange(client);
    server.Send(client, "+OK message follows\r\nSubject: cut");
    client.EndOfCiphertext();
    EXPECT_EQ(ReadAll(client, 64), "+OK message follows\r\nSubject: cut");
    char buffer[8];
    EXPECT_EQ(client.Read(buffer, sizeof buffer), CTlsSession::kReadFailed);
    EXPECT_TRUE(client.Failed());
    EXPECT_EQ(client.Error(), "TLS connection failed: unexpected eof while reading");
  }
}

TEST_F(TlsSessionTest, ARenegotiationRequestIsRefused) {
  MemoryServer server(certs.Cert("server"), certs.Key("server"), TLS1_2_VERSION);
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  server.Exchange(client);
  ASSERT_TRUE(client.Established()) << client.Error();
  ASSERT_TRUE(server.AskRenegotiation(client));
  char buffer[64];
  // The client declines; the server may then give the session up, but no new handshake
  // is ever taken.
  for (int round = 0; round < 5 && !client.Failed(); ++round) {
    EXPECT_LE(client.Read(buffer, sizeof buffer), 0);
    server.Exchange(client, false);
    server.Received();  // the server reads what came, a new handshake included
  }
  EXPECT_TRUE(server.Renegotiating()) << "the client took a new handshake";
}

TEST_F(TlsSessionTest, ALaterConnectionResumesTheVerifiedSession) {
  MemoryServer first(certs.Cert("server"), certs.Key("server"));
  CTlsSession client;
  BeginClient(client, "localhost", certs.Ca());
  first.Exchange(client);
  first.Send(client, "220 ready\r\n");  // the tickets come before it
  EXPECT_EQ(ReadAll(client, 64), "220 ready\r\n");
  std::unique_ptr<SSL_SESSION, net::TlsSessionFree> session(client.ResumableSession());
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(client.Resumed());

  MemoryServer second(certs.Cert("server"), certs.Key("server"), 0, first.Context());
  CTlsSession again;
  ASSERT_TRUE(again.Begin(TlsOptions{"localhost", certs.Ca()}, session.get())) << again.Error();
  second.Exchange(again);
  ASSERT_TRUE(again.Established()) << again.Error();
  EXPECT_TRUE(again.Resumed());
  EXPECT_EQ(again.PeerInfo().subject, "CN = localhost");
}

TEST(TlsAddressLiteral, TellsAddressesFromNames) {
  EXPECT_TRUE(net::IsAddressLiteral("127.0.0.1"));
  EXPECT_TRUE(net::IsAddressLiteral("::1"));
  EXPECT_FALSE(net::IsAddressLiteral("localhost"));
  EXPECT_FALSE(net::IsAddressLiteral("[::1]"));
  EXPECT_FALSE(net::IsAddressLiteral("1.2.3"));
}

}  // namespace
