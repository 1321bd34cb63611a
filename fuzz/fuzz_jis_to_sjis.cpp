// Fuzz target: JisToSjis into a buffer of exactly the documented room (input length + 2),
// with the run state carried into a second call, and into the codec's own buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jcode/jis_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const size_t length = std::strlen(text.c_str());

  CJisCodec codec;
  auto out = std::make_unique<char[]>(length + 2);
  char* end = codec.JisToSjis(text.c_str(), out.get(), 0);
  // The result ends at its only NUL.
  if (end < out.get() || end > out.get() + length + 1 || *end != '\0') std::abort();
  if (std::strlen(out.get()) != static_cast<size_t>(end - out.get())) std::abort();

  // The same text again in whatever state the first call left, into the codec's buffer.
  char* again = codec.JisToSjis(text.c_str(), nullptr, 0);
  if (*again != '\0') std::abort();
  return 0;
}
