// Tag event intake and search aggregation: the threads "uart_back",
// "uart_data", "rm_dup_tag" and "tag_search". See tag_events.h.
#include "link/tag_events.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/counters.h"
#include "base/event_ring.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/queue.h"
#include "link/report_sink.h"
#include "link/serial_frames.h"
#include "link/transmit.h"

namespace {

static_assert(kOnlyTagsCapacity < 65535, "a slot holds an entry position + 1 in 16 bits");
static_assert(kTagIndexSlots >= kOnlyTagsCapacity + kOnlyTagsCapacity / 2,
              "the index stays at most two thirds full");
static_assert((kTagIndexSlots & (kTagIndexSlots - 1)) == 0, "slot count is a power of two");

// The module's state; nothing outside this file writes it (others call the
// functions of tag_events.h).
struct tag_events_state {
  // The distinct-tag table and its count (writer: "rm_dup_tag" through
  // tag_table_add; readers: "tag_search" through tag_table_snapshot, tag_table_copy,
  // tag_count), under only_tags_lock for every insertion and every copy.
  seen_tag only_tags[kOnlyTagsCapacity];
  std::atomic<int32_t> tag_total{0};
  // Held for one insertion into only_tags and for the whole copy.
  pthread_mutex_t only_tags_lock = PTHREAD_MUTEX_INITIALIZER;
  // Index over only_tags, so that a sighting finds its entry without a scan:
  // open addressing with linear probing over kTagIndexSlots slots, each
  // holding 1 + the position of an entry in only_tags, 0 when free. With at
  // most 5000 entries in 8192 slots a free slot always ends a probe. Entries
  // are never removed while the process runs, so no slot is ever freed
  // except by tag_tables_reset, which clears the index with the table.
  // Guarded by only_tags_lock, like the table.
  uint16_t tag_index[kTagIndexSlots];
  // While the table is full: the monotonic ms of the last line about
  // sightings not recorded (0: none since the table filled) and the
  // sightings since that line. Under only_tags_lock, like the table.
  int64_t full_line_ms = 0;
  int32_t full_unlogged = 0;

  // The search report's snapshot of the table ("tag_search" only).
  seen_tag only_tags_snapshot[kOnlyTagsCapacity];
  std::atomic<int32_t> tag_total_snapshot{0};

  // The search window: opened by tag_search_open ("mqtt_recv", "5005"),
  // checked and closed by "tag_search".
  std::atomic<uint8_t> window_open{0};      // window open
  std::atomic<uint8_t> report_building{0};  // report being built ("tag_search")
  std::atomic<int32_t> window_s{0};         // window length, seconds
  std::atomic<int32_t> window_start_s{0};   // window start, epoch seconds
  std::atomic<int32_t> window_check_s{0};   // latest window check, epoch seconds

  // The installed report sink (main, once, before the threads).
  std::atomic<const report_sink *> sink{nullptr};
};

tag_events_state s_tags;

// Reads one event frame from `port`. A read that gives up without waiting
// (line closed, descriptor not open) is followed by a 100 ms pause so that
// the reading thread does not spin; a read that waited for its time-out
// goes straight on. Returns the reader's result.
int read_event(uart_port *port, tag_event_frame *frame) {
  int64_t start = monotonic_ms();
  int rc = uart_data_receive_data_back(port, frame);
  if (rc == -1 && monotonic_ms() - start < 100)
    pause_ms(100);
  return rc;
}

// One message of the search report: logs snapshot entries [from, to), then
// `report_num` as the message's count, then hands the entries to the sink.
void send_batch(int from, int to, int report_num) {
  for (int i = from; i < to; ++i) {
    const seen_tag &t = s_tags.only_tags_snapshot[i];
    station_log("onlyTags:%08X,%04x\n", t.serial, t.value);
  }
  station_log("report_num:%d\n", report_num);
  const report_sink *sink = s_tags.sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->search_batch != nullptr)
    sink->search_batch(s_tags.only_tags_snapshot + from, to - from);
}

// The slot of `serial` in the index: its entry's slot when only_tags holds
// it (*found = the entry's position), else the free slot where it goes
// (*found = -1). Caller holds only_tags_lock.
uint32_t index_probe(uint32_t serial, int *found) {
  uint32_t slot = tag_index_slot(serial);
  for (;;) {
    uint16_t held = s_tags.tag_index[slot];
    if (held == 0) {
      *found = -1;
      return slot;
    }
    if (s_tags.only_tags[held - 1].serial == serial) {
      *found = held - 1;
      return slot;
    }
    slot = (slot + 1) & (kTagIndexSlots - 1);
  }
}

}  // namespace

uint32_t tag_index_slot(uint32_t serial) {
  // The 32-bit finaliser of MurmurHash3: every input bit reaches every slot
  // bit, so serials that differ in a few bits spread over the index.
  uint32_t h = serial;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h & (kTagIndexSlots - 1);
}

void tag_event_handle(uint32_t serial, uint8_t type, uint16_t battery, uint16_t version) {
  count_add(g_counters.tag_events[type == kTagEventKeyDown    ? EVENT_KEY
                                  : type == kTagEventLightOff ? EVENT_LIGHT_OFF
                                                              : EVENT_OTHER]);
  // Watchers see the event first: before its report and its log line.
  event_ring_tag(type == kTagEventKeyDown    ? RING_KEY
                 : type == kTagEventLightOff ? RING_LIGHT_OFF
                                             : RING_TAG_OTHER,
                 serial, battery, version, type, LINE_BACK);
  // A light-off is reported before the tag is queued for the table: the
  // cloud waits for the report, the table does not.
  if (type == kTagEventLightOff) {
    const report_sink *sink = s_tags.sink.load(std::memory_order_acquire);
    log_hold_scope hold;  // the report's line follows the report
    if (sink != nullptr && sink->light_off != nullptr)
      (void)sink->light_off(serial, battery);
  }
  (void)queue_tag_put(serial, battery);
  if (type == kTagEventKeyDown) {
    station_log("key down tag:%08x,battery:%04x,version:%4x\n", serial, battery, version);
    const report_sink *sink = s_tags.sink.load(std::memory_order_acquire);
    if (sink != nullptr && sink->key_press != nullptr)
      (void)sink->key_press(serial, battery);
  }
}

void report_sink_install(const report_sink *sink) {
  s_tags.sink.store(sink, std::memory_order_release);
}

int tag_table_add(uint32_t serial, uint16_t battery) {
  auto now = static_cast<uint32_t>(clock_epoch_s());
  int result = 0;
  (void)pthread_mutex_lock(&s_tags.only_tags_lock);
  int count = s_tags.tag_total.load();
  int found = -1;
  uint32_t slot = index_probe(serial, &found);
  if (found >= 0) {
    s_tags.only_tags[found].last_seen = now;
  } else if (count < kOnlyTagsCapacity) {
    s_tags.only_tags[count] = seen_tag{serial, battery, now};
    s_tags.tag_index[slot] = static_cast<uint16_t>(count + 1);
    s_tags.tag_total.store(count + 1);
    result = 1;
  } else {
    result = -1;
  }
  // A full table logs its first sighting not recorded, then a count at most
  // once a minute: a busy site would otherwise log every event of every tag
  // beyond the table.
  bool first = false;
  int32_t unlogged = 0;
  int64_t since_ms = 0;
  if (result < 0) {
    const int64_t now_ms = monotonic_ms();
    if (s_tags.full_line_ms == 0) {
      first = true;
      s_tags.full_line_ms = now_ms;
    } else {
      ++s_tags.full_unlogged;
      since_ms = now_ms - s_tags.full_line_ms;
      if (since_ms >= kTagsFullLogPeriodMs) {
        unlogged = s_tags.full_unlogged;
        s_tags.full_unlogged = 0;
        s_tags.full_line_ms = now_ms;
      }
    }
  }
  (void)pthread_mutex_unlock(&s_tags.only_tags_lock);
  if (first)
    station_log("onlyTags full (%d tags), tag:%08X not recorded\n", count, serial);
  if (unlogged > 0)
    station_log(
        "onlyTags full (%d tags), %d more sightings not recorded in %d s, the last tag:%08X\n",
        count, unlogged, static_cast<int>(since_ms / 1000), serial);
  return result;
}

void tag_table_snapshot() {
  int n = 0;
  (void)pthread_mutex_lock(&s_tags.only_tags_lock);
  int count = s_tags.tag_total.load();
  int64_t now = clock_epoch_s();
  for (int i = 0; i < count; ++i) {
    if (now - static_cast<int64_t>(s_tags.only_tags[i].last_seen) <= kSearchRecency) {
      s_tags.only_tags_snapshot[n++] = s_tags.only_tags[i];
    }
  }
  (void)pthread_mutex_unlock(&s_tags.only_tags_lock);
  s_tags.tag_total_snapshot.store(n);
  station_log("tagCountNew:%d\n", n);
}

void search_tag_report() {
  tag_table_snapshot();
  station_log("%s tagCount:%d\n", "search_tag_report", s_tags.tag_total.load());
  station_log("%s tagCountNew:%d\n", "search_tag_report", s_tags.tag_total_snapshot.load());
  int n = s_tags.tag_total_snapshot.load();
  if (n <= kSearchBatch) {
    send_batch(0, n, n);
  } else {
    int blocks = n / kSearchBatch;
    for (int b = 0; b < blocks; ++b)
      send_batch(b * kSearchBatch, (b + 1) * kSearchBatch, (b + 1) * kSearchBatch);
    send_batch(blocks * kSearchBatch, n, n);
  }
  const report_sink *sink = s_tags.sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->search_done != nullptr)
    sink->search_done();
  s_tags.tag_total_snapshot.store(0);
  memset(s_tags.only_tags_snapshot, 0, sizeof s_tags.only_tags_snapshot);
}

int search_window_check() {
  s_tags.window_check_s.store(static_cast<int32_t>(clock_epoch_s()));
  // Signed 32-bit arithmetic, wrapping like the stored values.
  auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(s_tags.window_check_s.load()) -
                                      static_cast<uint32_t>(s_tags.window_start_s.load()));
  // The limit in 64 bits: a time-out near INT32_MIN must not wrap to a
  // window of 68 years (the dispatcher bounds it, this holds regardless).
  int64_t limit = static_cast<int64_t>(s_tags.window_s.load()) - kSearchReportMargin;
  if (elapsed < limit)
    return 0;
  s_tags.report_building.store(1);
  search_tag_report();
  s_tags.report_building.store(0);
  s_tags.window_open.store(0);
  return 1;
}

int tag_table_copy(seen_tag *out, int cap) {
  if (out == nullptr || cap <= 0)
    return 0;
  (void)pthread_mutex_lock(&s_tags.only_tags_lock);
  int n = s_tags.tag_total.load();
  if (n > cap)
    n = cap;
  memcpy(out, s_tags.only_tags, sizeof(seen_tag) * static_cast<size_t>(n));
  (void)pthread_mutex_unlock(&s_tags.only_tags_lock);
  return n;
}

int tag_count() {
  return s_tags.tag_total.load();
}

bool tag_search_is_open() {
  return s_tags.window_open.load() != 0;
}

void tag_search_open(int32_t timeout_s, int32_t start_s) {
  s_tags.window_s.store(timeout_s);
  s_tags.window_start_s.store(start_s);
  s_tags.window_open.store(1);
}

tag_search_state tag_search_get() {
  tag_search_state w{};
  w.window_open = s_tags.window_open.load();
  w.report_building = s_tags.report_building.load();
  w.window_s = s_tags.window_s.load();
  w.window_start_s = s_tags.window_start_s.load();
  w.window_check_s = s_tags.window_check_s.load();
  return w;
}

void tag_search_set_for_tests(uint8_t tag_search_state::*field, uint8_t value) {
  if (field == &tag_search_state::window_open)
    s_tags.window_open.store(value);
  else if (field == &tag_search_state::report_building)
    s_tags.report_building.store(value);
}

void tag_search_set_for_tests(int32_t tag_search_state::*field, int32_t value) {
  if (field == &tag_search_state::window_s)
    s_tags.window_s.store(value);
  else if (field == &tag_search_state::window_start_s)
    s_tags.window_start_s.store(value);
  else if (field == &tag_search_state::window_check_s)
    s_tags.window_check_s.store(value);
}

void tag_search_reset_for_tests() {
  s_tags.window_open.store(0);
  s_tags.report_building.store(0);
  s_tags.window_s.store(0);
  s_tags.window_start_s.store(0);
  s_tags.window_check_s.store(0);
}

int tag_snapshot_count_for_tests() {
  return s_tags.tag_total_snapshot.load();
}

int tag_snapshot_copy_for_tests(seen_tag *out, int cap) {
  if (out == nullptr || cap <= 0)
    return 0;
  int n = s_tags.tag_total_snapshot.load();
  if (n > cap)
    n = cap;
  memcpy(out, s_tags.only_tags_snapshot, sizeof(seen_tag) * static_cast<size_t>(n));
  return n;
}

void tag_full_log_age_for_tests(int64_t ms) {
  (void)pthread_mutex_lock(&s_tags.only_tags_lock);
  if (s_tags.full_line_ms != 0)
    s_tags.full_line_ms -= ms;
  (void)pthread_mutex_unlock(&s_tags.only_tags_lock);
}

void tag_tables_reset() {
  (void)pthread_mutex_lock(&s_tags.only_tags_lock);
  memset(s_tags.only_tags, 0, sizeof s_tags.only_tags);
  memset(s_tags.tag_index, 0, sizeof s_tags.tag_index);
  s_tags.tag_total.store(0);
  s_tags.full_line_ms = 0;
  s_tags.full_unlogged = 0;
  (void)pthread_mutex_unlock(&s_tags.only_tags_lock);
  memset(s_tags.only_tags_snapshot, 0, sizeof s_tags.only_tags_snapshot);
  s_tags.tag_total_snapshot.store(0);
}

void *thread_uart_recv_back(void *) {
  (void)prctl(PR_SET_NAME, "uart_back", 0, 0, 0);
  uart_port *line = uart_line_port(LINE_BACK);
  for (;;) {
    tag_event_frame frame{};
    if (read_event(line, &frame) < 0)
      continue;
    tag_event_handle(frame.serial, frame.type, frame.battery, frame.version);
  }
}

void *thread_uart_recv_data(void *) {
  (void)prctl(PR_SET_NAME, "uart_data", 0, 0, 0);
  uart_port *line = uart_line_port(LINE_DATA);
  for (;;) {
    tag_event_frame frame{};
    (void)read_event(line, &frame);
  }
}

void *thread_remove_duplicate_tag(void *) {
  (void)prctl(PR_SET_NAME, "rm_dup_tag", 0, 0, 0);
  static tag_event batch[kCollectorBatch];
  for (;;) {
    while (s_tags.report_building.load() != 0)
      pause_ms(10);
    int n = queue_tag_take_batch(batch, kCollectorBatch);
    for (int i = 0; i < n; ++i) {
      // Nothing goes into the table while a search report copies it.
      while (s_tags.report_building.load() != 0)
        pause_ms(10);
      (void)tag_table_add(batch[i].serial, batch[i].value);
    }
    // Sightings gather in the queue meanwhile, so that a stream of frames
    // wakes this thread once per pause instead of once per frame (the
    // event thread's signal finds no waiter and costs no system call).
    if (n > 0)
      pause_ms(kCollectorGatherMs);
  }
}

void *thread_tag_search_send(void *) {
  (void)prctl(PR_SET_NAME, "tag_search", 0, 0, 0);
  for (;;) {
    if (s_tags.window_open.load() == 0) {
      pause_ms(100);
      continue;
    }
    pause_ms(10000);
    (void)search_window_check();
  }
}

void tag_count_set_for_tests(int32_t n) {
  s_tags.tag_total.store(n);
}
