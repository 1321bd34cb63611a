// CMessageSpool: one unlinked temporary file, emptied for each message.
#include "pop3/message_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Makes the file in the first folder that takes it and unlinks its name at once.
// errno tells why when no folder took it.
std::FILE* MakeUnlinkedFile() {
  const char* folders[] = {std::getenv("TMPDIR"), std::getenv("TMP"), "/tmp"};
  int firstError = 0;
  for (const char* folder : folders) {
    if (!folder || !*folder) continue;
    std::string path = std::string(folder) + "/~VordexXXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
      if (firstError == 0) firstError = errno;
      continue;
    }
    unlink(path.c_str());
    if (std::FILE* file = fdopen(fd, "w+b")) return file;
    if (firstError == 0) firstError = errno;
    close(fd);
  }
  errno = firstError;
  return nullptr;
}

}  // namespace

CMessageSpool::~CMessageSpool() {
  if (m_file) std::fclose(m_file);
}

std::FILE* CMessageSpool::Begin() {
  if (m_file) {
    std::rewind(m_file);  // also flushes what the last message left
    std::clearerr(m_file);
    if (ftruncate(fileno(m_file), 0) == 0) return m_file;
    std::fclose(m_file);
  }
  m_file = MakeUnlinkedFile();
  m_nError = m_file ? 0 : errno;
  return m_file;
}

std::FILE* CMessageSpool::ReadBack() {
  if (m_file) std::rewind(m_file);  // also flushes what was written
  return m_file;
}

std::string CMessageSpool::Contents() {
  std::string contents;
  std::FILE* file = ReadBack();
  struct stat st {};
  if (!file || fstat(fileno(file), &st) != 0 || st.st_size <= 0) return contents;
  contents.resize(static_cast<size_t>(st.st_size));
  contents.resize(std::fread(contents.data(), 1, contents.size(), file));
  return contents;
}
