// Small RAII guards for descriptors, FILE streams, pipes and json-c objects.
#pragma once

#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>

// Closes a file descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) (void)close(fd_);
  }
  FdGuard(const FdGuard &) = delete;
  FdGuard &operator=(const FdGuard &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Closes a stdio stream opened with fopen.
class FileGuard {
 public:
  explicit FileGuard(FILE *f = nullptr) : f_(f) {}
  ~FileGuard() {
    if (f_ != nullptr) (void)fclose(f_);
  }
  FileGuard(const FileGuard &) = delete;
  FileGuard &operator=(const FileGuard &) = delete;
  FILE *get() const { return f_; }

 private:
  FILE *f_;
};

// Closes a stream opened with popen.
class PipeGuard {
 public:
  explicit PipeGuard(FILE *f = nullptr) : f_(f) {}
  ~PipeGuard() {
    if (f_ != nullptr) (void)pclose(f_);
  }
  PipeGuard(const PipeGuard &) = delete;
  PipeGuard &operator=(const PipeGuard &) = delete;
  FILE *get() const { return f_; }

 private:
  FILE *f_;
};

// Releases a json-c object tree.
class JsonGuard {
 public:
  explicit JsonGuard(json_object *o = nullptr) : o_(o) {}
  ~JsonGuard() {
    if (o_ != nullptr) (void)json_object_put(o_);
  }
  JsonGuard(const JsonGuard &) = delete;
  JsonGuard &operator=(const JsonGuard &) = delete;
  json_object *get() const { return o_; }

 private:
  json_object *o_;
};
