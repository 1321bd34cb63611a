// A run killed (SIGKILL) while new messages it has received wait in memory for their group
// commit: the server holds back the rest of a command window, so the run waits with the
// group open (its age is looked at only after each message). The group is lost with the
// process, its messages still on the server and their uids not in the record: the next
// run fetches them, and the inbox holds every message once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pop3_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;

std::vector<PopMail> Mailbox(int count) {
  std::vector<PopMail> box;
  for (int i = 1; i <= count; ++i) {
    box.push_back(MakePopMail("<k" + std::to_string(i) + "@example.jp>", "k" + std::to_string(i), "body\r\n"));
  }
  return box;
}

// The RETRs of messages from..to (from 1), as the client sends them together.
std::string Retrs(int from, int to) {
  std::string commands;
  for (int n = from; n <= to; ++n) commands += "RETR " + std::to_string(n) + "\r\n";
  return commands;
}

std::string Responses(const std::vector<PopMail>& box, int from, int to) {
  std::string responses;
  for (int n = from; n <= to; ++n) responses += RetrResponse(box[static_cast<size_t>(n - 1)]);
  return responses;
}

TEST_F(PopRun, KilledWithAGroupOpenTheNextRunStoresEveryMessageOnce) {
  constexpr int kMessages = 20, kWindow = 16, kAnswered = 5;
  const std::vector<PopMail> box = Mailbox(kMessages);
  ScriptedPeer peer;
  PopStatUids(PopLogin(peer), box).ExpectBytes(Retrs(1, kWindow)).Send(Responses(box, 1, kAnswered)).Silent();
  peer.Start();
  AddPopUser(peer.HostWithPort());
  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(WaitReceivedOn(peer, 0, Retrs(1, kWindow), 10000)) << peer.Received();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the responses are taken in
  EXPECT_LT(InboxIds().size(), static_cast<size_t>(kAnswered)) << "no group waits uncommitted: the kill tests nothing";
  ::kill(run, SIGKILL);
  EXPECT_EQ(WaitProcess(run, 5000), -1);
  const size_t kept = InboxIds().size();

  // The next run: the uids the record holds are known (the last of them checked with
  // TOP), the rest fetched through the window.
  ScriptedPeer next;
  PopStatUids(PopLogin(next), box);
  if (kept > 0) PopTop(next, static_cast<int>(kept), box[kept - 1]);
  for (int from = static_cast<int>(kept) + 1; from <= kMessages; from += kWindow) {
    const int to = std::min(from + kWindow - 1, kMessages);
    next.ExpectBytes(Retrs(from, to)).Send(Responses(box, from, to));
  }
  PopQuit(next);
  next.Start();
  SetPopHost(next.HostWithPort());
  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(next.Finish()) << next.FailureText();
  const std::vector<std::string> ids = InboxIds();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(kMessages)) << "each once";
  ExpectStoredWhole(box);
  EXPECT_EQ((peer.Received() + next.Received()).find("DELE"), std::string::npos) << "the server's mailbox untouched";
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
}

}  // namespace
}  // namespace e2e
