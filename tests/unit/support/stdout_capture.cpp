/*
 * Points descriptor 1 at a file and later back at a saved duplicate, flushing stdout before both
 * switches so buffered text reaches the right target.
 */
#include "unit/support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support_common.h"

namespace ts_test {

StdoutCapture::StdoutCapture(const std::string &file) : file_(file) {
  (void)fflush(stdout);
  saved_ = dup(1);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)dup2(fd, 1);
    (void)close(fd);
  }
}

StdoutCapture::~StdoutCapture() {
  restore();
}

std::string StdoutCapture::text() {
  restore();
  return read_file(file_);
}

void StdoutCapture::restore() {
  // text() and the destructor both come here; the second call does nothing.
  if (saved_ < 0)
    return;
  (void)fflush(stdout);
  (void)dup2(saved_, 1);
  (void)close(saved_);
  saved_ = -1;
}

}  // namespace ts_test
