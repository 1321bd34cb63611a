// Fuzz target: DecodeWords into a buffer of exactly the documented room (the value's
// length + 1), then JisToSjis of the result, as a received header value is treated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  const size_t length = std::strlen(value.c_str());

  auto out = std::make_unique<char[]>(length + 1);
  char* decoded = DecodeWords(value.c_str(), out.get());
  if (decoded != out.get() || std::strlen(decoded) > length) std::abort();

  CJisCodec codec;
  auto sjis = std::make_unique<char[]>(length + 2);
  codec.JisToSjis(decoded, sjis.get(), 1);
  return 0;
}
