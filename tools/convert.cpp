// `vordexctl convert DIRECTION`: one whole-input pass through one codec operation.
#include "tools/convert.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"
#include "toolkit/diag_line.h"

namespace {

using Conversion = std::string (*)(const std::string& text);

// Converts a whole input text by one named codec operation and writes the resulting bytes.
// RunConvert looks the name up in kDirections, reads the input to its end, refuses NUL bytes and
// then calls the chosen wrapper. The wrappers give the codecs' differing interfaces one signature,
// and they own the output buffers where a codec needs one.
std::string SjisToJis(const std::string& text) {
  CJisCodec codec;
  return codec.SjisToJis(text.c_str());
}

std::string JisToSjis(const std::string& text) {
  CJisCodec codec;
  // The codec is given no buffer size, so this relies on its output fitting in the input's length
  // plus two bytes.
  auto out = std::make_unique<char[]>(text.size() + 2);
  char* end = codec.JisToSjis(text.c_str(), out.get(), 1);
  // The length comes from the end pointer that the codec returns, not from a search for a
  // terminator.
  return std::string(out.get(), static_cast<size_t>(end - out.get()));
}

std::string EncodeHeader(const std::string& text) { return EncodeHeaderValue(text.c_str()); }

std::string DecodeHeader(const std::string& text) {
  auto words = std::make_unique<char[]>(text.size() + 1);
  // The decoded words are copied into the std::string parameter, and `words` lives until the call
  // returns.
  return JisToSjis(DecodeWords(text.c_str(), words.get()));
}

struct Direction {
  const char* name;
  Conversion convert;
};

// Serves both the lookup and the list of names in the error line, so a new entry appears in both.
constexpr Direction kDirections[] = {
    {"sjis-to-jis", SjisToJis},
    {"jis-to-sjis", JisToSjis},
    {"encode-header", EncodeHeader},
    {"decode-header", DecodeHeader},
};

}  // namespace

int RunConvert(const std::string& direction, std::FILE* in, std::FILE* out, std::FILE* err) {
  const Direction* chosen = nullptr;
  for (const Direction& d : kDirections) {
    if (direction == d.name) chosen = &d;
  }
  if (!chosen) {
    std::string line = "vordexctl convert: unknown direction '" + direction + "' (use one of:";
    for (const Direction& d : kDirections) line += std::string(" ") + d.name;
    tk::WriteLines(err, tk::LinePriority::kError, line + ")");
    return 2;
  }

  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  if (std::ferror(in)) {
    tk::WriteLines(err, tk::LinePriority::kError,
                   std::string("vordexctl convert: cannot read standard input: ") + std::strerror(errno));
    return 1;
  }
  // The wrappers pass c_str(), so a codec would see the text end at the first NUL: "ab", NUL, "cd"
  // is refused with offset 2 instead of being converted as "ab".
  if (size_t nul = text.find('\0'); nul != std::string::npos) {
    tk::WriteLines(err, tk::LinePriority::kError,
                   "vordexctl convert: the input holds a NUL byte at offset " + std::to_string(nul) +
                       "; text has none");
    return 1;
  }

  std::string result = chosen->convert(text);
  // fwrite may only fill the stream's buffer, so a full disk can show up first in fflush; both
  // must succeed.
  if (std::fwrite(result.data(), 1, result.size(), out) != result.size() || std::fflush(out) != 0) {
    tk::WriteLines(err, tk::LinePriority::kError,
                   std::string("vordexctl convert: cannot write the result: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}
