// The station's small files. See station_files.h.
#include "base/station_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/raii.h"

namespace {

// Reads small files into caller-owned buffers and derives the uptime from a start second kept on
// disk. saveStartUpTime writes that record and calculateStartUpTime subtracts it from the current
// clock. They meet only through the file, so a wall-clock step between the two calls shifts the
// result.
constexpr char kStartUpTimeFile[] = "startUpTime";

// This process's own start-up record: the wall-clock seconds it wrote to
// startUpTime and the boot clock at that moment. While the file still holds
// that text, the uptime is the boot clock's advance since then, which a
// step of the wall clock (backwards by an NTP correction, a cloud time
// command) cannot make negative. Written by station_save_start_time (main thread,
// before the report threads start), read by every report builder.
struct startup_record {
  std::atomic<bool> valid{false};
  std::atomic<long> wall_s{0};
  std::atomic<int64_t> boot_s{0};
};
startup_record g_startup;

std::atomic<station_boot_clock_fn> g_boot_clock{nullptr};

int64_t boot_seconds() {
  station_boot_clock_fn fn = g_boot_clock.load();
  if (fn != nullptr)
    return fn();
  struct timespec ts {};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
    return 0;
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace

void station_set_boot_clock(station_boot_clock_fn fn) {
  g_boot_clock.store(fn);
}

int station_read_file(const char *path, char *buf, size_t cap, size_t *len, bool *more) {
  memset(buf, 0, cap + 1);
  if (len != nullptr)
    *len = 0;
  if (more != nullptr)
    *more = false;
  fd_guard fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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

int station_save_start_time() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  char text[32];
  (void)snprintf(text, sizeof text, "%ld", static_cast<long>(tv.tv_sec));
  g_startup.valid.store(false);
  if (file_replace_atomic(kStartUpTimeFile, text, static_cast<unsigned>(strlen(text)), 0644) == 0) {
    g_startup.wall_s.store(static_cast<long>(tv.tv_sec));
    g_startup.boot_s.store(boot_seconds());
    g_startup.valid.store(true);
    return 0;
  }
  // The earlier record must not pass for this start's.
  (void)unlink(kStartUpTimeFile);
  return -1;
}

void station_uptime_text(char *text) {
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
  long start = text_leading_int(saved);
  char own[32];
  (void)snprintf(own, sizeof own, "%ld", g_startup.wall_s.load());
  long uptime = now - start;
  if (g_startup.valid.load() && strcmp(saved, own) == 0) {
    uptime = static_cast<long>(boot_seconds() - g_startup.boot_s.load());
  }
  // A record from elsewhere that lies ahead of the clock counts as a start
  // just now: the uptime is never negative.
  if (uptime < 0)
    uptime = 0;
  char digits[32];
  (void)snprintf(digits, sizeof digits, "%ld", uptime);
  (void)snprintf(text, kUptimeTextSize, "%.10s", digits);
}

bool station_warn_exposed(const char *what, const char *path, unsigned mode, unsigned uid) {
  // The names warned about so far (one slot each for the few files that
  // hold secrets); under the lock.
  static std::mutex lock;
  static char warned[4][64];
  const unsigned self = static_cast<unsigned>(geteuid());
  if (what == nullptr || path == nullptr || ((mode & 077) == 0 && uid == self))
    return false;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (auto &slot : warned) {
      if (strcmp(slot, what) == 0)
        return false;
    }
    for (auto &slot : warned) {
      if (slot[0] == '\0') {
        (void)snprintf(slot, sizeof slot, "%s", what);
        break;
      }
    }
  }
  char shown[256];
  station_printable(path, shown, sizeof shown);
  station_log(
      "%s %s holds secrets and can be read or changed by others (mode %04o, owner uid %u, "
      "the station runs as uid %u): make it the station user's, mode 0600\n",
      what, shown, mode & 07777, uid, self);
  return true;
}

bool station_warn_exposed_file(const char *what, const char *path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  return station_warn_exposed(what, path, static_cast<unsigned>(st.st_mode & 07777),
                              static_cast<unsigned>(st.st_uid));
}
