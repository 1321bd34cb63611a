// A stop request while the outgoing phase sends: SIGTERM to the process, or `vordexctl
// stop`. The message in hand is finished, the run ends soon after it without the incoming
// phase, the rest of the outbox waits, and the next run goes on with it.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;

struct StopWay {
  const char* name;
  // Asks the run with this PID to stop; `ctl` runs vordexctl on the run's store.
  std::function<void(pid_t pid, const std::function<ProcessResult(std::vector<std::string>)>& ctl)> stop;
};
void PrintTo(const StopWay& way, std::ostream* os) { *os << way.name; }

const StopWay kWays[] = {
    {"Sigterm", [](pid_t pid, const auto&) { ::kill(pid, SIGTERM); }},
    {"VordexctlStop",
     [](pid_t, const auto& ctl) {
       const ProcessResult r = ctl({"stop", "taro"});
       EXPECT_EQ(r.status, 0) << r.err;
     }},
};

class StopRun : public GatewayRun, public ::testing::WithParamInterface<StopWay> {};

TEST_P(StopRun, StopDuringTheOutgoingPhaseEndsTheRunAfterTheMessage) {
  ScriptedPeer pop;  // the incoming phase must not begin
  pop.Silent();
  pop.Start();
  AddUser(pop.HostWithPort());
  for (const char* subject : {"m1", "m2", "m3"}) AddOutbox(subject);
  ScriptedPeer peer;
  ServeOpen(ServeTestSession(peer)).ExpectLine(std::string("RCPT TO:<") + kRecipient + ">")
      .Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n")
      .Delay(1500).Send("250 queued\r\n");
  ServeQuit(peer);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(WaitReceivedOn(peer, 1, "\r\n.\r\n", 10000));
  GetParam().stop(run, [this](std::vector<std::string> args) { return RunVordexctl(args); });
  EXPECT_EQ(WaitProcess(run, 10000), 0) << "it ended by itself, soon";
  EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  EXPECT_EQ(peer.Connections(), 2u) << "the test session and the message in hand";
  EXPECT_EQ(Sent(), std::vector<std::string>{"m1"});
  EXPECT_EQ(Outbox(), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(pop.Connections(), 0u) << "the incoming phase was skipped";

  // The next run (now without the POP3 account) goes on with the rest, each once; the
  // stop request ended with the run it was made for.
  storelib::AccountChange noPop;
  noPop.popUser = "";
  ASSERT_TRUE(m_admin.WriteAccount(kUser, noPop)) << m_admin.Error();
  ExpectNextRunSendsTheRest();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"m1", "m2", "m3"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, StopRun, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<StopWay>& c) { return c.param.name; });

// A stop request during the phase's test session: the run ends after the first message;
// the rest waits.
TEST_P(StopRun, StopDuringTheTestSessionEndsTheRunAfterTheFirstMessage) {
  ScriptedPeer pop;
  pop.Silent();
  pop.Start();
  AddUser(pop.HostWithPort());
  for (const char* subject : {"m1", "m2"}) AddOutbox(subject);
  ScriptedPeer peer;
  peer.Delay(1500);
  ServeQuit(ServeOpen(peer)).Accept();
  ServeMessage(peer, false);
  ServeMessage(peer, true);  // should the run go on
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  for (int i = 0; i < 1000 && peer.Connections() < 1; ++i) ::usleep(5000);
  ASSERT_EQ(peer.Connections(), 1u);
  GetParam().stop(run, [this](std::vector<std::string> args) { return RunVordexctl(args); });
  EXPECT_EQ(WaitProcess(run, 10000), 0);
  EXPECT_EQ(peer.Connections(), 2u) << "the test session and the first message";
  EXPECT_EQ(Sent(), std::vector<std::string>{"m1"});
  EXPECT_EQ(Outbox(), std::vector<std::string>{"m2"});
  EXPECT_EQ(pop.Connections(), 0u);
}

// `vordexctl stop` reaches the run it was made for even when a second start of the same
// name comes (and ends with status 4) before the running one looks.
TEST_F(GatewayRun, MendStopRequestSurvivesASecondStartOfTheName) {
  AddUser();
  for (const char* subject : {"m1", "m2"}) AddOutbox(subject);
  ScriptedPeer peer;
  ServeOpen(ServeTestSession(peer)).ExpectLine(std::string("RCPT TO:<") + kRecipient + ">")
      .Send("250 ok\r\n").ExpectLine("DATA").Send("354 go\r\n").ReadUntil("\r\n.\r\n")
      .Delay(3000).Send("250 queued\r\n");
  ServeMessage(ServeQuit(peer).Accept(), true);  // m2, should the stop be lost
  peer.Start();
  SetSmtpHost(peer.HostWithPort());

  const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(WaitReceivedOn(peer, 1, "\r\n.\r\n", 10000));
  const ProcessResult stop = RunVordexctl({"stop", "taro"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  const ProcessResult second = RunVordex();
  EXPECT_EQ(second.status, 4) << second.err;
  EXPECT_EQ(WaitProcess(run, 10000), 0);
  EXPECT_EQ(peer.Connections(), 2u) << "the stop was honoured after m1";
  EXPECT_EQ(Sent(), std::vector<std::string>{"m1"});
  EXPECT_EQ(Outbox(), std::vector<std::string>{"m2"});
  ExpectNextRunSendsTheRest();  // and it stopped only the run it was made for
}

// One stop request (a signal, or `vordexctl stop` through the store) while the run waits
// for a server that accepted the connection and says nothing, with a long reply time-out
// in force: the run must still end soon, not when the time-out runs out.
TEST_F(GatewayRun, OneStopRequestEndsARunWaitingForASilentServerSoon) {
  AddUser();
  AddOutbox("m1");
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "vordexctl stop");
    ScriptedPeer peer;
    ServeTestSession(peer).Silent();  // the message's session never gets its greeting
    peer.Start();
    SetSmtpHost(peer.HostWithPort());
    const pid_t run = StartProcess(VordexArgs({}, 60), m_env);
    ASSERT_GT(run, 0);
    for (int i = 0; i < 1000 && peer.Connections() < 2; ++i) ::usleep(10000);
    ASSERT_EQ(peer.Connections(), 2u);
    ::usleep(200000);  // inside the greeting wait
    if (bySignal) {
      ::kill(run, SIGTERM);
    } else {
      ASSERT_EQ(RunVordexctl({"stop", "taro"}).status, 0);
    }
    const int status = WaitProcess(run, 8000);
    EXPECT_GE(status, 0) << "still waiting 8 s after the stop request";
    EXPECT_TRUE(Sent().empty());
  }
}

}  // namespace
}  // namespace e2e
