// Diagnostic log.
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
struct log_hold_scope {
  log_hold_scope() {
    log_hold_begin();
  }
  ~log_hold_scope() {
    log_hold_end();
  }
  log_hold_scope(const log_hold_scope &) = delete;
  log_hold_scope &operator=(const log_hold_scope &) = delete;
};

// Console-only text without a stamp (the byte dumps of payload frames), in
// order with the lines: held with them while a hold is on. Not flushed.
void log_console(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lets go of the held log file: the next line opens the day's file by its
// name again. The log pruning calls it after removing files. Any thread.
void log_file_reopen();
