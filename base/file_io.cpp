// Whole-file reading and writing. See file_io.h.
#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/raii.h"
#include "base/random_id.h"

namespace {

// Shared by file_replace_atomic, which puts it at the start of a temporary file's name, and
// file_replace_cleanup, which finds leftovers by it.
constexpr char kTempMarker[] = ".tmp-";

}  // namespace

int buffer_to_file(const char *path, const char *data, unsigned len, const char *mode) {
  // The stdio modes as open() flags, since fopen cannot refuse to follow a
  // link; close-on-exec, so no child the station starts inherits the file.
  int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_CREAT;
  if (mode != nullptr && mode[0] == 'w') {
    flags |= O_TRUNC;
  } else if (mode != nullptr && mode[0] == 'a') {
    flags |= O_APPEND;
  } else {
    return -1;
  }
  // mode is not null here: the branch above has already returned for null and for other first
  // letters.
  flags |= strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY;
  fd_guard fd(open(path, flags, 0666));
  if (fd.get() < 0) {
    station_log("file %s cannot be written: %s\n", path,
                errno == ELOOP ? "a symbolic link, not followed" : strerror(errno));
    return -1;
  }
  // fdopen does not truncate, so emptying the file for 'w' rests on O_TRUNC above. If fdopen
  // fails, fd still owns the descriptor and closes it.
  file_guard f(fdopen(fd.get(), mode[0] == 'w' ? "wb" : "ab"));
  if (f == nullptr)
    return -1;
  (void)fd.release();  // the stream owns it now
  if (len > 0)
    (void)fwrite(data, 1, len, f.get());
  return 0;
}

// Flushes the folder holding path, so that a rename in it survives a power loss: "/data/a.cfg"
// flushes "/data", "/a.cfg" flushes "/", and a bare "a.cfg" flushes ".".
static int fsync_dir_of(const char *path) {
  char dir[512];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    (void)snprintf(dir, sizeof dir, ".");
  } else if (slash == path) {
    (void)snprintf(dir, sizeof dir, "/");
  } else {
    (void)snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
  }
  fd_guard fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return -1;
  return fsync(fd.get());
}

int file_replace_atomic(const char *path, const char *data, unsigned len, mode_t perm) {
  char tmp[600];
  const char *slash = strrchr(path, '/');
  const char *base = slash == nullptr ? path : slash + 1;
  // Counts the slash too: for "/data/a.cfg" it is 6, so the temporary name starts
  // "/data/.tmp-a.cfg". Staying in the same folder keeps both names on one file system, which
  // rename needs.
  int dirlen = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
  fd_guard fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    char id[20];
    myrand(id, 12);
    int n = snprintf(tmp, sizeof tmp, "%.*s%s%s%s", dirlen, path, kTempMarker, base, id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
      return -1;
    // Exclusive and never through a link: whatever already lies under the
    // name (a link planted there included) is left alone and another name
    // is drawn.
    fd.reset(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm));
    if (fd.get() < 0 && errno != EEXIST)
      break;
  }
  if (fd.get() < 0) {
    station_log("file %s cannot be replaced: no temporary file (%s)\n", path, strerror(errno));
    return -1;
  }
  (void)fchmod(fd.get(), perm);
  unsigned done = 0;
  bool ok = true;
  // A short write continues at done; a write that returns 0 counts as a failure, so the loop
  // cannot spin.
  while (ok && done < len) {
    ssize_t w = write(fd.get(), data + done, len - done);
    if (w < 0 && errno == EINTR)
      continue;
    ok = w > 0;
    if (ok)
      done += static_cast<unsigned>(w);
  }
  // The data must reach storage before the rename, or a crash could leave path naming an
  // incomplete file.
  ok = ok && fsync(fd.get()) == 0;
  // close stands left of && so that it runs even after an earlier failure.
  ok = close(fd.release()) == 0 && ok;  // a failed close can lose the data too
  if (!ok || rename(tmp, path) != 0) {
    (void)unlink(tmp);
    return -1;
  }
  return fsync_dir_of(path) == 0 ? 0 : -1;
}

// Must not run while a replacement is under way in dir: it would unlink that temporary file too,
// and the rename would fail.
void file_replace_cleanup(const char *dir) {
  dir_guard d(opendir(dir));
  if (d == nullptr)
    return;
  while (struct dirent *e = readdir(d.get())) {
    if (strncmp(e->d_name, kTempMarker, sizeof kTempMarker - 1) != 0)
      continue;
    char full[1024];
    int n = snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
    if (n > 0 && static_cast<size_t>(n) < sizeof full)
      (void)unlink(full);
  }
}

char *file_to_buffer(const char *path, int *len) {
  file_guard f(fopen(path, "rbe"));
  if (f == nullptr)
    return nullptr;
  long size = -1;
  if (fseek(f.get(), 0, SEEK_END) == 0)
    size = ftell(f.get());
  // The limit keeps both size and size + 1 within int range.
  if (size < 0 || size > 0x7ffffffe || fseek(f.get(), 0, SEEK_SET) != 0)
    return nullptr;
  char *buf = static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1));
  if (buf == nullptr)
    return nullptr;
  // If fewer bytes arrive than size, the rest of the buffer stays zero from calloc, while *len
  // still reports size.
  size_t got = size > 0 ? fread(buf, 1, static_cast<size_t>(size), f.get()) : 0;
  buf[got] = '\0';
  if (len != nullptr)
    *len = static_cast<int>(size);
  return buf;
}
