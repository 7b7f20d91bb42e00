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

namespace {

// Writes n decimal digits of v (0 <= v < 10^n) at p.
char *day_digits(char *p, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

}  // namespace

bool day_stamp_and_date(char *stamp, char *date) {
  stamp[0] = '\0';
  date[0] = '\0';
  struct timeval tv {};
  station_gettimeofday(&tv);
  // The date from the second read, the stamp from the milliseconds rounded
  // to nearest (which may be the next second), as the two calls above.
  time_t sec = tv.tv_sec;
  long ms = (tv.tv_usec + 500) / 1000;
  time_t stamp_sec = sec;
  if (ms >= 1000) {
    stamp_sec += 1;
    ms = 0;
  }
  // Nothing is kept between calls: the zone may change (tests change it).
  struct tm d {};
  if (localtime_r(&sec, &d) == nullptr)
    return false;
  struct tm t = d;
  if (stamp_sec != sec && localtime_r(&stamp_sec, &t) == nullptr)
    return false;
  if (d.tm_year + 1900 < 0 || d.tm_year + 1900 > 9999)
    return false;
  char *p = day_digits(date, d.tm_year + 1900, 4);
  *p++ = '-';
  p = day_digits(p, d.tm_mon + 1, 2);
  *p++ = '-';
  p = day_digits(p, d.tm_mday, 2);
  *p = '\0';
  p = day_digits(stamp, t.tm_mon + 1, 2);
  *p++ = '-';
  p = day_digits(p, t.tm_mday, 2);
  *p++ = ' ';
  p = day_digits(p, t.tm_hour, 2);
  *p++ = ':';
  p = day_digits(p, t.tm_min, 2);
  *p++ = ':';
  p = day_digits(p, t.tm_sec, 2);
  *p++ = '.';
  p = day_digits(p, static_cast<int>(ms), 3);
  *p = '\0';
  return true;
}
