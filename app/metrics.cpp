// Metrics file writer: the thread "metrics". See metrics.h.
#include "app/metrics.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/status_view.h"
#include "base/debug_print.h"
#include "base/pause.h"
#include "base/settings.h"

int metrics_write(const char *path) {
  if (path == nullptr || *path == '\0')
    return -1;
  std::string text;
  text.reserve(8192);
  metrics_view_text(text);
  const std::string temp = std::string(path) + ".tmp";
  // A temporary left by a kill (or anything planted under its name, a
  // symbolic link included) is removed first: unlink removes a link and
  // never follows it. The new one is made exclusively, never through a
  // link, so the text can land nowhere but in a fresh file of our own.
  if (unlink(temp.c_str()) == 0)
    station_log("metrics file %s: removed a stale %s\n", path, temp.c_str());
  int fd =
      open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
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
  for (;;) {
    (void)metrics_pass(g_settings.metrics_file, &failing);
    pause_ms(static_cast<int64_t>(g_settings.metrics_interval_s) * 1000);
  }
}
