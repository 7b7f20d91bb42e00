// The uplink journal writer: appending records, checking the folder and
// segments, finishing entries, retiring and compacting segments.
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
  ++s_up.dir_gen;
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

void lose_entry_locked(entry *e) {
  if (e->state == ENTRY_FINISHED)
    return;
  if (e->state == ENTRY_QUEUED) {
    s_up.queued--;
  } else {
    s_up.inflight--;
    unsend_locked(e);
  }
  e->state = ENTRY_FINISHED;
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

namespace {

// Marks every entry of segment g lost (its file is gone or cut short
// before `keep` bytes); returns how many. Caller holds s_up.mu.
uint32_t lose_segment_entries_locked(const segment &g, uint64_t keep) {
  uint32_t lost = 0;
  for (entry &e : s_up.entries) {
    if (e.seg == g.id && e.state != ENTRY_FINISHED && e.off + e.len > keep) {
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

}  // namespace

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

long find_entry(uint64_t seq) {
  auto it = std::lower_bound(s_up.entries.begin(), s_up.entries.end(), seq,
                             [](const entry &e, uint64_t s) { return e.seq < s; });
  if (it == s_up.entries.end() || it->seq != seq)
    return -1;
  return static_cast<long>(it - s_up.entries.begin());
}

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
    ++s_up.dir_gen;
  }
}

void finish_locked(size_t i, bool record) {
  entry &e = s_up.entries[i];
  if (e.state == ENTRY_FINISHED)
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
  while (!s_up.entries.empty() && s_up.entries.front().state == ENTRY_FINISHED)
    s_up.entries.pop_front();
  store_counts_locked();
  retire_segments_locked();
}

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
  const uint64_t dir_gen = s_up.dir_gen;
  s_up.dir_dirty = false;
  s_up.sync_wanted = false;
  lock.unlock();
  for (int fd : fds) {
    (void)fdatasync(fd);
    (void)close(fd);
  }
  bool dir_synced = false;
  if (dfd >= 0) {
    dir_synced = fsync(dfd) == 0;
    (void)close(dfd);
  }
  lock.lock();
  if (dir_synced && s_up.dir_synced_gen < dir_gen)
    s_up.dir_synced_gen = dir_gen;
  close_idle_locked();
}

void compact_locked(std::vector<uint8_t> *buf) {
  // Entries lost with a segment cut short leave the front here.
  while (!s_up.entries.empty() && s_up.entries.front().state == ENTRY_FINISHED)
    s_up.entries.pop_front();
  uint64_t total = 0;
  for (const segment &s : s_up.segments)
    total += s.size;
  if (s_up.segments.size() < 3 || total <= 2 * s_up.live_bytes + 2ull * s_up.segment_bytes)
    return;
  segment &old = s_up.segments.front();
  const uint32_t old_id = old.id;
  for (entry &e : s_up.entries) {
    if (e.state == ENTRY_FINISHED || e.seg != old_id)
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
  // The copies reach storage before the originals go (rare: under the lock),
  // and so does the folder entry of a segment made for them.
  for (segment &s : s_up.segments) {
    if (s.dirty && s.fd >= 0 && fdatasync(s.fd) == 0)
      s.dirty = false;
  }
  if (s_up.dir_dirty && fsync(s_up.dirfd) == 0) {
    s_up.dir_dirty = false;
    s_up.dir_synced_gen = s_up.dir_gen;
  }
  store_counts_locked();
  retire_segments_locked();
  close_idle_locked();
}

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
    if (e.seg != 0 || e.state == ENTRY_FINISHED)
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

}  // namespace uplink_internal
