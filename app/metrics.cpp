// Metrics file writer: the thread "metrics". See metrics.h.
#include "app/metrics.h"

#include <fcntl.h>
#include <sys/prctl.h>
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
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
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
    (void)unlink(temp.c_str());
    return -1;
  }
  return 0;
}

void *thread_metrics(void *) {
  (void)prctl(PR_SET_NAME, "metrics", 0, 0, 0);
  bool failing = false;
  for (;;) {
    int rc = metrics_write(g_settings.metrics_file);
    if (rc != 0 && !failing) {
      station_log("metrics file %s: cannot write: %s\n", g_settings.metrics_file, strerror(errno));
    } else if (rc == 0 && failing) {
      station_log("metrics file %s: written again\n", g_settings.metrics_file);
    }
    failing = rc != 0;
    pause_ms(static_cast<int64_t>(g_settings.metrics_interval_s) * 1000);
  }
}
