// Tag event intake and search aggregation.
//
// Four threads live here:
// - "uart_back" (thread_uart_recv_back) reads tag event frames from
//   uartRecvBack, puts every tag heard into the tag event queue, hands each
//   light-off to the report sink at once, logs each key press and hands it
//   to the sink (which reports it only with report_key_presses = 1);
// - "uart_data" (thread_uart_recv_data) keeps uartRecvData drained;
// - "rm_dup_tag" (thread_remove_duplicate_tag) takes tags from the queue and
//   keeps only_tags, the table of distinct tags heard with their last-seen time;
// - "tag_search" (thread_tag_search_send) closes a search window opened by
//   "5005" 20 s before the cloud's time-out and reports the tags heard in the
//   last 3000 s in batches of at most 200 tags through the report sink,
//   which then answers the search command.
// The module's state is file-private to tag_events.cpp. only_tags/tag_total
// are written by "rm_dup_tag" and copied by "tag_search"; one mutex covers
// each insertion and the whole copy. only_tags_snapshot and tag_total_snapshot belong to
// "tag_search". The search window is opened by the dispatcher through
// tag_search_open and closed by "tag_search"; others read it through
// tag_search_is_open / tag_search_get. Times come from clock_epoch_s, so
// tests move the clock with station_set_clock. Reports leave through the
// sink of link/report_sink.h; this module builds no cloud message.
#pragma once

#include <atomic>
#include <cstdint>

// A distinct tag heard: 10 bytes, packed, little-endian on the board.
#pragma pack(push, 1)
struct seen_tag {
  uint32_t serial;     // tag serial number
  uint16_t value;      // battery level reported with it
  uint32_t last_seen;  // time last heard, epoch seconds
};
#pragma pack(pop)
static_assert(sizeof(seen_tag) == 10, "seen_tag is 10 bytes");

constexpr int kOnlyTagsCapacity = 5000;

// The search window, as one snapshot (each field named after the flag it
// copies; the fields may be microseconds apart).
struct tag_search_state {
  uint8_t window_open;      // window open (tag_search_open sets, "tag_search" clears)
  uint8_t report_building;  // report being built ("tag_search")
  int32_t window_s;         // window length, seconds (tag_search_open)
  int32_t window_start_s;   // window start, epoch seconds (tag_search_open)
  int32_t window_check_s;   // latest window check, epoch seconds ("tag_search")
};

// Opens the search window of a "5005": stores its length and start, then
// marks it open. Caller: the dispatcher ("mqtt_recv").
void tag_search_open(int32_t timeout_s, int32_t start_s);
// True while a search window is open (one load). Readers: the dispatcher,
// the status view. Any thread.
bool tag_search_is_open();
// Reads the window (one load per field, no lock). Any thread.
tag_search_state tag_search_get();

// Valid entries of only_tags, the distinct tags heard (one load). Readers:
// the status view, tests. Any thread.
int tag_count();

// Thread entries; the argument is not used; none returns.
void *thread_uart_recv_back(void *arg);
void *thread_uart_recv_data(void *arg);
void *thread_remove_duplicate_tag(void *arg);
void *thread_tag_search_send(void *arg);

// Event types of a tag event frame.
constexpr uint8_t kTagEventKeyDown = 0x81;
constexpr uint8_t kTagEventLightOff = 0x82;
constexpr uint8_t kTagEventOther = 0x83;

constexpr int kSearchReportMargin = 20;   // seconds before the cloud's time-out
constexpr int kSearchTimeoutMax = 3600;   // longest search window a "5005" may ask for, seconds
constexpr int64_t kSearchRecency = 3000;  // seconds since last heard, inclusive
constexpr int kSearchBatch = 200;         // tags per search report message

// The collector takes the sightings queued since its last pass, at most
// kCollectorBatch at once, then pauses kCollectorGatherMs: the table is at
// most that much behind the frames, far below the 10 s search checks.
constexpr int kCollectorBatch = 256;
constexpr int kCollectorGatherMs = 100;

// Acts on one decoded tag event: hands a light-off (0x82) to the report sink,
// queues (serial, battery) in the tag event queue whatever the type, and
// logs a key press (0x81) and then hands it to the sink. Caller: "uart_back"
// (tests may call it directly).
void tag_event_handle(uint32_t serial, uint8_t type, uint16_t battery, uint16_t version);

// Records one sighting in only_tags: a known serial gets the current time as
// its last-seen time (its battery stays that of the first sighting); a new
// serial is appended at tag_total. Returns 1 for a new entry, 0 for an
// updated one, -1 when the table is full and the new serial was not
// recorded. Of those, the first is logged ("onlyTags full (%d tags),
// tag:%08X not recorded\n"), then the ones after it are counted and the
// count logged with the first of them a minute or more after the last such
// line ("onlyTags full (%d tags), %d more sightings not recorded in %d s,
// the last tag:%08X\n"). The serial is looked up in an index over the table
// (open addressing, kTagIndexSlots slots), not by a scan, so only_tags and
// tag_total are written here and by tag_tables_reset only. Caller:
// "rm_dup_tag" (tests).
int tag_table_add(uint32_t serial, uint16_t battery);

// Slots of the index over only_tags: a power of two, at least one and a half
// times the table's capacity.
constexpr uint32_t kTagIndexSlots = 8192;

// The home slot of `serial` in that index, 0 ... kTagIndexSlots - 1 (tests
// build colliding serials with it). Any thread.
uint32_t tag_index_slot(uint32_t serial);

// Fills only_tags_snapshot with the entries of only_tags heard within the last
// 3000 s (inclusive), in table order, and sets tag_total_snapshot. Caller:
// "tag_search" (tests).
void tag_table_snapshot();

// Hands the snapshot to the report sink in batches of 200 (each logged
// entry by entry, then "report_num"), then tells the sink the search is
// done, and empties the snapshot. Caller: "tag_search" (tests).
void search_tag_report();

// One check of the open search window (the step after the 10 s pause):
// sets window_check_s; when window_check_s - window_start_s >= window_s -
// 20, raises report_building, reports, lowers report_building and closes the
// window (window_open = 0) and returns 1; otherwise returns 0.
// Caller: "tag_search" (tests).
int search_window_check();

// Copies the first `cap` entries of only_tags (table order) into out under the
// table's lock; returns the count. For views of the table (the control
// socket); any thread.
int tag_table_copy(seen_tag *out, int cap);

// The shortest time between two lines about sightings not recorded in a
// full table.
constexpr int64_t kTagsFullLogPeriodMs = 60000;

// Test seam: moves the time of the last such line back by ms.
void tag_full_log_age_for_tests(int64_t ms);

// Empties only_tags, its index and only_tags_snapshot, and forgets the lines about a
// full table (tests only; the station never does).
void tag_tables_reset();

// Test seams. Store one field of the search window; put the window back to
// its start values (closed, all zero); the count of the search snapshot
// (only_tags_snapshot) and a copy of its first `cap` entries (returns the count
// copied).
void tag_search_set_for_tests(uint8_t tag_search_state::*field, uint8_t value);
void tag_search_set_for_tests(int32_t tag_search_state::*field, int32_t value);
void tag_search_reset_for_tests();
int tag_snapshot_count_for_tests();
int tag_snapshot_copy_for_tests(seen_tag *out, int cap);
// Sets the count of distinct tags heard, as the views read it (tests only).
void tag_count_set_for_tests(int32_t n);
