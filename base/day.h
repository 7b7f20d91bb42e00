// Local date and time stamps as text, read from the station's clock.
#pragma once

// Writes "MM-DD hh:mm:ss.mmm" (local time, milliseconds rounded to nearest)
// into buf, at most size bytes. Writes nothing when buf is null or the local
// time cannot be obtained.
void debug_get_time(char *buf, int size);

// Writes the local date "YYYY-MM-DD" into buf, at most size bytes.
void day_string(char *buf, int size);

// One reading of the clock for a log line: its stamp as debug_get_time
// writes it ("MM-DD hh:mm:ss.mmm", kDayStampSize bytes with the terminator)
// and the local date as day_string writes it ("YYYY-MM-DD", kDayDateSize),
// both from the same reading, with no formatting call. False (both left
// empty) when the local time cannot be obtained.
constexpr int kDayStampSize = 19;
constexpr int kDayDateSize = 11;
bool day_stamp_and_date(char *stamp, char *date);
