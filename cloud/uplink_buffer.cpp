// Durable uplink buffer: the "uplink" thread and the API. See uplink_buffer.h;
// the journal and the sender's rules live in the files uplink_internal.h
// names.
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
#include "cloud/uplink_internal.h"

static_assert(kUplinkBufferMax == kSettingsUplinkBufferMax, "one limit for the setting");

namespace uplink_internal {

uplink_state s_up;

namespace {

// Entries not finished: each is waiting or on the way. Caller holds mu.
uint32_t live_locked() {
  return s_up.queued + s_up.inflight;
}

}  // namespace

void store_counts_locked() {
  s_up.buffered.store(live_locked(), std::memory_order_relaxed);
  s_up.in_flight.store(s_up.inflight, std::memory_order_relaxed);
  s_up.held_count.store(static_cast<uint32_t>(s_up.held.size()), std::memory_order_relaxed);
}

namespace {

// Entries that hold a window slot: sent, neither confirmed nor released.
// Caller holds mu.
uint32_t unreleased_locked() {
  return s_up.inflight - s_up.released;
}

}  // namespace

void unsend_locked(entry *e) {
  if (e->released)
    s_up.released--;
  e->released = false;
  e->msgid = 0;
}

namespace {

void on_paho_success(void *context, MQTTAsync_successData *response) {
  uplink_buffer_delivered(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  mqtt_utils_on_publish_success(nullptr, response);
}

void on_paho_failure(void *context, MQTTAsync_failureData *response) {
  uplink_buffer_not_delivered(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  mqtt_utils_on_publish_failure(nullptr, response);
}

}  // namespace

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

namespace {

// The packet id of sent message seq (its library token), for its release.
// Caller holds s_up.mu.
void note_msgid_locked(uint64_t seq, MQTTAsync_token tok) {
  long i = find_entry(seq);
  if (i >= 0 && s_up.entries[static_cast<size_t>(i)].state == ENTRY_SENT)
    s_up.entries[static_cast<size_t>(i)].msgid = static_cast<uint16_t>(tok);
}

struct outgoing {
  entry e;
  int fd;  // the batch's own descriptor of its segment, -1 for a held message
  bool held;
  held_message m;  // a copy of the held message
};

// Takes the waiting messages the window leaves room for (at most kBatch)
// out of the queue and marks them sent; a message whose record cannot be
// reached is lost. fds gets the descriptors the batch reads by (the caller
// closes them). Caller holds s_up.mu.
void take_batch_locked(std::vector<outgoing> *batch, std::vector<int> *fds) {
  uint32_t fd_seg = 0;
  int fd = -1;
  uint32_t lost = 0;
  for (entry &e : s_up.entries) {
    if (batch->size() >= static_cast<size_t>(kBatch) || unreleased_locked() >= window_locked())
      break;
    if (e.state != ENTRY_QUEUED)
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
        fds->push_back(fd);
        fd_seg = e.seg;
        s_up.read_failed_logged = false;
      }
      o.fd = fd;
    }
    e.state = ENTRY_SENT;
    s_up.queued--;
    s_up.inflight++;
    batch->push_back(std::move(o));
  }
  if (lost > 0) {
    while (!s_up.entries.empty() && s_up.entries.front().state == ENTRY_FINISHED)
      s_up.entries.pop_front();
  }
}

// Sends the batch outside the lock (taken again for each note it makes).
// Returns how many were handed over; *failed when a send failed there.
size_t send_taken(std::unique_lock<std::mutex> &lock, uplink_send_fn send,
                  const std::vector<outgoing> &batch, std::vector<uint8_t> *buf, bool *failed) {
  size_t sent = 0;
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
      *failed = true;
      break;
    }
    if (h.qos == 2 && tok > 0) {
      lock.lock();
      note_msgid_locked(o.e.seq, tok);
      lock.unlock();
    }
  }
  return sent;
}

// Sends one batch of waiting messages in order. Enters and leaves with s_up.mu.
void send_batch(std::unique_lock<std::mutex> &lock, std::vector<uint8_t> *buf) {
  std::vector<outgoing> batch;
  std::vector<int> fds;  // the batch's descriptors, closed at its end
  take_batch_locked(&batch, &fds);
  store_counts_locked();
  if (batch.empty()) {
    retire_segments_locked();
    return;
  }
  s_up.draining = true;
  uplink_send_fn send = s_up.sender.load();
  lock.unlock();
  bool failed = false;
  const size_t sent = send_taken(lock, send, batch, buf, &failed);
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

}  // namespace

}  // namespace uplink_internal

using namespace uplink_internal;

int uplink_buffer_start(const char *dir, int32_t limit, uint32_t segment_bytes, uint32_t window) {
  if (dir == nullptr || limit < 1 || limit > kUplinkBufferMax || s_up.on.load())
    return -1;
  std::unique_lock<std::mutex> lock(s_up.mu);
  s_up.dir = dir;
  s_up.limit = limit;
  s_up.segment_bytes = segment_bytes != 0 ? segment_bytes : kUplinkSegmentBytes;
  s_up.window = window != 0 ? window : static_cast<uint32_t>(kUplinkWindow);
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
  while (!s_up.entries.empty() && s_up.entries.front().state == ENTRY_FINISHED)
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
  station_log("uplink buffer: window of %u messages\n", s_up.window);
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
  s_up.cv.wait(g, [] { return s_up.publish_syncs == 0; });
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

namespace {

// A message the journal could not take, held in memory in its place in the
// order (the first such since the journal last took one is logged).
// Caller holds s_up.mu.
void hold_in_memory_locked(uint64_t seq, const char *topic, const char *payload, int len,
                           uint8_t qos, int write_errno) {
  if (!s_up.write_failed_logged) {
    station_log(
        "uplink buffer: message not journaled (%s), held in memory until the journal takes it "
        "(at most %llu bytes, the oldest dropped beyond)\n",
        strerror(write_errno), static_cast<unsigned long long>(kHeldBytesMax));
  }
  s_up.write_failed_logged = true;
  s_up.held.emplace(seq, held_message{topic, std::string(payload, static_cast<size_t>(len)), qos});
  s_up.held_bytes += strlen(topic) + static_cast<uint64_t>(len);
}

// Flushes a segment's records (fd, a copy of the buffer's descriptor) and
// then the folder (dir_fd) when a segment was made or removed; each -1 when
// not wanted. Closes both. Returns whether the folder was flushed. Called
// without s_up.mu.
bool uplink_sync_fds(int fd, int dir_fd) {
  if (fd >= 0) {
    (void)fdatasync(fd);
    (void)close(fd);
  }
  bool synced = false;
  if (dir_fd >= 0) {
    synced = fsync(dir_fd) == 0;
    (void)close(dir_fd);
  }
  return synced;
}

// Sends message seq straight away (nothing waits before it), outside the
// lock; a failed send puts it back in the queue for the "uplink" thread.
// kept_qos: the QoS its record keeps (qos clamped to 0..2).
void send_direct(std::unique_lock<std::mutex> &lock, uplink_send_fn send, uint64_t seq,
                 const char *topic, int qos, uint8_t kept_qos, const char *payload, int len,
                 MQTTAsync_token *token) {
  MQTTAsync_token tok = 0;
  if (send(seq, topic, qos, payload, len, &tok) == 0) {
    if (token != nullptr)
      *token = tok;
    if (kept_qos == 2 && tok > 0) {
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
}

// Enters the message of sequence `seq` (its record of rec_len bytes at
// `off` in segment `seg`; 0 and 0 when held in memory) as sent or queued,
// with the counts. Returns its segment, null when it has none. Under the lock.
segment *enter_locked(uint64_t seq, uint64_t off, uint32_t seg, uint32_t rec_len, bool direct) {
  s_up.entries.push_back(entry{seq, off, seg, rec_len, direct ? ENTRY_SENT : ENTRY_QUEUED});
  s_up.live_bytes += rec_len;
  if (direct)
    s_up.inflight++;
  else
    s_up.queued++;
  segment *s = rec_len > 0 ? find_segment(seg) : nullptr;
  if (s != nullptr)
    s->live++;
  store_counts_locked();
  return s;
}

// The record just written in segment `s` (null: none on storage) reaches
// storage, with the folder entry of a segment made for it, before the
// message counts as kept and before it leaves: a power cut after that must
// not lose a message the broker may not have taken. Called with the lock
// held; returns with it released.
void sync_new_record(std::unique_lock<std::mutex> &lock, const segment *s, bool direct) {
  const int sync_fd = s != nullptr && s->fd >= 0 ? dup(s->fd) : -1;
  const uint64_t dir_gen = s_up.dir_gen;
  const int dir_fd = sync_fd >= 0 && s_up.dir_synced_gen < dir_gen ? dup(s_up.dirfd) : -1;
  if (sync_fd >= 0)
    s_up.publish_syncs++;  // a stop waits for the copies to be closed
  if (!direct)
    s_up.sync_wanted = true;  // the "uplink" thread flushes too before it sends
  lock.unlock();
  const bool dir_synced = uplink_sync_fds(sync_fd, dir_fd);
  if (sync_fd >= 0) {
    lock.lock();
    if (dir_synced && s_up.dir_synced_gen < dir_gen)
      s_up.dir_synced_gen = dir_gen;
    s_up.publish_syncs--;
    lock.unlock();
    s_up.cv.notify_all();
  }
}

}  // namespace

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
    hold_in_memory_locked(seq, topic, payload, len, h.qos, write_errno);
    seg = 0;
  }
  if (journaled && s_up.held.empty())
    s_up.write_failed_logged = false;
  const bool direct = s_up.connected && s_up.queued == 0 && !s_up.draining && !s_up.send_paused &&
                      unreleased_locked() < window_locked();
  const uint32_t rec_len = journaled ? static_cast<uint32_t>(kHead + topic_len + len) : 0;
  segment *s = enter_locked(seq, off, seg, rec_len, direct);
  (void)enforce_limit_locked(true);
  enforce_held_bound_locked();
  sync_new_record(lock, journaled ? s : nullptr, direct);
  if (!direct) {
    count_add(g_counters.uplink_buffered);
    s_up.cv.notify_one();
    return 0;
  }
  send_direct(lock, send, seq, topic, qos, h.qos, payload, len, token);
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
    if (i < 0 || s_up.entries[static_cast<size_t>(i)].state == ENTRY_FINISHED)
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
      if (e.state != ENTRY_SENT)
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
