// Free helpers for reading received mail: case-insensitive search, month names and the
// key that stands for a missing Message-Id, and the header digest that tells two messages
// of one Message-Id apart.
// None of them reports errors or allocates.
#pragma once

#include <cstddef>

// Room of the header value buffer of GetHeader: a value of at most 4,095 bytes and a NUL.
inline constexpr int kHeaderValueMax = 4096;

// Leftmost exact-case match of s in text, else the leftmost match without regard to case
// (ASCII letters only). Null when there is none.
const char* FindNoCase(const char* text, const char* s);
// 1-12 for "Jan".."Dec" (any case, whole token), 0 otherwise.
int MonthNumber(const char* token);
int IsMonthName(const char* token);

// "<" + hex digest of the header block + "@vordex.invalid>": a stable key for a message
// that has no Message-Id, so it is stored once and recognised again. out: at least
// kDerivedIdSize bytes.
inline constexpr size_t kDerivedIdSize = 1 + 64 + 16 + 1;
void DerivedMessageId(const char* header, size_t headerLength, char* out);

// Hex digest of a header block without the fields added on the way (Received,
// Delivered-To, Return-Path, X-Original-To, Envelope-To, Precedence, Mailing-List and
// List-*, continuation lines included), which differ between copies of one message that
// came by different routes or lists. out: kHeaderDigestSize bytes.
inline constexpr size_t kHeaderDigestSize = 2 * 16 + 1;
void HeaderDigest(const char* header, size_t headerLength, char* out);
// "<" + hex digest of the Message-Id and a header digest + "@vordex.invalid>": the key of
// a message whose Message-Id a different stored message already has. out: kDerivedIdSize.
void OtherMessageId(const char* messageId, const char* headerDigest, char* out);

