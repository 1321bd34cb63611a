// Handing outgoing mail to the independent reader (tests/smtp/reader_check.py): the
// stored form of a row, one manifest line per message, and the reader's verdict.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/smtp/outgoing_rows.h"
#include "text/cp932.h"
#include "tests/smtp/record_builder.h"

namespace vtest {

// UTF-8 -> code page 932, as vordexctl stores a text.
inline std::string StoredText(const std::string& utf8) {
  std::string sjis, error;
  if (!text::Utf8ToSjis(utf8, &sjis, &error)) std::abort();  // a row the store could not hold
  return sjis;
}

inline std::string StoredList(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) list += (list.empty() ? "" : "\r\n") + StoredText(entry);
  return list;
}

// The row as the store holds it in the outbox.
inline void FillRecord(const OutgoingRow& row, RecordBuilder* record) {
  record->Set(&MessageRecord::to, StoredList(row.to))
      .Set(&MessageRecord::cc, StoredList(row.cc))
      .Set(&MessageRecord::subject, StoredText(row.subject))
      .Set(&MessageRecord::body, StoredText(row.body));
}

// What a server keeps of a DATA stream: transparency undone, the end-of-data line gone.
inline std::string AsStored(const std::string& data) {
  std::string out;
  size_t at = 0;
  const size_t end = data.size() - 3;  // the final ".\r\n"
  while (at < end) {
    size_t next = data.find("\r\n", at) + 2;
    if (data[at] == '.') ++at;
    out.append(data, at, next - at);
    at = next;
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string HexList(const std::vector<ReaderAddress>& list) {
  std::string text;
  for (const ReaderAddress& a : list) text += (text.empty() ? "" : "\x1e") + a.name + "\x1f" + a.address;
  return Hex(text);
}

// One manifest line: the row's message stored at `path`, sent with transfer encoding `cte`.
inline std::string ManifestLine(const OutgoingRow& row, const std::string& path, const std::string& cte) {
  return Hex(row.name) + "\t" + Hex(path) + "\t" + Hex(MailCharsetName(row.charset)) + "\t" + Hex(cte) +
         "\t" + Hex(row.SeenSubject()) + "\t" + HexList(row.readerTo) + "\t" + HexList(row.readerCc) +
         "\t" + HexList(row.readerFrom) + "\t" + Hex(row.SeenBody()) + "\n";
}

// The transfer encoding a row's message goes with.
inline std::string RowEncoding(const OutgoingRow& row, bool eightBitMime) {
  if (row.charset == MailCharset::kIso2022Jp) return "7bit";
  return eightBitMime ? "8bit" : "base64";
}

// Runs the reader over a manifest; 0 when every message reads as composed.
inline int ReaderCheck(const std::string& sourceDir, const std::string& manifest) {
  const std::string command = "/usr/bin/python3 " + sourceDir + "/tests/smtp/reader_check.py " + manifest;
  return std::system(command.c_str());
}

}  // namespace vtest
