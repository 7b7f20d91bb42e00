// Internals of the durable uplink buffer, shared by its files:
//   uplink_journal.cpp         the record format, segment files, reading back
//   uplink_journal_writer.cpp  appending, checking and retiring segments
//   uplink_window.cpp          the window, strikes, set-aside, limits
//   uplink_buffer.cpp          the "uplink" thread and the API (uplink_buffer.h)
// Only these files include it.
//
// Journal: segment files "<dir>/<10-digit id>.jnl", appended to in id order.
// Each record is a 24-byte head (little-endian) and its body:
//   0 u32 magic "UPJ1"  4 u8 kind (1 put, 2 done, 3 segment head)  5 u8 qos
//   6 u16 topic length  8 u32 payload length  12 u64 sequence number
//   20 u32 CRC-32 of bytes 0..19 and the body; body = topic bytes then
//   payload bytes (put only).
// Format version 2 (this one) starts every segment with a segment head: kind
// 3, the version in the qos byte, no topic, sequence number 0, and a body of
// at most kMaxHeadBody bytes (none in version 2). Every version keeps the
// segment head in this layout, so that any version can tell which one wrote
// a segment. Version 1 segments have no head and are read as version 2
// without one. A segment of a newer version, or one in which not a single
// record of ours is found, is set aside ("<name>.odd-<k>"), never cut or
// deleted; damage after a good record with nothing good behind it is a torn
// tail and is cut off. Sequence numbers run from 1 to kMaxSeq: a record
// with another one was not written by this station.
// A "done" record may sit in a later segment than its "put"; segments are
// only ever deleted from the oldest end, and only when every put in them is
// done, so a done record never outlives the reason it was written.
//
// Reading back: a record counts only when its head decodes and the CRC-32 of
// the whole record checks. Past a bad one the reader scans for the next
// magic and goes on at the first place where a whole good record starts
// (payloads are JSON text, without the control bytes a head holds, so no
// whole record hides in one). The
// files are opened relative to the folder's descriptor, with O_NOFOLLOW; a
// new segment with O_EXCL.
//
// In memory: one entry per message not yet dropped from the front (sequence
// number, segment, offset, length, state), in sequence order, and one record
// per segment. Only the entries are kept, not the payloads: the "uplink"
// thread reads a waiting message back from its segment to send it, and
// checks the whole record (its CRC-32 too) before it does. The exception
// are the messages the journal could not take: their topic and payload are
// held in memory (s_up.held) until they are confirmed or the journal takes
// them, bounded by kHeldBytesMax.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/pause.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_buffer.h"

namespace uplink_internal {

constexpr uint32_t kMagic = 0x314a5055;  // "UPJ1"
constexpr uint8_t kPut = 1;
constexpr uint8_t kDone = 2;
constexpr uint8_t kSegmentHead = 3;
constexpr uint8_t kFormatVersion = 2;  // written in the head of every new segment
constexpr uint32_t kMaxHeadBody = 4096;
// Far beyond what a station publishes in its life (2^62 messages at 1000/s
// take 146 million years), far below where the counter would wrap.
constexpr uint64_t kMaxSeq = 1ull << 62;
constexpr size_t kHead = 24;
constexpr uint32_t kMaxTopic = 1024;
constexpr uint32_t kMaxPayload = 16u << 20;
constexpr int kBatch = 64;  // messages the "uplink" thread takes per pass
// Connections in a row that ended while the front message was out and
// unconfirmed, after which it is set aside.
constexpr int kSetAsideStrikes = 3;
constexpr int kSetAsideFilesMax = 100;  // files kept in the set-aside folder, at most
// Topic and payload bytes of the messages held in memory while the journal
// cannot take them, at most: beyond it the oldest of them are dropped.
constexpr uint64_t kHeldBytesMax = 4u << 20;
constexpr size_t kUnwrittenDoneMax = 1u << 17;  // confirmations waiting to be written, at most
constexpr int64_t kDropLogMs = 60000;  // drop lines: the first, then a count at most this often

struct record_head {
  uint8_t kind = 0;
  uint8_t qos = 0;
  uint16_t topic_len = 0;
  uint32_t payload_len = 0;
  uint64_t seq = 0;
  uint32_t crc = 0;
};

enum entry_state : uint8_t { ENTRY_QUEUED, ENTRY_SENT, ENTRY_FINISHED };

struct entry {
  uint64_t seq;
  uint64_t off;  // of the record in its segment
  uint32_t seg;  // segment id; 0: held in memory (s_up.held), not in the journal
  uint32_t len;  // whole record (0 when held in memory)
  entry_state state;
  // Sent: the library's packet id (0: not known), and whether the PUBREL of
  // this QoS 2 publish has gone out (the broker holds the message; the
  // window slot is free, the journal keeps it until the PUBCOMP).
  uint16_t msgid = 0;
  bool released = false;
};

// Only the newest segment (the one written) keeps a descriptor open, and an
// older one while it has writes not yet flushed; the others are opened when
// read (s_up.read_fd, one at a time), so a long outage costs no descriptor
// per segment.
struct segment {
  uint32_t id;
  int fd;  // -1: closed
  uint64_t size;
  uint32_t live;  // puts in it not yet done
  bool dirty;     // written since its last flush
  bool sealed;    // holds a partial record at its end: append to a new one
  bool gone;      // removed by someone else: never read or deleted by name again
  dev_t dev;      // the file, to know it again when it is opened anew
  ino_t ino;
};

// A message the journal could not take (a full disk, a folder that cannot
// be written): held in memory, in its place in the order, until it is sent
// and confirmed or the journal takes it after all.
struct held_message {
  std::string topic;
  std::string payload;
  uint8_t qos;
};

int paho_send(uint64_t seq, const char *topic, int qos, const char *payload, int len,
              MQTTAsync_token *token);

// The buffer's state, one record (file-private). Written by the "uplink"
// thread and the functions of uplink_buffer.h on the threads that call them.
struct uplink_state {
  // ---- guarded by mu ----
  // The lock, the condition and the containers are never destroyed: the
  // library's threads may still call in while the process exits.
  std::mutex &mu = *new std::mutex;
  std::condition_variable &cv = *new std::condition_variable;
  std::string &dir = *new std::string;
  int dirfd = -1;  // the journal folder, opened without following a link
  int32_t limit = 0;
  uint32_t window = kUplinkWindow;  // set by uplink_buffer_start
  uint32_t segment_bytes = kUplinkSegmentBytes;
  std::deque<entry> &entries = *new std::deque<entry>;
  std::deque<segment> &segments = *new std::deque<segment>;
  std::map<uint64_t, held_message> &held = *new std::map<uint64_t, held_message>;
  uint64_t held_bytes = 0;  // topics and payloads in `held`
  // Confirmed messages whose done record could not be written (a full
  // disk), oldest first: written at the next tick that can.
  std::vector<uint64_t> &unwritten_done = *new std::vector<uint64_t>;
  int read_fd = -1;       // an older segment open for reading, or -1
  uint32_t read_seg = 0;  // its id
  dev_t dir_dev = 0;      // the journal folder as opened: a folder moved away or
  ino_t dir_ino = 0;      // replaced under its name is noticed by these
  uint64_t next_seq = 1;
  uint32_t queued = 0;         // entries waiting to be sent
  uint32_t inflight = 0;       // entries sent, not confirmed
  uint32_t released = 0;       // of those, QoS 2 ones whose PUBREL has gone out
  bool release_trace = false;  // the library's protocol trace is asked for (releases)
  uint64_t live_bytes = 0;     // records of the entries not finished
  bool connected = false;
  bool draining = false;     // the thread is sending a batch outside the lock
  bool send_paused = false;  // a send failed: wait for the link or the next tick
  bool sync_wanted = false;
  int publish_syncs = 0;  // publishers flushing their record outside the lock
  // Changes of the folder's entries so far, and how many of them a flush
  // of the folder that has returned covers: a publisher whose segment is
  // newer than that flushes the folder itself.
  uint64_t dir_gen = 0;
  uint64_t dir_synced_gen = 0;
  bool dir_dirty = false;  // a segment was created or deleted since the last flush
  bool stop = false;
  uint64_t tick_seq = 0;  // highest sequence number written before the last tick
  bool write_failed_logged = false;
  bool create_failed_logged = false;  // a line said a segment cannot be made; none since
  bool read_failed_logged = false;    // a line said a segment cannot be opened now
  bool folder_failed_logged = false;  // a line said the folder cannot be made again
  bool held_drop_logged = false;      // a line said held messages were dropped; the journal
                                      // has not taken any since
  pthread_t thread{};  // the "uplink" thread (uplink_buffer_start), joined by uplink_buffer_stop
  // The front message when the library reported it failed in this connection
  // (0: none since the link came up; it is back in the queue, yet the end of
  // the connection is still its strike), and the strikes of one message: the
  // connections in a row that ended while it was the front message, out and
  // unconfirmed. In memory only: a start begins again from none.
  uint64_t front_sent_seq = 0;
  uint64_t strike_seq = 0;
  int strikes = 0;
  // Drops beyond the limit since the last line about them, and when it was.
  uint64_t drops_unlogged = 0;
  int64_t drop_line_ms = 0;
  bool drop_line_logged = false;

  // ---- read without the lock ----
  std::atomic<bool> on{false};
  std::atomic<uint32_t> buffered{0};
  std::atomic<uint32_t> in_flight{0};
  std::atomic<uint32_t> held_count{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> set_aside{0};
  std::atomic<uplink_clock_fn> clock{monotonic_ms};
  std::atomic<uplink_send_fn> sender{paho_send};
};

// ---- uplink_buffer.cpp: the sender: the "uplink" thread, the library's callbacks and the API ----

extern uplink_state s_up;

// The counts others read without the lock. Caller holds mu.
void store_counts_locked();

// A sent entry leaves the sent state (confirmed, lost, or back in the
// queue): its release, if any, with it. Caller holds mu.
void unsend_locked(entry *e);

// ---- uplink_journal.cpp: the journal format and its reading back: records, segments, replay at
// start ----

// CRC-32 (IEEE 802.3), continued from crc (0 to begin).
uint32_t crc32_update(uint32_t crc, const void *data, size_t n);

void put_u32(uint8_t *p, uint32_t v);

void encode_head(uint8_t *out, const record_head &h);

// The segment head this version writes: always the same 24 bytes.
std::array<uint8_t, kHead> segment_head_bytes();

// Name of segment id inside the folder.
void segment_name(uint32_t id, char *out, size_t n);

// Reads the put record of entry e from fd into *buf (resized to it) and
// checks it whole: its head, that it is the put of e, and the CRC-32 of all
// of it. False when any of it is missing or wrong: a record cut short or
// changed is never taken for the message.
bool read_put_record(int fd, const entry &e, std::vector<uint8_t> *buf, record_head *h);

// Renames the entry `name` of folder dfd (AT_FDCWD: a path) to
// "<name>.odd-<k>", the first k not taken, so that nothing of it is lost and
// the journal no longer reads it. Logs what and why. Returns false when it
// stays where it is.
bool set_aside(int dfd, const char *name, const char *why);

// A shortage of descriptors or memory: says nothing about the file.
bool resource_errno(int e);

// Closes the descriptors of the older segments that have nothing left to
// flush. Caller holds s_up.mu.
void close_idle_locked();

// A descriptor to read segment g by, owned by the buffer (valid until the
// lock is given up): its own when it is open, else the one read descriptor,
// opened anew when it was of another segment (the file must be the one
// read at the start or made then). -1 with errno set when it cannot be
// opened (ESTALE: another file stands under its name). Caller holds s_up.mu.
int read_fd_locked(const segment &g);

// Forgets the read descriptor of segment id (it is deleted or gone).
// Caller holds s_up.mu.
void drop_read_fd_locked(uint32_t id);

// Reads the journal folder: the segment ids found, in order.
bool list_segments(std::vector<uint32_t> *ids);

// Opens the journal folder `dir`, making it when missing, never through a
// symbolic link: anything else under its name (a file, a link, a FIFO) is set
// aside and the folder made. Returns its descriptor or -1 (logged).
int open_journal_folder(const char *dir);

// Takes the segments of the folder into s_up.segments and the entries, oldest
// first, each closed again once read. A segment that cannot be opened or
// read (a folder, a link, a FIFO, a read error), one a newer version wrote
// and one without a record of this journal are set aside, never cut or
// deleted; *damaged counts the damaged stretches skipped. Returns false
// (errno set, logged, nothing renamed) when a segment cannot be opened for
// want of descriptors or memory: that says nothing about the file.
bool read_journal_locked(const std::vector<uint32_t> &ids, uint64_t *max_seq, uint32_t *damaged,
                         std::vector<uint64_t> *stale);

void close_all_locked();

// ---- uplink_journal_writer.cpp: the journal writer: segments appended, checked, retired and
// compacted ----

// Writes all n bytes at the end of fd. Returns 0, or -1 with the file cut
// back to `size` bytes; *torn is set when even that failed (a partial record
// stays, and nothing may follow it in this file).
int append_all(int fd, uint64_t size, const void *data, size_t n, bool *torn);

// A new segment at the end, created by us (O_EXCL: an entry already there
// under its name is set aside, not opened), starting with the segment head.
// Caller holds s_up.mu. Returns false (errno set, logged) when it cannot be
// created; nothing of it is left then.
bool add_segment_locked();

segment *find_segment(uint32_t id);

// Marks entry e finished because its record is gone from the journal (no
// done record, the entry stays in the list until the front is tidied).
// Caller holds s_up.mu.
void lose_entry_locked(entry *e);

// Builds a record (one buffer, so that it goes out in one write) and appends
// it. Caller holds s_up.mu. Returns 0 or -1 (errno).
int write_record_locked(const record_head &h, const char *topic, const char *payload,
                        uint32_t *seg_id, uint64_t *off);

// Index of the entry with this sequence number, or -1.
long find_entry(uint64_t seq);

// Deletes the oldest segments while every put in them is done (never the
// newest, never while the thread reads outside the lock). Caller holds s_up.mu.
void retire_segments_locked();

// Marks entry i finished: its counts, a done record (when `record`), the
// front of the list and the spent segments. Caller holds s_up.mu.
void finish_locked(size_t i, bool record);

// Flushes the segments written since their last flush and the folder when
// it changed. Called by the thread without s_up.mu (descriptors are duplicated
// under it, so a segment deleted meanwhile is still safe to flush).
void flush_now(std::unique_lock<std::mutex> &lock);

// Keeps the journal near the size of what it holds: when the segments hold
// more than twice the live records plus two segments (a message that stays
// unconfirmed while newer ones come and go), the live records of the oldest
// segment are copied to the newest and the oldest is deleted. Caller holds
// s_up.mu; the thread is not sending.
void compact_locked(std::vector<uint8_t> *buf);

// Gives the journal the messages held in memory, oldest first, once it can
// take them again (space again on the disk): each keeps its sequence number
// and its place in the order, and from then on survives a restart. Stops at
// the first one it cannot take. Caller holds s_up.mu; the thread is not
// sending.
void journal_held_locked();

// ---- uplink_window.cpp: the sender's rules: the window, strikes, set-aside, limits and requeues
// ----

// Logs the drops beyond the limit: the first of a burst at once, then how
// many more at most once a minute, by the drop that finds the minute passed
// or by the thread's tick (dropped_now false). Caller holds s_up.mu.
void drop_log_locked(bool dropped_now);

uint32_t window_locked();

// A connection ended. The front message (the oldest not confirmed, the one
// the broker would have taken first) gets a strike when it was out in that
// connection and not confirmed: sent and still waiting, or reported failed
// by the library before the end. Messages in flight behind it are never
// blamed. At kSetAsideStrikes in a row it is set aside. Caller holds s_up.mu,
// before the sent messages are put back in the queue.
void strike_front_locked();

// The state of the send rules that a start begins again. Caller holds s_up.mu.
void reset_send_rules_locked();

// Drops the oldest waiting messages while more than the limit wait. While
// the link is up, the limit grows by the window: that many of the waiting
// ones are about to go (a message published during the drain, such as the
// station report of the new connection, must not push out a kept one).
// Messages already sent are never dropped; there are at most the window.
// Caller holds s_up.mu. Returns how many were dropped; with log_drops they are
// logged as drop_log_locked paces it.
uint32_t enforce_limit_locked(bool log_drops);

// Drops the oldest messages held in memory that wait (none that is on the
// way) while the held ones take more than kHeldBytesMax: counted with the
// drops beyond the limit, the first of a burst logged. Caller holds s_up.mu.
void enforce_held_bound_locked();

// Puts every sent, unconfirmed message back in the queue (the session that
// carried it is gone). Caller holds s_up.mu.
// Puts the message `seq` back in the queue when it is on the way (sent, not
// confirmed). Returns whether it was. Caller holds s_up.mu.
bool requeue_locked(uint64_t seq);

void requeue_sent_locked();

}  // namespace uplink_internal
