// The benchmark's outbox: N deterministic messages of about 4 KB, Japanese and ASCII.
#pragma once

#include <string>

#include "store/records.h"

// Fills the zeroed record for message `index` (0-based).
void FillBenchRecord(int index, MessageRecord* record);
inline constexpr const char kBenchSender[] = "gateway@example.jp";
