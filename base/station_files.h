// The station's small files in the working directory (savedDevSn,
// mqttRawPassword, LightEnable, logTime, startUpTime): bounded readers, and
// the start-up time record behind the station's uptime.
//
// Any thread. Nothing is shared: the caller owns every buffer. startUpTime
// is replaced atomically.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the caller's buffer for station_uptime_text: 10 characters and
// the terminator.
constexpr int kUptimeTextSize = 11;

// Most bytes read from a file that holds one time in seconds
// ("startUpTime", "logTime").
constexpr size_t kTimeFileCap = 31;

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

// Records the start-up time (wall-clock seconds, "%ld", no newline) in the
// file startUpTime, and remembers it with the boot clock's reading.
// Returns 0, or -1 when the file could not be written. Main thread, after
// its clock wait.
int station_save_start_time();

// Writes the seconds since the recorded start-up time, as decimal text of at
// most 10 characters, into `text` (at least kUptimeTextSize bytes, cleared
// by the caller). While startUpTime holds this process's own record the
// seconds come from the boot clock (CLOCK_BOOTTIME), so stepping the wall
// clock back or forth after the start moves nothing; any other content
// gives the wall clock's distance to it. Never negative: a record ahead of
// the wall clock gives "0". Leaves `text` untouched and logs nothing when
// startUpTime cannot be read. Whichever thread builds a station status
// report.
void station_uptime_text(char *text);

// Boot clock seam: whole seconds of a clock that never goes back
// (CLOCK_BOOTTIME by default). Tests install their own; null restores it.
// Not for use while other threads run.
using station_boot_clock_fn = int64_t (*)();
void station_set_boot_clock(station_boot_clock_fn fn);

// Warns once per process and name (`what`, e.g. "password file") that a
// file holding secrets can be read or changed by others than the station's
// user: `mode` (permission bits) grants its group or others anything, or
// `uid` is not the station's user. The line names the file, its mode and
// owner and what to do; never its content. Returns true when it warned now.
bool station_warn_exposed(const char *what, const char *path, unsigned mode, unsigned uid);

// station_warn_exposed for the file at `path` as it is now (nothing when it
// is missing). Returns true when it warned now.
bool station_warn_exposed_file(const char *what, const char *path);
