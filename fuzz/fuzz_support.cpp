// Shared set-up of the fuzz targets. See fuzz_support.h.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void fuzz_quiet_station() {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)fflush(stdout);
    (void)dup2(null_fd, STDOUT_FILENO);
    (void)close(null_fd);
  }
  char dir[] = "/tmp/tagstation-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("fuzz: mkdtemp");
    abort();
  }
  if (chdir(dir) != 0 || rmdir(dir) != 0) {
    perror("fuzz: working directory");
    abort();
  }
}

std::string fuzz_text(const uint8_t *data, size_t size) {
  if (size == 0)
    return std::string();
  const char *text = reinterpret_cast<const char *>(data);
  return std::string(text, strnlen(text, size));
}
