// Reachability probe over socket4's helpers. See ping.h. Start-up thread.
#include "base/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/raii.h"
#include "base/socket4.h"

namespace {

constexpr size_t kPingPayload = 56;
constexpr int kAnswerWaitMs = 500;
constexpr size_t kReceiveSize = 1024;

constexpr int kCapNetRaw = 13;  // CAP_NET_RAW, linux/capability.h

std::atomic<bool> g_no_socket_logged{false};

// Whether CAP_NET_RAW is in this process's effective set (the CapEff line
// of /proc/self/status); false when it cannot be read.
bool has_cap_net_raw() {
  FILE *f = fopen("/proc/self/status", "re");
  if (f == nullptr)
    return false;
  char line[256];
  unsigned long long eff = 0;
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "CapEff: %llx", &eff) == 1) {
      found = true;
      break;
    }
  }
  (void)fclose(f);
  return found && ((eff >> kCapNetRaw) & 1ULL) != 0;
}

// Why no ICMP socket can be opened, for the log: tries both sockets again
// to keep both errors, then the text of ping_no_socket_text.
void no_socket_text(char *why, size_t n) {
  int type = 0;
  int raw_errno = 0;
  int datagram_errno = 0;
  fd_guard fd(open_ping_socket_ipv4_errors(&type, &raw_errno, &datagram_errno));
  if (fd.get() >= 0) {
    (void)snprintf(why, n, "an ICMP socket opens now");
    return;
  }
  (void)ping_no_socket_text(why, n, raw_errno, datagram_errno, has_cap_net_raw());
}

}  // namespace

size_t ping_no_socket_text(char *out, size_t n, int raw_errno, int datagram_errno,
                           bool cap_net_raw) {
  if (out == nullptr || n == 0)
    return 0;
  std::string text = "no ICMP socket: raw socket: ";
  text += strerror(raw_errno);
  text += "; datagram socket: ";
  text += strerror(datagram_errno);
  const bool raw_refused = raw_errno == EPERM || raw_errno == EACCES;
  if (raw_refused && !cap_net_raw) {
    text +=
        "; raw sockets need CAP_NET_RAW, which this process lacks (a unit's "
        "CapabilityBoundingSet= must keep it)";
  } else if (raw_refused) {
    text +=
        "; this process has CAP_NET_RAW, so a security policy (seccomp, a unit's "
        "RestrictAddressFamilies= or SystemCallFilter=, a security module) refuses the "
        "socket";
  }
  if (datagram_errno == EACCES) {
    text +=
        "; datagram ICMP sockets are not allowed for this group; allow them with: "
        "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
  }
  (void)snprintf(out, n, "%s", text.c_str());
  return text.size();
}

int ping_available(char *why, size_t n) {
  int type = 0;
  fd_guard fd(open_ping_socket_ipv4(&type));
  if (fd.get() >= 0)
    return 1;
  if (why != nullptr && n > 0)
    no_socket_text(why, n);
  return 0;
}

int ping(const char *address) {
  int type = 0;
  fd_guard fd(open_ping_socket_ipv4(&type));
  if (fd.get() < 0) {
    if (!g_no_socket_logged.exchange(true)) {
      char why[512];
      no_socket_text(why, sizeof why);
      station_log("ping: %s\n", why);
    }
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
