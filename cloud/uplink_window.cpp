// The uplink sender's rules: the window, the strikes that set a message
// aside, the limits on what is buffered and held, and requeueing.
// See uplink_internal.h.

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

namespace uplink_internal {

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

namespace {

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
  dir_guard d(raw);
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
  fd_guard dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  fd_guard file(fd);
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

}  // namespace

uint32_t window_locked() {
  return front_on_trial_locked() ? 1u : s_up.window;
}

void strike_front_locked() {
  const uint64_t failed_front = s_up.front_sent_seq;
  s_up.front_sent_seq = 0;
  if (s_up.entries.empty())
    return;
  const entry &f = s_up.entries.front();
  if (f.state != ENTRY_SENT && f.seq != failed_front)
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

void reset_send_rules_locked() {
  s_up.front_sent_seq = s_up.strike_seq = 0;
  s_up.strikes = 0;
  s_up.drops_unlogged = 0;
  s_up.drop_line_ms = 0;
  s_up.drop_line_logged = false;
  s_up.set_aside.store(0);
}

uint32_t enforce_limit_locked(bool log_drops) {
  const uint32_t allowed = static_cast<uint32_t>(s_up.limit) + (s_up.connected ? s_up.window : 0u);
  uint32_t n = 0;
  size_t from = 0;
  while (s_up.queued > allowed) {
    while (from < s_up.entries.size() && s_up.entries[from].state != ENTRY_QUEUED)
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

void enforce_held_bound_locked() {
  size_t from = 0;
  while (s_up.held_bytes > kHeldBytesMax) {
    while (from < s_up.entries.size() &&
           (s_up.entries[from].seg != 0 || s_up.entries[from].state != ENTRY_QUEUED))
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

bool requeue_locked(uint64_t seq) {
  long i = find_entry(seq);
  if (i < 0 || s_up.entries[static_cast<size_t>(i)].state != ENTRY_SENT)
    return false;
  s_up.entries[static_cast<size_t>(i)].state = ENTRY_QUEUED;
  unsend_locked(&s_up.entries[static_cast<size_t>(i)]);
  s_up.inflight--;
  s_up.queued++;
  return true;
}

void requeue_sent_locked() {
  for (entry &e : s_up.entries) {
    if (e.state == ENTRY_SENT) {
      unsend_locked(&e);
      e.state = ENTRY_QUEUED;
      s_up.queued++;
    }
  }
  s_up.inflight = 0;
  s_up.released = 0;
}

}  // namespace uplink_internal

uint32_t uplink_window_size(int32_t setting, int32_t qos, int32_t broker_inflight) {
  const uint32_t broker = broker_inflight >= 1 && broker_inflight <= 65535
                              ? static_cast<uint32_t>(broker_inflight)
                              : 20u;
  uint32_t w = 0;
  if (setting >= 1) {
    w = static_cast<uint32_t>(setting > kSettingsUplinkWindowMax ? kSettingsUplinkWindowMax
                                                                 : setting);
  } else {
    w = qos == 1 ? static_cast<uint32_t>(kUplinkWindowQos1Auto) : broker;
  }
  if (qos != 1 && w > broker)
    w = broker;
  return w > static_cast<uint32_t>(kSettingsUplinkWindowMax)
             ? static_cast<uint32_t>(kSettingsUplinkWindowMax)
             : w;
}

uint32_t uplink_window_from_settings() {
  const uint32_t w = uplink_window_size(g_settings.uplink_window, g_settings.mqtt_qos,
                                        g_settings.mqtt_broker_inflight);
  if (g_settings.uplink_window > 0 && w < static_cast<uint32_t>(g_settings.uplink_window)) {
    station_log(
        "uplink buffer: uplink_window = %d is more than the broker takes at QoS 2 "
        "(mqtt_broker_inflight = %d): window %u\n",
        g_settings.uplink_window, g_settings.mqtt_broker_inflight, w);
  }
  return w;
}

uint32_t uplink_buffer_window() {
  std::lock_guard<std::mutex> g(uplink_internal::s_up.mu);
  return uplink_internal::s_up.window;
}
