// What a run does to keep its secrets and files safe: its memory (which holds the POP3
// password while it logs in) never goes into a core dump, and the trace file is opened
// without following a symbolic link that someone may have planted in its place.
#pragma once

#include <cstdio>
#include <string>

// Marks the process not dumpable (prctl PR_SET_DUMPABLE 0): no core dump is written and
// no other process of the user may attach to it or read its memory. The call fails only
// for a bad argument, so a failure is asserted.
void KeepOutOfCoreDumps();

// Opens `path` for appending trace lines: created 0600 when it does not exist, appended to
// when it does, and refused when it is a symbolic link. Null, with `error` set (the reason,
// for a message naming the file), when it cannot be opened.
std::FILE* OpenTraceFile(const std::string& path, std::string* error);
