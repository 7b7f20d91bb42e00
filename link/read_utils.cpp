// Timed byte reader and frame-level reader of the serial lines.
//
// read_data_until_time is the one read primitive of the link: a select() for
// readability, then a read() of at most the bytes still wanted (for the first
// byte, which has no time limit, a blocking read() alone). uart_read_frame adds a small
// per-descriptor carry so that a frame reader which met a wrong preamble can hand the bytes that
// may start the next frame to its next call. Each descriptor has one reading thread
// ("uart_ack", "uart_data", "uart_back"); a slot of the carry table is claimed
// once with a compare-and-swap and then used by that thread alone.
#include "link/read_utils.h"

#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/counters.h"
#include "base/debug_print.h"

int read_data_until_time(int fd, char *buf, int len, int first_wait, int next_wait) {
  (void)first_wait;  // the first byte is waited for without a limit
  if (buf == nullptr || len <= 0)
    return 0;
  memset(buf, 0, static_cast<size_t>(len));
  int count = 0;
  // The first byte has no time limit, so on a blocking line (VMIN 1) a read
  // alone waits for it: one system call per frame instead of a select and a
  // read. Any failure of that read (a line opened non-blocking, a signal, a
  // descriptor select cannot watch) goes the select way below, which logs
  // and returns as it always has.
  if (fd >= 0 && fd < FD_SETSIZE) {
    ssize_t got = read(fd, buf, static_cast<size_t>(len));
    if (got == 0)
      return 0;
    if (got > 0)
      count = static_cast<int>(got);
  }
  while (count < len) {
    // FD_SET on a descriptor outside 0..FD_SETSIZE-1 would write outside the
    // set: report it as the failed wait it is.
    if (fd < 0 || fd >= FD_SETSIZE) {
      station_log("%s:seclect error\n", "read_data_until_time");
      return -1;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval limit {};
    struct timeval *limitp = nullptr;
    if (count > 0 && next_wait > 0) {
      limit.tv_sec = next_wait / 1000;
      limit.tv_usec = (next_wait % 1000) * 1000;
      limitp = &limit;
    }
    int ready = select(fd + 1, &readable, nullptr, nullptr, limitp);
    if (ready < 0) {
      station_log("%s:seclect error\n", "read_data_until_time");
      return -1;
    }
    if (ready == 0)
      return count;
    // Take what the line holds, up to the bytes still wanted: a 32-byte
    // frame costs a few system calls, and nothing past the request is taken
    // from the terminal driver.
    ssize_t got = read(fd, buf + count, static_cast<size_t>(len - count));
    if (got < 0) {
      station_log("read error\n");
      return -1;
    }
    if (got == 0)
      return count;
    count += static_cast<int>(got);
  }
  return count;
}

int uart_read_until_time(int fd, void *buf, int len, int first_wait, int next_wait) {
  return read_data_until_time(fd, static_cast<char *>(buf), len, first_wait, next_wait);
}

namespace {

constexpr int kCarrySlots = 16;
constexpr int kMaxFrame = 64;

// Bytes read past a frame that failed its preamble test, kept for the next
// frame read on the same descriptor. key holds fd + 1 (0: free slot).
struct frame_carry {
  std::atomic<int> key;
  int len;
  unsigned char bytes[kMaxFrame];
};

frame_carry g_carry[kCarrySlots];

// The slot of fd, claimed when `claim` is set; null when none.
frame_carry *carry_slot(int fd, bool claim) {
  if (fd < 0)
    return nullptr;
  for (auto &slot : g_carry) {
    if (slot.key.load(std::memory_order_acquire) == fd + 1)
      return &slot;
  }
  if (!claim)
    return nullptr;
  for (auto &slot : g_carry) {
    int expected = 0;
    if (slot.key.compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel)) {
      slot.len = 0;
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

int uart_read_frame(int fd, unsigned char *buf, int len) {
  if (buf == nullptr || len <= 0 || len > kMaxFrame)
    return -1;
  memset(buf, 0, static_cast<size_t>(len));
  int kept = 0;
  frame_carry *slot = carry_slot(fd, false);
  if (slot != nullptr && slot->len > 0) {
    kept = slot->len < len ? slot->len : len;
    memcpy(buf, slot->bytes, static_cast<size_t>(kept));
    slot->len = 0;
  }
  if (kept == len)
    return len;
  int got = uart_read_until_time(fd, buf + kept, len - kept, 1000, 50);
  if (got < 0)
    return kept > 0 ? kept : -1;
  return kept + got;
}

void uart_frame_resync(int fd, const unsigned char *buf, int len, int plen) {
  if (buf == nullptr || len <= 1 || len > kMaxFrame || plen <= 0)
    return;
  int start = -1;
  for (int k = 1; k < len && start < 0; ++k) {
    int window = len - k < plen ? len - k : plen;
    bool all = true;
    for (int i = 0; i < window && all; ++i)
      all = buf[k + i] == 0x24;
    if (all)
      start = k;
  }
  if (start < 0) {
    count_add(counters_line(fd).bytes_skipped, static_cast<uint64_t>(len));
    frame_carry *slot = carry_slot(fd, false);
    if (slot != nullptr)
      slot->len = 0;
    return;
  }
  // A run of 0x24 longer than the preamble that ends inside the buffer: the
  // preamble is its last plen bytes (the byte before it was noise).
  while (start + plen < len && buf[start + plen] == 0x24)
    ++start;
  count_add(counters_line(fd).bytes_skipped, static_cast<uint64_t>(start));
  frame_carry *slot = carry_slot(fd, true);
  if (slot == nullptr)
    return;
  slot->len = len - start;
  memcpy(slot->bytes, buf + start, static_cast<size_t>(slot->len));
}

void uart_frame_reset(int fd) {
  frame_carry *slot = carry_slot(fd, false);
  if (slot != nullptr)
    slot->len = 0;
}
