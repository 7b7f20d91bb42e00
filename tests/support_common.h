// Helpers shared by unit and system tests: temporary folders, files, waits,
// free loopback ports and child processes that are always stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ts_test {

// A fresh temporary folder, removed with everything in it on destruction
// (unless TAGSTATION_KEEP_TMP is set, for post-mortems).
class TempDir {
 public:
  TempDir();
  // A new folder in base instead of /tmp.
  explicit TempDir(const std::string &base);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const {
    return path_;
  }
  std::string file(const std::string &name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

bool write_file(const std::string &path, const std::string &content);
// Whole content; empty when the file cannot be read (see file_exists).
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The names in folder dir (not those starting with "."), sorted; empty when
// it cannot be read.
std::vector<std::string> entries_of(const std::string &dir);

// Number of non-overlapping occurrences of needle in hay (0 for an empty
// needle).
int count_occurrences(const std::string &hay, const std::string &needle);

// Polls pred every 10 ms until it holds or the time is up. Returns pred().
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit);

// Threads of this process as the kernel sees them, so a test can wait until
// another thread is really waiting inside a call (on a lock, a condition
// variable or a pause) before it acts, instead of sleeping and hoping the
// thread got that far. this_thread_id() is the caller's kernel thread id.
pid_t this_thread_id();
// True when thread `tid` of this process is asleep in the kernel (state S
// or D), false when it runs, is ready to run or is gone.
bool thread_asleep(pid_t tid);
// How often thread `tid` has given up the CPU to wait (its voluntary context
// switches); -1 when it is gone. Each pause or wait it enters adds one.
long thread_waits(pid_t tid);
// Waits up to `limit` until thread `tid` is asleep, having gone to sleep at
// least `more_than` times in all (thread_waits); returns whether it is.
bool wait_thread_asleep(pid_t tid, std::chrono::milliseconds limit, long more_than = 0);

// The positive whole number in environment variable `name`, or `fallback`
// when it is unset, not a number or not positive.
int env_count(const char *name, int fallback);

// A TCP port on 127.0.0.1 that was free a moment ago and that no other test
// process is given while this one lives (nor this one again).
int free_port();
// A TCP socket listening on addr:port (IPv4, SO_REUSEADDR, close-on-exec);
// -1 when it cannot be bound.
int tcp_listen(const std::string &addr, int port);

// A child process started with execve (no shell). Killed (SIGKILL to its
// process group) and reaped on destruction unless it was already reaped.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // argv[0] is the program path. env entries are added to (or replace those
  // of) the test's own environment. stdout and stderr go to out_path when it
  // is not empty. stdin is /dev/null unless stdin_pipe is true, when
  // write_stdin/close_stdin feed it. Returns false when it did not start.
  bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
             const std::string &out_path, const std::string &cwd = "", bool stdin_pipe = false);
  bool write_stdin(const std::string &text);
  void close_stdin();
  // Waits up to `limit` for the child to end; returns true and stores the
  // exit status (or 128 + signal) when it ended.
  bool wait_exit(std::chrono::milliseconds limit, int *status);
  bool running();
  void kill_now(int sig = 9);
  pid_t pid() const {
    return pid_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace ts_test
