// Reachability probe: one ICMP echo request to an IPv4 address.
#pragma once

// Probes the dotted-decimal IPv4 address. Returns 0 when an answer arrived,
// a negative code otherwise.
int ping(const char *address);
