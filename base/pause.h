// The station's one way to wait (a sleep that resumes after signals; every
// thread loop of the station paces itself with it) and its one monotonic
// clock.
//
// Any thread; nothing is shared.
#pragma once

#include <cstdint>

// Waits `us` microseconds (nothing for 0 or less), resuming after a signal
// until the whole time has passed.
void pause_us(int64_t us);

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC): for time-outs and
// intervals, which a change of the wall clock must not move.
int64_t monotonic_ms();

// Waits `ms` milliseconds, as pause_us.
inline void pause_ms(int64_t ms) {
  pause_us(ms * 1000);
}
