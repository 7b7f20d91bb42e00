// Event ring: the live stream of station events that `tagstationctl watch`
// shows (tag events, cloud commands and their replies, the module gate, the
// cloud link).
//
// DESIGN. One process-wide ring of kEventRingSize fixed-size records
// (ring_event). Producers are the hot paths themselves: "uart_back" (tag
// events), "mqtt_recv" and the reply builder (commands, replies, drops),
// "mqtt_recv", "do_ota" and "uart_ack" (the gate), the MQTT library's
// callbacks (the cloud link). A producer never takes a lock and never
// waits: it claims a sequence number with one fetch-and-add, takes its slot
// with one compare-and-exchange of the slot's stamp (a slot still being
// written by a producer that was lapped is left alone and the newer event is
// dropped: its number is then simply never filled) and stores the record
// word by word as relaxed atomics, so a reader that races with it never sees
// a torn record that passes its check. Producers store numbers and bounded
// copies of short texts only; all formatting is the reader's.
//
// While nobody watches (no watcher registered) a producer returns after one
// relaxed load and claims nothing.
//
// Readers are the watchers of the control socket (app/control_socket.cpp,
// thread "control"): each keeps its own position, the next sequence number
// it wants. A watcher that falls more than kEventRingSize behind the newest
// event is moved up to the oldest event still held and told how many it
// lost; so is one whose slot was overwritten while it read, or whose slot
// was claimed but not filled within kEventRingStallMs.
//
// Waking the reader: the reader announces that it is about to sleep
// (event_ring_sleep_begin); the first producer that publishes after that
// writes once to an eventfd (non-blocking; never waits), which the reader
// polls. With the reader awake, producers write nothing there.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kEventRingSize = 1024;   // records held; a power of two
constexpr int kEventRingStallMs = 20;  // a claimed slot not filled by then is lost

static_assert((kEventRingSize & (kEventRingSize - 1)) == 0, "ring size is a power of two");

// What happened.
enum ring_kind : uint8_t {
  RING_NONE = 0,
  RING_KEY = 1,          // a tag's key was pressed (tag event 0x81)
  RING_LIGHT_OFF = 2,    // a tag's light went off (0x82)
  RING_TAG_OTHER = 3,    // any other tag event (tag_type holds its type)
  RING_COMMAND = 4,      // a cloud command was taken: type, id
  RING_REPLY = 5,        // a reply was given: id, text (the reply's msg)
  RING_DROPPED = 6,      // a cloud message was dropped: id (may be empty), text (why)
  RING_GATE_TAKEN = 7,   // a sender took the module gate
  RING_GATE_OPEN = 8,    // the module gate opened again
  RING_CLOUD_UP = 9,     // the MQTT session connected
  RING_CLOUD_DOWN = 10,  // the MQTT session was lost
  RING_KIND_COUNT = 11,
};

// One event: 216 bytes, trivially copyable. Fields a kind does not use are
// zero (texts empty).
struct ring_event {
  int64_t time_ms;   // wall clock, milliseconds since the epoch (set by the ring)
  uint64_t seq;      // sequence number (set by the ring)
  uint32_t serial;   // tag events: the tag's serial number
  uint16_t battery;  // tag events: the battery value of the frame
  uint16_t version;  // tag events: the tag's firmware version
  uint8_t kind;      // ring_kind
  uint8_t line;      // tag events: the serial line (uart_line of link/uart_utils.h)
  uint8_t tag_type;  // tag events: the event type byte of the frame
  uint8_t pad[5];
  char type[8];   // command: msg_type (cut to 7 bytes)
  char id[128];   // command, reply, dropped: message_id (up to 127 bytes)
  char text[48];  // reply: its msg; dropped: the reason (cut to 47 bytes)
};
static_assert(sizeof(ring_event) == 216, "ring_event is 216 bytes");
static_assert(sizeof(ring_event) % 8 == 0, "ring_event is stored in 8-byte words");

// ---- producers (any thread; never block, never allocate, no lock) ----

// True while at least one watcher reads the ring (one relaxed load).
bool event_ring_watched();

// Publishes *e (kind and its fields; time_ms and seq are set here). Does
// nothing while nobody watches.
void event_ring_put(const ring_event &e);

// Shorthands: a tag event (RING_KEY, RING_LIGHT_OFF, RING_TAG_OTHER); a
// command-path event (RING_COMMAND, RING_REPLY, RING_DROPPED; a null text
// is empty); an event without fields (gate, cloud link).
void event_ring_tag(uint8_t kind, uint32_t serial, uint16_t battery, uint16_t version,
                    uint8_t tag_type, uint8_t line);
void event_ring_command(uint8_t kind, const char *type, const char *id, const char *text);
void event_ring_note(uint8_t kind);

// ---- readers (the control socket's thread; tests) ----

// Registers a watcher; returns its start position (the next event to be
// published). Every producer publishes from then on.
uint64_t event_ring_join();
// Unregisters a watcher.
void event_ring_leave();

// Reads the event at *pos. Returns:
//   1: *out holds it, *pos advanced by one;
//   0: nothing newer has been published;
//  -1: the event at *pos is claimed but not filled yet (try again; the
//      caller counts it lost with event_ring_skip after kEventRingStallMs);
// and adds to *lost the events that went by unread (the reader lapped,
// a slot overwritten while read): *pos is moved past them first.
int event_ring_read(uint64_t *pos, ring_event *out, uint64_t *lost);
// Counts the event at *pos lost and moves past it (a stalled slot).
void event_ring_skip(uint64_t *pos, uint64_t *lost);
// True when event_ring_read(pos) would not return 0 now.
bool event_ring_pending(uint64_t pos);

// The eventfd the reader polls for POLLIN; -1 when it could not be made.
// Created on the first call (the control thread, before it polls).
int event_ring_wake_fd();
// The reader is about to poll: the next publish writes the eventfd. Call,
// then check event_ring_pending for every watcher, then poll.
void event_ring_sleep_begin();
// The reader woke: clears the announcement and drains the eventfd.
void event_ring_sleep_end();

// Sequence number the next event gets (tests, benchmarks).
uint64_t event_ring_head();
// Forgets every watcher and event (tests only; no reader or producer runs).
void event_ring_reset_for_tests();
// Claims the next sequence number and leaves it unfilled, as a producer
// does whose slot a lapped producer is still writing (its event dropped).
// Returns the number. Tests only.
uint64_t event_ring_drop_for_tests();
