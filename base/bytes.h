// Readers of digits and of byte-order fields: link frames, archive records
// and escapes all read their numbers through these.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

// Value of the digit `c` in `base` (2..16; letters in either case), or -1
// when `c` is not a digit of that base.
constexpr int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

// Value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  return digit_value(c, 16);
}

// The 16- and 32-bit unsigned values stored big-endian at `p` (link frames).
constexpr uint16_t be16(const unsigned char *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

constexpr uint32_t be32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The 16-, 32- and 64-bit unsigned values stored little-endian at `p`
// (archive and journal records; the link's log lines print multi-byte fields this way).
constexpr uint16_t le16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint64_t le64(const unsigned char *p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
