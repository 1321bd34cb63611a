// Fuzz target: EncodeHeaderValue on any bytes. A value without "=?" of its own must come
// back through DecodeWords and JisToSjis as SjisToJis and JisToSjis give it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/base64_codec.h"
#include "jcode/jis_codec.h"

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
  if (value.find("=?") != std::string::npos) return 0;

  auto decoded = std::make_unique<char[]>(encoded.size() + 1);
  DecodeWords(encoded.c_str(), decoded.get());
  CJisCodec codec;
  std::string direct = ToSjis(codec.SjisToJis(value.c_str(), 0));
  if (ToSjis(decoded.get()) != direct) std::abort();
  return 0;
}
