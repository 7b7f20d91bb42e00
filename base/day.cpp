// Local date and time stamps. See day.h.
#include "base/day.h"

#include <cstdio>
#include <ctime>

#include "base/clock.h"

void debug_get_time(char *buf, int size) {
  if (buf == nullptr || size <= 0)
    return;
  struct timeval tv {};
  station_gettimeofday(&tv);
  time_t sec = tv.tv_sec;
  long ms = (tv.tv_usec + 500) / 1000;
  if (ms >= 1000) {
    sec += 1;
    ms = 0;
  }
  struct tm tmv {};
  if (localtime_r(&sec, &tmv) == nullptr)
    return;
  (void)snprintf(buf, static_cast<size_t>(size), "%02d-%02d %02d:%02d:%02d.%03ld", tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
}

void day_string(char *buf, int size) {
  if (buf == nullptr || size <= 0)
    return;
  struct timeval tv {};
  station_gettimeofday(&tv);
  time_t sec = tv.tv_sec;
  struct tm tmv {};
  if (localtime_r(&sec, &tmv) == nullptr)
    return;
  // snprintf: a short buffer gets a cut text, never undefined content.
  (void)snprintf(buf, static_cast<size_t>(size), "%04d-%02d-%02d", tmv.tm_year + 1900,
                 tmv.tm_mon + 1, tmv.tm_mday);
}
