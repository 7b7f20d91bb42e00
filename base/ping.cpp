// Reachability probe over socket4's helpers. See ping.h. Start-up thread.
#include "base/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/debug_print.h"
#include "base/raii.h"
#include "base/socket4.h"

namespace {

constexpr size_t kPingPayload = 56;
constexpr int kAnswerWaitMs = 500;
constexpr size_t kReceiveSize = 1024;

constexpr char kNoSocketText[] =
    "no ICMP socket: raw sockets need CAP_NET_RAW and datagram ICMP sockets are not allowed for "
    "this group; allow them with: sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";

std::atomic<bool> g_no_socket_logged{false};

}  // namespace

int ping_available(char *why, size_t n) {
  int type = 0;
  FdGuard fd(open_ping_socket_ipv4(&type));
  if (fd.get() >= 0)
    return 1;
  if (why != nullptr && n > 0)
    (void)snprintf(why, n, "%s", kNoSocketText);
  return 0;
}

int ping(const char *address) {
  int type = 0;
  FdGuard fd(open_ping_socket_ipv4(&type));
  if (fd.get() < 0) {
    if (!g_no_socket_logged.exchange(true))
      station_log("ping: %s\n", kNoSocketText);
    return kPingNoSocket;
  }

  struct sockaddr_in any {};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  (void)bind(fd.get(), reinterpret_cast<const struct sockaddr *>(&any), sizeof any);

  // A text that is no IPv4 address is never sent (it would otherwise go to
  // 0.0.0.0, which is this host, and look reachable).
  struct sockaddr_in destination {};
  destination.sin_family = AF_INET;
  destination.sin_port = 0;
  if (address == nullptr || inet_pton(AF_INET, address, &destination.sin_addr) != 1) {
    return kPingSendFailed;
  }

  if (init_ping_buffer_ipv4(kPingPayload) != 0)
    return kPingNoBuffer;
  // Identifier bytes 0x00, 0xF1 on the wire whatever the host byte order.
  int sent =
      socket_sendto_ping_ipv4(fd.get(), reinterpret_cast<const struct sockaddr *>(&destination),
                              sizeof destination, 0, htons(0x00F1));
  uninit_ping_buffer_ipv4();
  if (sent < 0)
    return kPingSendFailed;

  struct pollfd p {};
  p.fd = fd.get();
  p.events = POLLIN;
  int ready = poll(&p, 1, kAnswerWaitMs);
  if (ready < 0)
    return kPingWaitFailed;
  if (ready == 0)
    return kPingNoAnswer;

  char answer[kReceiveSize];
  struct sockaddr_in from {};
  socklen_t from_len = sizeof from;
  ssize_t got = recvfrom(fd.get(), answer, sizeof answer, 0,
                         reinterpret_cast<struct sockaddr *>(&from), &from_len);
  if (got < 0)
    return kPingReadFailed;
  return kPingOk;
}
