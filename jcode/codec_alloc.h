// Allocation for the codecs' own result buffers. The codecs have no error result, so a
// failed allocation ends the process with a message rather than cutting a text short.
#pragma once

#include <cstddef>

namespace jcode {

// malloc / realloc that never return null.
char* AllocBytes(size_t size);
char* GrowBytes(char* buffer, size_t size);
void FreeBytes(char* buffer);

}  // namespace jcode
