// The store under another writer's lock: a run that meets the lock at its start waits when
// the lock ends within the busy time-out and fails clearly when it does not; a lock that
// comes while a message is being accepted leaves nothing half-written. The next run
// recovers in every case.
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;

class StoreLockRun : public GatewayRun {};

struct LockAtStart {
  const char* name;
  int holdMs;
  int busyMs;
  bool runs;  // the run waited for the lock and went through
};

TEST_F(StoreLockRun, LockAtTheStartIsWaitedForOrFailsClearly) {
  const LockAtStart cases[] = {
      {"shorter_than_the_busy_time_out", 1500, 8000, true},
      {"longer_than_the_busy_time_out", 4000, 1000, false},
  };
  AddUser();
  for (const LockAtStart& c : cases) {
    SCOPED_TRACE(c.name);
    AddOutbox(c.name);
    ScriptedPeer peer;
    if (c.runs) ServeMessage(ServeTestSession(peer), true);
    peer.Start();
    SetSmtpHost(peer.HostWithPort());

    const pid_t holder = HoldStoreWriteLock(m_store, c.holdMs);
    ASSERT_GT(holder, 0);
    const std::vector<std::string> env = m_env;
    m_env.push_back("VORDEX_STORE_BUSY_TIMEOUT=" + std::to_string(c.busyMs));
    const ProcessResult r = RunVordex({}, 20000);
    m_env = env;
    if (c.runs) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(peer.Finish()) << peer.FailureText();
    } else {
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.err.find("cannot open the store"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
      EXPECT_EQ(peer.Connections(), 0u) << "no server is contacted without the store";
    }
    EXPECT_EQ(WaitProcess(holder, 10000), 0);
    if (!c.runs) {
      EXPECT_EQ(Outbox(), std::vector<std::string>{c.name});
      ExpectNextRunSendsTheRest();
    }
    EXPECT_TRUE(Outbox().empty());
  }
}

TEST_F(StoreLockRun, BadBusyTimeOutSettingIsRefusedClearly) {
  AddUser();
  AddOutbox("m1");
  ScriptedPeer peer;  // must not be contacted
  peer.Silent();
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  for (const char* value : {"abc", "0", "-5", "10ms", "99999999999"}) {
    SCOPED_TRACE(value);
    const std::vector<std::string> env = m_env;
    m_env.push_back(std::string("VORDEX_STORE_BUSY_TIMEOUT=") + value);
    const ProcessResult r = RunVordex();
    m_env = env;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("VORDEX_STORE_BUSY_TIMEOUT must be a positive number of milliseconds"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_EQ(Outbox(), std::vector<std::string>{"m1"});
}

// Another writer takes the store while the server accepts m1. A lock shorter than the busy
// time-out is waited for: both messages go. A longer one makes the move to the sent folder
// fail: m1 stays in the outbox, whole (the store cannot say it was sent), and the run sends
// nothing more, since every further message would be sent again by the next run as well.
TEST_F(StoreLockRun, MendLockWhileAMessageIsFiledStopsTheOutgoingPhase) {
  const LockAtStart cases[] = {
      {"shorter_than_the_busy_time_out", 2500, 8000, true},
      {"longer_than_the_busy_time_out", 4000, 1000, false},
  };
  AddUser();
  for (const LockAtStart& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> sentBefore = Sent();
    const std::vector<std::string> mine = {c.name + std::string("-m1"), c.name + std::string("-m2")};
    for (const std::string& subject : mine) AddOutbox(subject);
    ScriptedPeer peer;
    ServeOpen(ServeTestSession(peer)).ExpectLine(std::string("RCPT TO:<") + kRecipient + ">")
        .Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n")
        .Delay(1500).Send("250 queued\r\n");
    ServeMessage(ServeQuit(peer).Accept(), true);  // m2, should the run go on
    peer.Start();
    SetSmtpHost(peer.HostWithPort());

    const std::vector<std::string> env = m_env;
    m_env.push_back("VORDEX_STORE_BUSY_TIMEOUT=" + std::to_string(c.busyMs));
    const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
    m_env = env;
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WaitReceivedOn(peer, 1, "\r\n.\r\n", 10000));
    const pid_t holder = HoldStoreWriteLock(m_store, c.holdMs);
    ASSERT_GT(holder, 0);
    const int status = WaitProcess(run, 20000);
    EXPECT_EQ(WaitProcess(holder, 10000), 0);
    if (c.runs) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(peer.Finish()) << peer.FailureText();
      EXPECT_TRUE(Outbox().empty());
      std::vector<std::string> want = sentBefore;
      want.insert(want.end(), mine.begin(), mine.end());
      EXPECT_EQ(Sent(), want);
    } else {
      EXPECT_EQ(status, 3) << "a store failure, not a run that went through";
      EXPECT_EQ(peer.Connections(), 2u) << "no session for m2 once m1 could not be filed";
      EXPECT_EQ(Outbox(), mine);
      EXPECT_EQ(Sent(), sentBefore);
      ExpectNextRunSendsTheRest();
    }
  }
}

}  // namespace
}  // namespace e2e
