// Durable uplink buffer: replies and reports kept on disk while the cloud
// link is down, sent first and in order on the next connection.
//
// Off unless uplink_buffer_start ran (setting uplink_buffer > 0); then every
// uplink message the builders of mqtt_utils hand to uplink_buffer_publish
// gets a sequence number and a "put" record in the journal, a folder of
// segment files in the working directory. A message leaves the journal when
// the broker has confirmed its delivery (a "done" record), or when it is the
// oldest waiting one beyond the limit (also "done", counted and logged; the
// limit grows by the window while the link is up). Every record is
// flushed to storage by the publishing thread (fdatasync, and the folder
// when its segment is new) before the message counts as kept and before it
// is sent; while the link is up and nothing waits, the publishing thread
// then sends at once. Confirmations reach storage with the next flush: the
// next message's, or the "uplink" thread's (one fdatasync for all writes
// since the last one) when the link drops or a message waits a tick. On the
// next connection the "uplink" thread sends what waits, in order, before
// anything published after it. Segments are deleted as soon as every message
// in them and in all older ones is done, so the journal holds the waiting
// messages plus at most two segments of spent records. After a kill or a
// power cut the start reads the segments back: a damaged stretch costs the
// records in it (a put lost, a done record's message sent again) and reading
// goes on at the next good record; damage after a good record with nothing
// good behind it is a torn tail and is cut off. Each segment names the
// journal's format version in its head; the folder and the segments are
// never opened through a symbolic link; what is not ours under their names
// (a link, a folder, a segment of a newer version or without one record of
// ours) is renamed "<name>.odd-<k>", never cut or deleted, and the buffer
// goes on. A segment someone else cut short or removed while it is written,
// or the folder moved away, is noticed at the next write: what was in it is
// lost (logged, counted in the line), and new records go to a new segment.
// Only the segment written and the one read are open. When the journal
// cannot take a message (a full disk, a read-only folder) it is held in
// memory in its place in the order (at most 4 MiB, the oldest dropped),
// and written to the journal once it can; a journal that cannot be written
// at all is still read and sent.
//
// A message the broker will not take (one over its packet size limit, which
// makes it close the connection) must not hold up the ones behind it for
// good: when a connection ends while the front message (the oldest not
// confirmed) was out and unconfirmed, the front one gets a strike, and goes
// out alone on the next connection (a window of one) so that the next end
// is its doing or not. Its confirmation clears the strikes; at three in a
// row it is set aside: copied to a file of its own in "<dir>.setaside/"
// (for diagnosis, never sent), finished with a done record, counted and
// logged once. Strikes are kept in memory only. Drops beyond the limit are
// logged as the first of a burst, then as a count at most once a minute.
//
// Threads: uplink_buffer_publish from every publishing thread, the link
// hooks and the delivery callbacks from the MQTT library's threads, the
// "uplink" thread for sending and flushing. One mutex guards the state; it is
// never held across a call into the MQTT library, so the library's callbacks
// can always take it.
#pragma once

#include <MQTTAsync.h>

#include <cstdint>

constexpr int32_t kUplinkBufferMax = 100000;        // largest uplink_buffer setting
constexpr uint32_t kUplinkSegmentBytes = 1u << 20;  // segment size in the station
// Messages sent and neither confirmed nor released (a QoS 2 publish whose
// PUBREL has gone out, see uplink_buffer_released), at most. Below the library's limit of
// 100 publishes waiting in its own queue (create option maxBufferedMessages),
// which refuses more even while connected, and below mosquitto's default of
// 20 messages in flight per client (with 64, mosquitto 2.0.11 held back part
// of a burst from its subscribers).
constexpr int kUplinkWindow = 16;
// The window of `uplink_window = auto` at QoS 1: a broker acknowledges a
// QoS 1 publish as it takes it and holds no count of them in flight
// (mosquitto's max_inflight_messages counts what it sends, and a client's
// QoS 2 messages until their PUBREL), so the bound is ours: enough to keep
// a wave at the module's line rate (about 360 reports a second) going over
// a link of 300 ms round trip while the broker's acknowledgements wait for
// Nagle's algorithm (two round trips per window), and a bound on what
// goes out again after a cut.
constexpr int kUplinkWindowQos1Auto = 256;

// The window the buffer uses: `setting` (uplink_window: 1..1000, 0 for
// auto) for messages at `qos` (mqtt_qos: 1 or 2) to a broker that takes
// `broker_inflight` QoS 2 messages in flight per client
// (mqtt_broker_inflight). At QoS 2 it never exceeds broker_inflight: a
// broker drops the publishes beyond its limit. Auto is
// kUplinkWindowQos1Auto at QoS 1 and broker_inflight at QoS 2. Any thread.
uint32_t uplink_window_size(int32_t setting, int32_t qos, int32_t broker_inflight);

// uplink_window_size of the station's settings (uplink_window, mqtt_qos,
// mqtt_broker_inflight); logs once when the broker's limit cut a window
// asked for. Main thread, before uplink_buffer_start.
uint32_t uplink_window_from_settings();

// The window in use since uplink_buffer_start (kUplinkWindow before).
uint32_t uplink_buffer_window();

// Opens (creating it, mode 0700) the journal folder `dir`, reads back what an
// earlier run left, drops the oldest beyond `limit` (1..kUplinkBufferMax) and
// starts the "uplink" thread. segment_bytes 0 means kUplinkSegmentBytes;
// window: messages sent and neither confirmed nor released at once, at
// most (1..kSettingsUplinkWindowMax, see uplink_window_size; 0 means
// kUplinkWindow).
// A segment that cannot be opened or read is set aside, as is a `dir` that
// is not a folder; when no new segment can be made the buffer still comes
// up, reading what is kept (logged). Returns 0; -1 when the folder cannot
// be made, opened or listed, a segment cannot be opened for want of
// descriptors (nothing set aside then), or the thread not started (logged;
// the buffer then stays off and messages are dropped while the link is
// down, as without it). Called once, by main, before any message can be published (tests may
// stop and start again).
int uplink_buffer_start(const char *dir, int32_t limit, uint32_t segment_bytes = 0,
                        uint32_t window = 0);

// Ends the "uplink" thread and closes the journal; the files stay. For tests.
void uplink_buffer_stop();

// True between a successful uplink_buffer_start and uplink_buffer_stop.
bool uplink_buffer_on();

// Takes one uplink message (payload of len bytes, no terminator) for topic at
// qos: journals it and sends it now when the link is up and nothing older
// waits, else leaves it for the "uplink" thread; a message the journal
// cannot take is held in memory in its place. *token (may be null) gets
// the library's token of a message sent now, 0 otherwise. Returns 0 when the
// message was sent, kept or held; the library's code when it could be
// neither (too large to hold, link down), MQTTASYNC_FAILURE after
// uplink_buffer_stop. Any thread.
int uplink_buffer_publish(const char *topic, int qos, const char *payload, int len,
                          MQTTAsync_token *token);

// Link hooks, from the session's connected and connection-lost callbacks.
void uplink_buffer_link_up();
void uplink_buffer_link_down();

// Delivery outcome of message `seq`: confirmed by the broker, or failed
// (kept, sent again on the next pass). Called by the library's callbacks of
// the buffer's own publishes; tests call them directly.
void uplink_buffer_delivered(uint64_t seq);
void uplink_buffer_not_delivered(uint64_t seq);

// The library has sent the PUBREL of the QoS 2 publish with packet id msgid
// (its protocol trace says so): the broker holds the message, and a
// broker counts it in flight only until that PUBREL. Its window slot is
// free, so the next message goes out a round trip before the PUBCOMP; the
// journal keeps it until then. Library threads; tests call it directly.
void uplink_buffer_released(int msgid);

// Counts for status views, readable from any thread without a lock.
uint32_t uplink_buffer_buffered();         // messages waiting or not yet confirmed
uint32_t uplink_buffer_in_flight();        // of those, sent and not yet confirmed
uint32_t uplink_buffer_held();             // of those, held in memory: not in the journal
uint64_t uplink_buffer_dropped_total();    // oldest dropped beyond the limit since start
uint64_t uplink_buffer_set_aside_total();  // set aside after lost connections since start

// How a message leaves the station: the library's publish with the buffer's
// callbacks (default). Returns the library's code. Tests install their own.
using uplink_send_fn = int (*)(uint64_t seq, const char *topic, int qos, const char *payload,
                               int len, MQTTAsync_token *token);
void uplink_buffer_set_sender(uplink_send_fn fn);  // null restores the default

// The monotonic clock (milliseconds) that paces the lines about drops:
// monotonic_ms by default. Tests install their own; null restores it.
using uplink_clock_fn = int64_t (*)();
void uplink_buffer_set_clock(uplink_clock_fn fn);
