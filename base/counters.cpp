// Station counters: the record, the line names and the list of the last
// cloud commands. See counters.h for the design.
#include "base/counters.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/clock.h"
#include "base/event_ring.h"

// Holds the station's atomic counters and a mutex-guarded ring of recent command records. Serial
// readers find their counters by descriptor, so a line must be named first or its counts land in
// the catch-all slot. A command enters the ring through command_log_begin, and command_log_result
// or counters_drop later fills in its outcome, adding an entry when none fits. All three also pass
// the event to the event ring, without holding the command lock.
station_counters g_counters;

namespace {

constexpr int kNamedLines = kCounterLineOther;

// Descriptor + 1 of each named line (0: not named).
std::atomic<int> g_line_fd[kNamedLines];

std::mutex g_command_lock;
command_record g_commands[kCommandLogSize];  // under g_command_lock
// The newest entry sits one slot behind this; once the ring is full, this slot holds the oldest.
int g_command_next = 0;                      // slot of the next entry
int g_command_count = 0;                     // valid entries

constexpr const char *kDropNames[DROP_REASON_COUNT] = {"not_json",     "no_msg",   "no_msgtype",
                                                       "unknown_type", "bad_data", "other_topic"};
constexpr const char *kDropTexts[DROP_REASON_COUNT] = {
    "not JSON", "no msg", "no msgType", "unknown msgType", "data not an object", "other topic"};

// Widening before the multiplication keeps the product in 64 bits; 5 s and 1999 us give 5001.
int64_t wall_ms() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void copy_text(char *dst, size_t cap, const char *src) {
  (void)snprintf(dst, cap, "%s", src != nullptr ? src : "");
}

// The newest entry with this id, or null. Under g_command_lock.
command_record *find_newest(const char *id) {
  for (int k = 1; k <= g_command_count; ++k) {
    // Adding the size keeps the left side of % from going negative: with next = 2 and k = 3, (2 -
    // 3 + 20) % 20 is slot 19.
    int slot = (g_command_next - k + kCommandLogSize) % kCommandLogSize;
    if (strncmp(g_commands[slot].id, id, sizeof g_commands[slot].id) == 0)
      return &g_commands[slot];
  }
  return nullptr;
}

// A fresh entry in place of the oldest. Under g_command_lock.
command_record *push_entry(const char *type, const char *id) {
  command_record &r = g_commands[g_command_next];
  // Clears the replaced command's result too, since an empty result marks an entry as unanswered.
  memset(&r, 0, sizeof r);
  copy_text(r.type, sizeof r.type, type);
  copy_text(r.id, sizeof r.id, id);
  r.time_ms = wall_ms();
  g_command_next = (g_command_next + 1) % kCommandLogSize;
  if (g_command_count < kCommandLogSize)
    ++g_command_count;
  return &r;
}

}  // namespace

const char *drop_reason_name(int reason) {
  return reason >= 0 && reason < DROP_REASON_COUNT ? kDropNames[reason] : "unknown";
}

const char *drop_reason_text(int reason) {
  return reason >= 0 && reason < DROP_REASON_COUNT ? kDropTexts[reason] : "unknown";
}

void counters_name_line(int fd, int slot) {
  if (slot < 0 || slot >= kNamedLines || fd < 0)
    return;
  g_line_fd[slot].store(fd + 1, std::memory_order_relaxed);
}

line_counters &counters_line(int fd) {
  for (int i = 0; i < kNamedLines; ++i) {
    if (g_line_fd[i].load(std::memory_order_relaxed) == fd + 1 && fd >= 0)
      return g_counters.line[i];
  }
  return g_counters.line[kCounterLineOther];
}

void counters_queue_in(queue_gauges &q) {
  int64_t depth = q.depth.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = q.peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has recorded a value at
  // least as high: with depth 5 and peak 3, a concurrent 6 stops it.
  while (depth > peak && !q.peak.compare_exchange_weak(peak, depth, std::memory_order_relaxed)) {
  }
}

void counters_queue_out(queue_gauges &q, int n) {
  q.depth.fetch_sub(n, std::memory_order_relaxed);
}

void command_log_begin(const char *type, const char *id) {
  {
    std::lock_guard<std::mutex> hold(g_command_lock);
    (void)push_entry(type, id);
  }
  event_ring_command(RING_COMMAND, type, id, nullptr);
}

void command_log_result(const char *id, const char *result) {
  if (id == nullptr)
    id = "";
  {
    std::lock_guard<std::mutex> hold(g_command_lock);
    // Lookup and write share one lock hold, so the entry cannot be reused for another command in
    // between.
    command_record *r = find_newest(id);
    if (r == nullptr)
      r = push_entry("", id);
    copy_text(r->result, sizeof r->result, result);
  }
  event_ring_command(RING_REPLY, nullptr, id, result);
}

void counters_drop(drop_reason reason, const char *id) {
  if (reason < 0 || reason >= DROP_REASON_COUNT)
    return;
  count_add(g_counters.messages_dropped[reason]);
  if (id == nullptr)
    id = "";
  event_ring_command(RING_DROPPED, nullptr, id, kDropTexts[reason]);
  char text[48];
  (void)snprintf(text, sizeof text, "dropped: %s", kDropTexts[reason]);
  std::lock_guard<std::mutex> hold(g_command_lock);
  // The entry the dispatcher began for this message, if it got that far;
  // otherwise the message gets an entry of its own.
  command_record *r = nullptr;
  if (g_command_count > 0) {
    command_record &last = g_commands[(g_command_next - 1 + kCommandLogSize) % kCommandLogSize];
    if (strncmp(last.id, id, sizeof last.id) == 0 && last.result[0] == '\0')
      r = &last;
  }
  if (r == nullptr)
    r = push_entry("", id);
  copy_text(r->result, sizeof r->result, text);
}

int command_log_copy(command_record *out, int cap) {
  if (out == nullptr || cap <= 0)
    return 0;
  std::lock_guard<std::mutex> hold(g_command_lock);
  // A smaller cap drops the oldest entries: 20 held and cap 5 give the five newest.
  int n = g_command_count < cap ? g_command_count : cap;
  for (int k = 1; k <= n; ++k)
    out[k - 1] = g_commands[(g_command_next - k + kCommandLogSize) % kCommandLogSize];
  return n;
}

void counters_reset() {
  // The record is rebuilt whole, value-initialised (every counter and gauge
  // zero), so a field added to station_counters is reset with the others
  // without being listed here. It holds only atomics, nothing to destroy.
  static_assert(std::is_trivially_destructible_v<station_counters>);
  std::destroy_at(&g_counters);
  std::construct_at(&g_counters);
  for (auto &fd : g_line_fd)
    fd.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(g_command_lock);
  memset(g_commands, 0, sizeof g_commands);
  g_command_next = 0;
  g_command_count = 0;
}
