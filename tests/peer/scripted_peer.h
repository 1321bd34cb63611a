// A scripted loopback server for protocol tests. It listens on an ephemeral port of
// 127.0.0.1 (or ::1), and once Start() is called plays its script of steps on its own
// thread: the first step runs on the first accepted connection. It records every byte the
// client sent, in order, across all connections, and every mismatch of an Expect step.
//
// Typical use:
//
//   vtest::ScriptedPeer peer;
//   peer.Send("+OK ready\r\n")
//       .ExpectLine("USER alice")            // reads one line, compares without CR LF
//       .Send("+OK\r\n")
//       .ReadUntil("\r\n.\r\n")             // records a whole DATA block
//       .Close();
//   peer.Start();
//   client.Connect("127.0.0.1", peer.Port());
//   ...
//   ASSERT_TRUE(peer.Finish());              // script done, no mismatch, no time-out
//   EXPECT_EQ(peer.Received(), "USER alice\r\n...");
//
// Every read step gives up after the step time-out (default 5 s, SetStepTimeout), which is
// recorded as a failure, so a test that goes wrong fails rather than hangs. When the script
// ends, the connection stays open (unread client bytes stay unread) until a later Close
// step or the peer's destruction. Destroying the peer stops the script at once and closes
// every socket. A read or write that fails (time-out, client gone) ends the script; a
// mismatch of an Expect step is recorded and the script goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace vtest {

// A loopback TCP port that was free a moment ago and on which nothing listens now: for a
// server a test starts itself, or for a connection that must be refused.
int FreeLoopbackPort();

class ScriptedPeer {
 public:
  enum class Family { kIPv4, kIPv6 };

  struct Options {
    Family family = Family::kIPv4;
    // When > 0, the receive buffer size of accepted sockets (set on the listener before
    // listen(), so the advertised window is small from the start): makes a client's send
    // queue fill quickly while the script reads slowly.
    int receiveBufferBytes = 0;
    // Step time-out for read and wait steps, in milliseconds.
    int stepTimeoutMs = 5000;
  };

  ScriptedPeer();
  explicit ScriptedPeer(const Options& options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // False when the listener could not be made (e.g. no IPv6 on this host); Port() is 0.
  bool Listening() const { return m_listenFd >= 0; }
  int Port() const { return m_port; }
  // "127.0.0.1:PORT" or "[::1]:PORT", as a host text with the port attached.
  std::string HostWithPort() const;
  // True when this host can listen on ::1 (for skipping IPv6 tests).
  static bool HaveIPv6Loopback();

  // --- Script steps (add before Start) ------------------------------------------------
  // Sends the bytes in one write.
  ScriptedPeer& Send(std::string bytes);
  // Sends the bytes one at a time, waiting gapMs between them.
  ScriptedPeer& SendSlowly(std::string bytes, int gapMs = 2);
  // Reads one line (up to and including LF) and records it; `expected` is compared with
  // the line without its CR LF (or LF). A mismatch is recorded as a failure.
  ScriptedPeer& ExpectLine(std::string expected);
  // Reads one line and records it, whatever it is.
  ScriptedPeer& ReadLine();
  // Reads until the received text of this connection (since this step began) ends with
  // `terminator`, e.g. "\r\n.\r\n".
  ScriptedPeer& ReadUntil(std::string terminator);
  // Reads exactly `count` bytes.
  ScriptedPeer& ReadBytes(size_t count);
  // Reads exactly the bytes of `expected` and compares them.
  ScriptedPeer& ExpectBytes(std::string expected);
  // Reads `count` bytes at most `chunk` bytes per read, pausing gapMs before each read.
  ScriptedPeer& ReadSlowly(size_t count, size_t chunk, int gapMs);
  // Reads and records until the client closes (EOF or reset). A time-out is a failure.
  ScriptedPeer& ExpectClientClose();
  // Pauses the script.
  ScriptedPeer& Delay(int ms);
  // Keeps the connection open without reading or writing for `ms` (0: until the peer
  // object is destroyed or the client closes): a server that accepts and never speaks.
  ScriptedPeer& Silent(int ms = 0);
  // Closes this connection in an orderly way (FIN).
  ScriptedPeer& Close();
  // Closes this connection with a reset (RST, SO_LINGER 0).
  ScriptedPeer& Reset();
  // Closes the current connection if still open and accepts the next one.
  ScriptedPeer& Accept();
  // Takes the TLS handshake as a server with this certificate chain and key (PEM files);
  // every later step of the connection reads and writes through TLS, each Send as one
  // record. Close then drops TCP without close_notify; CloseTls sends close_notify first.
  // maxVersion (an OpenSSL version such as TLS1_1_VERSION; 0: any) makes an old server.
  ScriptedPeer& StartTls(std::string certFile, std::string keyFile, int maxVersion = 0);
  ScriptedPeer& CloseTls();

  // Starts the script thread. Call once, after adding the steps.
  void Start();
  // Waits up to timeoutMs for the script to end. True when it ended with every step done
  // and no failure. Failures() tells what went wrong.
  bool Finish(int timeoutMs = 10000);
  bool Done() const { return m_done.load(); }

  // Everything the client sent so far, across connections, in order.
  std::string Received() const;
  // The bytes received on connection `index` (0: the first accepted).
  std::string ReceivedOn(size_t index) const;
  size_t Connections() const;
  std::vector<std::string> Failures() const;
  // Failures joined with newlines, for a test message.
  std::string FailureText() const;
  // Blocks until Received() holds at least `count` bytes or timeoutMs passes.
  bool WaitReceived(size_t count, int timeoutMs) const;

 private:
  enum class Op {
    kSend, kSendSlowly, kExpectLine, kReadLine, kReadUntil, kReadBytes, kExpectBytes,
    kReadSlowly, kExpectClientClose, kDelay, kSilent, kClose, kReset, kAccept, kStartTls,
    kCloseTls,
  };
  struct Step {
    Op op;
    std::string text;
    size_t count = 0;
    size_t chunk = 0;
    int ms = 0;
    std::string text2;
  };

  ScriptedPeer& Add(Step step);
  void Run();
  bool RunStep(const Step& step, size_t index);
  bool AcceptOne();
  void CloseConnection(bool reset);
  // Waits until the connection is readable or the deadline passes; false on time-out or
  // stop.
  bool WaitReadable(long long deadlineMs);
  // Reads until `done(text)` says how many bytes of the peeked data complete the step;
  // never consumes bytes past the step's end, so the next step sees them. Records what it
  // reads. False (with a failure recorded) on EOF, error or time-out.
  struct Take {
    size_t bytes;   // how many of the peeked bytes the step consumes
    bool finished;  // whether they complete the step
  };
  using TakeFn = std::function<Take(std::string_view sofar, std::string_view peeked)>;
  bool ReadUntilDone(std::string& text, size_t stepIndex, const char* what, const TakeFn& done);
  bool WriteAll(std::string_view bytes, size_t stepIndex);
  // The connection's reads, plain or through TLS: like recv(), MSG_PEEK included.
  ssize_t Receive(char* buffer, size_t length, bool peek);
  bool AcceptTls(const Step& step, size_t stepIndex);
  void EndTls();
  void Fail(size_t stepIndex, const std::string& what);
  bool SleepInterruptibly(int ms);
  long long NowMs() const;

  Options m_options;
  int m_listenFd = -1;
  int m_connFd = -1;
  ssl_st* m_ssl = nullptr;  // the connection's TLS, after a StartTls step
  ssl_ctx_st* m_sslContext = nullptr;
  int m_port = 0;
  int m_stopPipe[2] = {-1, -1};
  std::vector<Step> m_steps;
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_stop{false};

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::string m_received;
  std::vector<std::string> m_perConnection;
  std::vector<std::string> m_failures;
};

}  // namespace vtest
