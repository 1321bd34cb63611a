// Diagnostic lines: the priority prefix only when the stream is the one JOURNAL_STREAM
// names, on every line of a text, and the text unchanged everywhere else.
#include "toolkit/diag_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace {

// Writes sample texts to a temporary file and checks which lines gain a priority prefix. The file
// plays the journal when JOURNAL_STREAM holds its own device and inode, which DeviceInode reads
// with fstat. The variable is set before each write and removed at the end, since it belongs to
// the whole process. Reading back starts with a rewind because writing leaves the position at the
// end.
std::string Written(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

std::string DeviceInode(std::FILE* f) {
  struct stat st {};
  EXPECT_EQ(::fstat(::fileno(f), &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(DiagLine, PrefixOnlyOnTheJournalStream) {
  struct Case {
    const char* name;
    const char* journal;  // JOURNAL_STREAM: nullptr unset, "SELF" the file's own device:inode
    tk::LinePriority priority;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"not the journal", nullptr, tk::LinePriority::kError, "vordex: failed", "vordex: failed\n"},
      {"error", "SELF", tk::LinePriority::kError, "vordex: failed", "<3>vordex: failed\n"},
      {"warning", "SELF", tk::LinePriority::kWarning, "w", "<4>w\n"},
      {"information", "SELF", tk::LinePriority::kInfo, "i\n", "<6>i\n"},
      {"every line of a text", "SELF", tk::LinePriority::kError, "usage\n\nmore\n", "<3>usage\n<3>\n<3>more\n"},
      {"another stream's inode", "1:2", tk::LinePriority::kError, "x", "x\n"},
      {"malformed variable", "SELF-junk", tk::LinePriority::kError, "x", "x\n"},
      {"empty variable", "", tk::LinePriority::kError, "x", "x\n"},
  };
  for (const Case& c : cases) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string self = DeviceInode(f);
    if (c.journal == nullptr) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      std::string value = c.journal;
      // Only the first four characters are replaced, so "SELF-junk" becomes the right device and
      // inode followed by "-junk", which must not match.
      if (value.rfind("SELF", 0) == 0) value = self + value.substr(4);
      ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    tk::WriteLines(f, c.priority, c.text);
    EXPECT_EQ(Written(f), c.want) << c.name;
    // The expected answer is derived from the wanted text, which works as long as no row's own
    // text starts with "<".
    EXPECT_EQ(tk::IsJournalStream(::fileno(f)), c.want.rfind("<", 0) == 0) << c.name;
    std::fclose(f);
  }
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
