// Local date and time stamps as text, read from the station's clock.
#pragma once

// Writes "MM-DD hh:mm:ss.mmm" (local time, milliseconds rounded to nearest)
// into buf, at most size bytes. Writes nothing when buf is null or the local
// time cannot be obtained.
void debug_get_time(char *buf, int size);

// Writes the local date "YYYY-MM-DD" into buf, at most size bytes.
void day_string(char *buf, int size);
