// Outgoing messages as users write them, with what a reader must see of each: the table
// that the composition, sink and round-trip tests send and hand to an independent reader
// (tests/smtp/reader_check.py, Python's email package). Texts are UTF-8 here; the tests
// store them as Shift_JIS (code page 932), as vordexctl does.
#pragma once

#include <string>
#include <vector>

#include "jcode/mail_charset.h"

namespace vtest {

// A display name and an address as a reader's address parser gives them.
struct ReaderAddress {
  std::string name;
  std::string address;
};

struct OutgoingRow {
  const char* name;
  std::vector<std::string> to, cc;  // entries as stored
  std::string subject;
  std::string from;                 // the header From text
  std::string body;
  MailCharset charset;              // how the message must go
  // What the reader sees; an empty subject or body here means "as written above".
  std::vector<ReaderAddress> readerTo, readerCc, readerFrom;
  std::string readerSubject, readerBody;

  const std::string& SeenSubject() const { return readerSubject.empty() ? subject : readerSubject; }
  const std::string& SeenBody() const { return readerBody.empty() ? body : readerBody; }
};

inline const std::vector<OutgoingRow>& OutgoingRows() {
  static const std::vector<OutgoingRow> rows = {
      {"backslash and tilde after Japanese",
       {"hanako@example.jp"}, {}, "パス C:\\temp と ~/x", "taro@example.jp",
       "日本語の行\r\nC:\\temp ~/x\r\n最後 \\ ~\r\n", MailCharset::kIso2022Jp,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"long subject of 40 characters",
       {"hanako@example.jp"}, {}, "これは四十文字を超える長い件名のテストです。途中で折り返されても一続きに見える", "taro@example.jp",
       "本文\r\n", MailCharset::kIso2022Jp,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"long subject of 100 characters, mixed",
       {"hanako@example.jp"}, {},
       "【重要】2026年度 第3四半期 売上報告書（最終版）の確認依頼 - Review by Friday, 各部署の担当者は内容を確認のうえ返信してください。よろしくお願いいたします",
       "taro@example.jp", "確認をお願いします。\r\n", MailCharset::kIso2022Jp,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"mixed ASCII and Japanese tokens",
       {"hanako@example.jp"}, {}, "2025年12月の会議 agenda(案) v2.0版 Re:打合せ", "taro@example.jp",
       "ver2.0版をadd しました\r\n", MailCharset::kIso2022Jp,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"quoted names with parentheses",
       {"\"佐藤 花子 (営業)\" <sato@example.jp>", "\"Taro (Sales)\" <t@example.jp>"},
       {"鈴木 一郎 <suzuki@example.jp>"}, "宛名の確認", "\"山田 太郎 (総務部)\" <taro@example.jp>",
       "本文\r\n", MailCharset::kIso2022Jp,
       {{"佐藤 花子 (営業)", "sato@example.jp"}, {"Taro (Sales)", "t@example.jp"}},
       {{"鈴木 一郎", "suzuki@example.jp"}}, {{"山田 太郎 (総務部)", "taro@example.jp"}}, "", ""},
      {"half-width kana become full-width",
       {"ﾊﾅｺ <hanako@example.jp>"}, {}, "ｶﾞｲﾄﾞ ﾊﾟｽ ｳﾞｧ", "taro@example.jp",
       "ﾃｽﾄﾃﾞｽ｡ﾎﾟｲﾝﾄ\r\n", MailCharset::kIso2022Jp,
       {{"ハナコ", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "ガイド パス ヴァ",
       "テストデス。ポイント\r\n"},
      {"IBM extension kanji go as UTF-8",
       {"髙橋 一郎 <takahashi@example.jp>"}, {}, "機種依存 髙橋さん 﨑", "\"山﨑 次郎\" <yamasaki@example.jp>",
       "髙橋様\r\n﨑と髙の字\r\n", MailCharset::kUtf8,
       {{"髙橋 一郎", "takahashi@example.jp"}}, {}, {{"山﨑 次郎", "yamasaki@example.jp"}}, "", ""},
      {"NEC row 13 characters go as UTF-8",
       {"hanako@example.jp"}, {}, "①②③ ㈱ ㍉ Ⅲ", "taro@example.jp", "①の件\r\n㈱山田\r\n", MailCharset::kUtf8,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"half-width kana as typed on the UTF-8 path",
       {"hanako@example.jp"}, {}, "髙 ｶﾞｲﾄﾞ", "taro@example.jp", "ﾃｽﾄ ①\r\n", MailCharset::kUtf8,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"empty body", {"hanako@example.jp"}, {}, "本文なし", "taro@example.jp", "", MailCharset::kIso2022Jp,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"body without a line end", {"hanako@example.jp"}, {}, "改行なし", "taro@example.jp", "最後の行",
       MailCharset::kIso2022Jp, {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"UTF-8 body without a line end", {"hanako@example.jp"}, {}, "①改行なし", "taro@example.jp", "最後の行①",
       MailCharset::kUtf8, {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"body ending with empty lines", {"hanako@example.jp"}, {}, "空行", "taro@example.jp",
       "一行目\r\n.\r\n..\r\n\r\n\r\n", MailCharset::kIso2022Jp,
       {{"", "hanako@example.jp"}}, {}, {{"", "taro@example.jp"}}, "", ""},
      {"plain ASCII", {"Hanako <hanako@example.jp>"}, {"cc@example.jp"}, "Meeting at 10:00", "taro@example.jp",
       "Hello,\r\nsee you.\r\n", MailCharset::kIso2022Jp,
       {{"Hanako", "hanako@example.jp"}}, {{"", "cc@example.jp"}}, {{"", "taro@example.jp"}}, "", ""},
  };
  return rows;
}

}  // namespace vtest
