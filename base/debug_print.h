// Diagnostic log and small file, time and identifier helpers.
//
// Every thread logs through debug_print: the formatted text goes to standard
// output and is appended to the day's log file "Log.YYYY-MM-DD" in the working
// directory, in one write each, so it is in the file when the call returns.
// The file is held open between lines; each line checks (one stat) that the
// day's name still names the file held and opens it again when it does not:
// a new local date, another working folder, the file removed or renamed by
// someone else. The file is made (or found and set) mode 0640 whatever the
// umask. The file is never opened through a symbolic link; a refused
// opening is told on the console once per name. Control bytes of a message
// are shown as escapes (see
// debug_print). All buffers live on the stack; one lock serialises the file
// writes.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>

// Clock seam: every wall-clock read of the station goes through
// station_gettimeofday. Tests install their own clock; null restores the
// system clock. Not for use while other threads run.
using station_clock_fn = void (*)(struct timeval *tv);
void station_set_clock(station_clock_fn fn);
void station_gettimeofday(struct timeval *tv);

// Writes "MM-DD hh:mm:ss.mmm" (local time, milliseconds rounded to nearest)
// into buf, at most size bytes. Writes nothing when buf is null or the local
// time cannot be obtained.
void debug_get_time(char *buf, int size);

// Writes the local date "YYYY-MM-DD" into buf, at most size bytes.
void getDayStr(char *buf, int size);

// printf-like: writes the text (cut to 511 characters; a cut text that lost
// its line end gets one) to standard output and appends it to the day's log
// file. Control bytes in the text are written as
// escapes ("\n", "\r", "\t", "\x1b", ...), all but a final "\n" or "\r\n",
// so outside text in a message (a payload, a field value, a name from a
// package) can neither forge a line of the station's own nor reach a
// terminal raw. Returns the vsnprintf count before any cut. Does not flush
// standard output.
int debug_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The station's calling pattern for one message: "[time stamp] " prefix, the
// message (control bytes as escapes, as debug_print), then a flush of
// standard output.
void station_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// station_log with the message's control bytes kept as they are: only for
// the station's own texts that span lines (the list of serial speeds), never
// for text from outside.
void station_log_verbatim(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lines held back while the calling thread writes a frame or a reply that a
// peer waits for. Between log_hold_begin and log_hold_end the thread's lines
// are stamped, formatted and escaped when logged, as ever, but go to standard
// output and the day's file at log_hold_end (or log_hold_flush) together, one
// write each: the module or the cloud is served first, and a command's
// twenty lines cost two writes instead of forty. The same bytes reach the
// console and the file in the same order; only the moment they are written
// moves, by the few microseconds of the frame or reply they concern. A
// thread that may wait (for the module gate, a child process, a read
// without a time limit) ends or flushes its hold first. No allocation: a
// full hold goes out early. Per thread; begin and end do not nest.
void log_hold_begin();
void log_hold_flush();
void log_hold_end();

// Holds the calling thread's lines for a scope (log_hold_begin, then
// log_hold_end however the scope is left).
struct LogHoldScope {
  LogHoldScope() {
    log_hold_begin();
  }
  ~LogHoldScope() {
    log_hold_end();
  }
  LogHoldScope(const LogHoldScope &) = delete;
  LogHoldScope &operator=(const LogHoldScope &) = delete;
};

// Console-only text without a stamp (the byte dumps of payload frames), in
// order with the lines: held with them while a hold is on. Not flushed.
void log_console(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lets go of the held log file: the next line opens the day's file by its
// name again. The log pruning calls it after removing files. Any thread.
void log_file_reopen();

// Opens path with the stdio mode ("wb", "a"; "+" allowed), writes len bytes,
// closes. Never through a symbolic link: a link at path is refused and
// logged ("file <path> cannot be written: a symbolic link, not followed").
// Returns 0, or -1 when the file cannot be opened or the mode is not a
// writing one; short writes unreported.
int buffer_to_file(const char *path, const char *data, unsigned len, const char *mode);

// Replaces path atomically with len bytes of data and permissions `perm`:
// an exclusive temporary file in the same folder (never opened through a
// link; a refusal is logged) is written whole, flushed to storage, renamed
// over path (a link at path is replaced, not followed), and the folder is
// flushed. Returns 0, or -1
// when any step failed (the old content then stays in place).
int file_replace_atomic(const char *path, const char *data, unsigned len, mode_t perm);

// Removes leftover temporary files of file_replace_atomic in folder `dir`.
void file_replace_cleanup(const char *dir);

// Reads the whole file into a new buffer (caller frees with free()), one byte
// longer than the size found by seeking to the end, terminated after the
// bytes actually read. Stores the size in *len. Returns null and leaves *len
// unchanged when the file cannot be opened or the buffer not allocated.
char *file_to_buffer(const char *path, int *len);

// The decimal value at the start of text as atoi reads it (leading blanks,
// an optional sign, digits; anything else ends it; no digits: 0), clamped to
// the 32-bit range.
int32_t text_leading_int(const char *text);

// Wall-clock seconds since the Unix epoch.
int64_t getCurrentTime();

// Fills buf[0..len-1] with decimal digits and terminates it; buf holds len+1
// bytes. Every call gives a fresh identifier, also within one second.
void myrand(char *buf, int len);
