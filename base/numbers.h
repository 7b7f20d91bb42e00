// Reading numbers from text.
#pragma once

#include <cstdint>

// The decimal value at the start of text as atoi reads it (leading blanks,
// an optional sign, digits; anything else ends it; no digits: 0), clamped to
// the 32-bit range.
int32_t text_leading_int(const char *text);
