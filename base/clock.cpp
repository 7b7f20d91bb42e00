// The station's wall clock. See clock.h.
#include "base/clock.h"

#include <atomic>

namespace {

std::atomic<station_clock_fn> g_clock{nullptr};

}  // namespace

void station_set_clock(station_clock_fn fn) {
  g_clock.store(fn);
}

void station_gettimeofday(struct timeval *tv) {
  station_clock_fn fn = g_clock.load();
  if (fn != nullptr) {
    fn(tv);
    return;
  }
  (void)gettimeofday(tv, nullptr);
}

int64_t clock_epoch_s() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return ms / 1000;
}
