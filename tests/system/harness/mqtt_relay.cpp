// A TCP relay between one station and the test broker. See mqtt_relay.h.
#include "system/harness/mqtt_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "support_common.h"

namespace ts_test {

namespace {

bool write_all(int fd, const std::string &bytes) {
  const char *p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Runs the whole packets at the front of *buf through filter (none: as they
// are) and writes what it gives to fd. False when fd's side is gone.
bool forward(int fd, std::string *buf, const mqtt_relay_filter &filter) {
  std::string packet, out;
  while (mqtt_next_packet(buf, &packet)) {
    if (filter)
      filter(packet, &out);
    else
      out += packet;
  }
  return write_all(fd, out);
}

// Reads what `from` has into *buf and forwards its whole packets to `to`.
// False when either side is gone.
bool pass(int from, int to, std::string *buf, const mqtt_relay_filter &filter) {
  char chunk[65536];
  const ssize_t r = read(from, chunk, sizeof chunk);
  if (r <= 0)
    return false;
  buf->append(chunk, static_cast<size_t>(r));
  return forward(to, buf, filter);
}

}  // namespace

bool mqtt_next_packet(std::string *buf, std::string *packet) {
  size_t len = 0, i = 1, mul = 1;
  for (; i < buf->size() && i < 5; ++i) {
    len += (static_cast<uint8_t>((*buf)[i]) & 0x7f) * mul;
    mul *= 128;
    if ((static_cast<uint8_t>((*buf)[i]) & 0x80) == 0)
      break;
  }
  if (i >= buf->size() || i >= 5 || buf->size() < i + 1 + len)
    return false;
  *packet = buf->substr(0, i + 1 + len);
  buf->erase(0, packet->size());
  return true;
}

MqttRelay::MqttRelay(int broker_port, const std::string &listen_addr)
    : broker_port_(broker_port), listen_addr_(listen_addr) {}

MqttRelay::~MqttRelay() {
  stop_.store(true);
  if (thread_.joinable())
    thread_.join();
  if (listen_fd_ >= 0)
    (void)close(listen_fd_);
}

bool MqttRelay::start() {
  for (int tries = 0; tries < 20 && listen_fd_ < 0; ++tries) {
    const int p = free_port();
    listen_fd_ = tcp_listen(listen_addr_, p);
    if (listen_fd_ >= 0)
      port_ = p;
  }
  if (listen_fd_ < 0)
    return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void MqttRelay::run() {
  int station = -1, broker = -1;
  std::string up, down;  // bytes of each direction not yet whole packets
  auto close_both = [&] {
    if (station >= 0) {
      (void)close(station);
      (void)close(broker);
    }
    station = broker = -1;
    up.clear();
    down.clear();
  };
  while (!stop_.load()) {
    if (cut_.exchange(false))
      close_both();
    if (station >= 0 && turn_) {
      std::string out;
      turn_(&out);
      if (!write_all(broker, out))
        close_both();
    }
    std::vector<pollfd> p = {{listen_fd_, POLLIN, 0}};
    if (station >= 0) {
      p.push_back({station, POLLIN, 0});
      p.push_back({broker, POLLIN, 0});
    }
    if (poll(p.data(), p.size(), 20) <= 0)
      continue;
    if ((p[0].revents & POLLIN) != 0) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      // One station connection at a time: a new one replaces the old.
      close_both();
      station = c;
      broker = connect_broker();
      if (broker < 0) {
        (void)close(station);
        station = -1;
      }
      continue;
    }
    const short gone = POLLIN | POLLHUP | POLLERR;
    bool closed = (p[1].revents & gone) != 0 && !pass(station, broker, &up, up_);
    if (!closed && (p[2].revents & gone) != 0)
      closed = !pass(broker, station, &down, down_);
    if (closed)
      close_both();
  }
  close_both();
}

int MqttRelay::connect_broker() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(broker_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    (void)close(fd);
    return -1;
  }
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace ts_test
