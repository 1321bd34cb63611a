// The terminal form as a person sees it: vordex runs inside a private tmux server, and the
// captured pane is checked for the caption, the menu bar, the labels and fields, the
// menus, the About box, resizing and the screen left behind at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "storelib/admin.h"
#include "tests/app/process_runner.h"
#include "tests/peer/scripted_peer.h"

namespace {

class TmuxSession {
 public:
  explicit TmuxSession(const std::string& dir) : socket_(dir + "/tmux.sock") {}
  ~TmuxSession() { Tmux({"kill-server"}); }  // this test's own server only

  bool Start(const std::string& command, int cols, int rows) {
    return Tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command}).status == 0;
  }
  // The visible pane; with history, also what scrolled off above it.
  std::vector<std::string> Capture(bool history = false) {
    std::vector<std::string> lines;
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "0"};
    if (history) args.insert(args.end(), {"-S", "-"});
    std::istringstream in(Tmux(args).out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Screen(bool history = false) {
    std::string all;
    for (const std::string& l : Capture(history)) all += l + "\n";
    return all;
  }
  // Waits until the pane shows `text` (or `gone` is set and it no longer does).
  bool WaitFor(const std::string& text, bool gone = false) {
    for (int i = 0; i < 300; ++i) {
      if ((Screen().find(text) != std::string::npos) != gone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  void Resize(int cols, int rows) {
    Tmux({"resize-window", "-t", "0", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  }

 private:
  ProcessResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    return RunProcess(args, {}, 10000);
  }
  std::string socket_;
};

// The column (in cells) of the first `glyph` on the first line holding it; -1 if none.
int ColumnOf(const std::vector<std::string>& lines, const std::string& glyph, const std::string& lineHas) {
  for (const std::string& line : lines) {
    if (line.find(lineHas) == std::string::npos) continue;
    const size_t at = line.rfind(glyph);
    if (at == std::string::npos) continue;
    int cells = 0;  // every glyph before it here is one cell wide (box drawing, ASCII)
    for (size_t i = 0; i < at; ++i)
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++cells;
    return cells;
  }
  return -1;
}

class TtyForm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/vordex-tty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tmux_ = std::make_unique<TmuxSession>(dir_);
  }
  void TearDown() override {
    tmux_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A shell command line that runs vordex on the pane's terminal and then shows its status.
  std::string Command(const std::string& quotedName, int exitDelayMs) {
    return "env LC_ALL=C.UTF-8 VORDEX_RUNTIME_DIR=" + dir_ + "/run " + VordexBinary() + " --store " + dir_ +
           "/store.db --exit-delay " + std::to_string(exitDelayMs) + " " + quotedName +
           "; echo EXIT=$?; sleep 60";
  }
  std::string dir_;
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(TtyForm, ShowsCaptionMenuAndFormFollowsResizesAndLeavesTheFormAtExit) {
  ASSERT_TRUE(tmux_->Start(Command("'alice  smith'", 60000), 90, 24));
  ASSERT_TRUE(tmux_->WaitFor("alice  smith - Vordex")) << tmux_->Screen();
  std::vector<std::string> lines = tmux_->Capture();
  ASSERT_GE(lines.size(), 12u);
  EXPECT_NE(lines[0].find("alice  smith - Vordex"), std::string::npos);
  for (const char* title : {"ﾌｧｲﾙ(F)", "ﾍﾙﾌﾟ(H)", "Command"})
    EXPECT_NE(lines[1].find(title), std::string::npos) << title << "\n" << tmux_->Screen();
  const std::string screen = tmux_->Screen();
  for (const char* text : {"ユーザー名", "状態", "受信文字", "[alice  smith"})
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  // The text edit ends 10 pixels short of the right edge: 710 of 720 pixels, so its
  // last cell is column 87 of 0..89.
  EXPECT_EQ(ColumnOf(lines, "┐", "┌"), 87) << screen;

  tmux_->Resize(60, 20);
  for (int i = 0; i < 100 && ColumnOf(tmux_->Capture(), "┐", "┌") != 57; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ColumnOf(tmux_->Capture(), "┐", "┌"), 57) << tmux_->Screen();
  tmux_->Resize(100, 30);
  for (int i = 0; i < 100 && ColumnOf(tmux_->Capture(), "┐", "┌") != 97; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ColumnOf(tmux_->Capture(), "┐", "┌"), 97) << tmux_->Screen();

  // F10 opens the first menu, Esc closes it.
  tmux_->Keys({"F10"});
  EXPECT_TRUE(tmux_->WaitFor("ｱﾌﾟﾘｹｰｼｮﾝの終了(X)")) << tmux_->Screen();
  tmux_->Keys({"Escape"});
  EXPECT_TRUE(tmux_->WaitFor("ｱﾌﾟﾘｹｰｼｮﾝの終了(X)", true)) << tmux_->Screen();

  // Alt+H and Enter: the About box, modal, closed by Enter.
  tmux_->Keys({"M-h"});
  ASSERT_TRUE(tmux_->WaitFor("ﾊﾞｰｼﾞｮﾝ情報(Halvern) (A)...")) << tmux_->Screen();
  tmux_->Keys({"Enter"});
  ASSERT_TRUE(tmux_->WaitFor("Halvern Version 1.0")) << tmux_->Screen();
  EXPECT_NE(tmux_->Screen().find("無人メールゲートウェイ"), std::string::npos);
  EXPECT_NE(tmux_->Screen().find("[ OK ]"), std::string::npos);
  tmux_->Keys({"Enter"});
  ASSERT_TRUE(tmux_->WaitFor("Halvern Version 1.0", true)) << tmux_->Screen();

  // The File menu's exit item by its letter: the program ends long before its exit delay,
  // the terminal is given back and the last form stays on screen.
  tmux_->Keys({"M-f"});
  ASSERT_TRUE(tmux_->WaitFor("ｱﾌﾟﾘｹｰｼｮﾝの終了(X)")) << tmux_->Screen();
  tmux_->Keys({"x"});
  ASSERT_TRUE(tmux_->WaitFor("EXIT=0")) << tmux_->Screen();
  // The shell's line after the end may scroll a full-height form up by a row.
  const std::string last = tmux_->Screen(true);
  EXPECT_NE(last.find("alice  smith - Vordex"), std::string::npos) << last;
  EXPECT_NE(last.find("[alice  smith"), std::string::npos) << last;
  EXPECT_LT(last.find("受信文字"), last.find("EXIT=0")) << "the status line comes below the form";
}

TEST_F(TtyForm, ControlCharactersInANameAreShownNotObeyed) {
  // ESC ] 0 ; ... BEL would retitle the terminal; ESC [ 2 J would clear it.
  ASSERT_TRUE(tmux_->Start(Command("\"$(printf 'ev\\033]0;pwn\\007il\\033[2J')\"", 60000), 90, 24));
  ASSERT_TRUE(tmux_->WaitFor(" - Vordex")) << tmux_->Screen();
  const std::string screen = tmux_->Screen();
  EXPECT_NE(screen.find("ev␛]0;pwn␇il␛[2J - Vordex"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ユーザー名"), std::string::npos) << screen;
}

TEST_F(TtyForm, BoardNameStandsWholeInCaptionAndField) {
  ASSERT_TRUE(tmux_->Start(Command("'\\Board\\お知らせ'", 0), 90, 24));
  ASSERT_TRUE(tmux_->WaitFor("EXIT=0")) << tmux_->Screen();
  const std::string screen = tmux_->Screen(true);
  EXPECT_NE(screen.find("\\Board\\お知らせ - Vordex"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[\\Board\\お知らせ"), std::string::npos) << screen;
}

// A failing run's lines are printed below the form once the terminal is given back, and
// stay there: the SMTP server here is a port where nothing listens.
TEST_F(TtyForm, FailureLinesStandBelowTheFormAfterTheRun) {
  const std::string store = dir_ + "/store.db";
  const std::string key = dir_ + "/store.key";
  ::setenv("VORDEX_STORE_KEY_FILE", key.c_str(), 1);
  int deadPort = 0;
  {
    vtest::ScriptedPeer closed;  // a port just freed: nothing listens there
    deadPort = closed.Port();
  }
  {
    storelib::CStoreAdmin admin;
    ASSERT_TRUE(admin.Open(store)) << admin.Error();
    const storelib::Principal alice{storelib::PrincipalKind::kUser, "alice"};
    ASSERT_TRUE(admin.AddPrincipal(alice)) << admin.Error();
    storelib::AccountChange change;
    change.mailAddress = "alice@example.jp";
    ASSERT_TRUE(admin.WriteAccount(alice, change)) << admin.Error();
    ASSERT_TRUE(admin.WriteServers(std::string(), "127.0.0.1:" + std::to_string(deadPort))) << admin.Error();
  }
  ::unsetenv("VORDEX_STORE_KEY_FILE");
  const std::string command = "env LC_ALL=C.UTF-8 VORDEX_RUNTIME_DIR=" + dir_ + "/run VORDEX_STORE_KEY_FILE=" + key +
                              " " + VordexBinary() + " --store " + store + " --exit-delay 0 alice; echo EXIT=$?; sleep 60";
  ASSERT_TRUE(tmux_->Start(command, 100, 24));
  ASSERT_TRUE(tmux_->WaitFor("EXIT=5")) << tmux_->Screen(true);
  const std::string screen = tmux_->Screen(true);
  const std::string line = "vordex: alice: SMTP 127.0.0.1:" + std::to_string(deadPort) + ": connect failed: Connection refused";
  ASSERT_NE(screen.find(line), std::string::npos) << screen;
  EXPECT_LT(screen.find("受信文字"), screen.find(line)) << "the line comes below the form";
  EXPECT_LT(screen.find(line), screen.find("EXIT=5")) << screen;
}

TEST_F(TtyForm, CtrlZGivesTheTerminalBackAndFgTakesItAgainWithTheFormRedrawn) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  ASSERT_TRUE(tmux_->Start("env PS1='PROMPT$ ' /bin/bash --norc --noprofile -i", 90, 24));
  ASSERT_TRUE(tmux_->WaitFor("PROMPT$")) << tmux_->Screen();
  tmux_->Keys({"LC_ALL=C.UTF-8 VORDEX_RUNTIME_DIR=" + dir_ + "/run " + VordexBinary() + " --store " + dir_ +
                   "/store.db --exit-delay 60000 kenji",
               "Enter"});
  ASSERT_TRUE(tmux_->WaitFor("kenji - Vordex")) << tmux_->Screen();
  tmux_->Keys({"C-z"});
  ASSERT_TRUE(tmux_->WaitFor("Stopped")) << tmux_->Screen();
  // The shell has its terminal back as it was: canonical input with echo.
  tmux_->Keys({"stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ,", "Enter"});
  ASSERT_TRUE(tmux_->WaitFor("icanon,echo,")) << tmux_->Screen();
  tmux_->Keys({"clear; fg", "Enter"});
  ASSERT_TRUE(tmux_->WaitFor("ユーザー名")) << tmux_->Screen();
  EXPECT_NE(tmux_->Screen().find("kenji - Vordex"), std::string::npos) << tmux_->Screen();
  // Keys work again: the File menu's exit item ends the run.
  tmux_->Keys({"M-f"});
  ASSERT_TRUE(tmux_->WaitFor("ｱﾌﾟﾘｹｰｼｮﾝの終了(X)")) << tmux_->Screen();
  tmux_->Keys({"x"});
  tmux_->Keys({"echo EXIT=$?", "Enter"});
  EXPECT_TRUE(tmux_->WaitFor("EXIT=0")) << tmux_->Screen();
}

}  // namespace
