// Fuzz target: DecodeBase64 into exactly the documented room (3 bytes per 4 characters
// and the NUL), and EncodeBase64 followed by DecodeBase64 on data without zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/base64_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  auto out = std::make_unique<char[]>(3 * (size / 4) + 1);
  char* decoded = CBase64Codec::DecodeBase64(text, text + size, out.get());
  if (std::strlen(decoded) > 3 * (size / 4)) std::abort();

  std::string plain(text, size);
  plain.resize(std::strlen(plain.c_str()));
  if (plain.empty()) return 0;
  auto encoded = std::make_unique<char[]>(4 * ((plain.size() + 2) / 3) + 1);
  CBase64Codec::EncodeBase64(plain.data(), plain.size(), encoded.get());
  size_t encodedLength = std::strlen(encoded.get());
  auto back = std::make_unique<char[]>(3 * (encodedLength / 4) + 1);
  CBase64Codec::DecodeBase64(encoded.get(), encoded.get() + encodedLength, back.get());
  if (plain != back.get()) std::abort();
  return 0;
}
