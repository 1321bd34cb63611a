// A stand-in for the store's server settings, for client tests that run without a store:
// SettingsBegin/SettingsReadServers/SettingsEnd answer from g_fakeSettings.
#pragma once

#include <string>

struct FakeSettings {
  bool beginOk = true;
  bool readOk = true;
  std::string popHost;
  int begun = 0;  // SettingsBegin calls not yet matched by SettingsEnd
};

extern FakeSettings g_fakeSettings;
