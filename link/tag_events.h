// Tag event intake and search aggregation.
//
// Four threads live here:
// - "uart_back" (thread_uart_recv_back) reads tag event frames from
//   uartRecvBack, puts every tag heard into the tag event queue, reports each
//   light-off to the cloud at once and logs each key press;
// - "uart_data" (thread_uart_recv_data) keeps uartRecvData drained;
// - "rm_dup_tag" (thread_remove_duplicate_tag) takes tags from the queue and
//   keeps onlyTags, the table of distinct tags heard with their last-seen time;
// - "tag_search" (thread_tag_search_send) closes a search window opened by
//   "5005" 20 s before the cloud's time-out and reports the tags heard in the
//   last 3000 s in messages of at most 200 tags, then replies "ok".
// onlyTags/tagCount are written by "rm_dup_tag" and copied by "tag_search";
// one mutex covers each insertion and the whole copy. onlyTagsNew and
// tagCountNew belong to "tag_search". Times come from getCurrentTime, so
// tests move the clock with station_set_clock.
#pragma once

#include <cstdint>

// Event types of a tag event frame.
constexpr uint8_t kTagEventKeyDown = 0x81;
constexpr uint8_t kTagEventLightOff = 0x82;
constexpr uint8_t kTagEventOther = 0x83;

constexpr int kSearchReportMargin = 20;   // seconds before the cloud's time-out
constexpr int64_t kSearchRecency = 3000;  // seconds since last heard, inclusive
constexpr int kSearchBatch = 200;         // tags per search report message

// Acts on one decoded tag event: queues (serial, battery) in the tag event
// queue whatever the type, then reports a light-off (0x82) or logs a key
// press (0x81). Caller: "uart_back" (tests may call it directly).
void tag_event_handle(uint32_t serial, uint8_t type, uint16_t battery, uint16_t version);

// Builds the light-off report (scene "2", one lights entry with "sn" as
// "%08X" and "battery" as "%d", both strings, a fresh 19-digit id) and hands
// it to mqtt_server_light_status_report; returns that function's result.
// Any thread.
int light_off_tag_report(uint32_t serial, uint16_t battery);

// Records one sighting in onlyTags: a known serial gets the current time as
// its last-seen time (its battery stays that of the first sighting); a new
// serial is appended at tagCount. Returns 1 for a new entry, 0 for an
// updated one, -1 when the table is full and the new serial was not
// recorded (logged). Caller: "rm_dup_tag" (tests).
int addOnlyTag(uint32_t serial, uint16_t battery);

// Fills onlyTagsNew with the entries of onlyTags heard within the last
// 3000 s (inclusive), in table order, and sets tagCountNew. Caller:
// "tag_search" (tests).
void copyOnlyTag();

// Sends the search report messages (batches of 200, every one with the
// search command's id in mqtt_parm.messageId, scene "1"), the "ok" reply to
// the search command, and empties the snapshot. Caller: "tag_search" (tests).
void search_tag_report();

// One check of the open search window (the step after the 10 s pause):
// sets searchTimeNew; when searchTimeNew - searchTimeOld >= searchTimeOut -
// 20, raises isSearchReport, reports, lowers isSearchReport and closes the
// window (isSearchLabelOn = 0) and returns 1; otherwise returns 0.
// Caller: "tag_search" (tests).
int search_window_check();

// Copies the first `cap` entries of onlyTags (table order) into out under the
// table's lock; returns the count. For views of the table (the control
// socket); any thread.
struct seen_tag;
int tag_table_copy(seen_tag *out, int cap);

// Empties onlyTags and onlyTagsNew (tests only; the station never does).
void tag_tables_reset();
