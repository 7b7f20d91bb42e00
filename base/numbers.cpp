// Reading numbers from text. See numbers.h.
#include "base/numbers.h"

#include <cstdlib>

int32_t text_leading_int(const char *text) {
  if (text == nullptr)
    return 0;
  long v = strtol(text, nullptr, 10);
  if (v > INT32_MAX)
    return INT32_MAX;
  if (v < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(v);
}
