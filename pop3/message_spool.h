// The private temporary file that holds a received message (unstuffed, as the reader
// wrote it) until the next message.
// It is made once by mkstemp ("~Vordex...", mode 0600) in $TMPDIR, else $TMP, else /tmp,
// and unlinked at once, so it is gone on every path, a crash included; each message then
// reuses it, emptied.
#pragma once

#include <cstdio>
#include <string>

class CMessageSpool {
 public:
  CMessageSpool() = default;
  ~CMessageSpool();
  CMessageSpool(const CMessageSpool&) = delete;
  CMessageSpool& operator=(const CMessageSpool&) = delete;

  // The file, empty and positioned at its start, for the next message; made on first
  // use. Null when no file could be made in any of the folders (or emptying it failed).
  std::FILE* Begin();
  // The file rewound to its start for reading what the last message left in it; null
  // when no file was made.
  std::FILE* ReadBack();
  // What the last message left in the file, read in one piece; empty when no file was
  // made or reading it failed.
  std::string Contents();
  // The system's error (errno) of the last Begin that gave no file.
  int LastError() const { return m_nError; }

 private:
  std::FILE* m_file = nullptr;
  int m_nError = 0;
};
