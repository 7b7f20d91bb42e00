// Tag commands from the cloud's texts. See tag_command.h.
#include "cloud/tag_command.h"

#include <cstring>

#include "base/bytes.h"
#include "cloud/dispatcher.h"

namespace {

// A fixed set of six characters, so the locale has no say; the terminating NUL is not among them,
// which stops the skipping loop at the end of a blank text.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of the digits in `base` at the start of text (after white space, a
// sign and, in base 16, a 0x prefix), modulo 2^32. Arithmetic is unsigned
// so that any number of digits only wraps.
uint32_t text_value(const char *text, int base) {
  if (text == nullptr)
    return 0;
  const char *p = text;
  while (is_space(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The prefix is skipped only when a hex digit follows it: "0x1f" gives 31, while "0xg" keeps its
  // 0 as the number and stops at the x. The tests run left to right, so a short text is not read
  // past its NUL.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2], 16) >= 0) {
    p += 2;
  }
  uint32_t value = 0;
  for (int d = digit_value(*p, base); d >= 0; d = digit_value(*++p, base)) {
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  // A minus sign wraps modulo 2^32: "-1" gives 0xffffffff, which dec8 then cuts to 255.
  return negative ? 0u - value : value;
}

}  // namespace

uint8_t colour_code(const char *color) {
  static const struct {
    const char *text;
    uint8_t code;
  } kCodes[] = {{"1", 4}, {"2", 6}, {"3", 1}, {"4", 2}, {"5", 3}, {"6", 7}, {"7", 5}, {"8", 0}};
  if (color == nullptr)
    return 0;
  // Since whole texts are compared, "01" or "1 " matches nothing and gives 0, the same code as
  // "8".
  for (const auto &c : kCodes) {
    if (strcmp(color, c.text) == 0)
      return c.code;
  }
  return 0;
}

uint8_t colour_byte(const char *color, const char *sound, const char *flash) {
  uint32_t flash_mode = text_decimal_value(flash) & 3u;
  uint32_t sound_bits = text_decimal_value(sound) & 3u;
  // The parts cannot overlap: flash takes bits 6-7, sound bits 4-5, the code bits 0-2. Flash "1",
  // sound "2" and colour "3" give 64 + 32 + 1 = 97; the largest sum is 247.
  return static_cast<uint8_t>(flash_mode * 64u + sound_bits * 16u + colour_code(color));
}

uint32_t text_decimal_value(const char *text) {
  return text_value(text, 10);
}

uint32_t text_hex_value(const char *text) {
  return text_value(text, 16);
}
