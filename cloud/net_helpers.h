// Network helpers of the cloud link: TCP_NODELAY on the broker's socket and
// the station's own address for its status report.
//
// mqtt_utils_broker_nodelay runs on the library thread of the connected
// callback; net_local_ip on whichever thread builds a station status report.
// Stateless: each call works on its own buffers and descriptors.
#pragma once

#include <cstddef>

#include "cloud/mqtt_utils.h"

// Sets TCP_NODELAY, and TCP_USER_TIMEOUT of mqtt_user_timeout_ms(keep-alive),
// on the process's connected TCP sockets whose peer is the broker of config
// (see the .cpp for why). Returns how many got TCP_NODELAY; 0 (and
// the log line "mqtt: warning: broker socket not found, TCP_NODELAY not
// set") when none was found, 0 without a line when config is null or the
// broker's name does not resolve.
int mqtt_utils_broker_nodelay(const mqtt_config_t *config);
// The same for the broker at host (a name or an address, resolved now) and
// port, with the socket time-out of a keep-alive of keepalive_s seconds.
// Every session, one broker or a list, sets its sockets up through this.
int mqtt_utils_broker_nodelay_at(const char *host, int port, int keepalive_s);

// Why the connection whose socket mqtt_utils_broker_nodelay last found has
// ended (its socket error, state and the time since the broker's last data),
// as one line of text in out (n bytes); then lets the socket go. Returns 0,
// or -1 when no socket was found for this connection (out unchanged). For
// the connection-lost callback.
int mqtt_broker_socket_reason(char *out, size_t n);

// The broker socket's TCP_USER_TIMEOUT for a keep-alive of keepalive_s
// seconds: half of it, in milliseconds; 0 (the kernel's default) for none.
unsigned int mqtt_user_timeout_ms(int keepalive_s);

// Writes the station's eth0 IPv4 address (at most 31 characters) into dst,
// 32 bytes; leaves dst empty when none was found (runs the pipeline
// "ifconfig eth0 | grep 'inet' | awk '{print $2}' | cut -d':' -f2").
void net_local_ip(char *dst);
