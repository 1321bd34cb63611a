// Whether a stop of the run was asked for, and since when: one flag for the process.
// Signals (through the toolkit's signal pipe), the store's stop requests (`vordexctl stop`)
// and tests set it; the run's phases, the network waits and the exit delay look at it.
// Everything runs on the one GUI thread; the flag is atomic all the same, so a signal
// handler could set it too.
#pragma once

#include <cstdint>

namespace tk {

// Marks the stop; the tick (GetTickCount64) of the first request is kept.
void RequestStop();
bool StopRequested();
// The tick of the first request; 0 when none was made.
uint64_t StopRequestedAt();
// Forgets the request: a stop ends with the run it was made for.
void ClearStopRequest();

}  // namespace tk
