// The store operations the SMTP client calls, answered from vtest::Fake().
#include "tests/smtp/fake_store.h"

#include <cstring>

#include "store/store.h"

namespace vtest {
FakeStore& Fake() {
  static FakeStore store;
  return store;
}
}  // namespace vtest

int SettingsBegin() {
  if (!vtest::Fake().settingsAvailable) return 0;
  // A refused begin leaves the count alone, so only a begin that returned 1 needs its end.
  ++vtest::Fake().settingsOpen;
  return 1;
}

int SettingsReadServers(ServerSettings* settings) {
  std::memset(settings, 0, sizeof *settings);
  // The struct is zeroed and the copy stops one byte short, so a long name is cut but still
  // terminated.
  std::strncpy(settings->smtpHost, vtest::Fake().smtpHost.c_str(), sizeof settings->smtpHost - 1);
  return 1;
}

void SettingsEnd() { --vtest::Fake().settingsOpen; }

int MessageMove(int message, const char* folder) {
  // Recorded even when moveResult reports a failure.
  vtest::Fake().moves.push_back({message, folder});
  return vtest::Fake().moveResult;
}
