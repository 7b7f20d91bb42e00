// Bounded readers of the station's small files in the working directory
// (savedDevSn, mqttRawPassword, LightEnable, logTime, startUpTime).
//
// Any thread. Nothing is shared: the caller owns every buffer.
#pragma once

#include <cstddef>

// Reads at most `cap` bytes of the regular file `path` into `buf` and
// terminates them (buf holds cap + 1 bytes; it is cleared first). Stores
// the number of bytes read in *len and whether the file holds more than
// `cap` bytes in *more (either may be null). Returns 0, or -1 when the file
// is missing, is not a regular file (a folder, a device) or cannot be read;
// buf is then the empty text.
int station_read_file(const char *path, char *buf, size_t cap, size_t *len, bool *more);

// Copies `text` into `out` (`n` bytes) with every byte outside printable
// ASCII replaced by '?', so that file contents can be logged on one line.
void station_printable(const char *text, char *out, size_t n);

// Sleeps for `ms` milliseconds, resuming after signals.
void station_sleep_ms(long ms);
