// A stand-in for the store's server settings and message move, for SMTP tests that run
// without a store: what the client read and what it moved is recorded here.
#pragma once

#include <string>
#include <vector>

namespace vtest {

struct FakeStore {
  bool settingsAvailable = true;
  std::string smtpHost;
  int moveResult = 1;
  struct Move {
    int message;
    std::string folder;
  };
  std::vector<Move> moves;
  int settingsOpen = 0;  // SettingsBegin minus SettingsEnd
};

// The one fake behind the store operations; reset it in each test's set-up.
FakeStore& Fake();

}  // namespace vtest
