// Two runs of one name started at the same moment: exactly one serves it, the other ends
// with status 4, every time. Tries run in batches of pairs, each pair with a name of its
// own, all released together from one barrier.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Children that wait on one pipe and exec their command lines once it is closed, so that
// they start as nearly together as the kernel allows.
class StartingGate {
 public:
  StartingGate() {
    if (::pipe2(m_gate, O_CLOEXEC) != 0) m_gate[0] = m_gate[1] = -1;
  }
  ~StartingGate() {
    Open();
    if (m_gate[0] >= 0) ::close(m_gate[0]);
  }
  // Forks a child that waits for the gate, then runs argv with its standard error in
  // `errFile`. Returns its PID.
  pid_t Add(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& errFile) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(m_gate[1]);
    char byte;
    while (::read(m_gate[0], &byte, 1) > 0) {
    }
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  void Open() {
    if (m_gate[1] >= 0) ::close(m_gate[1]);
    m_gate[1] = -1;
  }

 private:
  int m_gate[2];
};

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstanceRace : public GatewayRun {};

TEST_F(InstanceRace, TwoRunsOfOneNameStartedTogetherExactlyOneServes) {
  constexpr int kTries = 20;
  constexpr int kPairsPerBatch = 5;
  for (int batch = 0; batch < kTries / kPairsPerBatch; ++batch) {
    struct Pair {
      std::string name;
      pid_t pids[2];
    };
    std::vector<Pair> pairs;
    {
      StartingGate gate;
      for (int i = 0; i < kPairsPerBatch; ++i) {
        Pair pair{"racer" + std::to_string(batch * kPairsPerBatch + i), {}};
        for (int side = 0; side < 2; ++side) {
          // The one that serves holds the name for its exit delay, long after the other
          // has looked.
          pair.pids[side] = gate.Add({VordexBinary(), "--store", m_store, "--ui", "none", "--exit-delay", "2000",
                                      pair.name},
                                     m_env, m_dir + "/" + pair.name + "-" + std::to_string(side) + ".err");
          ASSERT_GT(pair.pids[side], 0);
        }
        pairs.push_back(pair);
      }
      gate.Open();
    }
    for (const Pair& pair : pairs) {
      int statuses[2];
      for (int side = 0; side < 2; ++side) statuses[side] = WaitProcess(pair.pids[side], 20000);
      SCOPED_TRACE(pair.name);
      const int served = (statuses[0] == 0) + (statuses[1] == 0);
      const int refused = (statuses[0] == 4) + (statuses[1] == 4);
      EXPECT_EQ(served, 1) << statuses[0] << " " << statuses[1];
      EXPECT_EQ(refused, 1) << statuses[0] << " " << statuses[1];
      const int loser = statuses[0] == 4 ? 0 : 1;
      EXPECT_EQ(FileText(m_dir + "/" + pair.name + "-" + std::to_string(loser) + ".err"),
                "vordex: another instance serves " + pair.name + "\n");
    }
  }
}

}  // namespace
}  // namespace e2e
