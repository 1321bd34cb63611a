// The store on a small tmpfs that is full: the run fails clearly, the outbox message is
// neither lost nor filed as sent, the file stays sound, and once there is room again the
// next run sends it. Needs root for the mount; skipped otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using vtest::ScriptedPeer;

// A tmpfs of `size` mounted at `path` for the life of the object.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const char* size) : m_path(path) {
    std::filesystem::create_directories(path);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      m_mounted = true;
    else
      m_error = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_mounted; }
  const std::string& Error() const { return m_error; }

 private:
  std::string m_path;
  std::string m_error;
  bool m_mounted = false;
};

// Writes zeros to `path` until the file system has no room left; true when it filled.
bool FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char kZeros[4096] = {};
  for (;;) {
    const ssize_t n = ::write(fd, kZeros, sizeof kZeros);
    if (n < 0) break;
    if (n == 0) break;
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

struct DiskFullCase {
  const char* name;
  bool storeOpenElsewhere;  // another connection (the admin's) keeps the log files open
};
void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFullRun : public GatewayRun, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFullRun, FullDiskFailsClearlyAndTheNextRunRecovers) {
  TmpfsMount disk(m_dir + "/small", "2m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
  m_store = m_dir + "/small/store.db";
  m_admin = storelib::CStoreAdmin();
  ASSERT_TRUE(m_admin.Open(m_store)) << m_admin.Error();
  AddUser();
  std::string body;
  while (body.size() < 30000) body += "A line of the long body, to fill many pages of the store.\r\n";
  AddOutbox("big", body);

  ScriptedPeer peer;
  ServeMessage(ServeTestSession(peer), true);
  peer.Start();
  SetSmtpHost(peer.HostWithPort());
  ASSERT_TRUE(CheckpointStore(m_store));
  if (!GetParam().storeOpenElsewhere) m_admin = storelib::CStoreAdmin();
  const std::string filler = m_dir + "/small/filler";
  ASSERT_TRUE(FillUp(filler));

  const ProcessResult full = RunVordex();
  EXPECT_EQ(full.status, 3) << full.err;
  EXPECT_TRUE(full.err.find("full") != std::string::npos ||
              full.err.find("No space left on device") != std::string::npos)
      << "the reason is named: " << full.err;
  if (GetParam().storeOpenElsewhere) {
    EXPECT_EQ(Outbox(), std::vector<std::string>{"big"}) << "not lost, not filed as sent";
  }
  ASSERT_TRUE(std::filesystem::remove(filler));
  if (!GetParam().storeOpenElsewhere) {
    ASSERT_TRUE(m_admin.Open(m_store)) << m_admin.Error();
  }
  EXPECT_EQ(Outbox(), std::vector<std::string>{"big"}) << "not lost, not filed as sent";
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(StoreIntegrity(m_store), "ok");

  ExpectNextRunSendsTheRest();
  EXPECT_EQ(StoreIntegrity(m_store), "ok");
  m_admin = storelib::CStoreAdmin();  // lets go of the files on the tmpfs
}

const DiskFullCase kCases[] = {
    {"StoreOpenElsewhere", true},
    {"NobodyHasTheStoreOpen", false},
};
INSTANTIATE_TEST_SUITE_P(Disks, DiskFullRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiskFullCase>& c) { return c.param.name; });

}  // namespace
}  // namespace e2e
