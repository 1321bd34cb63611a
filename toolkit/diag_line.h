// Diagnostic lines for standard error (and other streams). When the stream is the journal
// (JOURNAL_STREAM names its device and inode), every line starts with its syslog priority,
// "<3>" for an error, "<4>" a warning, "<6>" information, so that `journalctl -p` sorts
// them; anywhere else the lines are written as they are.
#pragma once

#include <cstdio>
#include <string_view>

namespace tk {

enum class LinePriority { kError = 3, kWarning = 4, kInfo = 6 };

// True when `fd` is the stream that JOURNAL_STREAM ("DEVICE:INODE") names.
bool IsJournalStream(int fd);

// Writes each line of `text` (a final line end is added when missing) to `stream` in one
// write, each with the priority prefix when the stream is the journal; then flushes.
void WriteLines(std::FILE* stream, LinePriority priority, std::string_view text);

// WriteLines on standard error.
void DiagLine(LinePriority priority, std::string_view text);

}  // namespace tk
