// The benchmark's outbox messages (see bench_messages.h).
#include "bench/smtp/bench_messages.h"

#include <cstdio>
#include <cstring>

// Builds one reproducible message from its index. Only recipient, subject and Message-Id vary; the
// body is identical for all.
void FillBenchRecord(int index, MessageRecord* record) {
  std::snprintf(record->to, sizeof record->to, "\x8e\xf3\x90\x4d\x8e\xd2 <rcpt%d@example.jp>", index);
  std::snprintf(record->subject, sizeof record->subject, "\x83\x78\x83\x93\x83\x60 %d", index);
  std::snprintf(record->messageId, sizeof record->messageId, "<bench.%d@example.jp>", index);
  std::string body;
  const char* lines[] = {
      "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x96\x7b\x95\xb6\x82\xc5\x82\xb7\x81\x42 ",  // 日本語の本文です。
      "The quick brown fox jumps over the lazy dog. 0123456789 ",
      "\x89\xef\x8b\x63\x82\xcd\x96\xbe\x93\xfa\x82\xcc\x8f\x5c\x8e\x9e\x82\xa9\x82\xe7\x82\xc5\x82\xb7\x81\x42",
  };
  // Size is tested before each whole line, so the body overshoots: three lines take 77 + 84 + 47 =
  // 208 bytes, 19 rounds give 3952, one more line ends at 4029.
  for (int line = 0; body.size() < 4000; ++line) {
    body += lines[line % 3];
    body += lines[(line + 1) % 3];
    body += "\r\n";
  }
  std::memcpy(record->body, body.data(), body.size());
  record->body[body.size()] = '\0';
}
