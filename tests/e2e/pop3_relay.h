// A loopback relay between the gateway and a real POP3 server that makes the server
// behave otherwise at a chosen point: it leaves capabilities out of the CAPA listing, and
// after a number of multi-line responses holds back the rest of what the server says (a
// server slow in the middle of a command window) or closes the gateway's connection (one
// lost there). Sessions are relayed one after another, each to a new upstream connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class Pop3Relay {
 public:
  struct Options {
    std::vector<std::string> hiddenCapabilities;  // CAPA lines left out, e.g. "UIDL"
    // After this many multi-line responses of a session (those ended by "."), what the
    // server says next is held back until Release(); -1: never.
    int holdAfterListings = -1;
    bool closeAtHold = false;  // close the gateway's connection there instead
  };

  Pop3Relay(int upstreamPort, Options options);
  ~Pop3Relay();
  Pop3Relay(const Pop3Relay&) = delete;
  Pop3Relay& operator=(const Pop3Relay&) = delete;

  std::string HostWithPort() const;
  // Waits until a session reached the hold point; false after timeoutMs.
  bool WaitHeld(int timeoutMs);
  // Passes on what was held back and everything after it.
  void Release();

 private:
  void Run();
  void Relay(int client);

  int m_upstreamPort;
  Options m_options;
  int m_listenFd = -1;
  int m_port = 0;
  int m_stopPipe[2] = {-1, -1};
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

}  // namespace e2e
