// Event ring: sequence-numbered slots written without locks or waits. See
// event_ring.h for the design.
//
// A slot's stamp tells its state: 0 never written, 2(s+1) event s complete,
// 2(s+1)+1 event s being written. A producer takes a slot only from a
// complete or empty state older than its own event (compare-and-exchange),
// so no two producers ever write one slot at once; the record's words are
// relaxed atomics, and a reader checks the stamp before and after its copy
// (a sequence lock per slot), so it keeps only records that did not change
// under it.
#include "base/event_ring.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/clock.h"

namespace {

constexpr int kWords = static_cast<int>(sizeof(ring_event) / 8);
constexpr uint64_t kMask = kEventRingSize - 1;

struct ring_slot {
  std::atomic<uint64_t> stamp{0};
  std::atomic<uint64_t> words[kWords];
};

// The ring's state (producers: every thread that calls event_ring_put;
// reader: "control"). Nothing outside this file touches it.
struct event_ring_state {
  std::atomic<int> watchers{0};       // registered watchers
  std::atomic<uint64_t> head{0};      // next sequence number to claim
  std::atomic<bool> sleeping{false};  // the reader announced a poll
  std::atomic<int> wake_fd{-1};       // eventfd, made once by event_ring_wake_fd
  ring_slot slots[kEventRingSize];
};

event_ring_state g_ring;
std::once_flag g_wake_once;

constexpr uint64_t complete(uint64_t seq) {
  return 2 * (seq + 1);
}
constexpr uint64_t writing(uint64_t seq) {
  return 2 * (seq + 1) + 1;
}
// The sequence number a non-zero stamp belongs to.
constexpr uint64_t stamp_seq(uint64_t stamp) {
  return stamp / 2 - 1;
}

// The station's wall clock, as the list of the last commands reads it.
int64_t wall_ms() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void copy_text(char *dst, size_t size, const char *src) {
  if (src == nullptr)
    return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// After a publish: wakes a reader that announced its poll, once.
void wake_reader() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!g_ring.sleeping.load(std::memory_order_relaxed))
    return;
  if (!g_ring.sleeping.exchange(false, std::memory_order_relaxed))
    return;  // another producer woke it
  // Acquire: the descriptor was made by the reader's thread before it was
  // published.
  const int fd = g_ring.wake_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);  // non-blocking; a full counter is awake anyway
  }
}

}  // namespace

bool event_ring_watched() {
  return g_ring.watchers.load(std::memory_order_relaxed) > 0;
}

void event_ring_put(const ring_event &e) {
  if (!event_ring_watched())
    return;
  ring_event r = e;
  r.time_ms = wall_ms();
  const uint64_t seq = g_ring.head.fetch_add(1, std::memory_order_relaxed);
  r.seq = seq;
  uint64_t words[kWords];
  memcpy(words, &r, sizeof words);
  ring_slot &slot = g_ring.slots[seq & kMask];
  uint64_t cur = slot.stamp.load(std::memory_order_relaxed);
  for (;;) {
    // A slot still being written belongs to a lapped producer, one holding
    // a later event to a newer one: this event is dropped, and its reader
    // counts it lost.
    if ((cur & 1) != 0 || (cur != 0 && stamp_seq(cur) >= seq))
      return;
    if (slot.stamp.compare_exchange_weak(cur, writing(seq), std::memory_order_relaxed))
      break;
  }
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < kWords; ++i)
    slot.words[i].store(words[i], std::memory_order_relaxed);
  slot.stamp.store(complete(seq), std::memory_order_release);
  wake_reader();
}

void event_ring_tag(uint8_t kind, uint32_t serial, uint16_t battery, uint16_t version,
                    uint8_t tag_type, uint8_t line) {
  if (!event_ring_watched())
    return;
  ring_event e{};
  e.kind = kind;
  e.serial = serial;
  e.battery = battery;
  e.version = version;
  e.tag_type = tag_type;
  e.line = line;
  event_ring_put(e);
}

void event_ring_command(uint8_t kind, const char *type, const char *id, const char *text) {
  if (!event_ring_watched())
    return;
  ring_event e{};
  e.kind = kind;
  copy_text(e.type, sizeof e.type, type);
  copy_text(e.id, sizeof e.id, id);
  copy_text(e.text, sizeof e.text, text);
  event_ring_put(e);
}

void event_ring_note(uint8_t kind) {
  if (!event_ring_watched())
    return;
  ring_event e{};
  e.kind = kind;
  event_ring_put(e);
}

uint64_t event_ring_join() {
  g_ring.watchers.fetch_add(1, std::memory_order_seq_cst);
  return g_ring.head.load(std::memory_order_seq_cst);
}

void event_ring_leave() {
  g_ring.watchers.fetch_sub(1, std::memory_order_seq_cst);
}

int event_ring_read(uint64_t *pos, ring_event *out, uint64_t *lost) {
  for (;;) {
    const uint64_t head = g_ring.head.load(std::memory_order_acquire);
    if (*pos >= head)
      return 0;
    if (head - *pos > static_cast<uint64_t>(kEventRingSize)) {
      *lost += head - kEventRingSize - *pos;
      *pos = head - kEventRingSize;
    }
    ring_slot &slot = g_ring.slots[*pos & kMask];
    const uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
    if (stamp == complete(*pos)) {
      uint64_t words[kWords];
      for (int i = 0; i < kWords; ++i)
        words[i] = slot.words[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.stamp.load(std::memory_order_relaxed) == stamp) {
        memcpy(out, words, sizeof words);
        ++*pos;
        return 1;
      }
      ++*lost;  // overwritten while it was copied
      ++*pos;
      continue;
    }
    if (stamp != 0 && stamp_seq(stamp) > *pos) {
      ++*lost;  // a later event holds the slot
      ++*pos;
      continue;
    }
    return -1;
  }
}

void event_ring_skip(uint64_t *pos, uint64_t *lost) {
  ++*lost;
  ++*pos;
}

bool event_ring_pending(uint64_t pos) {
  const uint64_t head = g_ring.head.load(std::memory_order_acquire);
  if (pos >= head)
    return false;
  if (head - pos > static_cast<uint64_t>(kEventRingSize))
    return true;
  const uint64_t stamp = g_ring.slots[pos & kMask].stamp.load(std::memory_order_acquire);
  return stamp == complete(pos) || (stamp != 0 && stamp_seq(stamp) > pos);
}

int event_ring_wake_fd() {
  std::call_once(g_wake_once, [] {
    g_ring.wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
  });
  return g_ring.wake_fd.load(std::memory_order_relaxed);
}

void event_ring_sleep_begin() {
  g_ring.sleeping.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void event_ring_sleep_end() {
  g_ring.sleeping.store(false, std::memory_order_relaxed);
  const int fd = g_ring.wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
  }
}

uint64_t event_ring_head() {
  return g_ring.head.load(std::memory_order_relaxed);
}

void event_ring_reset_for_tests() {
  g_ring.watchers.store(0);
  g_ring.head.store(0);
  g_ring.sleeping.store(false);
  for (ring_slot &s : g_ring.slots) {
    s.stamp.store(0);
    for (auto &w : s.words)
      w.store(0);
  }
}

uint64_t event_ring_drop_for_tests() {
  return g_ring.head.fetch_add(1, std::memory_order_relaxed);
}
