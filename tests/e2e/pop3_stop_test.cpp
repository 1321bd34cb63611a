// A stop request (SIGTERM, or `vordexctl stop`) while the mailbox is worked on: logging
// in, the count check, the walk, a DELE. The step in hand is finished, nothing new
// begins, QUIT is sent (so the server carries out the DELEs so far), the run ends soon,
// and the next run goes on where this one stopped.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <tuple>

#include "res/vordex_texts.h"
#include "tests/e2e/pop3_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;

// The server's reply to the command the stop comes in: well within the grace a stop
// request leaves a responsive server.
constexpr int kReplyDelayMs = 1200;

const std::vector<PopMail>& ThreeMessages() {
  static const std::vector<PopMail> mailbox = {
      MakePopMail("<s1@example.jp>", "one", "first\r\n"),
      MakePopMail("<s2@example.jp>", "two", "second\r\n"),
      MakePopMail("<s3@example.jp>", "three", "third\r\n"),
  };
  return mailbox;
}

using Ctl = std::function<ProcessResult(std::vector<std::string>)>;

struct StopWay {
  const char* name;
  // Asks the run with this PID to stop; `ctl` runs vordexctl on the run's store.
  std::function<void(pid_t pid, const Ctl& ctl)> stop;
};
void PrintTo(const StopWay& way, std::ostream* os) { *os << way.name; }

const StopWay kWays[] = {
    {"Sigterm", [](pid_t pid, const Ctl&) { ::kill(pid, SIGTERM); }},
    {"VordexctlStop",
     [](pid_t, const Ctl& ctl) {
       const ProcessResult r = ctl({"stop", "taro"});
       EXPECT_EQ(r.status, 0) << r.err;
     }},
};

struct StopStage {
  const char* name;
  // The script up to and including the command the stop comes in.
  std::function<void(ScriptedPeer&)> upTo;
  const char* command;  // that command, as the server receives it
  std::string reply;    // its reply, sent after a pause
  std::vector<std::string> stored;  // Message-Ids in the inbox after the stopped run
  bool mended;                      // the run used to go on to the next step
};
void PrintTo(const StopStage& stage, std::ostream* os) { *os << stage.name; }

const StopStage kStages[] = {
    {"LoggingIn",
     [](ScriptedPeer& p) { p.Send("+OK ready\r\n").ExpectLine("USER taro").Send("+OK\r\n").ExpectLine("PASS secret"); },
     "PASS secret\r\n", "+OK in\r\n", {}, true},
    {"CountCheck", [](ScriptedPeer& p) { PopLogin(p).ExpectLine("STAT"); }, "STAT\r\n",
     StatReply(ThreeMessages()), {}, true},
    {"Walking",
     [](ScriptedPeer& p) {
       PopTop(PopStat(PopLogin(p), ThreeMessages()), 1, ThreeMessages()[0]).ExpectLine("RETR 1");
     },
     "RETR 1\r\n", "+OK\r\n" + Stuff(ThreeMessages()[0].Text()) + ".\r\n", {"<s1@example.jp>"}, false},
    // Through the record, with RETRs 2 and 3 in flight: message 2 is the step in hand; the
    // response to 3 is read and let go, so that QUIT's reply is QUIT's.
    {"WalkingAWindow",
     [](ScriptedPeer& p) {
       PopStatUids(PopLogin(p), ThreeMessages()).ExpectBytes("RETR 1\r\nRETR 2\r\nRETR 3\r\n")
           .Send(RetrResponse(ThreeMessages()[0]));
     },
     "RETR 3\r\n", RetrResponse(ThreeMessages()[1]) + RetrResponse(ThreeMessages()[2]),
     {"<s1@example.jp>", "<s2@example.jp>"}, false},
};

class PopStopRun : public PopRun {
 protected:
  // Starts vordex, waits for `command` to reach the server, asks for the stop, and checks
  // that the run ends by itself soon, with QUIT.
  void RunAndStop(ScriptedPeer& peer, const std::string& command, const StopWay& way) {
    const pid_t run = StartProcess(VordexArgs({}, kPatientSeconds), m_env);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WaitReceivedOn(peer, 0, command, 10000)) << peer.Received();
    way.stop(run, [this](std::vector<std::string> args) { return RunVordexctl(args); });
    EXPECT_EQ(WaitProcess(run, 6000), 0) << "it ended by itself, soon";
    EXPECT_TRUE(peer.Finish()) << peer.FailureText();
  }
};

class PopStopStageRun : public PopStopRun,
                        public ::testing::WithParamInterface<std::tuple<StopWay, StopStage>> {};

TEST_P(PopStopStageRun, StopEndsTheRunAfterTheStepInHandAndTheNextRunGoesOn) {
  const auto& [way, stage] = GetParam();
  ScriptedPeer peer;
  stage.upTo(peer);
  PopQuit(peer.Delay(kReplyDelayMs).Send(stage.reply));
  peer.Start();
  AddPopUser(peer.HostWithPort());

  RunAndStop(peer, stage.command, way);
  EXPECT_EQ(InboxIds(), stage.stored);
  ExpectStoredWhole(ThreeMessages());
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
  // The stop request ended with its run.
  ExpectNextRunStoresTheRest(ThreeMessages());
}

INSTANTIATE_TEST_SUITE_P(Stages, PopStopStageRun, ::testing::Combine(::testing::ValuesIn(kWays), ::testing::ValuesIn(kStages)),
                         [](const auto& c) {
                           const StopStage& stage = std::get<1>(c.param);
                           return std::string(stage.mended ? "Mend" : "") + std::get<0>(c.param).name +
                                  "While" + stage.name;
                         });

class PopStopWayRun : public PopStopRun, public ::testing::WithParamInterface<StopWay> {};

// Three stored messages whose server copies have expired: the stop comes while the first
// DELE is answered. QUIT follows at once, so the server carries out that DELE; the next
// run deletes the other two.
TEST_P(PopStopWayRun, StopWhileDeletingKeepsTheDeleteDoneSoFar) {
  const auto& box = ThreeMessages();
  ScriptedPeer peer;
  AddPopUser(peer.HostWithPort());
  for (const auto& mail : box) Preload(mail, res::kFolderInbox, 40);
  ASSERT_TRUE(m_admin.WriteValue(kUser, "Mail\\Keep", std::string("30"))) << m_admin.Error();
  PopTop(PopStat(PopLogin(peer), box), 1, box[0]).ExpectLine("DELE 1").Delay(kReplyDelayMs).Send("+OK gone\r\n");
  PopQuit(peer);
  peer.Start();

  RunAndStop(peer, "DELE 1\r\n", GetParam());
  EXPECT_EQ(peer.Received().find("TOP 2"), std::string::npos) << peer.Received();
  EXPECT_EQ(InboxIds().size(), 3u) << "the stored copies stay";

  // The server now holds the other two, numbered from 1.
  ScriptedPeer next;
  PopNoCapa(PopLogin(next).ExpectLine("STAT").Send("+OK 2\r\n"));
  PopTop(next, 1, box[1]).ExpectLine("DELE 1").Send("+OK\r\n");
  PopTop(next, 2, box[2]).ExpectLine("DELE 2").Send("+OK\r\n");
  next.ExpectLine("STAT").Send("+OK 0 0\r\n");  // what is left once the DELEs are done
  PopQuit(next);
  next.Start();
  SetPopHost(next.HostWithPort());
  const ProcessResult r = RunVordex();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(next.Finish()) << next.FailureText();
  EXPECT_EQ(InboxIds().size(), 3u);
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
}

// A server that accepts and never speaks, with a long reply time-out in force: the stop
// ends the wait for the greeting soon.
TEST_P(PopStopWayRun, StopWhileASilentServerIsWaitedForEndsTheRunSoon) {
  ScriptedPeer peer;
  peer.Silent();
  peer.Start();
  AddPopUser(peer.HostWithPort());
  const pid_t run = StartProcess(VordexArgs({}, 60), m_env);
  ASSERT_GT(run, 0);
  for (int i = 0; i < 1000 && peer.Connections() < 1; ++i) ::usleep(10000);
  ASSERT_EQ(peer.Connections(), 1u);
  GetParam().stop(run, [this](std::vector<std::string> args) { return RunVordexctl(args); });
  EXPECT_GE(WaitProcess(run, 8000), 0) << "still waiting 8 s after the stop request";
  EXPECT_TRUE(Inbox().empty());
}

// A server silent in the middle of a message, with a long reply time-out in force: after a
// stop the run ends within the stop grace of two seconds (QUIT is not waited for from a
// server that is out of step), not after one grace for the message and one for QUIT.
TEST_P(PopStopWayRun, MendSilentServerIsWaitedForTwoSecondsAfterTheStop) {
  ScriptedPeer peer;
  PopTop(PopStat(PopLogin(peer), ThreeMessages()), 1, ThreeMessages()[0]).ExpectLine("RETR 1")
      .Send("+OK\r\nSubject: one\r\n").Silent();
  peer.Start();
  AddPopUser(peer.HostWithPort());
  const pid_t run = StartProcess(VordexArgs({}, 60), m_env);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(WaitReceivedOn(peer, 0, "RETR 1\r\n", 10000)) << peer.Received();
  ::usleep(200 * 1000);  // the response has begun
  const auto begun = std::chrono::steady_clock::now();
  GetParam().stop(run, [this](std::vector<std::string> args) { return RunVordexctl(args); });
  EXPECT_GE(WaitProcess(run, 8000), 0) << "still waiting 8 s after the stop request";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  // vordexctl stop is seen by a once-a-second look at the store: up to a second more.
  const int grace = GetParam().name == std::string("Sigterm") ? 2000 : 3000;
  EXPECT_LT(took.count(), grace + 700) << "waited past the stop grace";
  EXPECT_TRUE(Inbox().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, PopStopWayRun, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<StopWay>& c) { return c.param.name; });

// A server that drips a message a byte a second, with a long time-out in force: a second
// signal ends the run within a second, whatever the first left waiting (the README's
// "a second signal ends the run at once").
TEST_F(PopStopRun, MendSecondSignalEndsADrippedRetrWithinASecond) {
  const struct {
    const char* name;
    bool viaVordexctl;  // the first request by `vordexctl stop`, then two SIGINTs
  } cases[] = {{"two SIGTERMs", false}, {"vordexctl stop, then SIGINTs", true}};
  for (const auto& c : cases) {
    ScriptedPeer peer;
    PopTop(PopStat(PopLogin(peer), ThreeMessages()), 1, ThreeMessages()[0]).ExpectLine("RETR 1")
        .Send("+OK\r\n").SendSlowly(std::string(120, 'x'), 1000);
    peer.Start();
    if (c.viaVordexctl) {
      SetPopHost(peer.HostWithPort());
    } else {
      AddPopUser(peer.HostWithPort());
    }
    const pid_t run = StartProcess(VordexArgs({}, 60), m_env);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(WaitReceivedOn(peer, 0, "RETR 1\r\n", 10000)) << peer.Received();
    if (c.viaVordexctl) {
      EXPECT_EQ(RunVordexctl({"stop", "taro"}).status, 0);
      ::kill(run, SIGINT);
    } else {
      ::kill(run, SIGTERM);
    }
    ::usleep(100 * 1000);
    const auto begun = std::chrono::steady_clock::now();
    ::kill(run, c.viaVordexctl ? SIGINT : SIGTERM);
    EXPECT_GE(WaitProcess(run, 5000), 0) << c.name << ": still running 5 s after the second signal";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_LT(took.count(), 1000) << c.name;
    EXPECT_TRUE(Inbox().empty()) << c.name;
  }
}

}  // namespace
}  // namespace e2e
