// Fresh decimal identifiers. See random_id.h.
#include "base/random_id.h"

#include <atomic>
#include <cstdint>
#include <random>

void myrand(char *buf, int len) {
  if (buf == nullptr || len < 0)
    return;
  // A fresh identifier on every call: a SplitMix64 stream seeded once from
  // the system's entropy, each call taking its own position in it, so two
  // reports within one second never share one and no call waits for
  // another. One 64-bit draw gives 19 digits (10^19 < 2^64).
  static std::atomic<uint64_t> position{0};
  static const uint64_t kSeed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t state = kSeed + position.fetch_add(1) * 0x9E3779B97F4A7C15ull * 64;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  uint64_t draw = 0;
  int left = 0;
  for (int i = 0; i < len; ++i) {
    if (left == 0) {
      // Draws at or above the largest multiple of 10^19 are skipped, so
      // every digit is equally likely.
      constexpr uint64_t kLimit = 10000000000000000000ull;
      do {
        draw = next();
      } while (draw >= kLimit);
      left = 19;
    }
    buf[i] = static_cast<char>('0' + draw % 10);
    draw /= 10;
    --left;
  }
  buf[len] = '\0';
}
