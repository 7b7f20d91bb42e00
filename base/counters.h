// Station counters: what the link and the cloud session did since start.
//
// DESIGN. One process-wide record, g_counters, of std::atomic counters and
// gauges. Every layer increments its own fields where the event happens, with
// one relaxed read-modify-write and no lock, so a counter costs the hot paths
// (frame readers, acknowledgement thread, dispatcher, MQTT callbacks) a few
// nanoseconds. Readers (the control socket and the metrics writer in app/)
// load the fields relaxed; a page may mix values a few microseconds apart,
// which is all a status view needs.
//
// The one part with a lock is the list of the last cloud commands: a small
// ring written by the dispatcher ("mqtt_recv") and the reply builder, read by
// the control socket; its mutex is held for a copy of one entry or of the
// ring (a few hundred bytes), never while anything is sent or logged.
//
// Serial lines are told apart by descriptor: start-up names each line's
// descriptor once (counters_name_line) before the reading threads run; a
// descriptor that was never named counts into the kCounterLineOther slot,
// so an increment never needs a check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using counter_t = std::atomic<uint64_t>;  // only ever grows
using gauge_t = std::atomic<int64_t>;     // a value now

inline void count_add(counter_t &c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}
inline void gauge_set(gauge_t &g, int64_t v) {
  g.store(v, std::memory_order_relaxed);
}
inline uint64_t counter_get(const counter_t &c) {
  return c.load(std::memory_order_relaxed);
}
inline int64_t gauge_get(const gauge_t &g) {
  return g.load(std::memory_order_relaxed);
}

// Slots of the per-line counters: the link's serial lines take slots 0 up
// (their index in the link's table of lines, link/uart_utils.h); the last
// slot counts descriptors never named (tests, a line that failed to open).
constexpr int kCounterLineSlots = 8;
constexpr int kCounterLineOther = kCounterLineSlots - 1;
// Per serial line, inbound side.
struct line_counters {
  counter_t frames_read;       // whole frames with a good preamble
  counter_t refused_preamble;  // whole frames whose preamble was wrong
  counter_t refused_length;    // frames cut short: the line fell silent part way
  counter_t bytes_skipped;     // bytes dropped while hunting for the next preamble
  counter_t failures;          // times the line stopped working: not open, read error,
                               // device gone (read_utils; each logged once)
};

// Why the dispatcher dropped a cloud message without a reply.
enum drop_reason : int {
  DROP_NOT_JSON = 0,      // payload is not one JSON object
  DROP_NO_MSG = 1,        // "msg" missing or not a JSON object
  DROP_NO_MSGTYPE = 2,    // "msgType" missing
  DROP_UNKNOWN_TYPE = 3,  // a type nobody handles
  DROP_BAD_DATA = 4,      // "3027" whose data is not an object
  DROP_OTHER_TOPIC = 5,   // arrived on a topic that is not the command topic
  DROP_REASON_COUNT = 6,
};

// Prometheus label value of a drop reason ("not_json", ...).
const char *drop_reason_name(int reason);
// Text of a drop reason for people ("not JSON", ...).
const char *drop_reason_text(int reason);

// Closing words of the module (and the version word), by kind.
enum closing_word : int {
  CLOSE_FF = 0,  // 0x4646
  CLOSE_TT = 1,  // 0x5454
  CLOSE_OO = 2,  // 0x4F4F
  CLOSE_RR = 3,  // 0x5252, a version frame follows
  CLOSE_WORD_COUNT = 4,
};

// Reports the station publishes, by message type.
enum report_kind : int {
  REPORT_TAG_STATUS = 0,      // "9007"
  REPORT_STATION_STATUS = 1,  // "9008"
  REPORT_KIND_COUNT = 2,
};

// Tag events, by type of the event frame.
enum tag_event_kind : int {
  EVENT_KEY = 0,        // 0x81 key pressed
  EVENT_LIGHT_OFF = 1,  // 0x82 light switched off
  EVENT_OTHER = 2,      // any other type
  EVENT_KIND_COUNT = 3,
};

// Depth of one blocking ring queue.
struct queue_gauges {
  gauge_t depth;   // entries waiting now
  gauge_t peak;    // highest depth since start
  counter_t full;  // puts that found the ring full (and waited)
};

struct station_counters {
  // link/: frames in, per line (serial_frames, read_utils)
  line_counters line[kCounterLineSlots];
  // link/: frames written on uartSend (serial_frames)
  counter_t head_written, head_failed;        // 11-byte head frames
  counter_t payload_written, payload_failed;  // light-on, rule, label payloads
  counter_t ota_written, ota_failed;          // tag firmware update frames
  // link/: acknowledgement words (transmit)
  counter_t ready_words;                // 0x2323
  counter_t closing[CLOSE_WORD_COUNT];  // by kind
  // link/: the module gate (transmit)
  counter_t gate_closings;    // times a sender took the gate
  counter_t gate_timeouts;    // times the time-out reopened it
  gauge_t gate_closed_at_ms;  // monotonic ms of the last taking
  // Times the send line came back after a failure and reopened a gate held
  // from before it failed.
  counter_t gate_line_returns;
  // link/: tag events (tag_events)
  counter_t tag_events[EVENT_KIND_COUNT];
  // cloud/: session (mqtt_utils)
  gauge_t cloud_connected;              // 1 while connected
  gauge_t cloud_connected_since;        // wall-clock s of the last connection, 0 never
  counter_t cloud_connections;          // successful connections, the first included
  counter_t cloud_connection_failures;  // failed attempts (each one the five-failure rule counts)
  counter_t cloud_disconnections;       // established connections lost
  counter_t messages_received;          // messages on the command topic
  counter_t messages_dropped[DROP_REASON_COUNT];
  counter_t commands_retained;  // commands delivered retained, not run (dispatcher)
  counter_t replies_published;  // command replies handed to the library
  counter_t reports_published[REPORT_KIND_COUNT];
  counter_t publish_failures;  // publishes refused or reported failed by the library
  // cloud/uplink_buffer: messages kept to wait (link down, or older ones
  // still waiting) instead of being sent at once. Its depth and drops are
  // the buffer's own counts (uplink_buffer_buffered, _dropped_total).
  counter_t uplink_buffered;
  // base/: the two blocking ring queues (queue)
  queue_gauges tag_queue;      // tag event queue
  queue_gauges message_queue;  // cloud message queue
};

extern station_counters g_counters;

// Names the descriptor of the serial line in `slot` (0 to
// kCounterLineOther - 1). Start-up (main thread), before the line's reading
// thread starts.
void counters_name_line(int fd, int slot);
// The inbound counters of the line with descriptor fd (kCounterLineOther
// when fd was never named). Any thread; no lock.
line_counters &counters_line(int fd);

// A sender took the module gate at monotonic time now_ms. Any thread.
inline void counters_gate_closed(int64_t now_ms) {
  count_add(g_counters.gate_closings);
  gauge_set(g_counters.gate_closed_at_ms, now_ms);
}

// One entry into a queue (after it was stored), and n taken out of it.
void counters_queue_in(queue_gauges &q);
void counters_queue_out(queue_gauges &q, int n = 1);

// ---- the last cloud commands ----

constexpr int kCommandLogSize = 20;

struct command_record {
  char type[8];     // msg_type, empty when the message had none
  char id[128];     // message_id (up to 127 bytes), empty when the message had none
  char result[48];  // reply text or "dropped: ..."; empty while none was given
  int64_t time_ms;  // wall-clock ms when the dispatcher took it
};

// A new entry for a command the dispatcher takes (oldest entry replaced).
// Caller: "mqtt_recv".
void command_log_begin(const char *type, const char *id);
// Sets the result of the newest entry with this id; without one, a new entry
// with an empty type is made. Callers: the reply builder (any thread), the
// dispatcher.
void command_log_result(const char *id, const char *result);
// Counts a dropped message and records "dropped: <reason>": in the newest
// entry when that is the one begun for id and still without a result,
// otherwise in a new entry.
// Caller: "mqtt_recv", the MQTT message callback.
void counters_drop(drop_reason reason, const char *id);
// Copies the entries, newest first, into out (at most cap). Returns the count.
int command_log_copy(command_record *out, int cap);

// Zeroes every counter, the line names and the command list (tests only).
void counters_reset();
