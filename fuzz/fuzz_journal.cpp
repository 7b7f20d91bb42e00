// Fuzz target: the uplink journal read back from any bytes. The input is a
// journal folder of up to three segment files: byte 0 says how many (1 + b %
// 3), bytes 1..4 two cut points (little-endian u16, taken modulo what is
// left), the rest is the segments' content in order. The buffer starts on
// them and stops again; then it must not keep more messages than the bytes
// could hold records, and a second start on what the first one left (a torn
// tail cut off) must keep the same number again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/uplink_buffer.h"
#include "fuzz/fuzz_support.h"

namespace {

char g_base[100];
char g_dir[128];
constexpr size_t kHeader = 5;
constexpr size_t kSmallestRecord = 25;  // a head and a one-byte topic

void empty_folder() {
  DIR *d = opendir(g_dir);
  if (d == nullptr)
    abort();
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      (void)unlinkat(dirfd(d), e->d_name, 0);
  }
  (void)closedir(d);
}

void write_segment(int id, const uint8_t *data, size_t n) {
  char path[200];
  (void)snprintf(path, sizeof path, "%s/%010d.jnl", g_dir, id);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (n > 0 && write(fd, data, n) != static_cast<ssize_t>(n)))
    abort();
  (void)close(fd);
}

// The temporary folder goes with the process.
void remove_folder() {
  empty_folder();
  (void)rmdir(g_dir);
  (void)rmdir(g_base);
}

uint32_t start_and_count() {
  if (uplink_buffer_start(g_dir, kUplinkBufferMax) != 0)
    abort();  // regular files only: the buffer must always come up
  const uint32_t n = uplink_buffer_buffered();
  uplink_buffer_stop();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  (void)snprintf(g_base, sizeof g_base, "%s/fuzz-journal-%d-XXXXXX", base,
                 static_cast<int>(getpid()));
  if (mkdtemp(g_base) == nullptr) {
    perror("fuzz: mkdtemp");
    abort();
  }
  (void)snprintf(g_dir, sizeof g_dir, "%s/uplink", g_base);
  if (mkdir(g_dir, 0700) != 0) {
    perror("fuzz: mkdir");
    abort();
  }
  (void)atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader)
    return 0;
  empty_folder();
  const int count = 1 + data[0] % 3;
  const uint8_t *body = data + kHeader;
  size_t left = size - kHeader;
  const size_t total = left;
  for (int id = 1; id <= count; ++id) {
    size_t n = left;
    if (id < count) {
      const size_t cut = static_cast<size_t>(data[2 * id - 1] | (data[2 * id] << 8));
      n = left > 0 ? cut % (left + 1) : 0;
    }
    write_segment(id, body, n);
    body += n;
    left -= n;
  }
  const uint32_t first = start_and_count();
  if (first > total / kSmallestRecord)
    abort();
  if (start_and_count() != first)
    abort();  // reading back is stable: what one start keeps, the next keeps too
  return 0;
}
