// A recorder of the file system calls of one process, loaded with
// LD_PRELOAD, for the power-cut replay (tests/powercut/replay.py): every
// call that changes a file, a folder or what reaches storage is written, in
// the order the calls took effect, to the log named by $FSREC_LOG, one line
// each, with a running index:
//
//   W <i> <dev:ino> <offset> <hex bytes>   a write (write, pwrite, writev)
//   T <i> <dev:ino> <length>               ftruncate
//   S <i> <dev:ino> <w>                    fsync/fdatasync returned 0; it
//                                          covers the calls before index w
//                                          (those before it was entered)
//   C <i> <dir dev:ino> <name> <dev:ino>   a file made by open(O_CREAT)
//   M <i> <dir dev:ino> <name> <dev:ino>   mkdir
//   R <i> <dir dev:ino> <name> <dir dev:ino> <name>   rename
//   U <i> <dir dev:ino> <name>             unlink
//   O <i> <hex bytes>                      a write to $FSREC_REPORT: what the
//                                          process told the world (not on
//                                          the disk that loses power)
//
// The real call runs under the recorder's lock, so the order of the lines is
// the order of the calls' effects; a sync runs outside it (it changes no
// content) and is logged when it returns. Nothing else is changed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_log = -1;
static unsigned long g_index = 0;
static struct stat g_report;
static int g_report_known = 0;
static __thread int g_inside = 0;  // a call of the recorder's own

#define REAL(name, type)   \
  static type real_##name; \
  if (real_##name == NULL) \
    real_##name = (type)dlsym(RTLD_NEXT, #name);

typedef ssize_t (*write_fn)(int, const void *, size_t);

static void log_raw(const char *text, size_t n) {
  static write_fn w;
  if (w == NULL)
    w = (write_fn)dlsym(RTLD_NEXT, "write");
  while (n > 0) {
    ssize_t k = w(g_log, text, n);
    if (k <= 0)
      return;
    text += k;
    n -= (size_t)k;
  }
}

static int active(void) {
  if (g_inside)
    return 0;
  if (g_log < 0) {
    const char *path = getenv("FSREC_LOG");
    if (path == NULL)
      return 0;
    typedef int (*open_fn)(const char *, int, ...);
    open_fn o = (open_fn)dlsym(RTLD_NEXT, "open");
    g_log = o(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log < 0)
      return 0;
    const char *report = getenv("FSREC_REPORT");
    g_report_known = report != NULL && stat(report, &g_report) == 0;
  }
  return 1;
}

static void line(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0)
    log_raw(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

static void hex_line_end(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *p = data;
  char buf[4096];
  size_t k = 0;
  buf[k++] = ' ';
  for (size_t i = 0; i < n; ++i) {
    if (k + 3 > sizeof buf) {
      log_raw(buf, k);
      k = 0;
    }
    buf[k++] = digits[p[i] >> 4];
    buf[k++] = digits[p[i] & 15];
  }
  if (n == 0)
    buf[k++] = '-';
  buf[k++] = '\n';
  log_raw(buf, k);
}

static int fd_id(int fd, struct stat *st) {
  return fstat(fd, st) == 0;
}

static int is_report(const struct stat *st) {
  return g_report_known && st->st_dev == g_report.st_dev && st->st_ino == g_report.st_ino;
}

// The folder that holds `path` (relative to dirfd) and the name in it.
static int parent_of(int dirfd, const char *path, struct stat *dir, const char **name) {
  const char *slash = strrchr(path, '/');
  char part[PATH_MAX];
  if (slash == NULL) {
    *name = path;
    if (dirfd == AT_FDCWD)
      return stat(".", dir) == 0;
    return fstat(dirfd, dir) == 0;
  }
  *name = slash + 1;
  size_t n = slash == path ? 1 : (size_t)(slash - path);
  if (n >= sizeof part)
    return 0;
  memcpy(part, path, n);
  part[n] = '\0';
  return fstatat(dirfd, part, dir, 0) == 0;
}

#define ID(st) (unsigned long)(st).st_dev, (unsigned long)(st).st_ino

static void log_write(int fd, off_t off, int at_end, const void *data, size_t n, ssize_t done) {
  struct stat st;
  if (done <= 0 || !fd_id(fd, &st))
    return;
  if (is_report(&st)) {
    line("O %lu", g_index++);
    hex_line_end(data, (size_t)done);
    return;
  }
  if (!S_ISREG(st.st_mode))
    return;
  if (at_end)
    off = st.st_size - done;
  line("W %lu %lu:%lu %lld", g_index++, ID(st), (long long)off);
  hex_line_end(data, (size_t)done);
  (void)n;
}

ssize_t write(int fd, const void *data, size_t n) {
  REAL(write, write_fn);
  if (!active())
    return real_write(fd, data, n);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  int flags = fcntl(fd, F_GETFL);
  off_t off = lseek(fd, 0, SEEK_CUR);
  ssize_t r = real_write(fd, data, n);
  int e = errno;
  log_write(fd, off, flags >= 0 && (flags & O_APPEND) != 0, data, n, r);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}

typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
ssize_t pwrite(int fd, const void *data, size_t n, off_t off) {
  REAL(pwrite, pwrite_fn);
  if (!active())
    return real_pwrite(fd, data, n, off);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  ssize_t r = real_pwrite(fd, data, n, off);
  int e = errno;
  log_write(fd, off, 0, data, n, r);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}
ssize_t pwrite64(int fd, const void *data, size_t n, off_t off) {
  return pwrite(fd, data, n, off);
}

typedef ssize_t (*writev_fn)(int, const struct iovec *, int);
ssize_t writev(int fd, const struct iovec *iov, int cnt) {
  REAL(writev, writev_fn);
  if (!active())
    return real_writev(fd, iov, cnt);
  size_t total = 0;
  for (int i = 0; i < cnt; ++i)
    total += iov[i].iov_len;
  char *flat = malloc(total > 0 ? total : 1);
  if (flat == NULL)
    return real_writev(fd, iov, cnt);
  size_t k = 0;
  for (int i = 0; i < cnt; ++i) {
    memcpy(flat + k, iov[i].iov_base, iov[i].iov_len);
    k += iov[i].iov_len;
  }
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  int flags = fcntl(fd, F_GETFL);
  off_t off = lseek(fd, 0, SEEK_CUR);
  ssize_t r = real_writev(fd, iov, cnt);
  int e = errno;
  log_write(fd, off, flags >= 0 && (flags & O_APPEND) != 0, flat, total, r);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  free(flat);
  errno = e;
  return r;
}

typedef int (*ftruncate_fn)(int, off_t);
int ftruncate(int fd, off_t len) {
  REAL(ftruncate, ftruncate_fn);
  if (!active())
    return real_ftruncate(fd, len);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  int r = real_ftruncate(fd, len);
  int e = errno;
  struct stat st;
  if (r == 0 && fd_id(fd, &st))
    line("T %lu %lu:%lu %lld\n", g_index++, ID(st), (long long)len);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}
int ftruncate64(int fd, off_t len) {
  return ftruncate(fd, len);
}

typedef int (*sync_fn)(int);
static int do_sync(int fd, sync_fn real) {
  if (!active())
    return real(fd);
  pthread_mutex_lock(&g_lock);
  unsigned long w = g_index;
  pthread_mutex_unlock(&g_lock);
  int r = real(fd);
  int e = errno;
  struct stat st;
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  if (r == 0 && fd_id(fd, &st))
    line("S %lu %lu:%lu %lu\n", g_index++, ID(st), w);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}
int fsync(int fd) {
  REAL(fsync, sync_fn);
  return do_sync(fd, real_fsync);
}
int fdatasync(int fd) {
  REAL(fdatasync, sync_fn);
  return do_sync(fd, real_fdatasync);
}

typedef int (*openat_fn)(int, const char *, int, ...);
static int do_openat(int dirfd, const char *path, int flags, mode_t mode) {
  REAL(openat, openat_fn);
  if (!active() || (flags & O_CREAT) == 0)
    return real_openat(dirfd, path, flags, mode);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  struct stat before;
  int existed = fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = real_openat(dirfd, path, flags, mode);
  int e = errno;
  struct stat dir, st;
  const char *name = NULL;
  if (fd >= 0 && !existed && fd_id(fd, &st) && parent_of(dirfd, path, &dir, &name))
    line("C %lu %lu:%lu %s %lu:%lu\n", g_index++, ID(dir), name, ID(st));
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, m);
}
int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, m);
}
int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, path, flags, m);
}
int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, path, flags, m);
}
int creat(const char *path, mode_t mode) {
  return do_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

typedef int (*mkdirat_fn)(int, const char *, mode_t);
int mkdirat(int dirfd, const char *path, mode_t mode) {
  REAL(mkdirat, mkdirat_fn);
  if (!active())
    return real_mkdirat(dirfd, path, mode);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  int r = real_mkdirat(dirfd, path, mode);
  int e = errno;
  struct stat dir, st;
  const char *name = NULL;
  if (r == 0 && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      parent_of(dirfd, path, &dir, &name))
    line("M %lu %lu:%lu %s %lu:%lu\n", g_index++, ID(dir), name, ID(st));
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}
int mkdir(const char *path, mode_t mode) {
  return mkdirat(AT_FDCWD, path, mode);
}

typedef int (*renameat2_fn)(int, const char *, int, const char *, unsigned);
int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags) {
  REAL(renameat2, renameat2_fn);
  if (!active())
    return real_renameat2(fromfd, from, tofd, to, flags);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  struct stat d1, d2;
  const char *n1 = NULL, *n2 = NULL;
  int known = parent_of(fromfd, from, &d1, &n1) && parent_of(tofd, to, &d2, &n2);
  int r = real_renameat2(fromfd, from, tofd, to, flags);
  int e = errno;
  if (r == 0 && known)
    line("R %lu %lu:%lu %s %lu:%lu %s\n", g_index++, ID(d1), n1, ID(d2), n2);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}
int renameat(int fromfd, const char *from, int tofd, const char *to) {
  return renameat2(fromfd, from, tofd, to, 0);
}
int rename(const char *from, const char *to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

typedef int (*unlinkat_fn)(int, const char *, int);
int unlinkat(int dirfd, const char *path, int flags) {
  REAL(unlinkat, unlinkat_fn);
  if (!active())
    return real_unlinkat(dirfd, path, flags);
  pthread_mutex_lock(&g_lock);
  g_inside = 1;
  struct stat dir;
  const char *name = NULL;
  int known = parent_of(dirfd, path, &dir, &name);
  int r = real_unlinkat(dirfd, path, flags);
  int e = errno;
  if (r == 0 && known)
    line("U %lu %lu:%lu %s\n", g_index++, ID(dir), name);
  g_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = e;
  return r;
}
int unlink(const char *path) {
  return unlinkat(AT_FDCWD, path, 0);
}
