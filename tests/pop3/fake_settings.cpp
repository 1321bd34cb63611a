// The store's settings bracket, answered from g_fakeSettings (see fake_settings.h).
#include "tests/pop3/fake_settings.h"

#include <cstdio>

#include "store/store.h"

// Each settings call answers from this one shared struct, so a test sets the outcome beforehand. A
// failed begin leaves begun unchanged, and paired calls bring it back to 0.
FakeSettings g_fakeSettings;

int SettingsBegin() {
  if (!g_fakeSettings.beginOk) return 0;
  ++g_fakeSettings.begun;
  return 1;
}

int SettingsReadServers(ServerSettings* settings) {
  if (!g_fakeSettings.readOk) return 0;
  *settings = ServerSettings{};
  std::snprintf(settings->popHost, sizeof settings->popHost, "%s", g_fakeSettings.popHost.c_str());
  return 1;
}

void SettingsEnd() { --g_fakeSettings.begun; }
