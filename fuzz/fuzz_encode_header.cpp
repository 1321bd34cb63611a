// Fuzz target: EncodeHeaderValue on any bytes. No encoded word may be longer than 75
// characters, and a value that fits ISO-2022-JP must come back through DecodeWords and
// JisToSjis as SjisToJis and JisToSjis give it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/header_words.h"
#include "jcode/jis_codec.h"
#include "jcode/mail_charset.h"

namespace {

std::string ToSjis(const char* jis) {
  CJisCodec codec;
  auto out = std::make_unique<char[]>(std::strlen(jis) + 2);
  codec.JisToSjis(jis, out.get(), 1);
  return out.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value.resize(std::strlen(value.c_str()));

  std::string encoded = EncodeHeaderValue(value.c_str());
  for (size_t at = encoded.find("=?"); at != std::string::npos; at = encoded.find("=?", at + 1)) {
    const size_t end = encoded.find("?=", encoded.find('?', encoded.find('?', at + 2) + 1) + 1);
    if (end == std::string::npos || end + 2 - at > kMaxEncodedWord) std::abort();
    at = end + 1;
  }
  if (!FitsIso2022Jp(value)) return 0;

  auto decoded = std::make_unique<char[]>(encoded.size() + 1);
  DecodeWords(encoded.c_str(), decoded.get());
  CJisCodec codec;
  std::string direct = ToSjis(codec.SjisToJis(value.c_str()));
  if (ToSjis(decoded.get()) != direct) std::abort();
  return 0;
}
