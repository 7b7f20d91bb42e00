// The page's password: stored only as a salted PBKDF2-HMAC-SHA256 line
//   pbkdf2-sha256$ITERATIONS$SALT_HEX$DIGEST_HEX
// made by `tagstation-web --hash-password`. Neither the password nor the
// line is ever logged.
#pragma once

#include <cstddef>

constexpr int kWebAuthIterations = 200000;

// Makes the line of `password` with a fresh random salt. Returns 0, or -1.
int web_auth_hash(const char *password, size_t len, char *line, size_t line_size);

// True when `password` matches the line (compared in constant time).
bool web_auth_verify(const char *line, const char *password, size_t len);
