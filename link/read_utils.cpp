// Timed byte reader and frame-level reader of the serial lines.
//
// read_data_until_time is the one read primitive of the link: a select() for
// readability, then a read() of at most the bytes still wanted (for the first
// byte, which has no time limit, a blocking read() alone). uart_read_frame adds a small
// per-descriptor carry so that a frame reader which met a wrong preamble can hand the bytes that
// may start the next frame to its next call. Each descriptor has one reading thread
// ("uart_ack", "uart_data", "uart_back"); a slot of the carry table is claimed
// once with a compare-and-swap and then used by that thread alone.
//
// A line that fails (a descriptor that is not open or a line held while its
// device is missing at start, a wait or read error, or end of file on a line
// uart_open opened: its device went away) is logged
// once, with the first message, and counted in the line's failures; while it
// fails each call first tries to open the line again (uart_line_reopen) and
// otherwise waits first_wait ms, so a dead line costs one quiet call a
// second instead of a flood. When it is opened again, or bytes come again,
// one line says it works. The failure flags are per descriptor like the
// carry (one reading thread each); descriptors that are not open share one.
#include "link/read_utils.h"

#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "link/uart_utils.h"

namespace {

constexpr int kHealthSlots = 16;

// Whether the line with descriptor key - 1 is failing (key 0: free slot).
struct line_health {
  std::atomic<int> key;
  std::atomic<bool> failed;
};

line_health g_health[kHealthSlots];
std::atomic<bool> g_unopened_failed{false};  // every descriptor below 0
std::atomic<uart_line_watcher> g_watcher{nullptr};

void tell_watcher(int fd, uart_line_change change) {
  uart_line_watcher watcher = g_watcher.load(std::memory_order_acquire);
  if (watcher != nullptr)
    watcher(fd, change);
}

std::atomic<bool> *health_flag(int fd) {
  if (fd < 0)
    return &g_unopened_failed;
  for (auto &slot : g_health) {
    if (slot.key.load(std::memory_order_acquire) == fd + 1)
      return &slot.failed;
  }
  for (auto &slot : g_health) {
    int expected = 0;
    if (slot.key.compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel)) {
      slot.failed.store(false, std::memory_order_relaxed);
      return &slot.failed;
    }
  }
  return nullptr;  // more descriptors than slots: logged every time, as specified
}

// The line failed: the first failure logs `text` and counts, and a second
// line names the line by its setting and path when `text` does not (the
// specified failure texts name neither); later failures (until the line
// works again) stay quiet.
void line_failed(int fd, const char *text, bool text_names_line = false) {
  std::atomic<bool> *flag = health_flag(fd);
  if (flag != nullptr && flag->exchange(true, std::memory_order_acq_rel))
    return;
  count_add(counters_line(fd).failures);
  station_log("%s", text);
  char path[256] = "";
  if (!text_names_line && uart_line_path(fd, path, sizeof path)) {
    const char *setting = uart_line_setting(fd);
    station_log("%s: %s = %s cannot be read\n", "read_data_until_time",
                setting != nullptr ? setting : "serial line", path);
  }
  tell_watcher(fd, UART_LINE_FAILS);
}

// The line works (opened again, or bytes came): one line if it was failing.
void line_works(int fd) {
  std::atomic<bool> *flag = health_flag(fd);
  // A plain load first: on the hot path the line works and nothing is written.
  if (flag == nullptr || !flag->load(std::memory_order_acquire) ||
      !flag->exchange(false, std::memory_order_acq_rel))
    return;
  char path[256] = "";
  if (!uart_line_path(fd, path, sizeof path))
    (void)snprintf(path, sizeof path, "descriptor %d", fd);
  station_log("%s:%s works again\n", "read_data_until_time", path);
  tell_watcher(fd, UART_LINE_WORKS);
  // The read that follows may wait without a limit (a module that is back
  // but silent): what was held until now goes out first.
  log_hold_flush();
}

// End of file before any byte on a line uart_open opened: its device went
// away (a hung-up terminal reads as end of file for ever).
void line_closed(int fd) {
  char path[256] = "";
  if (!uart_line_path(fd, path, sizeof path))
    return;  // a pipe or a test's descriptor: end of file is only that
  char text[320];
  (void)snprintf(text, sizeof text, "%s:%s closed\n", "read_data_until_time", path);
  line_failed(fd, text, true);
}

bool line_failing(int fd) {
  std::atomic<bool> *flag = health_flag(fd);
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

}  // namespace

int read_data_until_time(int fd, char *buf, int len, int first_wait, int next_wait) {
  // The first byte is waited for without a limit; first_wait only paces the
  // reads of a line that fails.
  if (buf == nullptr || len <= 0)
    return 0;
  memset(buf, 0, static_cast<size_t>(len));
  int count = 0;
  if (line_failing(fd)) {
    if (uart_line_reopen(fd) == 0)
      line_works(fd);
    else
      pause_ms(first_wait > 0 && first_wait < 1000 ? first_wait : 1000);
  }
  // The first byte has no time limit, so on a blocking line (VMIN 1) a read
  // alone waits for it: one system call per frame instead of a select and a
  // read. Any failure of that read (a line opened non-blocking, a signal, a
  // descriptor select cannot watch) goes the select way below, which logs
  // and returns as it always has.
  if (fd >= 0 && fd < FD_SETSIZE) {
    ssize_t got = read(fd, buf, static_cast<size_t>(len));
    if (got == 0) {
      line_closed(fd);
      return 0;
    }
    if (got > 0) {
      count = static_cast<int>(got);
      line_works(fd);
    } else if (errno == EBADF) {
      // Not a readable file (a line held while its device is missing, see
      // uart_line_hold): the failed wait select would meet on a closed
      // number, whatever select makes of a placeholder on this kernel.
      line_failed(fd, "read_data_until_time:seclect error\n");
      return -1;
    }
  }
  while (count < len) {
    // FD_SET on a descriptor outside 0..FD_SETSIZE-1 would write outside the
    // set: report it as the failed wait it is.
    if (fd < 0 || fd >= FD_SETSIZE) {
      line_failed(fd, "read_data_until_time:seclect error\n");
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
      line_failed(fd, "read_data_until_time:seclect error\n");
      return -1;
    }
    if (ready == 0)
      return count;
    // Take what the line holds, up to the bytes still wanted: a 32-byte
    // frame costs a few system calls, and nothing past the request is taken
    // from the terminal driver.
    ssize_t got = read(fd, buf + count, static_cast<size_t>(len - count));
    if (got < 0) {
      line_failed(fd, "read error\n");
      return -1;
    }
    if (got == 0) {
      if (count == 0)
        line_closed(fd);
      return count;
    }
    count += static_cast<int>(got);
    line_works(fd);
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

std::atomic<int> g_frame_gap_ms{50};  // the frame readers' wait between bytes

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
  int got = uart_read_until_time(fd, buf + kept, len - kept, 1000,
                                 g_frame_gap_ms.load(std::memory_order_relaxed));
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

void uart_frame_gap_set_for_tests(int ms) {
  g_frame_gap_ms.store(ms, std::memory_order_relaxed);
}

void uart_frame_reset(int fd) {
  frame_carry *slot = carry_slot(fd, false);
  if (slot != nullptr)
    slot->len = 0;
}

void uart_line_watch(uart_line_watcher watcher) {
  g_watcher.store(watcher, std::memory_order_release);
}

void uart_line_health_reset(int fd) {
  std::atomic<bool> *flag = health_flag(fd);
  if (flag != nullptr)
    flag->store(false, std::memory_order_release);
}
