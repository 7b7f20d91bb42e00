// Reachability probe: one ICMP echo request to an IPv4 address, answered or
// not within 500 ms. Called from the start-up thread only (one probe at a
// time: the packet buffer is a process global, see socket4.h).
#pragma once

#include <cstddef>

// Results of ping().
constexpr int kPingOk = 0;
constexpr int kPingNoSocket = -1;    // no ICMP socket could be opened
constexpr int kPingNoBuffer = -2;    // the packet could not be allocated
constexpr int kPingWaitFailed = -3;  // waiting for the answer failed
constexpr int kPingReadFailed = -4;  // reading the answer failed
constexpr int kPingNoAnswer = -5;    // nothing arrived within 500 ms
constexpr int kPingSendFailed = -6;  // the request could not be sent

// Probes the dotted-decimal IPv4 address: 0 when any datagram arrived on the
// probe socket within 500 ms of sending, a negative code above otherwise
// (a text that is no IPv4 address gives -6). Never blocks longer than about
// 500 ms. The first time no ICMP socket can be opened it logs one line with
// the reasons and the remedy that applies (ping_no_socket_text).
int ping(const char *address);

// Returns 1 when this process may open an ICMP socket (raw or datagram);
// otherwise 0 with the reason and the remedy in why (n bytes, terminated).
int ping_available(char *why, size_t n);

// The text for "no ICMP socket": both failures (errno values of the raw and
// the datagram socket), then the remedy: CAP_NET_RAW only when the raw
// socket was refused and the process lacks it (with it, a security policy is
// named instead); the ping_group_range sysctl only when the datagram socket
// was refused for the group. Written to out (n bytes, terminated); returns
// the length of the whole text.
size_t ping_no_socket_text(char *out, size_t n, int raw_errno, int datagram_errno,
                           bool cap_net_raw);
