// Metrics file writer: the thread "metrics". See metrics.h.
#include "app/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/status_view.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/random_id.h"
#include "base/settings.h"

namespace {

constexpr char kTempMarker[] = ".tmp-";  // "<file>.tmp-<12 digits>"
constexpr int kTempDigits = 12;
constexpr int kTempAttempts = 16;

// Makes a temporary file beside `path` under a name of its own
// ("<file>.tmp-<12 random digits>"), exclusively and never through a link:
// whatever lies under any other name (a file left by a kill, a planted
// "<file>.tmp", a link) is left alone and cannot stop the write; a name that
// is taken is drawn again. Returns the descriptor with the name in *temp, or
// -1 with errno set.
int open_temp(const char *path, std::string *temp) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char id[kTempDigits + 1];
    myrand(id, kTempDigits);
    *temp = std::string(path) + kTempMarker + id;
    int fd =
        open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  return -1;
}

}  // namespace

int metrics_write(const char *path) {
  if (path == nullptr || *path == '\0')
    return -1;
  std::string text;
  text.reserve(8192);
  metrics_view_text(text);
  std::string temp;
  int fd = open_temp(path, &temp);
  if (fd < 0)
    return -1;  // errno tells why; the thread logs it once
  // Readable by the exporter (another user) whatever the umask: the unit
  // runs the station with UMask=0077.
  (void)fchmod(fd, 0644);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size();
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path) != 0) {
    int err = errno;
    (void)unlink(temp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int metrics_cleanup(const char *path) {
  if (path == nullptr || *path == '\0')
    return 0;
  const char *slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  const std::string prefix = std::string(slash == nullptr ? path : slash + 1) + kTempMarker;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return 0;
  int removed = 0;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
        strlen(name) != prefix.size() + kTempDigits ||
        strspn(name + prefix.size(), "0123456789") != static_cast<size_t>(kTempDigits))
      continue;
    // unlink removes a link itself, never what it names.
    if (unlink((dir + "/" + name).c_str()) == 0)
      ++removed;
  }
  (void)closedir(d);
  if (removed > 0)
    station_log("metrics file %s: removed %d temporary files left by an earlier run\n", path,
                removed);
  return removed;
}

int metrics_pass(const char *path, bool *failing) {
  int rc = metrics_write(path);
  if (rc != 0 && !*failing) {
    station_log("metrics file %s: cannot write: %s\n", path, strerror(errno));
  } else if (rc == 0 && *failing) {
    station_log("metrics file %s: written again\n", path);
  }
  *failing = rc != 0;
  return rc;
}

void *thread_metrics(void *) {
  (void)prctl(PR_SET_NAME, "metrics", 0, 0, 0);
  bool failing = false;
  (void)metrics_cleanup(g_settings.metrics_file);
  for (;;) {
    (void)metrics_pass(g_settings.metrics_file, &failing);
    pause_ms(static_cast<int64_t>(g_settings.metrics_interval_s) * 1000);
  }
}
