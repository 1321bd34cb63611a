// Diagnostic lines with the journal's priority prefix where the stream is the journal.
#include "toolkit/diag_line.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

namespace tk {

// Writes text line by line, putting a priority prefix before each line when the stream's device
// and inode match JOURNAL_STREAM. That check is repeated on every WriteLines call.
bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t dev = 0, ino = 0;
  char rest = 0;
  // The trailing %c catches extra characters: "8:123" converts two items and passes, "8:123x"
  // converts three and is refused.
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

void WriteLines(std::FILE* stream, LinePriority priority, std::string_view text) {
  const bool journal = IsJournalStream(::fileno(stream));
  std::string prefix;
  if (journal) prefix = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(text.size() + prefix.size() + 1);
  size_t start = 0;
  // The body runs once even for empty text, which gives one blank line. "a\n" ends with start at
  // 2, its size, so no extra line follows.
  do {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += prefix;
    out.append(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  } while (start < text.size());
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

void DiagLine(LinePriority priority, std::string_view text) { WriteLines(stderr, priority, text); }

}  // namespace tk
