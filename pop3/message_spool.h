// The private temporary file that holds a received message while its body is gathered.
// It is made once by mkstemp ("~Vordex...", mode 0600) in $TMPDIR, else $TMP, else /tmp,
// and unlinked at once, so it is gone on every path, a crash included; each message then
// reuses it, emptied.
#pragma once

#include <cstdio>

class CMessageSpool {
 public:
  CMessageSpool() = default;
  ~CMessageSpool();
  CMessageSpool(const CMessageSpool&) = delete;
  CMessageSpool& operator=(const CMessageSpool&) = delete;

  // The file, empty and positioned at its start, for the next message; made on first
  // use. Null when no file could be made in any of the folders (or emptying it failed).
  std::FILE* Begin();

 private:
  std::FILE* m_file = nullptr;
};
