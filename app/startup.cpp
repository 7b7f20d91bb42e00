// Start-up steps: provisioning files and the clock check. See startup.h.
#include "app/startup.h"

#include <sys/time.h>

#include <cstdint>
#include <cstring>

#include "base/debug_print.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"

namespace {

// The limit itself still counts as unset, because timeNew compares with a strict greater-than.
constexpr int64_t kClockSetAfterMs = 1743999999999LL;
constexpr int kClockChecks = 100;

}  // namespace

bool timeNew() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  // Whole milliseconds, the rest cut off: 1743999999 s and 999999 us give 1743999999999, still
  // false; one microsecond later gives 1744000000000, true.
  long ms = static_cast<long>(tv.tv_sec) * 1000L + static_cast<long>(tv.tv_usec) / 1000L;
  station_log("gettime:%ld\n", ms);
  return ms > kClockSetAfterMs;
}

int waitForClock(void (*sleeper)(long ms)) {
  for (int i = 1; i <= kClockChecks; ++i) {
    if (timeNew())
      return i;
    if (i < kClockChecks)
      sleeper(1000);
  }
  // Also reached when the last check failed, so a result of 100 does not prove that the clock is
  // set. By then the sleeper has run 99 times.
  return kClockChecks;
}

int readStationSn() {
  char buf[kStationSnSize];
  size_t len = 0;
  bool more = false;
  if (station_read_file("savedDevSn", buf, sizeof buf - 1, &len, &more) != 0)
    return -1;
  station_serial_set(buf);
  // A cut serial is still a success: it is already stored, and the 0 returned ends main's wait
  // loop.
  if (more) {
    char shown[kStationSnSize];
    station_printable(buf, shown, sizeof shown);
    station_log("savedDevSn holds more than %zu characters: cut to %s\n", sizeof buf - 1, shown);
  }
  return 0;
}

int readSavedPassword() {
  char buf[kRawPasswordSize];
  size_t len = 0;
  if (station_read_file("mqttRawPassword", buf, sizeof buf - 1, &len, nullptr) != 0)
    return -1;
  // Failing here sends main on to request a password when the network answers.
  if (len == 0)
    return -1;
  station_raw_password_set(buf);
  memset(buf, 0, sizeof buf);
  return 0;
}

int readLightEnable() {
  char buf[8];
  size_t len = 0;
  bool more = false;
  if (station_read_file("LightEnable", buf, 7, &len, &more) != 0)
    return -1;
  // The comparison is exact: "enable" plus a newline is seven bytes, so it turns the setting off.
  bool enable = len == 6 && !more && memcmp(buf, "enable", 6) == 0;
  dispatcher_set_light_enable(enable ? 1 : 0);
  return 0;
}
