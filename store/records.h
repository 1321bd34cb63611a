// The three fixed-layout records exchanged with the store, and the 36-byte calendar time
// they carry. Offsets and sizes are part of the store's contract and are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

// Broken-down calendar time as the records hold it: nine signed 32-bit integers, in the
// order of the C library's struct tm (which on Linux is longer, so it is not used here).
struct StoreTm {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;  // 1-31
  int32_t tm_mon;   // 0-11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
};

// One message. All texts are NUL-terminated Shift_JIS; room is up to the next used field.
struct MessageRecord {
  char libraryOwn0[4];
  char folder[200];
  char subject[200];
  char from[452];
  StoreTm date;
  char libraryOwn1[44];
  char to[25600];   // address entries separated by CR, LF or TAB
  char cc[25600];
  char bcc[25600];  // never written into a header
  char messageId[264];
  char header[32768];  // raw header block of a received message
  char body[32768];
};

// One user's mail account. Only the four fields below are read by the gateway.
struct MailAccount {
  char libraryOwn0[18444];
  char popUser[200];      // empty: no POP3 mailbox
  char popPassword[100];  // sent unchanged
  char popServer[512];    // empty: the popHost of ServerSettings
  char mailAddress[512];  // the SMTP sender; empty: no sending
  char libraryOwn1[69264 - 19256 - 512];
};

// The system's server names: host, dotted IPv4, [IPv6], each optionally with ":port".
struct ServerSettings {
  char popHost[256];
  char smtpHost[256];
};

static_assert(sizeof(StoreTm) == 36);
static_assert(sizeof(MessageRecord) == 143536);
static_assert(offsetof(MessageRecord, folder) == 4);
static_assert(offsetof(MessageRecord, subject) == 204);
static_assert(offsetof(MessageRecord, from) == 404);
static_assert(offsetof(MessageRecord, date) == 856);
static_assert(offsetof(MessageRecord, to) == 936);
static_assert(offsetof(MessageRecord, cc) == 26536);
static_assert(offsetof(MessageRecord, bcc) == 52136);
static_assert(offsetof(MessageRecord, messageId) == 77736);
static_assert(offsetof(MessageRecord, header) == 78000);
static_assert(offsetof(MessageRecord, body) == 110768);
static_assert(sizeof(MailAccount) == 69264);
static_assert(offsetof(MailAccount, popUser) == 18444);
static_assert(offsetof(MailAccount, popPassword) == 18644);
static_assert(offsetof(MailAccount, popServer) == 18744);
static_assert(offsetof(MailAccount, mailAddress) == 19256);
static_assert(sizeof(ServerSettings) == 512);
static_assert(offsetof(ServerSettings, smtpHost) == 256);
