// The station's small files. See station_files.h.
#include "base/station_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/debug_print.h"
#include "base/raii.h"

namespace {

// Reads small files into caller-owned buffers and derives the uptime from a start second kept on
// disk. saveStartUpTime writes that record and calculateStartUpTime subtracts it from the current
// clock. They meet only through the file, so a wall-clock step between the two calls shifts the
// result.
constexpr char kStartUpTimeFile[] = "startUpTime";

}  // namespace

int station_read_file(const char *path, char *buf, size_t cap, size_t *len, bool *more) {
  memset(buf, 0, cap + 1);
  if (len != nullptr)
    *len = 0;
  if (more != nullptr)
    *more = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; fstat then rejects it.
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
      // Wipes bytes from earlier successful reads, so a failure never leaves partial text.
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
  // A full buffer alone does not prove truncation, so one more byte is tried: with cap 31, a
  // 31-byte file gives false, a 32-byte file true.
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
  for (; text != nullptr && text[i] != '\0' && i + 1 < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

int saveStartUpTime() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  char text[32];
  (void)snprintf(text, sizeof text, "%ld", static_cast<long>(tv.tv_sec));
  if (file_replace_atomic(kStartUpTimeFile, text, static_cast<unsigned>(strlen(text)), 0644) == 0) {
    return 0;
  }
  // The earlier record must not pass for this start's.
  (void)unlink(kStartUpTimeFile);
  return -1;
}

void calculateStartUpTime(char *text) {
  if (text == nullptr)
    return;
  char saved[kTimeFileCap + 1];
  if (station_read_file(kStartUpTimeFile, saved, kTimeFileCap, nullptr, nullptr) != 0)
    return;
  char shown[kTimeFileCap + 1];
  station_printable(saved, shown, sizeof shown);
  station_log("startUpTime:%s\n", shown);
  struct timeval tv {};
  station_gettimeofday(&tv);
  long now = static_cast<long>(tv.tv_sec);
  station_log("nowUpTime:%ld\n", now);
  // Parses the raw text, not the masked copy. The clamp bounds the difference: a start of
  // -2147483648 at clock 1700000000 gives 3847483648, which still fits 10 characters.
  long start = text_leading_int(saved);
  if (start > INT32_MAX)
    start = INT32_MAX;
  if (start < INT32_MIN)
    start = INT32_MIN;
  (void)snprintf(text, kUptimeTextSize, "%ld", now - start);
}
