// Digest, encoding and name helpers of the sign-in: HMAC-SHA1 and MD5 with
// Base64 (OpenSSL libcrypto), blank removal, host name resolution.
//
// Called by the credentials module: credentials_fetch_raw_password on the start-up thread,
// mqtt_init on "mqtt". No state of their own; every buffer is the caller's.
#pragma once

#include <cstddef>

// Writes Base64(HMAC-SHA1(key, message)) into out: 28 characters and a
// terminator. key and message are taken up to their terminators; a key of
// more than 64 bytes is hashed first (RFC 2104). Returns 28, or -1 when an
// argument is null, size is below 29 or the digest could not be computed
// (out is then zero-filled when it is not null).
int hmacsha1(const char *key, const char *message, char *out, size_t size);

// Zero-fills out (size bytes) and writes Base64(MD5(data[0..len-1])): 24
// characters and a terminator. Returns 0; -1 when out or data is null, or
// size is below 25.
int get_base64_md5_from_string(char *out, size_t size, const char *data, size_t len);

// Removes every blank (0x20) from text in place; other characters keep their
// order. Does nothing when text is null.
void md5_remove_spaces(char *text);

// Resolves name to dotted IPv4 text in out; with several addresses out holds
// the last one listed. Returns 0 (nothing written when size is below 16); -1
// when name or out is null ("param: NULL"); -2 when the name does not resolve
// ("gethostbyname error: "<name>" does not resolve"). Not thread-safe (gethostbyname); only "mqtt"
// calls it.
int get_ip_by_domain(const char *name, char *out, size_t size);

// Resolves name to dotted IPv4 text in out (size at least 16) as the MQTT
// library does at each connection (getaddrinfo); with several addresses out
// holds the last one listed. Logs nothing. Returns 0; -1 when an argument is
// null or size too small; -2 when the name does not resolve. Thread-safe.
int resolve_ipv4(const char *name, char *out, size_t size);
