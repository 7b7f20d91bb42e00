// The station's wall clock, behind one seam that tests can replace.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Clock seam: every wall-clock read of the station goes through
// station_gettimeofday. Tests install their own clock; null restores the
// system clock. Not for use while other threads run.
using station_clock_fn = void (*)(struct timeval *tv);
void station_set_clock(station_clock_fn fn);
void station_gettimeofday(struct timeval *tv);

// Wall-clock seconds since the Unix epoch.
int64_t clock_epoch_s();
