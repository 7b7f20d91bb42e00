// Diagnostic log and file helpers. See debug_print.h.
#include "base/debug_print.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace {

std::atomic<station_clock_fn> g_clock{nullptr};

constexpr char kTempMarker[] = ".tmp-";

}  // namespace

void station_set_clock(station_clock_fn fn) {
  g_clock.store(fn);
}

void station_gettimeofday(struct timeval *tv) {
  station_clock_fn fn = g_clock.load();
  if (fn != nullptr) {
    fn(tv);
    return;
  }
  (void)gettimeofday(tv, nullptr);
}

void debug_get_time(char *buf, int size) {
  if (buf == nullptr || size <= 0)
    return;
  struct timeval tv {};
  station_gettimeofday(&tv);
  time_t sec = tv.tv_sec;
  long ms = (tv.tv_usec + 500) / 1000;
  if (ms >= 1000) {
    sec += 1;
    ms = 0;
  }
  struct tm tmv {};
  if (localtime_r(&sec, &tmv) == nullptr)
    return;
  (void)snprintf(buf, static_cast<size_t>(size), "%02d-%02d %02d:%02d:%02d.%03ld", tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
}

void getDayStr(char *buf, int size) {
  if (buf == nullptr || size <= 0)
    return;
  struct timeval tv {};
  station_gettimeofday(&tv);
  time_t sec = tv.tv_sec;
  struct tm tmv {};
  if (localtime_r(&sec, &tmv) == nullptr)
    return;
  // snprintf: a short buffer gets a cut text, never undefined content.
  (void)snprintf(buf, static_cast<size_t>(size), "%04d-%02d-%02d", tmv.tm_year + 1900,
                 tmv.tm_mon + 1, tmv.tm_mday);
}

// Writes one piece of text to standard output and appends it to the day's
// log file, each in one call, so concurrent pieces never tear.
static void log_emit(const char *text) {
  (void)fputs(text, stdout);
  char day[16];
  memset(day, 0, sizeof day);
  getDayStr(day, sizeof day);
  char name[32];
  memset(name, 0, sizeof name);
  (void)snprintf(name, sizeof name, "Log.%s", day);
  (void)buffer_to_file(name, text, static_cast<unsigned>(strlen(text)), "a");
}

static int vdebug_print(const char *format, va_list ap) {
  char text[512];
  memset(text, 0, sizeof text);
  int count = vsnprintf(text, sizeof text, format, ap);
  log_emit(text);
  return count;
}

int debug_print(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int count = vdebug_print(format, ap);
  va_end(ap);
  return count;
}

void station_log(const char *format, ...) {
  // The prefix and the message (cut to 511 characters, as debug_print cuts
  // it) go out as one line, so messages of threads logging at the same time
  // never interleave inside a line.
  char stamp[128];
  memset(stamp, 0, sizeof stamp);
  debug_get_time(stamp, sizeof stamp);
  char text[512];
  memset(text, 0, sizeof text);
  va_list ap;
  va_start(ap, format);
  (void)vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  char line[sizeof stamp + sizeof text + 4];
  memset(line, 0, sizeof line);
  (void)snprintf(line, sizeof line, "[%s] %s", stamp, text);
  log_emit(line);
  (void)fflush(stdout);
}

int buffer_to_file(const char *path, const char *data, unsigned len, const char *mode) {
  FILE *f = fopen(path, mode);
  if (f == nullptr)
    return -1;
  if (len > 0)
    (void)fwrite(data, 1, len, f);
  (void)fclose(f);
  return 0;
}

static int fsync_dir_of(const char *path) {
  char dir[512];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    (void)snprintf(dir, sizeof dir, ".");
  } else if (slash == path) {
    (void)snprintf(dir, sizeof dir, "/");
  } else {
    (void)snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int rc = fsync(fd);
  (void)close(fd);
  return rc;
}

int file_replace_atomic(const char *path, const char *data, unsigned len, mode_t perm) {
  char tmp[600];
  const char *slash = strrchr(path, '/');
  const char *base = slash == nullptr ? path : slash + 1;
  int dirlen = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char id[20];
    myrand(id, 12);
    int n = snprintf(tmp, sizeof tmp, "%.*s%s%s%s", dirlen, path, kTempMarker, base, id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
      return -1;
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0 && errno != EEXIST)
      return -1;
  }
  if (fd < 0)
    return -1;
  (void)fchmod(fd, perm);
  unsigned done = 0;
  while (done < len) {
    ssize_t w = write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      (void)close(fd);
      (void)unlink(tmp);
      return -1;
    }
    done += static_cast<unsigned>(w);
  }
  if (fsync(fd) != 0) {
    (void)close(fd);
    (void)unlink(tmp);
    return -1;
  }
  if (close(fd) != 0) {
    (void)unlink(tmp);
    return -1;
  }
  if (rename(tmp, path) != 0) {
    (void)unlink(tmp);
    return -1;
  }
  return fsync_dir_of(path) == 0 ? 0 : -1;
}

void file_replace_cleanup(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, kTempMarker, sizeof kTempMarker - 1) != 0)
      continue;
    char full[1024];
    int n = snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
    if (n > 0 && static_cast<size_t>(n) < sizeof full)
      (void)unlink(full);
  }
  (void)closedir(d);
}

char *file_to_buffer(const char *path, int *len) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr)
    return nullptr;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0)
    size = ftell(f);
  if (size < 0 || size > 0x7ffffffe || fseek(f, 0, SEEK_SET) != 0) {
    (void)fclose(f);
    return nullptr;
  }
  char *buf = static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1));
  if (buf == nullptr) {
    (void)fclose(f);
    return nullptr;
  }
  size_t got = size > 0 ? fread(buf, 1, static_cast<size_t>(size), f) : 0;
  buf[got] = '\0';
  (void)fclose(f);
  if (len != nullptr)
    *len = static_cast<int>(size);
  return buf;
}

int32_t text_leading_int(const char *text) {
  if (text == nullptr)
    return 0;
  long v = strtol(text, nullptr, 10);
  if (v > INT32_MAX)
    return INT32_MAX;
  if (v < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t getCurrentTime() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return ms / 1000;
}

void myrand(char *buf, int len) {
  if (buf == nullptr || len < 0)
    return;
  // A fresh identifier on every call: seeded once from the system's entropy
  // and advanced per call, so two reports within one second never share one.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  std::mt19937_64 gen(seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
  for (int i = 0; i < len; ++i)
    buf[i] = static_cast<char>('0' + gen() % 10);
  buf[len] = '\0';
}
