// A private temporary store for each test: its own directory, store file and key file,
// and helpers to fill it through the admin API.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/store.h"
#include "storelib/admin.h"

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vordex-store-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_path = m_dir + "/data/store.db";
    m_keyPath = m_dir + "/config/store.key";
    setenv("VORDEX_STORE_KEY_FILE", m_keyPath.c_str(), 1);
    unsetenv("VORDEX_STORE");
    StoreSetLocation(m_path.c_str());
  }
  void TearDown() override {
    StoreShutdown();
    StoreSetLocation(nullptr);
    std::filesystem::remove_all(m_dir);
  }

  // An admin handle on the test's store.
  storelib::CStoreAdmin& Admin() {
    if (!m_adminOpen) {
      EXPECT_TRUE(m_admin.Open(m_path)) << m_admin.Error();
      m_adminOpen = true;
    }
    return m_admin;
  }
  void AddUser(const std::string& name) {
    ASSERT_TRUE(Admin().AddPrincipal({storelib::PrincipalKind::kUser, name})) << Admin().Error();
  }
  void AddBoard(const std::string& name) {
    ASSERT_TRUE(Admin().AddPrincipal({storelib::PrincipalKind::kBoard, name})) << Admin().Error();
  }
  void Start(const std::string& runName) {
    ASSERT_EQ(StoreStartup(runName.c_str(), "Vordex"), 1) << StoreLastError();
  }

  std::string m_dir;
  std::string m_path;
  std::string m_keyPath;

 private:
  storelib::CStoreAdmin m_admin;
  bool m_adminOpen = false;
};
