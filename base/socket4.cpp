// IPv4 ICMP socket and echo request helpers. See socket4.h.
#include "base/socket4.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The probe's packet (writer and reader: the start-up thread).
static struct {
  uint8_t *ping_buffer_ipv4 = nullptr;  // echo request of the probe in progress
  size_t ping_pkt_size_ipv4 = 0;        // its length: payload + 8 header bytes
  int32_t random_data_flag = 1;         // non-zero: random payload bytes
} s_ping;

// Tries a raw ICMP socket first, then a datagram one, and returns the non-blocking descriptor or
// -1. Each pointer may be null; an errno output stays 0 if its attempt succeeded or was not made,
// and type is written only on success.
int open_ping_socket_ipv4_errors(int *type, int *raw_errno, int *datagram_errno) {
  if (raw_errno != nullptr)
    *raw_errno = 0;
  if (datagram_errno != nullptr)
    *datagram_errno = 0;
  struct protoent entry {};
  struct protoent *found = nullptr;
  char scratch[1024];
  int protocol = IPPROTO_ICMP;
  if (getprotobyname_r("icmp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
    // A minimal system without /etc/protocols (netbase): the number is fixed
    // (RFC 792), so the probe goes on with it. Said once.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      (void)fputs("icmp: unknown protocol, using protocol number 1\n", stdout);
  } else {
    protocol = found->p_proto;
  }
  int kind = kPingSocketRaw;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    if (raw_errno != nullptr)
      *raw_errno = errno;
    kind = kPingSocketDatagram;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0 && datagram_errno != nullptr)
      *datagram_errno = errno;
  }
  if (fd < 0)
    return -1;
  if (type != nullptr)
    *type = kind;
  int flags = fcntl(fd, F_GETFL);
  // A failure to switch modes is printed but not fatal: the caller still gets the socket, which
  // may then block.
  if (flags < 0) {
    perror("fcntl");
    flags = 0;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    perror("fcntl");
  return fd;
}

int open_ping_socket_ipv4(int *type) {
  return open_ping_socket_ipv4_errors(type, nullptr, nullptr);
}

// Call uninit_ping_buffer_ipv4 before calling this again, because the pointer is overwritten
// without freeing the old buffer. calloc leaves the packet zeroed until the first send fills it.
int init_ping_buffer_ipv4(size_t payload) {
  s_ping.ping_pkt_size_ipv4 = payload + 8;
  s_ping.ping_buffer_ipv4 = static_cast<uint8_t *>(calloc(s_ping.ping_pkt_size_ipv4, 1));
  if (s_ping.ping_buffer_ipv4 == nullptr) {
    (void)fputs("can't malloc ping packet", stdout);
    return -1;
  }
  return 0;
}

// May be called twice, since the pointer is cleared and free accepts null. The stored size is left
// as it was.
void uninit_ping_buffer_ipv4() {
  free(s_ping.ping_buffer_ipv4);
  s_ping.ping_buffer_ipv4 = nullptr;
}

uint16_t calcsum(const uint16_t *data, int length) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  int i = 0;
  for (; i + 1 < length; i += 2) {
    uint16_t word;
    // Copying through memcpy lets data be unaligned.
    memcpy(&word, bytes + i, sizeof word);
    sum += word;
  }
  if (i < length)
    sum += bytes[i];
  // The carries are added back twice, because the first fold can carry again: 0x1FFFF gives
  // 0x10000, then 0x10001, whose low half 0x0001 is inverted to 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

void ping_fill_packet_ipv4(uint8_t *pkt, size_t len, uint16_t sequence, uint16_t identifier) {
  if (pkt == nullptr || len < 8)
    return;
  // Also zeroes the checksum field, which must be 0 while the sum is taken.
  memset(pkt, 0, len);
  pkt[0] = 8;  // echo request
  pkt[1] = 0;
  // The identifier goes in host byte order, the sequence high byte first; code matching replies
  // must read them the same way.
  memcpy(pkt + 4, &identifier, sizeof identifier);
  pkt[6] = static_cast<uint8_t>(sequence >> 8);
  pkt[7] = static_cast<uint8_t>(sequence & 0xFF);
  if (s_ping.random_data_flag != 0) {
    for (size_t i = 8; i < len; ++i)
      pkt[i] = static_cast<uint8_t>(random() & 0xFF);
  }
  // Comes last, as the sum covers header and payload. It is read and stored in the same byte
  // order, so no swap is needed.
  uint16_t sum = calcsum(reinterpret_cast<const uint16_t *>(pkt), static_cast<int>(len));
  memcpy(pkt + 2, &sum, sizeof sum);
}

int socket_sendto_ping_ipv4(int socket, const struct sockaddr *destination, int destination_length,
                            uint16_t sequence, uint16_t identifier) {
  // Without a successful init_ping_buffer_ipv4 there is nothing to send; this -1 does not set
  // errno, unlike one from sendto.
  if (s_ping.ping_buffer_ipv4 == nullptr)
    return -1;
  ping_fill_packet_ipv4(s_ping.ping_buffer_ipv4, s_ping.ping_pkt_size_ipv4, sequence, identifier);
  return static_cast<int>(sendto(socket, s_ping.ping_buffer_ipv4, s_ping.ping_pkt_size_ipv4, 0,
                                 destination, static_cast<socklen_t>(destination_length)));
}

const uint8_t *ping_buffer_for_tests() {
  return s_ping.ping_buffer_ipv4;
}

size_t ping_packet_size_for_tests() {
  return s_ping.ping_pkt_size_ipv4;
}

void ping_random_payload_set_for_tests(bool random) {
  s_ping.random_data_flag = random ? 1 : 0;
}
