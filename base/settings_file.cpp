// Reading the settings file. See settings_file.h.
#include "base/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Opens the settings file at path for reading: a regular file of at most
// max_bytes, its facts (found, path, mode, owner) kept in *info. Returns 1
// with *out set, 0 when the default file (not named) is absent, -1 with err
// written.
int settings_file_open(const char *path, bool named, long max_bytes, settings_file_info *info,
                       file_guard *out, char *err, size_t errlen) {
  // Without blocking, so a FIFO or a device is refused below rather than
  // waited on; reads then block again.
  fd_guard fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (named || errno != ENOENT) {
      (void)snprintf(err, errlen, "settings %s: cannot open: %s", path, strerror(errno));
      return -1;
    }
    return 0;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)snprintf(err, errlen, "settings %s: not a regular file", path);
    return -1;
  }
  info->found = true;
  (void)snprintf(info->path, sizeof info->path, "%s", path);
  info->mode = static_cast<unsigned>(st.st_mode & 07777);
  info->uid = static_cast<unsigned>(st.st_uid);
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    (void)snprintf(err, errlen, "settings %s: cannot read: %s", path, strerror(errno));
    return -1;
  }
  if (st.st_size > max_bytes) {
    (void)snprintf(err, errlen, "settings %s: file too large (over %ld bytes)", path, max_bytes);
    return -1;
  }
  out->reset(fdopen(fd.get(), "r"));
  if (*out == nullptr) {
    (void)snprintf(err, errlen, "settings %s: cannot read: %s", path, strerror(errno));
    return -1;
  }
  (void)fd.release();  // the stream owns it now
  return 1;
}

// Reads line number lineno (counting from 1) into line (size bytes),
// terminated. Byte by byte, so that a NUL or another control byte is seen
// rather than silently ending the text. Returns 1 with a line (*last: the
// file ends after it), 0 at the end of the file, -1 with err written.
int settings_file_read_line(FILE *f, const char *path, int lineno, char *line, size_t size,
                            bool *last, char *err, size_t errlen) {
  size_t n = 0;
  int c = EOF;
  bool binary = false;
  while ((c = fgetc(f)) != EOF && c != '\n') {
    if (n >= size - 1) {
      (void)snprintf(err, errlen, "settings %s line %d: line too long", path, lineno);
      return -1;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f)
      binary = true;
    line[n++] = static_cast<char>(c);
  }
  if (c == EOF && ferror(f)) {
    (void)snprintf(err, errlen, "settings %s line %d: read error: %s", path, lineno,
                   strerror(errno));
    return -1;
  }
  if (c == EOF && n == 0)
    return 0;
  line[n] = '\0';
  *last = c == EOF;
  if (binary) {
    (void)snprintf(err, errlen, "settings %s line %d: binary content", path, lineno);
    return -1;
  }
  if (lineno == 1 && n >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
    (void)snprintf(err, errlen,
                   "settings %s line 1: starts with a UTF-8 byte-order mark (bytes EF BB "
                   "BF); save the file without it",
                   path);
    return -1;
  }
  return 1;
}
