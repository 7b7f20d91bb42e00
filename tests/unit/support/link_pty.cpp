// Pseudo-terminal pair and temporary working folder for link tests.
#include "unit/support/link_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <sstream>

#include "base/day.h"

namespace ts_test {

LinkPty::LinkPty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    return;
  const char *name = ptsname(master_);
  if (name == nullptr)
    return;
  slave_path_ = name;
  (void)uart_open(&port_, slave_path_.c_str());
  // The far side stays raw so the test sees the bytes unchanged.
  struct termios t {};
  if (port_.fd >= 0 && tcgetattr(port_.fd, &t) == 0) {
    cfmakeraw(&t);
    (void)tcsetattr(port_.fd, TCSANOW, &t);
  }
}

LinkPty::~LinkPty() {
  close_master();
  if (port_.fd >= 0)
    (void)close(port_.fd);
}

bool LinkPty::put_now(const std::vector<unsigned char> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
    if (w <= 0)
      return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool LinkPty::put(const std::vector<unsigned char> &bytes) {
  int before = 0;
  if (ioctl(port_.fd, FIONREAD, &before) != 0)
    return false;
  if (!put_now(bytes))
    return false;
  // The bytes reach the station side's input queue a moment later (the
  // terminal layer hands them over from a kernel worker): wait until they
  // are all there, so that an empty queue later means "read".
  for (int i = 0; i < 4000; ++i) {
    int pending = 0;
    if (ioctl(port_.fd, FIONREAD, &pending) != 0)
      return false;
    if (static_cast<size_t>(pending) >= before + bytes.size())
      return true;
    usleep(500);
  }
  return false;
}

std::vector<unsigned char> LinkPty::take(int wait_ms) {
  std::vector<unsigned char> out;
  int wait = wait_ms;
  for (;;) {
    struct pollfd p {
      master_, POLLIN, 0
    };
    if (poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0)
      return out;
    unsigned char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0)
      return out;
    out.insert(out.end(), buf, buf + n);
    wait = 50;
  }
}

void LinkPty::close_master_when_drained() {
  for (int i = 0; i < 2000; ++i) {
    int pending = 0;
    if (ioctl(port_.fd, FIONREAD, &pending) != 0 || pending == 0)
      break;
    usleep(500);
  }
  close_master();
}

void LinkPty::close_master() {
  if (master_ >= 0)
    (void)close(master_);
  master_ = -1;
}

WorkDir::WorkDir() {
  char buf[PATH_MAX] = {};
  if (getcwd(buf, sizeof buf) != nullptr)
    old_ = buf;
  (void)!chdir(dir_.path().c_str());
}

WorkDir::~WorkDir() {
  if (!old_.empty())
    (void)!chdir(old_.c_str());
}

std::string WorkDir::log() const {
  char day[16] = {};
  day_string(day, sizeof day);
  return read_file(dir_.file(std::string("Log.") + day));
}

std::vector<unsigned char> bytes_of(const std::string &spaced_hex) {
  std::vector<unsigned char> out;
  std::istringstream in(spaced_hex);
  for (std::string b; in >> b;) {
    out.push_back(static_cast<unsigned char>(strtoul(b.c_str(), nullptr, 16)));
  }
  return out;
}

}  // namespace ts_test
