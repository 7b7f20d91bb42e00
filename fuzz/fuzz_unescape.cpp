// Fuzz target: the JSON escape decoder on any text and every small output
// size. A success must be terminated inside the buffer; nothing may be
// written past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/escape_unescape.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string src = fuzz_text(data, size);
  const size_t sizes[] = {1, 2, 3, 4, src.size() / 2 + 1, src.size(), src.size() + 1, 3072};
  for (size_t n : sizes) {
    if (n == 0)
      continue;
    std::vector<char> dst(n, 'x');  // exactly n bytes on the heap
    char *r = unescape(src.c_str(), dst.data(), n);
    if (r != nullptr) {
      if (r != dst.data() || memchr(dst.data(), 0, n) == nullptr)
        abort();
      // A decoded text is never longer than its source, except for the zero
      // byte of \u0000 which ends it.
      if (strlen(dst.data()) > src.size())
        abort();
    }
  }
  return 0;
}
