// Network helpers of the cloud link. See net_helpers.h.
#include "cloud/net_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/child.h"
#include "base/log.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/uplink_buffer.h"

// Nagle's algorithm holds a small segment while an earlier one is not yet
// acknowledged. After the station's PUBCOMP of a command, the reply's PUBLISH
// would wait for the broker's (delayed, ~40 ms) TCP ACK of that PUBCOMP, so
// every reply to the cloud took ~40 ms longer than the broker hop. Paho C
// 1.3.12 never sets TCP_NODELAY and has no option for it, so the station sets
// it itself, on every connection, on the socket(s) connected to the broker:
// found among the process's descriptors by type (stream) and peer address.
//
// The same sockets get TCP_USER_TIMEOUT of half the keep-alive. Across a
// silent partition (no reset, no ICMP) the library notices the loss only
// when a ping goes unanswered for a whole further keep-alive, up to two
// keep-alives after the last word, and a burst written into the partition
// would be retransmitted for many minutes. With the timeout the kernel ends
// the connection once anything written (the ping included) has gone
// unacknowledged that long: at most 1.5 keep-alives after the last word, the
// moment the broker gives the station up and sends its will.
static bool same_peer(const sockaddr_storage &peer, const addrinfo *want) {
  for (const addrinfo *a = want; a != nullptr; a = a->ai_next) {
    if (a->ai_family != peer.ss_family)
      continue;
    if (a->ai_family == AF_INET) {
      auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
      auto *w = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
      if (p->sin_port == w->sin_port && p->sin_addr.s_addr == w->sin_addr.s_addr)
        return true;
    } else if (a->ai_family == AF_INET6) {
      auto *p = reinterpret_cast<const sockaddr_in6 *>(&peer);
      auto *w = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
      if (p->sin6_port == w->sin6_port &&
          memcmp(&p->sin6_addr, &w->sin6_addr, sizeof p->sin6_addr) == 0) {
        return true;
      }
    }
  }
  return false;
}

// A duplicate of the broker socket of the current connection (-1: none),
// kept so that the connection-lost callback can still read why it ended:
// the library closes its own descriptor before it calls back and reports no
// cause. Holding it open delays the socket's close only until that callback.
static std::atomic<int> s_watch_fd{-1};

static void watch_socket(int fd) {
  const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  const int old = s_watch_fd.exchange(copy);
  if (old >= 0)
    (void)close(old);
}

int mqtt_broker_socket_reason(char *out, size_t n) {
  const int fd = s_watch_fd.exchange(-1);
  if (fd < 0 || out == nullptr || n == 0) {
    if (fd >= 0)
      (void)close(fd);
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    err = 0;
  tcp_info ti{};
  socklen_t tlen = sizeof ti;
  const bool have_info = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tlen) == 0;
  unsigned int timeout_ms = 0;
  socklen_t ulen = sizeof timeout_ms;
  (void)getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, &ulen);
  const unsigned long heard_ms = have_info ? static_cast<unsigned long>(ti.tcpi_last_data_recv) : 0;
  // The library's read took the socket's error (ETIMEDOUT is read once) and
  // the abort cleared the retransmission counts; what stays is the state:
  // closed, and nothing heard from the broker for the whole time-out, is the
  // kernel giving up on unacknowledged data.
  const bool gave_up =
      have_info && ti.tcpi_state == TCP_CLOSE && timeout_ms > 0 && heard_ms >= timeout_ms;
  if (err == ETIMEDOUT || gave_up) {
    (void)snprintf(out, n,
                   "no acknowledgement from the broker within %u ms (TCP_USER_TIMEOUT), last data "
                   "from it %lu ms ago",
                   timeout_ms, heard_ms);
  } else if (err != 0) {
    (void)snprintf(out, n, "socket error: %s, last data from the broker %lu ms ago", strerror(err),
                   heard_ms);
  } else if (have_info && ti.tcpi_state == TCP_CLOSE_WAIT) {
    (void)snprintf(out, n, "the broker closed the connection");
  } else if (have_info && ti.tcpi_state == TCP_CLOSE) {
    (void)snprintf(out, n,
                   "ended by the kernel (a reset, or the broker's address unreachable), last data "
                   "from the broker %lu ms ago",
                   heard_ms);
  } else if (have_info && ti.tcpi_state == TCP_ESTABLISHED) {
    (void)snprintf(out, n,
                   "the library ended it with the socket still up (an unanswered keep-alive ping "
                   "or a protocol error), last data from the broker %lu ms ago",
                   heard_ms);
  } else {
    (void)snprintf(out, n, "socket in TCP state %d, last data from the broker %lu ms ago",
                   have_info ? static_cast<int>(ti.tcpi_state) : -1, heard_ms);
  }
  (void)close(fd);
  return 0;
}

unsigned int mqtt_user_timeout_ms(int keepalive_s) {
  return keepalive_s > 0 ? static_cast<unsigned int>(keepalive_s) * 500u : 0u;
}

int mqtt_utils_broker_nodelay(const mqtt_config_t *config) {
  if (config == nullptr)
    return 0;
  return mqtt_utils_broker_nodelay_at(config->tls != 0 ? config->tls_host : config->host,
                                      config->port, config->keepalive);
}

// The socket's send buffer holds the uplink buffer's whole window (at
// kWindowBytesPerMessage a message), so that a window handed to the
// library is written to the socket at once even while the broker
// acknowledges nothing (a cut): a publish still waiting in the library's
// own queue when the connection is lost would go out first on the next
// one, ahead of the older ones the buffer sends again, out of order. A
// window of 16 always fitted the kernel's default; one of 256 does not.
static void grow_send_buffer(int fd) {
  constexpr int kWindowBytesPerMessage = 2048;
  // Only for a window above the default: setting the size turns the
  // kernel's own growing of the buffer off.
  if (!uplink_buffer_on() || uplink_buffer_window() <= static_cast<uint32_t>(kUplinkWindow))
    return;
  const int want = static_cast<int>(uplink_buffer_window()) * kWindowBytesPerMessage;
  int now = 0;
  socklen_t len = sizeof now;
  // The kernel reports twice what was set (its own bookkeeping included).
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &len) == 0 && now / 2 >= want)
    return;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) != 0)
    station_log("mqtt: warning: SO_SNDBUF not set: %s\n", strerror(errno));
}

int mqtt_utils_broker_nodelay_at(const char *host, int broker_port, int keepalive_s) {
  if (host == nullptr)
    return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char port[16];
  (void)snprintf(port, sizeof port, "%d", broker_port);
  addrinfo *want = nullptr;
  if (getaddrinfo(host, port, &hints, &want) != 0 || want == nullptr)
    return 0;
  int set = 0;
  bool watched = false;
  dir_guard dir(opendir("/proc/self/fd"));
  if (dir != nullptr) {
    const int own = dirfd(dir.get());
    for (dirent *e = readdir(dir.get()); e != nullptr; e = readdir(dir.get())) {
      char *end = nullptr;
      long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own)
        continue;
      int type = 0;
      socklen_t len = sizeof type;
      if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
          type != SOCK_STREAM) {
        continue;
      }
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
          !same_peer(peer, want)) {
        continue;
      }
      int one = 1;
      if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
        set++;
      grow_send_buffer(static_cast<int>(fd));
      if (!watched) {
        watch_socket(static_cast<int>(fd));
        watched = true;
      }
      const unsigned int user_timeout_ms = mqtt_user_timeout_ms(keepalive_s);
      if (user_timeout_ms > 0 && setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_USER_TIMEOUT,
                                            &user_timeout_ms, sizeof user_timeout_ms) != 0) {
        station_log("mqtt: warning: TCP_USER_TIMEOUT not set: %s\n", strerror(errno));
      }
    }
  }
  freeaddrinfo(want);
  if (set == 0)
    station_log("mqtt: warning: broker socket not found, TCP_NODELAY not set\n");
  return set;
}

// The interface's address was missing at the last report (the line says so
// once, until it has one again).
static std::atomic<bool> s_no_address_logged{false};

void net_local_ip(char *dst) {
  if (dst == nullptr)
    return;
  // eth0 as specified, or the interface report_interface names (letters,
  // digits, '-' and '_' only: the settings parser checks, so the command
  // text is safe to give the shell).
  const char *iface = g_settings.report_interface[0] != '\0' ? g_settings.report_interface : "eth0";
  char command[128];
  (void)snprintf(command, sizeof command,
                 "ifconfig %s | grep 'inet' | awk '{print $2}' | cut -d':' -f2", iface);
  char line[64];
  memset(line, 0, sizeof line);
  child_io io{};
  io.output = line;
  io.output_size = sizeof line;
  (void)child_run_shell(command, &io);
  line[strcspn(line, "\r\n")] = '\0';
  if (line[0] == '\0') {
    if (!s_no_address_logged.exchange(true))
      station_log("station report: no IPv4 address found on %s, \"ip\" is sent empty\n", iface);
    return;
  }
  if (s_no_address_logged.exchange(false))
    station_log("station report: %s has the address %.31s\n", iface, line);
  size_t n = strnlen(line, 31);
  memcpy(dst, line, n);
  dst[n] = '\0';
}
