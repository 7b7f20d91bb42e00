// The station's one way to wait: a monotonic sleep that resumes after
// signals. Every thread loop of the station paces itself with it.
//
// Any thread; nothing is shared.
#pragma once

#include <cstdint>

// Waits `us` microseconds (nothing for 0 or less), resuming after a signal
// until the whole time has passed.
void pause_us(int64_t us);

// Waits `ms` milliseconds, as pause_us.
inline void pause_ms(int64_t ms) {
  pause_us(ms * 1000);
}
