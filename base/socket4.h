// IPv4 ICMP socket and echo request helpers of the reachability probe.
//
// Used from the start-up thread only: the packet buffer and its length are
// one file-private record of socket4.cpp, so one probe runs at a time.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Socket types stored by open_ping_socket_ipv4.
constexpr int kPingSocketDatagram = 2;
constexpr int kPingSocketRaw = 3;

// Opens a non-blocking IPv4 ICMP socket: raw (*type = 3) when permitted,
// else an unprivileged datagram socket (*type = 2). Returns the descriptor
// (caller closes it), or -1 when neither can be opened. When the "icmp"
// protocol is unknown (no /etc/protocols) it uses protocol number 1, and
// says "icmp: unknown protocol, using protocol number 1" on standard output
// the first time.
int open_ping_socket_ipv4(int *type);
// The same; when a socket cannot be opened, the errno of the raw socket's
// and of the datagram socket's failure are stored (0: not tried or opened).
int open_ping_socket_ipv4_errors(int *type, int *raw_errno, int *datagram_errno);

// Allocates the zeroed echo request packet of the probe in progress:
// payload + 8 header bytes.
// Returns 0, or -1 after printing "can't malloc ping packet".
int init_ping_buffer_ipv4(size_t payload);
// Releases the probe's packet.
void uninit_ping_buffer_ipv4();

// Internet checksum (RFC 1071) of `length` bytes at data, words summed as
// stored; stored back in the same order it is correct on the wire.
uint16_t calcsum(const uint16_t *data, int length);

// Fills an echo request of len bytes (at least 8) at pkt: type 8, code 0,
// identifier as given (host order, unconverted), sequence in network order,
// payload random bytes (all zero when a test turned that off), then the
// checksum.
void ping_fill_packet_ipv4(uint8_t *pkt, size_t len, uint16_t sequence, uint16_t identifier);

// Fills the probe's packet and sends it to destination. Returns the send
// result (bytes sent, or negative); -1 when no packet buffer exists.
int socket_sendto_ping_ipv4(int socket, const struct sockaddr *destination, int destination_length,
                            uint16_t sequence, uint16_t identifier);

// Test seams. The probe's packet (null when none is allocated) and its
// length; the payload kind of ping_fill_packet_ipv4 (random: true, the
// start value; false: all zero).
const uint8_t *ping_buffer_for_tests();
size_t ping_packet_size_for_tests();
void ping_random_payload_set_for_tests(bool random);
