// Board layer. See board.h.
//
// The simulated board understands exactly the command texts the station
// issues (GPIO echo texts, insmod, timedatectl, sync, reboot); they are parsed
// here word by word and never reach a shell. Every text is first appended to
// board.log with one O_APPEND write, so concurrent threads never interleave
// inside a line.
#include "base/board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/raii.h"
#include "base/settings.h"

namespace {

constexpr char kGpioPrefix[] = "/sys/class/gpio/";
constexpr int kMaxGpioLine = 9999;
// What system() returns for a shell command that exited with status 1.
constexpr int kShellFailure = 1 << 8;

// Appends text and a newline to board.log in one write. Returns 0 or -1.
int record(const char *command_text) {
  char path[1024];
  int n = snprintf(path, sizeof path, "%s/board.log", g_settings.board_sim_dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path)
    return -1;
  char line[1024];
  n = snprintf(line, sizeof line, "%s\n", command_text);
  if (n < 0 || static_cast<size_t>(n) >= sizeof line)
    return -1;
  fd_guard fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0)
    return -1;
  ssize_t w;
  do {
    w = write(fd.get(), line, static_cast<size_t>(n));
  } while (w < 0 && errno == EINTR);
  return w == n ? 0 : -1;
}

// Replaces a small file of the simulated board by write-and-rename, so a
// concurrent reader sees the old or the new content, never an empty file.
int sim_write(const char *path, const char *text) {
  char tmp[1100];
  int n = snprintf(tmp, sizeof tmp, "%s.new%d", path, static_cast<int>(gettid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
    return -1;
  // A leftover under the temporary name goes first (unlink never follows a
  // link); the new one is made exclusively, never through a link.
  (void)unlink(tmp);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  size_t len = strlen(text);
  bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp, path) != 0) {
    (void)unlink(tmp);
    return -1;
  }
  return 0;
}

// Parses a GPIO line number: decimal digits only, no leading zero, at most
// kMaxGpioLine. Returns the number or -1.
int parse_line(const char *s, size_t len) {
  if (len == 0 || len > 4 || (s[0] == '0' && len > 1))
    return -1;
  int v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v <= kMaxGpioLine ? v : -1;
}

bool is_dir(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// "echo N > /sys/class/gpio/export": creates gpio/gpioN with direction "in"
// and a released input value.
int sim_export(int line) {
  char dir[1024];
  (void)snprintf(dir, sizeof dir, "%s/gpio", g_settings.board_sim_dir);
  if (mkdir(dir, 0755) != 0 && errno != EEXIST)
    return -1;
  (void)snprintf(dir, sizeof dir, "%s/gpio/gpio%d", g_settings.board_sim_dir, line);
  if (is_dir(dir))
    return kShellFailure;  // sysfs answers EBUSY to a second export
  if (mkdir(dir, 0755) != 0)
    return -1;
  char path[1100];
  (void)snprintf(path, sizeof path, "%s/direction", dir);
  if (sim_write(path, "in\n") != 0)
    return -1;
  (void)snprintf(path, sizeof path, "%s/value", dir);
  if (sim_write(path, "1\n") != 0)
    return -1;
  (void)snprintf(path, sizeof path, "%s/gpio/export", g_settings.board_sim_dir);
  char text[16];
  (void)snprintf(text, sizeof text, "%d\n", line);
  return sim_write(path, text);
}

// "echo in|out > /sys/class/gpio/gpioN/direction" and
// "echo 0|1 > /sys/class/gpio/gpioN/value" on an exported line.
int sim_line_attr(int line, const char *attr, const char *word) {
  char dir[1024];
  (void)snprintf(dir, sizeof dir, "%s/gpio/gpio%d", g_settings.board_sim_dir, line);
  if (!is_dir(dir))
    return kShellFailure;  // not exported: no such file
  char path[1100];
  char text[8];
  if (strcmp(attr, "direction") == 0) {
    if (strcmp(word, "in") != 0 && strcmp(word, "out") != 0)
      return -1;
    (void)snprintf(path, sizeof path, "%s/direction", dir);
    (void)snprintf(text, sizeof text, "%s\n", word);
    if (sim_write(path, text) != 0)
      return -1;
    // An output starts low, an input reads released (high).
    (void)snprintf(path, sizeof path, "%s/value", dir);
    return sim_write(path, strcmp(word, "out") == 0 ? "0\n" : "1\n");
  }
  if (strcmp(attr, "value") == 0) {
    if (strcmp(word, "0") != 0 && strcmp(word, "1") != 0)
      return -1;
    (void)snprintf(path, sizeof path, "%s/value", dir);
    (void)snprintf(text, sizeof text, "%s\n", word);
    return sim_write(path, text);
  }
  return -1;
}

// Interprets "echo WORD > /sys/class/gpio/TARGET" strictly: single blanks,
// no other shell syntax. Returns -1 for any other text.
int sim_echo(const char *text) {
  const char *p = text + 5;  // after "echo "
  const char *sp = strchr(p, ' ');
  if (sp == nullptr || sp == p)
    return -1;
  char word[8];
  size_t wlen = static_cast<size_t>(sp - p);
  if (wlen >= sizeof word)
    return -1;
  memcpy(word, p, wlen);
  word[wlen] = '\0';
  if (strncmp(sp, " > ", 3) != 0)
    return -1;
  const char *target = sp + 3;
  if (strncmp(target, kGpioPrefix, sizeof kGpioPrefix - 1) != 0)
    return -1;
  target += sizeof kGpioPrefix - 1;
  if (strcmp(target, "export") == 0) {
    int line = parse_line(word, wlen);
    return line < 0 ? -1 : sim_export(line);
  }
  if (strncmp(target, "gpio", 4) != 0)
    return -1;
  target += 4;
  const char *slash = strchr(target, '/');
  if (slash == nullptr)
    return -1;
  int line = parse_line(target, static_cast<size_t>(slash - target));
  if (line < 0)
    return -1;
  return sim_line_attr(line, slash + 1, word);
}

bool starts_with_word(const char *text, const char *word) {
  size_t n = strlen(word);
  return strncmp(text, word, n) == 0 && (text[n] == '\0' || text[n] == ' ');
}

}  // namespace

int board_system(const char *command_text) {
  if (command_text == nullptr)
    return -1;
  if (g_settings.board == BOARD_REAL)
    return system(command_text);
  if (g_settings.board != BOARD_SIM)
    return -1;
  if (strchr(command_text, '\n') != nullptr || strchr(command_text, '\r') != nullptr)
    return -1;
  // A power cycle stops every thread at once: the lock is taken for each
  // record and held by "reboot" until the process ends, so no command of
  // another thread is recorded after the reboot.
  static std::mutex power;
  std::unique_lock<std::mutex> hold(power);
  int recorded = record(command_text);
  if (strcmp(command_text, "reboot") == 0) {
    (void)fflush(stdout);
    _exit(kSimRebootExitStatus);
  }
  hold.unlock();
  if (recorded != 0)
    return -1;
  if (strncmp(command_text, "echo ", 5) == 0)
    return sim_echo(command_text);
  if (strcmp(command_text, "sync") == 0 || starts_with_word(command_text, "insmod") ||
      starts_with_word(command_text, "timedatectl")) {
    return 0;
  }
  return -1;
}

const char *board_path(const char *sys_path, char *out, size_t n) {
  if (out == nullptr || n == 0)
    return out;
  out[0] = '\0';
  if (sys_path == nullptr)
    return out;
  if (g_settings.board == BOARD_REAL) {
    (void)snprintf(out, n, "%s", sys_path);
    return out;
  }
  // Only sysfs paths map into the simulated board; ".." never leaves it.
  if (strncmp(sys_path, "/sys/class/", 11) != 0 || strstr(sys_path, "..") != nullptr) {
    return out;
  }
  int w = snprintf(out, n, "%s/%s", g_settings.board_sim_dir, sys_path + 11);
  if (w < 0 || static_cast<size_t>(w) >= n)
    out[0] = '\0';
  return out;
}

int board_gpio_read(int line) {
  if (line < 0 || line > kMaxGpioLine)
    return -1;
  char sys[64];
  (void)snprintf(sys, sizeof sys, "/sys/class/gpio/gpio%d/value", line);
  char path[1024];
  if (board_path(sys, path, sizeof path)[0] == '\0')
    return -1;
  // The whole file is read: a value file holds exactly "0\n" or "1\n".
  fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return -1;
  char text[4] = {};
  ssize_t r = read(fd.get(), text, sizeof text - 1);
  if (r != 2 || text[1] != '\n')
    return -1;
  return text[0] == '0' ? 0 : text[0] == '1' ? 1 : -1;
}

void board_status_led_setup() {
  (void)board_system("echo 113 > /sys/class/gpio/export");
  (void)board_system("echo out > /sys/class/gpio/gpio113/direction");
}

int board_status_led(bool on) {
  return board_system(on ? "echo 1 > /sys/class/gpio/gpio113/value"
                         : "echo 0 > /sys/class/gpio/gpio113/value");
}

int board_status_led_open() {
  char path[512];
  (void)board_path("/sys/class/gpio/gpio113/value", path, sizeof path);
  return open(path, O_WRONLY | O_CLOEXEC);
}
