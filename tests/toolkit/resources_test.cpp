// The program's resources as generated from res/: every text exact (compared in UTF-8),
// every id and every dialog position as the program's layout needs them.
#include <gtest/gtest.h>

#include <array>

#include "res/vordex_resources.h"
#include "toolkit/frontend.h"

namespace {

using tk::SjisToDisplayUtf8;

// Walks the generated menu, strings, version and dialogs in order and compares them with literal
// lists of what is wanted. Each test first installs res::kResources through tk::SetResources,
// since the lookups take no table argument. Texts are held in Shift_JIS, so they pass through Utf8
// to match the UTF-8 literals; a null text, as a menu separator has, becomes "<sep>" and so stays
// distinct from an empty one.
std::string Utf8(const char* sjis) { return sjis == nullptr ? "<sep>" : SjisToDisplayUtf8(sjis, true); }

TEST(Resources, Menu128HasTheExitAboutAndEveryRunCommand) {
  tk::SetResources(&res::kResources);
  const tk::MenuTemplate* menu = tk::FindMenu(128);
  ASSERT_NE(menu, nullptr);
  struct Want {
    std::string popup, item;
    unsigned id;
  };
  const Want want[] = {
      {"ﾌｧｲﾙ(&F)", "ｱﾌﾟﾘｹｰｼｮﾝの終了(&X)", 57665},
      {"ﾍﾙﾌﾟ(&H)", "ﾊﾞｰｼﾞｮﾝ情報(Halvern) (&A)...", 57664},
      {"Command", "Pop3 Start", 32771},
      {"Command", "メッセージ数確認", 32778},
      {"Command", "メッセージ受信", 32779},
      {"Command", "POP3 End", 32780},
      {"Command", "<sep>", 0},
      {"Command", "SMTP Start", 32781},
      {"Command", "メッセージ送信", 32783},
      {"Command", "<sep>", 0},
      {"Command", "PopMessageSend", 32776},
      {"Command", "PopTextSend", 32777},
  };
  // One index runs on across the popups without restarting, so the order of popups and of the
  // items in them is checked too.
  size_t n = 0;
  for (const auto& popup : menu->popups) {
    for (const auto& item : popup.items) {
      // An assert, not an expect: want[n] is read next, and a surplus item would index past the
      // end of the list.
      ASSERT_LT(n, std::size(want));
      EXPECT_EQ(Utf8(popup.text), want[n].popup) << n;
      EXPECT_EQ(Utf8(item.text), want[n].item) << n;
      EXPECT_EQ(item.id, want[n].id) << n;
      EXPECT_FALSE(item.disabled) << n;
      ++n;
    }
  }
  // A menu that is too short leaves the loop without a failure. Eleven items would end with n at
  // 11 against the 12 wanted.
  EXPECT_EQ(n, std::size(want));
}

TEST(Resources, StringsAndVersion) {
  tk::SetResources(&res::kResources);
  const std::pair<unsigned, std::string> strings[] = {
      {128, "Vordex\n\nVorde\n\n\nVordex.Document\nVorde Document"},
      {57344, "Vordex"},
      {57345, "無題"},
      {32771, "POP3 開始"},
      {32776, "メッセージ表示"},
      {32777, "データ表示"},
      {32778, "メッセージ数確認"},
      {32779, "メッセージ受信"},
      {32780, "POP3処理終了"},
      {32781, ""},  // the two SMTP commands have no prompt
      {32783, ""},
  };
  // A command without a prompt must give an empty text and not null, because Utf8 would turn null
  // into "<sep>" and the comparison would fail.
  for (const auto& [id, text] : strings) EXPECT_EQ(Utf8(tk::LoadString(id)), text) << id;

  const tk::VersionTemplate* v = tk::GetVersion();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->fileVersion, "1.0.3.42");
  EXPECT_STREQ(v->productVersion, "1.0.3.42");
  EXPECT_STREQ(v->fileDescription, "Vordex");
  EXPECT_STREQ(v->internalName, "Vordex");
  EXPECT_STREQ(v->originalFilename, "Vordex.exe");
  EXPECT_STREQ(v->productName, "Ovane");

  // The About box shows the one version, the one `vordex --version` prints.
  const tk::DialogTemplate* about = tk::FindDialog(100);
  ASSERT_NE(about, nullptr);
  // Index 1 is the first static text of dialog 100, after the icon. Joining it to fileVersion
  // makes a version changed in only one of the two resources fail.
  EXPECT_EQ(std::string(about->controls[1].text), std::string("Halvern Version ") + v->fileVersion);
}

TEST(Resources, DialogsHaveTheirControlsAtTheirPlaces) {
  tk::SetResources(&res::kResources);
  struct Want {
    unsigned dialog;
    tk::ControlKind kind;
    unsigned id;
    std::string text;
    int x, y, cx, cy;
  };
  const Want want[] = {
      {100, tk::ControlKind::Icon, 0xFFFF, "128", 11, 17, 20, 20},
      {100, tk::ControlKind::Static, 0xFFFF, "Halvern Version 1.0.3.42", 40, 10, 119, 8},
      {100, tk::ControlKind::Static, 0xFFFF, "無人メールゲートウェイ", 40, 25, 119, 8},
      {100, tk::ControlKind::DefPushButton, 1, "OK", 178, 7, 32, 14},
      {101, tk::ControlKind::Static, 0xFFFF, "ユーザー名", 5, 10, 35, 8},
      {101, tk::ControlKind::Edit, 1000, "", 55, 5, 120, 14},
      {101, tk::ControlKind::Static, 0xFFFF, "状態", 5, 30, 15, 8},
      {101, tk::ControlKind::Edit, 1001, "", 55, 25, 120, 14},
      {101, tk::ControlKind::Static, 0xFFFF, "受信文字", 5, 50, 28, 8},
      {101, tk::ControlKind::Edit, 1002, "", 55, 45, 120, 40},
  };
  size_t n = 0;
  // The ids must come in the order of the rows in want, as n carries on from the four controls of
  // dialog 100 to the six of 101.
  for (unsigned id : {100u, 101u}) {
    const tk::DialogTemplate* d = tk::FindDialog(id);
    ASSERT_NE(d, nullptr) << id;
    EXPECT_EQ(d->fontPoints, 9);
    EXPECT_EQ(Utf8(d->fontName), "ＭＳ Ｐゴシック");
    for (const tk::ControlTemplate& c : d->controls) {
      ASSERT_LT(n, std::size(want));
      const Want& w = want[n++];
      EXPECT_EQ(w.dialog, id);
      EXPECT_EQ(c.kind, w.kind) << w.text;
      EXPECT_EQ(c.id, w.id) << w.text;
      EXPECT_EQ(Utf8(c.text), w.text);
      // The rectangle is compared as one array, so a failure shows the four numbers together.
      EXPECT_EQ((std::array{c.x, c.y, c.cx, c.cy}), (std::array{w.x, w.y, w.cx, w.cy})) << w.text;
    }
  }
  EXPECT_EQ(n, std::size(want));
  const tk::DialogTemplate* about = tk::FindDialog(100);
  EXPECT_EQ(Utf8(about->caption), "ﾊﾞｰｼﾞｮﾝ情報(Halvern)");
  EXPECT_EQ(about->cx, 217);
  EXPECT_EQ(about->cy, 55);
  const tk::DialogTemplate* form = tk::FindDialog(101);
  // The form has no caption at all, which is not the same as an empty one, so the pointer itself
  // is compared.
  EXPECT_EQ(form->caption, nullptr);
  EXPECT_EQ(form->cx, 182);
  EXPECT_EQ(form->cy, 93);
  // The edits: read-only with a border and a tab stop; the text edit scrolls both ways.
  for (const tk::ControlTemplate& c : form->controls) {
    if (c.kind != tk::ControlKind::Edit) continue;
    EXPECT_TRUE(c.style & tk::ES_READONLY) << c.id;
    EXPECT_TRUE(c.style & tk::WS_BORDER) << c.id;
    EXPECT_TRUE(c.style & tk::WS_TABSTOP) << c.id;
    // Comparing two truth values checks both directions: edit 1002 must be multiline, and edits
    // 1000 and 1001 must not be.
    EXPECT_EQ((c.style & tk::ES_MULTILINE) != 0, c.id == 1002) << c.id;
  }
  // An id that no dialog has gives null.
  EXPECT_EQ(tk::FindDialog(102), nullptr);
}

}  // namespace
