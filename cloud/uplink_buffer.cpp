// Durable uplink buffer. See uplink_buffer.h.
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
#include "cloud/uplink_buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/mqtt_utils.h"

static_assert(kUplinkBufferMax == kSettingsUplinkBufferMax, "one limit for the setting");

namespace {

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

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// CRC-32 (IEEE 802.3), continued from crc (0 to begin).
uint32_t crc32_update(uint32_t crc, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = kCrcTable[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
  return ~crc;
}

void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
struct record_head {
  uint8_t kind = 0;
  uint8_t qos = 0;
  uint16_t topic_len = 0;
  uint32_t payload_len = 0;
  uint64_t seq = 0;
  uint32_t crc = 0;
};

void encode_head(uint8_t *out, const record_head &h) {
  put_u32(out, kMagic);
  out[4] = h.kind;
  out[5] = h.qos;
  put_u16(out + 6, h.topic_len);
  put_u32(out + 8, h.payload_len);
  put_u64(out + 12, h.seq);
  put_u32(out + 20, h.crc);
}

// False when the head cannot be one of ours.
bool decode_head(const uint8_t *in, record_head *h) {
  if (le32(in) != kMagic)
    return false;
  h->kind = in[4];
  h->qos = in[5];
  h->topic_len = le16(in + 6);
  h->payload_len = le32(in + 8);
  h->seq = le64(in + 12);
  h->crc = le32(in + 20);
  if (h->kind == kSegmentHead)
    return h->topic_len == 0 && h->payload_len <= kMaxHeadBody && h->seq == 0 && h->qos >= 2;
  if (h->seq == 0 || h->seq > kMaxSeq)
    return false;
  if (h->kind == kPut)
    return h->topic_len > 0 && h->topic_len <= kMaxTopic && h->payload_len <= kMaxPayload &&
           h->qos <= 2;
  return h->kind == kDone && h->topic_len == 0 && h->payload_len == 0;
}

// The segment head this version writes: always the same 24 bytes.
std::array<uint8_t, kHead> segment_head_bytes() {
  std::array<uint8_t, kHead> b{};
  record_head h;
  h.kind = kSegmentHead;
  h.qos = kFormatVersion;
  encode_head(b.data(), h);
  put_u32(b.data() + 20, crc32_update(0, b.data(), 20));
  return b;
}

enum entry_state : uint8_t { kQueued, kSent, kFinished };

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
int open_journal_folder(const char *dir);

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

uplink_state s_up;

// Entries not finished: each is waiting or on the way. Caller holds mu.
uint32_t live_locked() {
  return s_up.queued + s_up.inflight;
}

// The counts others read without the lock. Caller holds mu.
void store_counts_locked() {
  s_up.buffered.store(live_locked(), std::memory_order_relaxed);
  s_up.in_flight.store(s_up.inflight, std::memory_order_relaxed);
  s_up.held_count.store(static_cast<uint32_t>(s_up.held.size()), std::memory_order_relaxed);
}

// Entries that hold a window slot: sent, neither confirmed nor released.
// Caller holds mu.
uint32_t unreleased_locked() {
  return s_up.inflight - s_up.released;
}

// A sent entry leaves the sent state (confirmed, lost, or back in the
// queue): its release, if any, with it. Caller holds mu.
void unsend_locked(entry *e) {
  if (e->released)
    s_up.released--;
  e->released = false;
  e->msgid = 0;
}

void on_paho_success(void *context, MQTTAsync_successData *response) {
  uplink_buffer_delivered(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  mqtt_utils_on_publish_success(nullptr, response);
}

void on_paho_failure(void *context, MQTTAsync_failureData *response) {
  uplink_buffer_not_delivered(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  mqtt_utils_on_publish_failure(nullptr, response);
}

int paho_send(uint64_t seq, const char *topic, int qos, const char *payload, int len,
              MQTTAsync_token *token) {
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (conf == nullptr)
    return MQTTASYNC_FAILURE;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = on_paho_success;
  opts.onFailure = on_paho_failure;
  opts.context = reinterpret_cast<void *>(static_cast<uintptr_t>(seq));
  int rc = MQTTAsync_send(conf->client, topic, len, payload, qos, conf->retained, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    const char *t = MQTTAsync_strerror(rc);
    station_log("mqtt: failed to start publish, return code %s\n", t != nullptr ? t : "unknown");
  } else if (token != nullptr) {
    *token = opts.token;
  }
  return rc;
}

// Name of segment id inside the folder.
void segment_name(uint32_t id, char *out, size_t n) {
  (void)snprintf(out, n, "%010u.jnl", id);
}

// Writes all n bytes at the end of fd. Returns 0, or -1 with the file cut
// back to `size` bytes; *torn is set when even that failed (a partial record
// stays, and nothing may follow it in this file).
int append_all(int fd, uint64_t size, const void *data, size_t n, bool *torn) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      int e = w < 0 ? errno : ENOSPC;
      if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        *torn = true;
      errno = e;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

bool read_all(int fd, uint64_t off, void *out, size_t n) {
  auto *p = static_cast<uint8_t *>(out);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Reads the put record of entry e from fd into *buf (resized to it) and
// checks it whole: its head, that it is the put of e, and the CRC-32 of all
// of it. False when any of it is missing or wrong: a record cut short or
// changed is never taken for the message.
bool read_put_record(int fd, const entry &e, std::vector<uint8_t> *buf, record_head *h) {
  buf->resize(e.len);
  if (e.len < kHead || !read_all(fd, e.off, buf->data(), e.len) || !decode_head(buf->data(), h) ||
      h->kind != kPut || h->seq != e.seq || kHead + h->topic_len + h->payload_len != e.len)
    return false;
  uint32_t crc = crc32_update(0, buf->data(), 20);
  crc = crc32_update(crc, buf->data() + kHead, e.len - kHead);
  return crc == h->crc;
}

// Renames the entry `name` of folder dfd (AT_FDCWD: a path) to
// "<name>.odd-<k>", the first k not taken, so that nothing of it is lost and
// the journal no longer reads it. Logs what and why. Returns false when it
// stays where it is.
bool set_aside(int dfd, const char *name, const char *why) {
  const char *in = dfd == AT_FDCWD ? "" : s_up.dir.c_str();  // for the log
  char to[700];
  for (int k = 1; k <= 100; ++k) {
    (void)snprintf(to, sizeof to, "%s.odd-%d", name, k);
    int rc = renameat2(dfd, name, dfd, to, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without RENAME_NOREPLACE
      struct stat st {};
      if (fstatat(dfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
      } else {
        rc = renameat(dfd, name, dfd, to);
      }
    }
    if (rc == 0) {
      station_log("uplink buffer: %s%s%s set aside as %s (%s)\n", in, *in != '\0' ? "/" : "", name,
                  to, why);
      return true;
    }
    if (errno != EEXIST)
      break;
  }
  station_log("uplink buffer: %s%s%s (%s) cannot be set aside: %s\n", in, *in != '\0' ? "/" : "",
              name, why, strerror(errno));
  return false;
}

// A shortage of descriptors or memory: says nothing about the file.
bool resource_errno(int e) {
  return e == EMFILE || e == ENFILE || e == ENOMEM;
}

// Opens an existing segment for reading: never through a symbolic link,
// never blocking (a FIFO named like a segment), and only a regular file.
// Returns the descriptor, or -1 with errno set and *why saying what it is.
int open_existing_segment(const char *name, const char **why) {
  int fd = openat(s_up.dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    (void)close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Closes the descriptors of the older segments that have nothing left to
// flush. Caller holds s_up.mu.
void close_idle_locked() {
  for (size_t i = 0; i + 1 < s_up.segments.size(); ++i) {
    segment &g = s_up.segments[i];
    if (g.fd >= 0 && !g.dirty) {
      (void)close(g.fd);
      g.fd = -1;
    }
  }
}

// A descriptor to read segment g by, owned by the buffer (valid until the
// lock is given up): its own when it is open, else the one read descriptor,
// opened anew when it was of another segment (the file must be the one
// read at the start or made then). -1 with errno set when it cannot be
// opened (ESTALE: another file stands under its name). Caller holds s_up.mu.
int read_fd_locked(const segment &g) {
  if (g.fd >= 0)
    return g.fd;
  if (s_up.read_fd >= 0 && s_up.read_seg == g.id)
    return s_up.read_fd;
  if (g.gone) {
    errno = ENOENT;
    return -1;
  }
  if (s_up.read_fd >= 0)
    (void)close(s_up.read_fd);
  s_up.read_fd = -1;
  char name[32];
  segment_name(g.id, name, sizeof name);
  const char *why = nullptr;
  int fd = open_existing_segment(name, &why);
  if (fd < 0)
    return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != g.dev || st.st_ino != g.ino) {
    (void)close(fd);
    errno = ESTALE;
    return -1;
  }
  s_up.read_fd = fd;
  s_up.read_seg = g.id;
  return fd;
}

// Forgets the read descriptor of segment id (it is deleted or gone).
// Caller holds s_up.mu.
void drop_read_fd_locked(uint32_t id) {
  if (s_up.read_fd >= 0 && s_up.read_seg == id) {
    (void)close(s_up.read_fd);
    s_up.read_fd = -1;
  }
}

// A new segment at the end, created by us (O_EXCL: an entry already there
// under its name is set aside, not opened), starting with the segment head.
// Caller holds s_up.mu. Returns false (errno set, logged) when it cannot be
// created; nothing of it is left then.
bool add_segment_locked() {
  uint32_t id = s_up.segments.empty() ? 1 : s_up.segments.back().id + 1;
  char name[32];
  segment_name(id, name, sizeof name);
  if (!s_up.segments.empty()) {
    // The segment left behind reaches storage now (once a segment), so
    // that its descriptor can go: older segments are opened only to read.
    segment &prev = s_up.segments.back();
    if (prev.fd >= 0 && prev.dirty && fdatasync(prev.fd) == 0)
      prev.dirty = false;
  }
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = openat(s_up.dirfd, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0 && (errno != EEXIST || !set_aside(s_up.dirfd, name, "in the way of a new segment")))
      break;
  }
  if (fd < 0) {
    const int e = errno;
    if (!s_up.create_failed_logged) {
      station_log("uplink buffer: cannot create segment %s/%s: %s\n", s_up.dir.c_str(), name,
                  strerror(e));
    }
    s_up.create_failed_logged = true;
    errno = e;
    return false;
  }
  const std::array<uint8_t, kHead> head = segment_head_bytes();
  bool torn = false;
  struct stat st {};
  if (append_all(fd, 0, head.data(), head.size(), &torn) != 0 || fstat(fd, &st) != 0) {
    const int e = errno;
    if (!s_up.create_failed_logged) {
      station_log("uplink buffer: cannot write segment %s/%s: %s\n", s_up.dir.c_str(), name,
                  strerror(e));
    }
    s_up.create_failed_logged = true;
    (void)close(fd);
    (void)unlinkat(s_up.dirfd, name, 0);  // ours, and empty or holding a torn head
    errno = e;
    return false;
  }
  s_up.segments.push_back(
      segment{id, fd, head.size(), 0, true, false, false, st.st_dev, st.st_ino});
  s_up.dir_dirty = true;
  s_up.create_failed_logged = false;
  close_idle_locked();
  return true;
}

segment *find_segment(uint32_t id) {
  for (segment &s : s_up.segments) {
    if (s.id == id)
      return &s;
  }
  return nullptr;
}

// Marks entry e finished because its record is gone from the journal (no
// done record, the entry stays in the list until the front is tidied).
// Caller holds s_up.mu.
void lose_entry_locked(entry *e) {
  if (e->state == kFinished)
    return;
  if (e->state == kQueued) {
    s_up.queued--;
  } else {
    s_up.inflight--;
    unsend_locked(e);
  }
  e->state = kFinished;
  s_up.live_bytes -= e->len;
  if (e->seg == 0) {
    auto it = s_up.held.find(e->seq);
    if (it != s_up.held.end()) {
      s_up.held_bytes -= it->second.topic.size() + it->second.payload.size();
      s_up.held.erase(it);
    }
    return;
  }
  segment *s = find_segment(e->seg);
  if (s != nullptr && s->live > 0)
    s->live--;
}

// Marks every entry of segment g lost (its file is gone or cut short
// before `keep` bytes); returns how many. Caller holds s_up.mu.
uint32_t lose_segment_entries_locked(const segment &g, uint64_t keep) {
  uint32_t lost = 0;
  for (entry &e : s_up.entries) {
    if (e.seg == g.id && e.state != kFinished && e.off + e.len > keep) {
      lose_entry_locked(&e);
      ++lost;
    }
  }
  return lost;
}

// The journal folder must still be the one opened: when its name now leads
// elsewhere (moved or removed by someone else), the messages in it are lost
// to the journal (logged once, with their count), and new records go to a
// new folder under the name. Caller holds s_up.mu. Returns false when no
// folder could be made again (new records then cannot be written).
bool check_folder_locked() {
  struct stat st {};
  if (fstatat(AT_FDCWD, s_up.dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == s_up.dir_dev && st.st_ino == s_up.dir_ino)
    return true;
  if (s_up.dirfd < 0)
    return false;
  uint32_t lost = 0;
  for (segment &g : s_up.segments) {
    lost += lose_segment_entries_locked(g, 0);
    g.gone = true;
    g.sealed = true;
    g.live = 0;
    drop_read_fd_locked(g.id);
  }
  station_log(
      "uplink buffer: folder %s moved or removed by someone else, %u messages in it lost; "
      "going on in a new folder\n",
      s_up.dir.c_str(), lost);
  for (segment &g : s_up.segments) {
    if (g.fd >= 0)
      (void)close(g.fd);
    g.fd = -1;
    g.dirty = false;
  }
  (void)close(s_up.dirfd);
  s_up.folder_failed_logged = true;  // the line below instead
  s_up.dirfd = open_journal_folder(s_up.dir.c_str());
  if (s_up.dirfd < 0) {
    station_log(
        "uplink buffer: folder %s cannot be made again: %s; new messages are held in memory "
        "until it can\n",
        s_up.dir.c_str(), strerror(errno));
  }
  s_up.folder_failed_logged = s_up.dirfd < 0;
  store_counts_locked();
  return s_up.dirfd >= 0;
}

// The newest segment must be as long as what was written to it, and still
// in the folder: someone else cut it short (or wrote to it) when it is not,
// or removed it. Then the messages whose records are gone are lost (logged
// once, with their count) and new records go to a new segment, so that what
// comes after is kept. Caller holds s_up.mu.
void check_segment_size_locked(segment *s) {
  struct stat st {};
  if (fstat(s->fd, &st) != 0)
    return;
  if (st.st_nlink == 0) {
    const uint32_t lost = lose_segment_entries_locked(*s, 0);
    station_log(
        "uplink buffer: segment %s/%010u removed by someone else, %u messages in it lost; going "
        "on in a new segment\n",
        s_up.dir.c_str(), s->id, lost);
    s->gone = true;
    s->sealed = true;
    s->live = 0;
    store_counts_locked();
    return;
  }
  if (static_cast<uint64_t>(st.st_size) == s->size)
    return;
  const uint64_t now = static_cast<uint64_t>(st.st_size);
  const uint32_t lost = lose_segment_entries_locked(*s, now);
  station_log(
      "uplink buffer: segment %010u changed by someone else (%llu bytes, %llu written), %u "
      "messages in it lost; going on in a new segment\n",
      s->id, static_cast<unsigned long long>(now), static_cast<unsigned long long>(s->size), lost);
  s->size = now;
  s->sealed = true;
  store_counts_locked();
}

// Appends one whole record (len bytes) to the newest segment, starting
// another when it is full. Stores where it went. Caller holds s_up.mu. Returns 0,
// or -1 (errno set) with nothing written.
int append_raw_locked(const uint8_t *rec, size_t len, uint32_t *seg_id, uint64_t *off) {
  if (!check_folder_locked()) {
    errno = ENOENT;
    return -1;
  }
  if (!s_up.segments.empty() && !s_up.segments.back().sealed)
    check_segment_size_locked(&s_up.segments.back());
  if (s_up.segments.empty() || s_up.segments.back().sealed ||
      (s_up.segments.back().size > kHead && s_up.segments.back().size + len > s_up.segment_bytes)) {
    if (!add_segment_locked())
      return -1;
  }
  segment &s = s_up.segments.back();
  if (append_all(s.fd, s.size, rec, len, &s.sealed) != 0)
    return -1;
  if (seg_id != nullptr)
    *seg_id = s.id;
  if (off != nullptr)
    *off = s.size;
  s.size += len;
  s.dirty = true;
  return 0;
}

// Builds a record (one buffer, so that it goes out in one write) and appends
// it. Caller holds s_up.mu. Returns 0 or -1 (errno).
int write_record_locked(const record_head &h, const char *topic, const char *payload,
                        uint32_t *seg_id, uint64_t *off) {
  const size_t len = kHead + h.topic_len + h.payload_len;
  std::vector<uint8_t> buf(len);
  record_head head = h;
  encode_head(buf.data(), head);
  if (h.topic_len > 0)
    memcpy(buf.data() + kHead, topic, h.topic_len);
  if (h.payload_len > 0)
    memcpy(buf.data() + kHead + h.topic_len, payload, h.payload_len);
  uint32_t crc = crc32_update(0, buf.data(), 20);
  if (len > kHead)
    crc = crc32_update(crc, buf.data() + kHead, len - kHead);
  put_u32(buf.data() + 20, crc);
  return append_raw_locked(buf.data(), len, seg_id, off);
}

// Index of the entry with this sequence number, or -1.
long find_entry(uint64_t seq) {
  auto it = std::lower_bound(s_up.entries.begin(), s_up.entries.end(), seq,
                             [](const entry &e, uint64_t s) { return e.seq < s; });
  if (it == s_up.entries.end() || it->seq != seq)
    return -1;
  return static_cast<long>(it - s_up.entries.begin());
}

// Deletes the oldest segments while every put in them is done (never the
// newest, never while the thread reads outside the lock). Caller holds s_up.mu.
void retire_segments_locked() {
  while (!s_up.draining && s_up.segments.size() > 1 && s_up.segments.front().live == 0) {
    const segment &g = s_up.segments.front();
    char name[32];
    segment_name(g.id, name, sizeof name);
    if (g.fd >= 0)
      (void)close(g.fd);
    drop_read_fd_locked(g.id);
    if (!g.gone)
      (void)unlinkat(s_up.dirfd, name, 0);
    s_up.segments.pop_front();
    s_up.dir_dirty = true;
  }
}

// Marks entry i finished: its counts, a done record (when `record`), the
// front of the list and the spent segments. Caller holds s_up.mu.
void finish_locked(size_t i, bool record) {
  entry &e = s_up.entries[i];
  if (e.state == kFinished)
    return;
  lose_entry_locked(&e);
  if (record && e.seg != 0) {
    record_head h;
    h.kind = kDone;
    h.seq = e.seq;
    if (write_record_locked(h, nullptr, nullptr, nullptr, nullptr) != 0 &&
        s_up.unwritten_done.size() < kUnwrittenDoneMax)
      s_up.unwritten_done.push_back(e.seq);  // written when the journal takes records again
  }
  while (!s_up.entries.empty() && s_up.entries.front().state == kFinished)
    s_up.entries.pop_front();
  store_counts_locked();
  retire_segments_locked();
}

// Logs the drops beyond the limit: the first of a burst at once, then how
// many more at most once a minute, by the drop that finds the minute passed
// or by the thread's tick (dropped_now false). Caller holds s_up.mu.
void drop_log_locked(bool dropped_now) {
  if (dropped_now)
    s_up.drops_unlogged++;
  if (s_up.drops_unlogged == 0)
    return;
  const int64_t now = s_up.clock.load(std::memory_order_relaxed)();
  if (s_up.drop_line_logged && now - s_up.drop_line_ms < kDropLogMs)
    return;
  const auto total = static_cast<unsigned long long>(s_up.dropped.load(std::memory_order_relaxed));
  if (dropped_now && s_up.drops_unlogged == 1) {
    station_log("uplink buffer: full at %d messages, the oldest dropped, %llu dropped in total\n",
                s_up.limit, total);
  } else {
    station_log(
        "uplink buffer: full at %d messages, %llu more of the oldest dropped, %llu dropped "
        "in total\n",
        s_up.limit, static_cast<unsigned long long>(s_up.drops_unlogged), total);
  }
  s_up.drops_unlogged = 0;
  s_up.drop_line_ms = now;
  s_up.drop_line_logged = true;
}

// The set-aside folder: "<journal folder>.setaside", beside the journal.
std::string set_aside_dir() {
  std::string d = s_up.dir;
  while (d.size() > 1 && d.back() == '/')
    d.pop_back();
  return d + ".setaside";
}

// Names ending ".msg" in the open folder dfd.
int count_set_aside(int dfd) {
  int copy = dup(dfd);
  if (copy < 0)
    return 0;
  DIR *raw = fdopendir(copy);
  if (raw == nullptr) {
    (void)close(copy);
    return 0;
  }
  DirGuard d(raw);
  int n = 0;
  while (struct dirent *e = readdir(d.get())) {
    const size_t len = strlen(e->d_name);
    if (len > 4 && strcmp(e->d_name + len - 4, ".msg") == 0)
      ++n;
  }
  return n;
}

// Writes one message to a new file of the set-aside folder (made 0700 when
// missing): "topic <topic>\nqos <n>\n\n", then the payload as it was sent.
// The folder is opened without following a link and the file made with
// O_EXCL, so nothing is ever replaced or written through a link. Returns 0
// with the file's path in *path, or -1 with the reason in *why.
int write_set_aside(const std::string &topic, int qos, const uint8_t *payload, uint32_t len,
                    uint64_t seq, std::string *path, std::string *why) {
  const std::string dir = set_aside_dir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = strerror(errno);
    return -1;
  }
  FdGuard dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) {
    *why = strerror(errno);
    return -1;
  }
  if (count_set_aside(dfd.get()) >= kSetAsideFilesMax) {
    *why = "the folder holds " + std::to_string(kSetAsideFilesMax) + " messages already";
    return -1;
  }
  char name[64];
  int fd = -1;
  for (int n = 0; n < 100 && fd < 0; ++n) {
    if (n == 0) {
      (void)snprintf(name, sizeof name, "%llu.msg", static_cast<unsigned long long>(seq));
    } else {
      (void)snprintf(name, sizeof name, "%llu.%d.msg", static_cast<unsigned long long>(seq), n);
    }
    fd = openat(dfd.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  FdGuard file(fd);
  std::string text = "topic " + topic + "\nqos " + std::to_string(qos) + "\n\n";
  text.append(reinterpret_cast<const char *>(payload), len);
  bool torn = false;
  if (append_all(file.get(), 0, text.data(), text.size(), &torn) != 0) {
    *why = strerror(errno);
    (void)unlinkat(dfd.get(), name, 0);
    return -1;
  }
  *path = dir + "/" + name;
  return 0;
}

// Takes message i out of the way for good: a copy in the set-aside folder
// when it can be written, a done record in the journal either way (a start
// must not send it again), a count and one line (topic, number, size; never
// the payload). Caller holds s_up.mu.
void set_aside_locked(size_t i) {
  const entry e = s_up.entries[i];
  std::vector<uint8_t> rec;
  record_head h;
  bool readable = false;
  if (e.seg == 0) {
    const auto it = s_up.held.find(e.seq);
    if (it != s_up.held.end()) {
      const held_message &m = it->second;
      rec.resize(kHead + m.topic.size() + m.payload.size());
      memcpy(rec.data() + kHead, m.topic.data(), m.topic.size());
      memcpy(rec.data() + kHead + m.topic.size(), m.payload.data(), m.payload.size());
      h.qos = m.qos;
      h.topic_len = static_cast<uint16_t>(m.topic.size());
      h.payload_len = static_cast<uint32_t>(m.payload.size());
      readable = true;
    }
  } else {
    const segment *s = find_segment(e.seg);
    const int fd = s != nullptr ? read_fd_locked(*s) : -1;
    readable = fd >= 0 && read_put_record(fd, e, &rec, &h);
  }
  std::string topic = "(unknown topic)";
  std::string path;
  std::string why = "unreadable in the journal";
  uint32_t size = 0;
  if (readable) {
    topic.assign(reinterpret_cast<const char *>(rec.data() + kHead), h.topic_len);
    size = h.payload_len;
    (void)write_set_aside(topic, h.qos, rec.data() + kHead + h.topic_len, h.payload_len, e.seq,
                          &path, &why);
  }
  finish_locked(i, true);
  s_up.sync_wanted = true;
  s_up.set_aside.fetch_add(1, std::memory_order_relaxed);
  if (!path.empty()) {
    station_log(
        "uplink buffer: message %llu on %s (%u bytes) lost the connection %d times in a "
        "row before its confirmation, set aside as %s\n",
        static_cast<unsigned long long>(e.seq), topic.c_str(), size, kSetAsideStrikes,
        path.c_str());
  } else {
    station_log(
        "uplink buffer: message %llu on %s (%u bytes) lost the connection %d times in a "
        "row before its confirmation, set aside without a copy (%s)\n",
        static_cast<unsigned long long>(e.seq), topic.c_str(), size, kSetAsideStrikes, why.c_str());
  }
}

// While the front message has a strike it goes out alone, so that the end
// of the next connection is its doing or not: a window of one until it is
// confirmed or set aside. Caller holds s_up.mu.
bool front_on_trial_locked() {
  return s_up.strikes > 0 && !s_up.entries.empty() && s_up.entries.front().seq == s_up.strike_seq;
}
uint32_t window_locked() {
  return front_on_trial_locked() ? 1u : static_cast<uint32_t>(kUplinkWindow);
}

// A connection ended. The front message (the oldest not confirmed, the one
// the broker would have taken first) gets a strike when it was out in that
// connection and not confirmed: sent and still waiting, or reported failed
// by the library before the end. Messages in flight behind it are never
// blamed. At kSetAsideStrikes in a row it is set aside. Caller holds s_up.mu,
// before the sent messages are put back in the queue.
void strike_front_locked() {
  const uint64_t failed_front = s_up.front_sent_seq;
  s_up.front_sent_seq = 0;
  if (s_up.entries.empty())
    return;
  const entry &f = s_up.entries.front();
  if (f.state != kSent && f.seq != failed_front)
    return;
  if (f.seq != s_up.strike_seq) {
    s_up.strike_seq = f.seq;
    s_up.strikes = 0;
  }
  if (++s_up.strikes < kSetAsideStrikes)
    return;
  s_up.strike_seq = 0;
  s_up.strikes = 0;
  set_aside_locked(0);
}

// The state of the send rules that a start begins again. Caller holds s_up.mu.
void reset_send_rules_locked() {
  s_up.front_sent_seq = s_up.strike_seq = 0;
  s_up.strikes = 0;
  s_up.drops_unlogged = 0;
  s_up.drop_line_ms = 0;
  s_up.drop_line_logged = false;
  s_up.set_aside.store(0);
}

// Drops the oldest waiting messages while more than the limit wait. While
// the link is up, the limit grows by the window: that many of the waiting
// ones are about to go (a message published during the drain, such as the
// station report of the new connection, must not push out a kept one).
// Messages already sent are never dropped; there are at most kUplinkWindow.
// Caller holds s_up.mu. Returns how many were dropped; with log_drops they are
// logged as drop_log_locked paces it.
uint32_t enforce_limit_locked(bool log_drops) {
  const uint32_t allowed = static_cast<uint32_t>(s_up.limit) +
                           (s_up.connected ? static_cast<uint32_t>(kUplinkWindow) : 0u);
  uint32_t n = 0;
  size_t from = 0;
  while (s_up.queued > allowed) {
    while (from < s_up.entries.size() && s_up.entries[from].state != kQueued)
      ++from;
    if (from >= s_up.entries.size())
      break;
    const bool front = from == 0;
    finish_locked(from, true);
    if (!front)
      ++from;  // entries before it stay where they are
    ++n;
    s_up.dropped.fetch_add(1, std::memory_order_relaxed);
    if (log_drops)
      drop_log_locked(true);
  }
  return n;
}

// Drops the oldest messages held in memory that wait (none that is on the
// way) while the held ones take more than kHeldBytesMax: counted with the
// drops beyond the limit, the first of a burst logged. Caller holds s_up.mu.
void enforce_held_bound_locked() {
  size_t from = 0;
  while (s_up.held_bytes > kHeldBytesMax) {
    while (from < s_up.entries.size() &&
           (s_up.entries[from].seg != 0 || s_up.entries[from].state != kQueued))
      ++from;
    if (from >= s_up.entries.size())
      break;
    const bool front = from == 0;
    finish_locked(from, false);
    if (!front)
      ++from;
    s_up.dropped.fetch_add(1, std::memory_order_relaxed);
    if (!s_up.held_drop_logged) {
      station_log(
          "uplink buffer: messages held in memory reach %llu bytes, the oldest of them dropped, "
          "%llu dropped in total\n",
          static_cast<unsigned long long>(kHeldBytesMax),
          static_cast<unsigned long long>(s_up.dropped.load(std::memory_order_relaxed)));
    }
    s_up.held_drop_logged = true;
  }
}

// Puts every sent, unconfirmed message back in the queue (the session that
// carried it is gone). Caller holds s_up.mu.
// Puts the message `seq` back in the queue when it is on the way (sent, not
// confirmed). Returns whether it was. Caller holds s_up.mu.
bool requeue_locked(uint64_t seq) {
  long i = find_entry(seq);
  if (i < 0 || s_up.entries[static_cast<size_t>(i)].state != kSent)
    return false;
  s_up.entries[static_cast<size_t>(i)].state = kQueued;
  unsend_locked(&s_up.entries[static_cast<size_t>(i)]);
  s_up.inflight--;
  s_up.queued++;
  return true;
}

void requeue_sent_locked() {
  for (entry &e : s_up.entries) {
    if (e.state == kSent) {
      unsend_locked(&e);
      e.state = kQueued;
      s_up.queued++;
    }
  }
  s_up.inflight = 0;
  s_up.released = 0;
}

// Reads a segment through a window of it, so that a large file is never
// held whole.
struct segment_reader {
  int fd = -1;
  uint64_t size = 0;
  uint64_t base = 0;  // file offset of buf[0]
  std::vector<uint8_t> buf;
  bool failed = false;  // a read error (not damage): nothing more is read

  static constexpr size_t kWindow = 1u << 20;

  // Bytes [off, off + n) of the file (within size), or null.
  const uint8_t *at(uint64_t off, size_t n) {
    if (off >= base && off + n <= base + buf.size())
      return buf.data() + (off - base);
    if (failed)
      return nullptr;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, kWindow), size - off));
    buf.resize(want);
    base = off;
    if (!read_all(fd, off, buf.data(), want)) {
      buf.clear();
      failed = true;
      return nullptr;
    }
    return buf.data();
  }
};

// Length of the record at off when it is whole and its CRC-32 checks (its
// head in *h), else 0.
uint64_t good_record(segment_reader *r, uint64_t off, record_head *h) {
  if (off + kHead > r->size)
    return 0;
  const uint8_t *p = r->at(off, kHead);
  if (p == nullptr || !decode_head(p, h))
    return 0;
  const uint64_t len = kHead + static_cast<uint64_t>(h->topic_len) + h->payload_len;
  if (off + len > r->size || (p = r->at(off, static_cast<size_t>(len))) == nullptr)
    return 0;
  uint32_t crc = crc32_update(0, p, 20);
  crc = crc32_update(crc, p + kHead, static_cast<size_t>(len - kHead));
  return crc == h->crc ? len : 0;
}

// Offset of the next good record at or after `from`, or r->size when none
// follows: a scan for the magic, with the whole check only on the places
// where it is found.
uint64_t next_good_record(segment_reader *r, uint64_t from) {
  uint64_t off = from;
  while (off + kHead <= r->size && !r->failed) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(segment_reader::kWindow, r->size - off));
    const uint8_t *p = r->at(off, n);
    if (p == nullptr)
      break;
    size_t i = 0;
    bool candidate = false;
    while (i + 4 <= n) {
      const void *u = memchr(p + i, kMagic & 0xffu, n - 3 - i);
      if (u == nullptr) {
        i = n - 3;
        break;
      }
      i = static_cast<size_t>(static_cast<const uint8_t *>(u) - p);
      if (le32(p + i) == kMagic) {
        candidate = true;
        break;
      }
      ++i;
    }
    if (!candidate) {
      off += i;  // the last 3 bytes again with the next window
      continue;
    }
    record_head h;
    if (good_record(r, off + i, &h) != 0)
      return off + i;
    off += i + 1;
  }
  return r->size;
}

enum replay_outcome : uint8_t {
  kReplayRead,        // taken into the entries (maybe with damage skipped or a tail cut)
  kReplayUnreadable,  // a read error before anything was taken (errno)
  kReplayNewer,       // a later format version wrote it: not read
  kReplayForeign,     // not one record of this journal in it: not read
};

// Whether the file's bytes are the start of the segment head this version
// writes (a kill while the segment was being made): ours, holding nothing.
bool torn_segment_head(segment_reader *r) {
  const std::array<uint8_t, kHead> head = segment_head_bytes();
  if (r->size >= kHead)
    return false;
  const uint8_t *p = r->size > 0 ? r->at(0, static_cast<size_t>(r->size)) : head.data();
  return p != nullptr && memcmp(p, head.data(), static_cast<size_t>(r->size)) == 0;
}

// Cuts segment s of the folder to `size` bytes (a torn tail). Logged when it
// cannot be (read back the same way next time; new records go elsewhere).
void cut_segment(const segment &s, uint64_t size) {
  char name[32];
  segment_name(s.id, name, sizeof name);
  FdGuard fd(openat(s_up.dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      fdatasync(fd.get()) != 0) {
    station_log("uplink buffer: segment %s/%s not cut: %s\n", s_up.dir.c_str(), name,
                strerror(errno));
  }
}

// Reads one segment (open for reading as s->fd) back into the entries. It
// starts with a segment head (version 2 on) or not (version 1); one of a
// newer version is not read. A damaged stretch (a record that is not whole
// or whose CRC fails) costs the records in it, not the ones after it:
// reading goes on at the next good record, and the stretch is logged and
// counted in *damaged. Damage after a good record with nothing good behind
// it is a torn tail (a kill or a power cut during a write) and is cut off; a
// segment without one good record is not ours and is left whole. A copy of
// a message already confirmed further back (only damage puts one there) is
// noted in *stale: its confirmation must be written again after it before
// the segment holding that confirmation goes.
replay_outcome replay_segment(segment *s, uint64_t *max_seq, uint32_t *damaged,
                              std::vector<uint64_t> *stale, unsigned *version) {
  struct stat st {};
  if (fstat(s->fd, &st) != 0)
    return kReplayUnreadable;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  segment_reader r;
  r.fd = s->fd;
  r.size = static_cast<uint64_t>(st.st_size);
  uint64_t off = 0;
  uint32_t stretches = 0;
  uint64_t skipped = 0;
  uint32_t good = 0;                        // good records read so far, the head included
  constexpr uint32_t kLoggedStretches = 8;  // per segment; the rest in one sum
  *version = 1;
  if (torn_segment_head(&r)) {
    if (r.size > 0)
      cut_segment(*s, 0);
    s->size = 0;
    return kReplayRead;
  }
  {
    record_head h;
    const uint64_t len = good_record(&r, 0, &h);
    if (len == 0 && r.failed)
      return kReplayUnreadable;
    if (len != 0 && h.kind == kSegmentHead) {
      *version = h.qos;
      if (h.qos > kFormatVersion)
        return kReplayNewer;
      off = len;
      good = 1;
    }
  }
  while (off < r.size) {
    record_head h;
    const uint64_t len = good_record(&r, off, &h);
    if (len == 0) {
      if (r.failed) {
        if (good == 0)
          return kReplayUnreadable;
        station_log("uplink buffer: segment %s/%010u unreadable from byte %llu: %s\n",
                    s_up.dir.c_str(), s->id, static_cast<unsigned long long>(off), strerror(errno));
        s->sealed = true;
        break;
      }
      const uint64_t next = next_good_record(&r, off + 1);
      if (next >= r.size && !r.failed) {
        if (good == 0)
          return kReplayForeign;  // nothing taken from it
        station_log("uplink buffer: segment %010u cut at byte %llu (torn or damaged record)\n",
                    s->id, static_cast<unsigned long long>(off));
        cut_segment(*s, off);
        r.size = off;
        break;
      }
      if (r.failed)
        continue;  // logged above at the next turn
      ++stretches;
      skipped += next - off;
      if (stretches <= kLoggedStretches) {
        station_log(
            "uplink buffer: segment %010u bytes %llu..%llu damaged, skipped; reading goes on "
            "after it\n",
            s->id, static_cast<unsigned long long>(off), static_cast<unsigned long long>(next));
      }
      off = next;
      continue;
    }
    ++good;
    if (h.kind == kSegmentHead) {
      // Only ever at the start of a segment; elsewhere it holds nothing.
    } else if (h.kind == kPut && h.seq > *max_seq) {
      s_up.entries.push_back(entry{h.seq, off, s->id, static_cast<uint32_t>(len), kQueued});
      s_up.queued++;
      s_up.live_bytes += len;
      s->live++;
      *max_seq = h.seq;
    } else if (h.kind == kPut) {
      // A copy moved forward out of an old segment (see compact_locked):
      // it replaces the original, or stands for it when that is gone.
      auto it = std::lower_bound(s_up.entries.begin(), s_up.entries.end(), h.seq,
                                 [](const entry &e, uint64_t q) { return e.seq < q; });
      if (it != s_up.entries.end() && it->seq == h.seq) {
        if (it->state == kFinished) {
          stale->push_back(h.seq);
        } else {
          segment *owner = find_segment(it->seg);
          if (owner != nullptr && owner->live > 0)
            owner->live--;
          s_up.live_bytes += len - it->len;
          it->seg = s->id;
          it->off = off;
          it->len = static_cast<uint32_t>(len);
          s->live++;
        }
      } else {
        s_up.entries.insert(it, entry{h.seq, off, s->id, static_cast<uint32_t>(len), kQueued});
        s_up.queued++;
        s_up.live_bytes += len;
        s->live++;
      }
    } else if (h.kind == kDone) {
      long i = find_entry(h.seq);
      if (i >= 0 && s_up.entries[static_cast<size_t>(i)].state != kFinished) {
        entry &e = s_up.entries[static_cast<size_t>(i)];
        e.state = kFinished;
        s_up.queued--;
        s_up.live_bytes -= e.len;
        segment *owner = find_segment(e.seg);
        if (owner != nullptr && owner->live > 0)
          owner->live--;
      }
    }
    off += len;
  }
  if (stretches > kLoggedStretches) {
    station_log("uplink buffer: segment %010u: %u damaged stretches, %llu bytes skipped in all\n",
                s->id, stretches, static_cast<unsigned long long>(skipped));
  }
  *damaged += stretches;
  s->size = r.failed ? static_cast<uint64_t>(st.st_size) : off;
  return kReplayRead;
}

// Flushes the segments written since their last flush and the folder when
// it changed. Called by the thread without s_up.mu (descriptors are duplicated
// under it, so a segment deleted meanwhile is still safe to flush).
void flush_now(std::unique_lock<std::mutex> &lock) {
  std::vector<int> fds;
  for (segment &s : s_up.segments) {
    if (s.dirty && s.fd >= 0) {
      int fd = dup(s.fd);
      if (fd < 0)
        continue;  // stays to be flushed
      fds.push_back(fd);
      s.dirty = false;
    }
  }
  const int dfd = s_up.dir_dirty ? dup(s_up.dirfd) : -1;
  s_up.dir_dirty = false;
  s_up.sync_wanted = false;
  lock.unlock();
  for (int fd : fds) {
    (void)fdatasync(fd);
    (void)close(fd);
  }
  if (dfd >= 0) {
    (void)fsync(dfd);
    (void)close(dfd);
  }
  lock.lock();
  close_idle_locked();
}

// The packet id of sent message seq (its library token), for its release.
// Caller holds s_up.mu.
void note_msgid_locked(uint64_t seq, MQTTAsync_token tok) {
  long i = find_entry(seq);
  if (i >= 0 && s_up.entries[static_cast<size_t>(i)].state == kSent)
    s_up.entries[static_cast<size_t>(i)].msgid = static_cast<uint16_t>(tok);
}

struct outgoing {
  entry e;
  int fd;  // the batch's own descriptor of its segment, -1 for a held message
  bool held;
  held_message m;  // a copy of the held message
};

// Sends one batch of waiting messages in order. Enters and leaves with s_up.mu.
void send_batch(std::unique_lock<std::mutex> &lock, std::vector<uint8_t> *buf) {
  std::vector<outgoing> batch;
  std::vector<int> fds;  // the batch's descriptors, closed at its end
  uint32_t fd_seg = 0;
  int fd = -1;
  uint32_t lost = 0;
  for (entry &e : s_up.entries) {
    if (batch.size() >= static_cast<size_t>(kBatch) || unreleased_locked() >= window_locked())
      break;
    if (e.state != kQueued)
      continue;
    outgoing o{e, -1, e.seg == 0, {}};
    if (o.held) {
      const auto it = s_up.held.find(e.seq);
      if (it == s_up.held.end()) {
        lose_entry_locked(&e);
        ++lost;
        continue;
      }
      o.m = it->second;
    } else {
      if (fd < 0 || fd_seg != e.seg) {
        const segment *s = find_segment(e.seg);
        const int own = s != nullptr ? read_fd_locked(*s) : -1;
        fd = own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0 && resource_errno(errno)) {
          // Out of descriptors for now: the rest waits for the next tick.
          if (!s_up.read_failed_logged) {
            station_log("uplink buffer: segment %s/%010u cannot be opened now: %s\n",
                        s_up.dir.c_str(), e.seg, strerror(errno));
          }
          s_up.read_failed_logged = true;
          s_up.send_paused = true;
          break;
        }
        if (fd < 0) {
          station_log("uplink buffer: segment %s/%010u cannot be read: %s; message %llu lost\n",
                      s_up.dir.c_str(), e.seg, strerror(errno),
                      static_cast<unsigned long long>(e.seq));
          lose_entry_locked(&e);
          ++lost;
          continue;
        }
        fds.push_back(fd);
        fd_seg = e.seg;
        s_up.read_failed_logged = false;
      }
      o.fd = fd;
    }
    e.state = kSent;
    s_up.queued--;
    s_up.inflight++;
    batch.push_back(std::move(o));
  }
  if (lost > 0) {
    while (!s_up.entries.empty() && s_up.entries.front().state == kFinished)
      s_up.entries.pop_front();
  }
  store_counts_locked();
  if (batch.empty()) {
    retire_segments_locked();
    return;
  }
  s_up.draining = true;
  uplink_send_fn send = s_up.sender.load();
  lock.unlock();
  size_t sent = 0;
  bool failed = false;
  for (; sent < batch.size(); ++sent) {
    const outgoing &o = batch[sent];
    record_head h;
    std::string topic;
    const char *payload = nullptr;
    if (o.held) {
      topic = o.m.topic;
      h.qos = o.m.qos;
      h.payload_len = static_cast<uint32_t>(o.m.payload.size());
      payload = o.m.payload.data();
    } else if (read_put_record(o.fd, o.e, buf, &h)) {
      topic.assign(reinterpret_cast<const char *>(buf->data() + kHead), h.topic_len);
      payload = reinterpret_cast<const char *>(buf->data() + kHead + h.topic_len);
    } else {
      // Only when the file was changed behind our back (cut short, written
      // over): the message is lost either way, never sent with bytes that
      // are not its own.
      station_log("uplink buffer: message %llu unreadable in the journal, dropped\n",
                  static_cast<unsigned long long>(o.e.seq));
      lock.lock();
      long i = find_entry(o.e.seq);
      if (i >= 0)
        finish_locked(static_cast<size_t>(i), true);
      lock.unlock();
      continue;
    }
    MQTTAsync_token tok = 0;
    if (send(o.e.seq, topic.c_str(), h.qos, payload, static_cast<int>(h.payload_len), &tok) != 0) {
      failed = true;
      break;
    }
    if (h.qos == 2 && tok > 0) {
      lock.lock();
      note_msgid_locked(o.e.seq, tok);
      lock.unlock();
    }
  }
  for (int f : fds)
    (void)close(f);
  lock.lock();
  if (failed) {
    for (size_t k = sent; k < batch.size(); ++k)
      (void)requeue_locked(batch[k].e.seq);
    s_up.send_paused = true;
    s_up.sync_wanted = true;
  }
  s_up.draining = false;
  store_counts_locked();
  retire_segments_locked();
}

// Keeps the journal near the size of what it holds: when the segments hold
// more than twice the live records plus two segments (a message that stays
// unconfirmed while newer ones come and go), the live records of the oldest
// segment are copied to the newest and the oldest is deleted. Caller holds
// s_up.mu; the thread is not sending.
void compact_locked(std::vector<uint8_t> *buf) {
  // Entries lost with a segment cut short leave the front here.
  while (!s_up.entries.empty() && s_up.entries.front().state == kFinished)
    s_up.entries.pop_front();
  uint64_t total = 0;
  for (const segment &s : s_up.segments)
    total += s.size;
  if (s_up.segments.size() < 3 || total <= 2 * s_up.live_bytes + 2ull * s_up.segment_bytes)
    return;
  segment &old = s_up.segments.front();
  const uint32_t old_id = old.id;
  for (entry &e : s_up.entries) {
    if (e.state == kFinished || e.seg != old_id)
      continue;
    const int fd = read_fd_locked(old);
    if (fd < 0)
      return;  // tried again at the next tick
    record_head h;
    if (!read_put_record(fd, e, buf, &h)) {
      station_log("uplink buffer: message %llu unreadable in the journal, dropped\n",
                  static_cast<unsigned long long>(e.seq));
      lose_entry_locked(&e);
      continue;
    }
    uint32_t seg = 0;
    uint64_t off = 0;
    if (append_raw_locked(buf->data(), e.len, &seg, &off) != 0)
      return;  // tried again at the next tick
    e.seg = seg;
    e.off = off;
    if (old.live > 0)
      old.live--;
    segment *s = find_segment(seg);
    if (s != nullptr)
      s->live++;
  }
  // The copies reach storage before the originals go (rare: under the lock).
  for (segment &s : s_up.segments) {
    if (s.dirty && s.fd >= 0 && fdatasync(s.fd) == 0)
      s.dirty = false;
  }
  store_counts_locked();
  retire_segments_locked();
  close_idle_locked();
}

// Gives the journal the messages held in memory, oldest first, once it can
// take them again (space again on the disk): each keeps its sequence number
// and its place in the order, and from then on survives a restart. Stops at
// the first one it cannot take. Caller holds s_up.mu; the thread is not
// sending.
void journal_held_locked() {
  // First the confirmations that could not be written: without them the
  // messages would be sent again after a restart.
  size_t written = 0;
  for (; written < s_up.unwritten_done.size(); ++written) {
    record_head h;
    h.kind = kDone;
    h.seq = s_up.unwritten_done[written];
    if (write_record_locked(h, nullptr, nullptr, nullptr, nullptr) != 0)
      break;
  }
  if (written > 0) {
    s_up.unwritten_done.erase(s_up.unwritten_done.begin(),
                              s_up.unwritten_done.begin() + static_cast<long>(written));
    s_up.sync_wanted = true;
  }
  if (s_up.held.empty() || !s_up.unwritten_done.empty())
    return;
  uint32_t taken = 0;
  for (entry &e : s_up.entries) {
    if (e.seg != 0 || e.state == kFinished)
      continue;
    const auto it = s_up.held.find(e.seq);
    if (it == s_up.held.end())
      continue;
    const held_message &m = it->second;
    record_head h;
    h.kind = kPut;
    h.qos = m.qos;
    h.topic_len = static_cast<uint16_t>(m.topic.size());
    h.payload_len = static_cast<uint32_t>(m.payload.size());
    h.seq = e.seq;
    uint32_t seg = 0;
    uint64_t off = 0;
    if (write_record_locked(h, m.topic.c_str(), m.payload.data(), &seg, &off) != 0)
      break;
    e.seg = seg;
    e.off = off;
    e.len = static_cast<uint32_t>(kHead + m.topic.size() + m.payload.size());
    s_up.live_bytes += e.len;
    s_up.held_bytes -= m.topic.size() + m.payload.size();
    s_up.held.erase(it);
    segment *s = find_segment(seg);
    if (s != nullptr)
      s->live++;
    ++taken;
  }
  if (taken > 0) {
    station_log(
        "uplink buffer: the journal takes messages again, %u held in memory written to it\n",
        taken);
    s_up.sync_wanted = true;
    s_up.write_failed_logged = false;
    s_up.held_drop_logged = false;
  }
  store_counts_locked();
}

void *uplink_thread(void *) {
  (void)prctl(PR_SET_NAME, "uplink", 0, 0, 0);
  std::vector<uint8_t> buf;
  std::unique_lock<std::mutex> lock(s_up.mu);
  auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!s_up.stop) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + std::chrono::seconds(1);
      s_up.send_paused = false;
      // A message that has waited for its confirmation over a whole tick
      // goes to storage too: the link may be gone without anyone knowing.
      if (!s_up.entries.empty() && s_up.entries.front().seq <= s_up.tick_seq)
        s_up.sync_wanted = true;
      s_up.tick_seq = s_up.next_seq - 1;
      if (s_up.dirfd < 0) {
        // The folder went and could not be made again: once a tick, quietly
        // after the first line, until it can.
        s_up.folder_failed_logged = true;
        s_up.dirfd = open_journal_folder(s_up.dir.c_str());
        if (s_up.dirfd >= 0) {
          s_up.folder_failed_logged = false;
          station_log("uplink buffer: folder %s made again\n", s_up.dir.c_str());
        }
      }
      journal_held_locked();
      compact_locked(&buf);
      drop_log_locked(false);
    }
    if (s_up.sync_wanted) {
      flush_now(lock);
      continue;
    }
    // While messages wait behind a full window, the library's protocol
    // trace shows each PUBREL, which frees a slot a round trip before the
    // PUBCOMP would (uplink_buffer_released).
    const bool want_trace = s_up.connected && s_up.queued > 0;
    if (want_trace != s_up.release_trace) {
      s_up.release_trace = want_trace;
      lock.unlock();
      mqtt_utils_trace_releases(want_trace);
      lock.lock();
      continue;
    }
    if (s_up.connected && !s_up.send_paused && s_up.queued > 0 &&
        unreleased_locked() < window_locked()) {
      send_batch(lock, &buf);
      continue;
    }
    (void)s_up.cv.wait_until(lock, next_tick);
  }
  return nullptr;
}

// Reads the journal folder: the segment ids found, in order.
bool list_segments(std::vector<uint32_t> *ids) {
  const int fd = dup(s_up.dirfd);
  DirGuard d(fd >= 0 ? fdopendir(fd) : nullptr);
  if (d == nullptr) {
    if (fd >= 0)
      (void)close(fd);
    return false;
  }
  while (struct dirent *e = readdir(d.get())) {
    const char *n = e->d_name;
    if (strlen(n) != 14 || strcmp(n + 10, ".jnl") != 0)
      continue;
    char *end = nullptr;
    unsigned long id = strtoul(n, &end, 10);
    if (end != n + 10 || id == 0 || id > 0xffffffffUL)
      continue;
    ids->push_back(static_cast<uint32_t>(id));
  }
  std::sort(ids->begin(), ids->end());
  return true;
}

// Opens the journal folder `dir`, making it when missing, never through a
// symbolic link: anything else under its name (a file, a link, a FIFO) is set
// aside and the folder made. Returns its descriptor or -1 (logged).
int open_journal_folder(const char *dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdir(dir, 0700) == 0)
      s_up.dir_dirty = true;
    else if (errno != EEXIST)
      break;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      s_up.dir_dev = st.st_dev;
      s_up.dir_ino = st.st_ino;
      return fd;
    }
    if (fd >= 0) {
      (void)close(fd);
      break;
    }
    if (errno != ELOOP && errno != ENOTDIR)
      break;
    if (!set_aside(AT_FDCWD, dir, errno == ELOOP ? "a symbolic link" : "not a folder"))
      return -1;
  }
  if (!s_up.folder_failed_logged)
    station_log("uplink buffer: cannot open %s: %s; messages are not kept\n", dir, strerror(errno));
  return -1;
}

// Takes the segments of the folder into s_up.segments and the entries, oldest
// first, each closed again once read. A segment that cannot be opened or
// read (a folder, a link, a FIFO, a read error), one a newer version wrote
// and one without a record of this journal are set aside, never cut or
// deleted; *damaged counts the damaged stretches skipped. Returns false
// (errno set, logged, nothing renamed) when a segment cannot be opened for
// want of descriptors or memory: that says nothing about the file.
bool read_journal_locked(const std::vector<uint32_t> &ids, uint64_t *max_seq, uint32_t *damaged,
                         std::vector<uint64_t> *stale) {
  for (uint32_t id : ids) {
    char name[32];
    segment_name(id, name, sizeof name);
    const char *why = nullptr;
    int fd = open_existing_segment(name, &why);
    if (fd < 0 && resource_errno(errno)) {
      const int e = errno;
      station_log("uplink buffer: cannot open segment %s/%s: %s\n", s_up.dir.c_str(), name,
                  strerror(e));
      errno = e;
      return false;
    }
    if (fd < 0) {
      (void)set_aside(s_up.dirfd, name, why);
      continue;
    }
    s_up.segments.push_back(segment{id, fd, 0, 0, false, false, false, 0, 0});
    unsigned version = 1;
    const replay_outcome out =
        replay_segment(&s_up.segments.back(), max_seq, damaged, stale, &version);
    const int e = errno;
    (void)close(fd);
    s_up.segments.back().fd = -1;
    if (out == kReplayRead)
      continue;
    s_up.segments.pop_back();
    char text[80];
    if (out == kReplayNewer) {
      (void)snprintf(text, sizeof text, "written in journal format %u, newer than %u", version,
                     kFormatVersion);
    } else if (out == kReplayForeign) {
      (void)snprintf(text, sizeof text, "%s", "not one record of this journal in it");
    } else {
      (void)snprintf(text, sizeof text, "%s", strerror(e));
    }
    (void)set_aside(s_up.dirfd, name, text);
  }
  return true;
}

void close_all_locked() {
  for (segment &s : s_up.segments) {
    if (s.fd >= 0)
      (void)close(s.fd);
  }
  if (s_up.read_fd >= 0)
    (void)close(s_up.read_fd);
  s_up.read_fd = -1;
  s_up.held.clear();
  s_up.held_bytes = 0;
  s_up.unwritten_done.clear();
  if (s_up.dirfd >= 0)
    (void)close(s_up.dirfd);
  s_up.dirfd = -1;
  s_up.segments.clear();
  s_up.entries.clear();
  s_up.queued = s_up.inflight = 0;
  s_up.live_bytes = 0;
  store_counts_locked();
}

}  // namespace

int uplink_buffer_start(const char *dir, int32_t limit, uint32_t segment_bytes) {
  if (dir == nullptr || limit < 1 || limit > kUplinkBufferMax || s_up.on.load())
    return -1;
  std::unique_lock<std::mutex> lock(s_up.mu);
  s_up.dir = dir;
  s_up.limit = limit;
  s_up.segment_bytes = segment_bytes != 0 ? segment_bytes : kUplinkSegmentBytes;
  s_up.next_seq = 1;
  s_up.connected = s_up.draining = s_up.send_paused = s_up.sync_wanted = s_up.stop = false;
  s_up.dir_dirty = false;
  s_up.write_failed_logged = s_up.create_failed_logged = s_up.read_failed_logged = false;
  s_up.held_drop_logged = s_up.folder_failed_logged = false;
  s_up.dropped.store(0);
  reset_send_rules_locked();
  s_up.dirfd = open_journal_folder(dir);
  if (s_up.dirfd < 0)
    return -1;
  std::vector<uint32_t> ids;
  if (!list_segments(&ids)) {
    station_log("uplink buffer: cannot read %s: %s; messages are not kept\n", dir, strerror(errno));
    close_all_locked();
    return -1;
  }
  uint64_t max_seq = 0;
  uint32_t damaged = 0;
  std::vector<uint64_t> stale;
  if (!read_journal_locked(ids, &max_seq, &damaged, &stale)) {
    station_log("uplink buffer: cannot read %s: %s; messages are not kept\n", dir, strerror(errno));
    close_all_locked();
    return -1;
  }
  if (damaged > 0) {
    station_log(
        "uplink buffer: %u damaged stretches of the journal skipped; the messages in them are "
        "lost, and those confirmed there may be sent again\n",
        damaged);
  }
  while (!s_up.entries.empty() && s_up.entries.front().state == kFinished)
    s_up.entries.pop_front();
  s_up.next_seq = max_seq + 1;
  s_up.tick_seq = max_seq;
  // New records go to a fresh segment; the spent ones go at once. When none
  // can be made (a folder that cannot be written), what is kept is still
  // read and sent.
  for (segment &g : s_up.segments)
    g.sealed = true;  // read back, never appended to
  if (!add_segment_locked()) {
    station_log(
        "uplink buffer: no new segment can be made in %s (%s): the messages kept there are sent, "
        "their confirmations cannot be written (sent again after a restart), and new messages "
        "are held in memory only\n",
        dir, strerror(errno));
  }
  for (uint64_t seq : stale) {
    // Confirmed again behind its stray copy, so that retiring the older
    // segment cannot bring the message back at the next start.
    record_head h;
    h.kind = kDone;
    h.seq = seq;
    (void)write_record_locked(h, nullptr, nullptr, nullptr, nullptr);
  }
  store_counts_locked();
  uint32_t over = enforce_limit_locked(false);
  retire_segments_locked();
  if (over > 0)
    station_log("uplink buffer: %u kept messages over the limit of %d dropped\n", over, limit);
  station_log("uplink buffer: %u messages kept from before, limit %d\n", live_locked(), limit);
  s_up.sync_wanted = true;
  int err = pthread_create(&s_up.thread, nullptr, uplink_thread, nullptr);
  if (err != 0) {
    station_log("uplink buffer: thread create error: %s; messages are not kept\n", strerror(err));
    close_all_locked();
    return -1;
  }
  s_up.on.store(true);
  return 0;
}

void uplink_buffer_stop() {
  if (!s_up.on.exchange(false))
    return;
  {
    std::lock_guard<std::mutex> g(s_up.mu);
    s_up.stop = true;
  }
  s_up.cv.notify_all();
  (void)pthread_join(s_up.thread, nullptr);
  std::unique_lock<std::mutex> g(s_up.mu);
  if (s_up.release_trace) {
    s_up.release_trace = false;
    g.unlock();
    mqtt_utils_trace_releases(false);
    g.lock();
  }
  if (s_up.drops_unlogged > 0) {
    s_up.drop_line_logged = false;  // the count now, whenever the last line was
    drop_log_locked(false);
  }
  if (!s_up.held.empty()) {
    station_log("uplink buffer: %zu messages held in memory (not journaled) lost at the stop\n",
                s_up.held.size());
  }
  close_all_locked();
}

bool uplink_buffer_on() {
  return s_up.on.load(std::memory_order_acquire);
}

int uplink_buffer_publish(const char *topic, int qos, const char *payload, int len,
                          MQTTAsync_token *token) {
  if (token != nullptr)
    *token = 0;
  if (topic == nullptr || payload == nullptr || len < 0)
    return MQTTASYNC_FAILURE;
  const size_t topic_len = strlen(topic);
  uplink_send_fn send = s_up.sender.load();
  std::unique_lock<std::mutex> lock(s_up.mu);
  if (!s_up.on.load(std::memory_order_relaxed))
    return MQTTASYNC_FAILURE;  // stopped: nothing is open any more
  const uint64_t seq = s_up.next_seq++;
  record_head h;
  h.kind = kPut;
  h.qos = static_cast<uint8_t>(qos < 0 ? 0 : qos > 2 ? 2 : qos);
  h.topic_len = static_cast<uint16_t>(topic_len);
  h.payload_len = static_cast<uint32_t>(len);
  h.seq = seq;
  uint32_t seg = 0;
  uint64_t off = 0;
  const bool fits =
      topic_len > 0 && topic_len <= kMaxTopic && static_cast<uint32_t>(len) <= kMaxPayload;
  const bool journaled = fits && write_record_locked(h, topic, payload, &seg, &off) == 0;
  const int write_errno = errno;
  if (!journaled &&
      (!fits || static_cast<uint64_t>(topic_len) + static_cast<uint64_t>(len) > kHeldBytesMax)) {
    // Neither journaled nor small enough to hold: out now when the link is
    // up, as without the buffer.
    const bool up = s_up.connected;
    station_log("uplink buffer: message not journaled (%s)%s\n",
                fits ? strerror(write_errno) : "too large",
                !up    ? ", dropped"
                : fits ? ", too large to hold in memory, sent without a copy"
                       : ", sent without a copy");
    if (!up) {
      s_up.dropped.fetch_add(1, std::memory_order_relaxed);
      return MQTTASYNC_DISCONNECTED;
    }
    lock.unlock();
    return send(0, topic, qos, payload, len, token);
  }
  if (!journaled) {
    // Held in memory in its place in the order: it never overtakes the
    // kept messages, and goes to the journal when it can take it again.
    if (!s_up.write_failed_logged) {
      station_log(
          "uplink buffer: message not journaled (%s), held in memory until the journal takes it "
          "(at most %llu bytes, the oldest dropped beyond)\n",
          strerror(write_errno), static_cast<unsigned long long>(kHeldBytesMax));
    }
    s_up.write_failed_logged = true;
    s_up.held.emplace(seq,
                      held_message{topic, std::string(payload, static_cast<size_t>(len)), h.qos});
    s_up.held_bytes += topic_len + static_cast<uint64_t>(len);
    seg = 0;
  }
  if (journaled && s_up.held.empty())
    s_up.write_failed_logged = false;
  const bool direct = s_up.connected && s_up.queued == 0 && !s_up.draining && !s_up.send_paused &&
                      unreleased_locked() < window_locked();
  const uint32_t rec_len = journaled ? static_cast<uint32_t>(kHead + topic_len + len) : 0;
  s_up.entries.push_back(entry{seq, off, seg, rec_len, direct ? kSent : kQueued});
  s_up.live_bytes += rec_len;
  if (direct)
    s_up.inflight++;
  else
    s_up.queued++;
  segment *s = journaled ? find_segment(seg) : nullptr;
  if (s != nullptr)
    s->live++;
  store_counts_locked();
  (void)enforce_limit_locked(true);
  enforce_held_bound_locked();
  if (!direct) {
    count_add(g_counters.uplink_buffered);
    if (!s_up.connected)
      s_up.sync_wanted = true;
    lock.unlock();
    s_up.cv.notify_one();
    return 0;
  }
  lock.unlock();
  MQTTAsync_token tok = 0;
  if (send(seq, topic, qos, payload, len, &tok) == 0) {
    if (token != nullptr)
      *token = tok;
    if (h.qos == 2 && tok > 0) {
      lock.lock();
      note_msgid_locked(seq, tok);
      lock.unlock();
    }
  } else {
    lock.lock();
    (void)requeue_locked(seq);
    s_up.send_paused = true;
    s_up.sync_wanted = true;
    lock.unlock();
    s_up.cv.notify_one();
  }
  return 0;
}

void uplink_buffer_link_up() {
  {
    std::lock_guard<std::mutex> g(s_up.mu);
    // Whatever an earlier session carried without confirming is gone with it
    // (an end the link hooks did not hear of counts as one).
    if (s_up.connected)
      strike_front_locked();
    s_up.front_sent_seq = 0;
    requeue_sent_locked();
    s_up.connected = true;
    s_up.send_paused = false;
  }
  s_up.cv.notify_one();
}

void uplink_buffer_link_down() {
  {
    std::lock_guard<std::mutex> g(s_up.mu);
    s_up.connected = false;
    strike_front_locked();
    requeue_sent_locked();
    if (live_locked() > 0)
      s_up.sync_wanted = true;
  }
  s_up.cv.notify_one();
}

void uplink_buffer_delivered(uint64_t seq) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(s_up.mu);
    if (!s_up.on.load(std::memory_order_relaxed))
      return;
    // Also a message put back in the queue (its link dropped, or came back,
    // while it was on the way): a confirmation of any copy is final.
    long i = find_entry(seq);
    if (i < 0 || s_up.entries[static_cast<size_t>(i)].state == kFinished)
      return;
    finish_locked(static_cast<size_t>(i), true);
    if (seq == s_up.strike_seq) {
      s_up.strike_seq = 0;  // it went through after all
      s_up.strikes = 0;
    }
    s_up.send_paused = false;  // the link carries messages: go on with the rest
    wake = s_up.queued > 0;
  }
  if (wake)
    s_up.cv.notify_one();
}

void uplink_buffer_released(int msgid) {
  if (msgid <= 0 || msgid > 65535)
    return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(s_up.mu);
    if (!s_up.on.load(std::memory_order_relaxed))
      return;
    uint32_t seen = 0;
    for (entry &e : s_up.entries) {
      if (seen >= s_up.inflight)
        break;
      if (e.state != kSent)
        continue;
      ++seen;
      if (e.msgid == msgid && !e.released) {
        e.released = true;
        s_up.released++;
        wake = s_up.queued > 0;
        break;
      }
    }
  }
  if (wake)
    s_up.cv.notify_one();
}

void uplink_buffer_not_delivered(uint64_t seq) {
  {
    std::lock_guard<std::mutex> g(s_up.mu);
    if (!requeue_locked(seq))
      return;
    if (s_up.entries.front().seq == seq)
      s_up.front_sent_seq = seq;  // out in this connection: its end is a strike
    s_up.send_paused = true;
    s_up.sync_wanted = true;
  }
  s_up.cv.notify_one();
}

uint32_t uplink_buffer_buffered() {
  return s_up.buffered.load(std::memory_order_relaxed);
}

uint32_t uplink_buffer_in_flight() {
  return s_up.in_flight.load(std::memory_order_relaxed);
}

uint32_t uplink_buffer_held() {
  return s_up.held_count.load(std::memory_order_relaxed);
}

uint64_t uplink_buffer_dropped_total() {
  return s_up.dropped.load(std::memory_order_relaxed);
}

void uplink_buffer_set_sender(uplink_send_fn fn) {
  s_up.sender.store(fn != nullptr ? fn : paho_send);
}

uint64_t uplink_buffer_set_aside_total() {
  return s_up.set_aside.load(std::memory_order_relaxed);
}

void uplink_buffer_set_clock(uplink_clock_fn fn) {
  s_up.clock.store(fn != nullptr ? fn : monotonic_ms);
}
