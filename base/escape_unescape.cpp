// Decoder of JSON string escapes. See escape_unescape.h.
#include "base/escape_unescape.h"

#include <cstdint>

#include "base/bytes.h"

// Reads four hexadecimal digits at p (stops at the terminator, which is no
// digit). Returns false when any of them is not a digit.
static bool read_hex4(const char *p, uint32_t *out) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit_value(p[k]);
    if (d < 0)
      return false;
    // Each digit shifts the earlier ones up four bits, so "00e9" gives 0xE9.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// Writes cp as UTF-8 at dst[*i]; false when its last byte would not fit.
static bool put_utf8(uint32_t cp, char *dst, size_t size, size_t *i) {
  unsigned char b[4];
  size_t k;
  if (cp < 0x80) {
    b[0] = static_cast<unsigned char>(cp);
    k = 1;
  } else if (cp < 0x800) {
    // Two-byte form: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    b[0] = static_cast<unsigned char>(0xC0 | ((cp >> 6) & 0x1F));
    b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    k = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<unsigned char>(0xE0 | ((cp >> 12) & 0x0F));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    k = 3;
  } else {
    b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    k = 4;
  }
  // Tests the index of the last byte before storing any, so a refused character leaves dst and *i
  // untouched rather than half a sequence.
  if (*i + k - 1 >= size)
    return false;
  for (size_t n = 0; n < k; ++n)
    dst[(*i)++] = static_cast<char>(b[n]);
  return true;
}

char *unescape(const char *src, char *dst, size_t size) {
  if (src == nullptr || dst == nullptr)
    return nullptr;
  size_t i = 0;
  bool pending = false;
  for (const char *p = src; *p != '\0'; ++p) {
    char ch = *p;
    // Guarantees room for the one-byte writes below; put_utf8 makes its own check for longer ones.
    // A size of 0 fails here or after the loop.
    if (i >= size)
      return nullptr;
    if (!pending) {
      if (ch == '\\') {
        pending = true;
      } else {
        dst[i++] = ch;
      }
      continue;
    }
    pending = false;
    switch (ch) {
      case '"':
      case '\\':
      case '/':
        dst[i++] = ch;
        break;
      case 'b':
        dst[i++] = 0x08;
        break;
      case 'f':
        dst[i++] = 0x0C;
        break;
      case 'n':
        dst[i++] = 0x0A;
        break;
      case 'r':
        dst[i++] = 0x0D;
        break;
      case 't':
        dst[i++] = 0x09;
        break;
      case 'u': {
        uint32_t v = 0;
        if (!read_hex4(p + 1, &v))
          return nullptr;
        // Leaves p on the last digit, since the loop's own increment steps past it.
        p += 4;
        uint32_t cp = v;
        if (v >= 0xD800 && v <= 0xDFFF) {
          // A low surrogate cannot come first.
          if (v > 0xDBFF)
            return nullptr;
          uint32_t w = 0;
          // The tests run left to right and stop at the first mismatch, so nothing is read beyond
          // the terminator when src ends early.
          if (p[1] != '\\' || p[2] != 'u' || !read_hex4(p + 3, &w))
            return nullptr;
          if (w < 0xDC00 || w > 0xDFFF)
            return nullptr;
          p += 6;
          // Each half carries ten bits: D83D and DE00 give 0xF400 | 0x200 = 0xF600, plus 0x10000 =
          // 0x1F600.
          cp = 0x10000 + (((v & 0x3FF) << 10) | (w & 0x3FF));
        }
        if (!put_utf8(cp, dst, size, &i))
          return nullptr;
        break;
      }
      default:
        return nullptr;
    }
  }
  // Text that fills dst exactly is refused, as the terminator needs one more byte.
  if (i >= size)
    return nullptr;
  dst[i] = '\0';
  return dst;
}
