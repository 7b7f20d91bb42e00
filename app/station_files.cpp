// Bounded readers of the station's small files. See station_files.h.
#include "app/station_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/raii.h"

// Reads small files into caller-owned buffers, turns text into something fit for one log line, and
// sleeps through signals.
int station_read_file(const char *path, char *buf, size_t cap, size_t *len, bool *more) {
  memset(buf, 0, cap + 1);
  if (len != nullptr)
    *len = 0;
  if (more != nullptr)
    *more = false;
  // O_NONBLOCK keeps open from hanging on a FIFO that has no writer, so the file type check below
  // gets its turn.
  FdGuard fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  size_t got = 0;
  while (got < cap) {
    ssize_t r = read(fd.get(), buf + got, cap - got);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      memset(buf, 0, cap + 1);
      return -1;
    }
    if (r == 0)
      break;
    got += static_cast<size_t>(r);
  }
  buf[got] = '\0';
  if (len != nullptr)
    *len = got;
  // A full buffer looks the same for a file of exactly cap bytes and a longer one, so one more
  // byte is tried.
  if (more != nullptr && got == cap) {
    char extra = 0;
    ssize_t r;
    do {
      r = read(fd.get(), &extra, 1);
    } while (r < 0 && errno == EINTR);
    *more = r > 0;
  }
  return 0;
}

void station_printable(const char *text, char *out, size_t n) {
  if (out == nullptr || n == 0)
    return;
  size_t i = 0;
  // i + 1 < n keeps room for the terminator: with n = 4, "abcde" becomes "abc".
  for (; text != nullptr && text[i] != '\0' && i + 1 < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

void station_sleep_ms(long ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  // nanosleep writes the time left into ts, so a retry sleeps the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
