// Diagnostic log. See log.h.
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/day.h"
#include "base/raii.h"

namespace {

constexpr mode_t kLogFileMode = 0640;  // the daily log files

// The day's log file, held open for appending between lines. Every line
// first checks that the name it goes to is still the file held (the local
// date, the working folder, a removal or a rename by someone else all change
// that) and opens it again by name when it is not, so the file a reader
// finds under the day's name always receives the next line. The lock makes
// the check, a reopening and the write one step; the text is formatted
// before it is taken.
struct held_log {
  int fd = -1;
  char name[32] = {};
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex g_log_lock;
held_log g_log;  // under g_log_lock
std::atomic<bool> g_log_reopen{false};
// The day's name whose opening was last refused, so the console tells it
// once and not for every line; cleared when an opening succeeds. Under
// g_log_lock.
char g_log_refused[32] = {};

void drop_held_log() {
  if (g_log.fd >= 0)
    (void)close(g_log.fd);
  g_log.fd = -1;
  g_log.name[0] = '\0';
}

// True when `name` in the working folder is the file held open.
bool held_log_is(const char *name) {
  if (g_log.fd < 0 || strcmp(g_log.name, name) != 0)
    return false;
  struct stat st {};
  return stat(name, &st) == 0 && st.st_ino == g_log.ino && st.st_dev == g_log.dev;
}

// Tells the console, once per name, that the day's file cannot be opened:
// the file cannot hold the line that says so.
void tell_log_refused(const char *name, int err) {
  if (strcmp(g_log_refused, name) == 0)
    return;
  (void)snprintf(g_log_refused, sizeof g_log_refused, "%s", name);
  char stamp[128];
  memset(stamp, 0, sizeof stamp);
  debug_get_time(stamp, sizeof stamp);
  char line[256];
  int n = snprintf(line, sizeof line, "[%s] log file %s cannot be opened: %s\n", stamp, name,
                   err == ELOOP ? "a symbolic link, not followed" : strerror(err));
  if (n > 0) {
    (void)fwrite(line, 1,
                 static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1,
                 stdout);
    (void)fflush(stdout);
  }
}

void open_held_log(const char *name) {
  // Non-blocking, so a FIFO under the day's name never holds a logging
  // thread; never through a symbolic link, so a link planted under the
  // day's name cannot make the station append to the file it names.
  fd_guard fd(open(name,
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                   kLogFileMode));
  if (fd.get() < 0) {
    tell_log_refused(name, errno);
    return;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return;
  // The log names the station's peers and its commands: readable by its
  // owner and group only, whatever the umask (which narrows what open
  // makes, and under "umask 000" would leave it writable by anyone). A
  // file of another owner is left as it is.
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != kLogFileMode && st.st_uid == geteuid())
    (void)fchmod(fd.get(), kLogFileMode);
  g_log_refused[0] = '\0';
  g_log.fd = fd.release();
  g_log.dev = st.st_dev;
  g_log.ino = st.st_ino;
  (void)snprintf(g_log.name, sizeof g_log.name, "%s", name);
}

// Appends one line to the held file in one write. A line the file system
// takes only in part (full storage, a size limit) is cut off again, so the
// file holds whole lines only and the next line starts on a line of its own;
// after any failure the file is opened again by the next line.
void append_line(const char *name, const char *text, size_t len) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  bool let_go = g_log_reopen.load(std::memory_order_relaxed) && g_log_reopen.exchange(false);
  if (let_go || !held_log_is(name)) {
    drop_held_log();
    open_held_log(name);
    if (g_log.fd < 0)
      return;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t w = write(g_log.fd, text + done, len - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      break;
    done += static_cast<size_t>(w);
  }
  if (done == len)
    return;
  struct stat st {};
  if (done > 0 && fstat(g_log.fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
    // When even the cut fails the piece stays; nothing more can be done.
    int cut = ftruncate(g_log.fd, st.st_size - static_cast<off_t>(done));
    (void)cut;
  }
  drop_held_log();
}

// The held lines of a thread (log_hold_begin): what the console and the
// day's file will get, and the file's name when the first line was held. A
// line for another day's file sends the held ones first. The few threads
// that hold claim a slot of g_holds once, so threads that never hold touch
// none of this memory; a thread that finds no free slot logs unheld.
constexpr size_t kHeldSize = 8192;
constexpr int kHoldSlots = 4;
struct held_lines {
  char file_name[32];
  size_t console_len;
  size_t file_len;
  char console[kHeldSize];
  char file[kHeldSize];
};
held_lines g_holds[kHoldSlots];
std::atomic<bool> g_hold_claimed[kHoldSlots];
thread_local held_lines *t_hold = nullptr;
thread_local bool t_hold_on = false;

void held_write_out() {
  if (t_hold == nullptr)
    return;
  held_lines &h = *t_hold;
  if (h.console_len > 0) {
    (void)fwrite(h.console, 1, h.console_len, stdout);
    (void)fflush(stdout);
  }
  if (h.file_len > 0)
    append_line(h.file_name, h.file, h.file_len);
  h.console_len = 0;
  h.file_len = 0;
  h.file_name[0] = '\0';
}

// Takes the piece into the hold; false when it must go out unheld (it can
// never fit).
bool hold_piece(const char *text, size_t len, const char *file_name) {
  held_lines &h = *t_hold;
  if (len > kHeldSize)
    return false;
  bool other_file = file_name != nullptr && h.file_len > 0 && strcmp(h.file_name, file_name) != 0;
  if (other_file || h.console_len + len > kHeldSize ||
      (file_name != nullptr && h.file_len + len > kHeldSize))
    held_write_out();
  memcpy(h.console + h.console_len, text, len);
  h.console_len += len;
  if (file_name != nullptr) {
    if (h.file_len == 0)
      (void)snprintf(h.file_name, sizeof h.file_name, "%s", file_name);
    memcpy(h.file + h.file_len, text, len);
    h.file_len += len;
  }
  return true;
}

// Writes one piece of text to standard output and appends it to the day's
// log file, each in one call, so concurrent pieces never tear; while the
// thread holds its lines, they wait in the hold instead.
void log_emit(const char *text, size_t len, const char *day) {
  char name[32];
  memcpy(name, "Log.", 4);
  const size_t day_len = strnlen(day, sizeof name - 5);
  memcpy(name + 4, day, day_len);
  name[4 + day_len] = '\0';
  if (t_hold_on && hold_piece(text, len, name))
    return;
  (void)fwrite(text, 1, len, stdout);
  append_line(name, text, len);
}

// Most characters of one message; a longer one is cut.
constexpr size_t kMessageMax = 511;

// Room for a message of kMessageMax characters with every one shown as
// "\xHH", the line end of a cut message and the terminator.
constexpr size_t kShownTextSize = kMessageMax * 4 + 2;

// Copies text into out (kShownTextSize bytes) with its control bytes shown
// as escapes ("\n", "\r", "\t", "\x1b", ...), except a final "\n" or
// "\r\n": text from outside (payloads, field values, names from packages,
// answers of the device service) cannot start a line of its own or move the
// cursor of a terminal. Bytes from 0x80 up are kept (UTF-8 text), and so is
// the backslash. Returns the length written.
size_t show_controls(const char *text, char *out) {
  size_t len = strlen(text);
  size_t keep = 0;
  if (len >= 1 && text[len - 1] == '\n')
    keep = (len >= 2 && text[len - 2] == '\r') ? 2 : 1;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < len - keep; ++i) {
    // A run of plain bytes goes over in one copy.
    size_t run = i;
    while (run < len - keep && static_cast<unsigned char>(text[run]) >= 0x20 &&
           static_cast<unsigned char>(text[run]) != 0x7f)
      ++run;
    if (run > i) {
      memcpy(out + o, text + i, run - i);
      o += run - i;
      i = run;
      if (i == len - keep)
        break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[o++] = '\\';
    if (c == '\n') {
      out[o++] = 'n';
    } else if (c == '\r') {
      out[o++] = 'r';
    } else if (c == '\t') {
      out[o++] = 't';
    } else {
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xf];
    }
  }
  for (size_t i = len - keep; i < len; ++i)
    out[o++] = text[i];
  out[o] = '\0';
  return o;
}

// The shared body of the logging calls: the message formatted (cut to 511
// characters), its control bytes shown as escapes unless `verbatim`, behind
// `stamp` when one is given, goes out as one piece. A cut message still
// ends its line ("\n" after the 511 characters kept, unless the cut kept
// one), so the next line starts with its own time stamp.
int log_message(bool stamped, bool verbatim, const char *format, va_list ap) {
  // One reading of the clock gives the line's stamp and its day's file.
  char stamp[128];
  char day[16];
  if (!day_stamp_and_date(stamp, day)) {
    memset(stamp, 0, sizeof stamp);
    memset(day, 0, sizeof day);
    debug_get_time(stamp, sizeof stamp);
    day_string(day, sizeof day);
  }
  char text[kMessageMax + 2];
  text[0] = '\0';
  text[kMessageMax + 1] = '\0';
  int count = vsnprintf(text, kMessageMax + 1, format, ap);
  if (count > static_cast<int>(kMessageMax) && text[kMessageMax - 1] != '\n') {
    text[kMessageMax] = '\n';
    text[kMessageMax + 1] = '\0';
  }
  char line[128 + 3 + kShownTextSize];
  size_t n = 0;
  if (stamped) {
    const size_t stamp_len = strlen(stamp);
    line[0] = '[';
    memcpy(line + 1, stamp, stamp_len);
    line[1 + stamp_len] = ']';
    line[2 + stamp_len] = ' ';
    n = stamp_len + 3;
  }
  if (verbatim) {
    size_t len = strlen(text);
    memcpy(line + n, text, len + 1);
    n += len;
  } else {
    n += show_controls(text, line + n);
  }
  log_emit(line, n, day);
  return count;
}

}  // namespace

int debug_print(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int count = log_message(false, false, format, ap);
  va_end(ap);
  return count;
}

// The station's lines: the "[time stamp] " prefix and the message go out as
// one line, so messages of threads logging at the same time never
// interleave inside a line; then standard output is flushed.
static void stamped_line(bool verbatim, const char *format, va_list ap) {
  (void)log_message(true, verbatim, format, ap);
  if (!t_hold_on)  // a held line is not in the stream yet
    (void)fflush(stdout);
}

void station_log(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  stamped_line(false, format, ap);
  va_end(ap);
}

void station_log_verbatim(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  stamped_line(true, format, ap);
  va_end(ap);
}

void log_hold_begin() {
  for (int i = 0; t_hold == nullptr && i < kHoldSlots; ++i) {
    bool free_slot = false;
    if (g_hold_claimed[i].compare_exchange_strong(free_slot, true))
      t_hold = &g_holds[i];
  }
  t_hold_on = t_hold != nullptr;
}

void log_hold_flush() {
  held_write_out();
}

void log_hold_end() {
  held_write_out();
  t_hold_on = false;
}

void log_console(const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n <= 0)
    return;
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (t_hold_on && hold_piece(text, len, nullptr))
    return;
  (void)fwrite(text, 1, len, stdout);
}

void log_file_reopen() {
  g_log_reopen.store(true);
}
