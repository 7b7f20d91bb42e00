// The station's one pause. See pause.h.
#include "base/pause.h"

#include <cerrno>
#include <ctime>

void pause_us(int64_t us) {
  if (us <= 0)
    return;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  // nanosleep writes the unslept time back into ts, so each retry after a signal waits only the
  // remainder; any other error ends the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t monotonic_ms() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
