// Network helpers of the cloud link. See net_helpers.h.
#include "cloud/net_helpers.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/child.h"
#include "base/debug_print.h"
#include "base/raii.h"

// Nagle's algorithm holds a small segment while an earlier one is not yet
// acknowledged. After the station's PUBCOMP of a command, the reply's PUBLISH
// would wait for the broker's (delayed, ~40 ms) TCP ACK of that PUBCOMP, so
// every reply to the cloud took ~40 ms longer than the broker hop. Paho C
// 1.3.12 never sets TCP_NODELAY and has no option for it, so the station sets
// it itself, on every connection, on the socket(s) connected to the broker:
// found among the process's descriptors by type (stream) and peer address.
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

int mqtt_utils_broker_nodelay(const mqtt_config_t *config) {
  if (config == nullptr)
    return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char port[16];
  (void)snprintf(port, sizeof port, "%d", config->port);
  const char *host = config->tls != 0 ? config->tls_host : config->host;
  addrinfo *want = nullptr;
  if (getaddrinfo(host, port, &hints, &want) != 0 || want == nullptr)
    return 0;
  int set = 0;
  DirGuard dir(opendir("/proc/self/fd"));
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
    }
  }
  freeaddrinfo(want);
  if (set == 0)
    station_log("mqtt: warning: broker socket not found, TCP_NODELAY not set\n");
  return set;
}

void getLocalIp(char *dst) {
  if (dst == nullptr)
    return;
  char line[64];
  memset(line, 0, sizeof line);
  child_io io{};
  io.output = line;
  io.output_size = sizeof line;
  (void)child_run_shell("ifconfig eth0 | grep 'inet' | awk '{print $2}' | cut -d':' -f2", &io);
  if (line[0] == '\0')
    return;
  line[strcspn(line, "\r\n")] = '\0';
  size_t n = strnlen(line, 31);
  memcpy(dst, line, n);
  dst[n] = '\0';
}
