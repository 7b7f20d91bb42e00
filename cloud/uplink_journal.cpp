// The uplink journal: record format, segment files and reading them back.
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

namespace {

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

}  // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = kCrcTable[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
  return ~crc;
}

namespace {

void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

void put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void encode_head(uint8_t *out, const record_head &h) {
  put_u32(out, kMagic);
  out[4] = h.kind;
  out[5] = h.qos;
  put_u16(out + 6, h.topic_len);
  put_u32(out + 8, h.payload_len);
  put_u64(out + 12, h.seq);
  put_u32(out + 20, h.crc);
}

namespace {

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

}  // namespace

std::array<uint8_t, kHead> segment_head_bytes() {
  std::array<uint8_t, kHead> b{};
  record_head h;
  h.kind = kSegmentHead;
  h.qos = kFormatVersion;
  encode_head(b.data(), h);
  put_u32(b.data() + 20, crc32_update(0, b.data(), 20));
  return b;
}

void segment_name(uint32_t id, char *out, size_t n) {
  (void)snprintf(out, n, "%010u.jnl", id);
}

namespace {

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

}  // namespace

bool read_put_record(int fd, const entry &e, std::vector<uint8_t> *buf, record_head *h) {
  buf->resize(e.len);
  if (e.len < kHead || !read_all(fd, e.off, buf->data(), e.len) || !decode_head(buf->data(), h) ||
      h->kind != kPut || h->seq != e.seq || kHead + h->topic_len + h->payload_len != e.len)
    return false;
  uint32_t crc = crc32_update(0, buf->data(), 20);
  crc = crc32_update(crc, buf->data() + kHead, e.len - kHead);
  return crc == h->crc;
}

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

bool resource_errno(int e) {
  return e == EMFILE || e == ENFILE || e == ENOMEM;
}

namespace {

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

}  // namespace

void close_idle_locked() {
  for (size_t i = 0; i + 1 < s_up.segments.size(); ++i) {
    segment &g = s_up.segments[i];
    if (g.fd >= 0 && !g.dirty) {
      (void)close(g.fd);
      g.fd = -1;
    }
  }
}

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

void drop_read_fd_locked(uint32_t id) {
  if (s_up.read_fd >= 0 && s_up.read_seg == id) {
    (void)close(s_up.read_fd);
    s_up.read_fd = -1;
  }
}

namespace {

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
  REPLAY_READ,        // taken into the entries (maybe with damage skipped or a tail cut)
  REPLAY_UNREADABLE,  // a read error before anything was taken (errno)
  REPLAY_NEWER,       // a later format version wrote it: not read
  REPLAY_FOREIGN,     // not one record of this journal in it: not read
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
  fd_guard fd(openat(s_up.dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      fdatasync(fd.get()) != 0) {
    station_log("uplink buffer: segment %s/%s not cut: %s\n", s_up.dir.c_str(), name,
                strerror(errno));
  }
}

// The segment head at the start of the segment, when there is one: its
// version into *version, and where the records after it begin into *off
// (*good counts it). REPLAY_READ to go on reading, else how the segment ends.
replay_outcome replay_head(segment_reader *r, unsigned *version, uint64_t *off, uint32_t *good) {
  record_head h;
  const uint64_t len = good_record(r, 0, &h);
  if (len == 0 && r->failed)
    return REPLAY_UNREADABLE;
  if (len != 0 && h.kind == kSegmentHead) {
    *version = h.qos;
    if (h.qos > kFormatVersion)
      return REPLAY_NEWER;
    *off = len;
    *good = 1;
  }
  return REPLAY_READ;
}

// Takes one good record of segment s (len bytes at off) into the entries: a
// new put, a copy of one moved forward, or a done record.
void replay_record(segment *s, uint64_t off, uint64_t len, const record_head &h, uint64_t *max_seq,
                   std::vector<uint64_t> *stale) {
  if (h.kind == kSegmentHead) {
    // Only ever at the start of a segment; elsewhere it holds nothing.
  } else if (h.kind == kPut && h.seq > *max_seq) {
    s_up.entries.push_back(entry{h.seq, off, s->id, static_cast<uint32_t>(len), ENTRY_QUEUED});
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
      if (it->state == ENTRY_FINISHED) {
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
      s_up.entries.insert(it, entry{h.seq, off, s->id, static_cast<uint32_t>(len), ENTRY_QUEUED});
      s_up.queued++;
      s_up.live_bytes += len;
      s->live++;
    }
  } else if (h.kind == kDone) {
    long i = find_entry(h.seq);
    if (i >= 0 && s_up.entries[static_cast<size_t>(i)].state != ENTRY_FINISHED) {
      entry &e = s_up.entries[static_cast<size_t>(i)];
      e.state = ENTRY_FINISHED;
      s_up.queued--;
      s_up.live_bytes -= e.len;
      segment *owner = find_segment(e.seg);
      if (owner != nullptr && owner->live > 0)
        owner->live--;
    }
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
    return REPLAY_UNREADABLE;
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
    return REPLAY_READ;
  }
  const replay_outcome head = replay_head(&r, version, &off, &good);
  if (head != REPLAY_READ)
    return head;
  while (off < r.size) {
    record_head h;
    const uint64_t len = good_record(&r, off, &h);
    if (len == 0) {
      if (r.failed) {
        if (good == 0)
          return REPLAY_UNREADABLE;
        station_log("uplink buffer: segment %s/%010u unreadable from byte %llu: %s\n",
                    s_up.dir.c_str(), s->id, static_cast<unsigned long long>(off), strerror(errno));
        s->sealed = true;
        break;
      }
      const uint64_t next = next_good_record(&r, off + 1);
      if (next >= r.size && !r.failed) {
        if (good == 0)
          return REPLAY_FOREIGN;  // nothing taken from it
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
    replay_record(s, off, len, h, max_seq, stale);
    off += len;
  }
  if (stretches > kLoggedStretches) {
    station_log("uplink buffer: segment %010u: %u damaged stretches, %llu bytes skipped in all\n",
                s->id, stretches, static_cast<unsigned long long>(skipped));
  }
  *damaged += stretches;
  s->size = r.failed ? static_cast<uint64_t>(st.st_size) : off;
  return REPLAY_READ;
}

}  // namespace

bool list_segments(std::vector<uint32_t> *ids) {
  const int fd = dup(s_up.dirfd);
  dir_guard d(fd >= 0 ? fdopendir(fd) : nullptr);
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

// Flushes the folder that holds `path` (its entry for path made or
// changed). Returns 0 or -1.
static int fsync_parent(const char *path) {
  const char *slash = strrchr(path, '/');
  std::string parent = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  fd_guard fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 ? fsync(fd.get()) : -1;
}

int open_journal_folder(const char *dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdir(dir, 0700) == 0) {
      // The folder's own entry reaches storage before anything is kept in it.
      (void)fsync_parent(dir);
      s_up.dir_dirty = true;
      ++s_up.dir_gen;
    } else if (errno != EEXIST) {
      break;
    }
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
    if (out == REPLAY_READ)
      continue;
    s_up.segments.pop_back();
    char text[80];
    if (out == REPLAY_NEWER) {
      (void)snprintf(text, sizeof text, "written in journal format %u, newer than %u", version,
                     kFormatVersion);
    } else if (out == REPLAY_FOREIGN) {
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

}  // namespace uplink_internal
