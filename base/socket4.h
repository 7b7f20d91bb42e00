// IPv4 ICMP socket and echo request helpers of the reachability probe.
//
// Used from the start-up thread only: the packet buffer and its length are
// process globals, so one probe runs at a time.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Echo request packet of the probe in progress (allocated per probe), and
// its length: payload + 8 header bytes.
extern uint8_t *ping_buffer_ipv4;
extern size_t ping_pkt_size_ipv4;
// Non-zero: the payload is random bytes; zero: it stays all zero. Always 1.
extern int32_t random_data_flag;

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

// Allocates a zeroed packet of payload + 8 bytes into ping_buffer_ipv4.
// Returns 0, or -1 after printing "can't malloc ping packet".
int init_ping_buffer_ipv4(size_t payload);
// Releases ping_buffer_ipv4 and sets it to null.
void uninit_ping_buffer_ipv4();

// Internet checksum (RFC 1071) of `length` bytes at data, words summed as
// stored; stored back in the same order it is correct on the wire.
uint16_t calcsum(const uint16_t *data, int length);

// Fills an echo request of len bytes (at least 8) at pkt: type 8, code 0,
// identifier as given (host order, unconverted), sequence in network order,
// payload per random_data_flag, then the checksum.
void ping_fill_packet_ipv4(uint8_t *pkt, size_t len, uint16_t sequence, uint16_t identifier);

// Fills ping_buffer_ipv4 and sends it to destination. Returns the send
// result (bytes sent, or negative); -1 when no packet buffer exists.
int socket_sendto_ping_ipv4(int socket, const struct sockaddr *destination, int destination_length,
                            uint16_t sequence, uint16_t identifier);
