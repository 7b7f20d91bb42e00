/*
 * Gives tests a serial line made of two connected local sockets, plus hex conversion both ways.
 * The object owns both descriptors: port() lends out the station end, while drain() and send()
 * work the module end.
 */
#include "unit/support/line_pair.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ts_test {

LinePair::LinePair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
    station_ = sv[0];
    module_ = sv[1];
  }
}

LinePair::~LinePair() {
  // Still -1 if socketpair failed, so there is nothing to close.
  if (station_ >= 0)
    (void)close(station_);
  if (module_ >= 0)
    (void)close(module_);
}

uart_port LinePair::port() const {
  uart_port p{};
  p.fd = station_;
  return p;
}

std::vector<uint8_t> LinePair::drain(int quiet_ms) {
  std::vector<uint8_t> out;
  for (;;) {
    struct pollfd pfd = {module_, POLLIN, 0};
    // The wait restarts after each chunk, so quiet_ms limits the silence, not the whole call.
    if (poll(&pfd, 1, quiet_ms) <= 0)
      break;
    uint8_t buf[512];
    ssize_t n = read(module_, buf, sizeof buf);
    if (n <= 0)
      break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void LinePair::send(const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(module_, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> hex_bytes(const std::string &text) {
  std::vector<uint8_t> out;
  const char *p = text.c_str();
  while (*p != '\0') {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char *end = nullptr;
    char pair[3] = {p[0], p[1], '\0'};
    out.push_back(static_cast<uint8_t>(strtoul(pair, &end, 16)));
    // A lone final digit advances by one so the terminator is not stepped over: "23 5" gives 0x23,
    // 0x05.
    p += p[1] == '\0' ? 1 : 2;
  }
  return out;
}

std::string hex_text(const std::vector<uint8_t> &bytes) {
  std::string s;
  // Holds a blank, two digits and the terminator.
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    (void)snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace ts_test
