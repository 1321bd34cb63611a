// The admin command's text conversions: standard input to standard output, raw bytes,
// through exactly the codec operations the gateway uses, so that anyone can see what it
// sends or stores for a given text.
#pragma once

#include <cstdio>
#include <string>

// direction: sjis-to-jis, jis-to-sjis, encode-header or decode-header (DecodeWords, then
// JisToSjis, as a received header value is treated). Reads all of `in`, writes the
// result to `out`, messages to `err`. Returns the exit status: 0 done, 1 unreadable
// input, input holding a NUL byte (the codecs take NUL-terminated text) or a failed
// write, 2 an unknown direction.
int RunConvert(const std::string& direction, std::FILE* in, std::FILE* out, std::FILE* err);
