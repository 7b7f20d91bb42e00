// System-test harness: the real station binary on a simulated board in a
// fresh temporary folder, with its standard output read through a pipe.
//
// A Station writes a settings file (loopback probe addresses, a simulated
// board, serial lines that do not exist unless a test names others), the
// provisioning files a test asks for, starts the binary with a time zone in
// which local midnight is hours away, and collects everything it prints.
// The process group is killed when the Station goes out of scope.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"

namespace ts_sys {

using namespace std::chrono_literals;

class Station {
 public:
  Station();
  ~Station();
  Station(const Station &) = delete;
  Station &operator=(const Station &) = delete;

  // Settings written at start(); set() replaces or adds a key, drop() leaves
  // it out of the file.
  void set(const std::string &key, const std::string &value) {
    settings_[key] = value;
  }
  void drop(const std::string &key) {
    settings_.erase(key);
  }
  // Extra environment for the station process (TZ can be replaced here, and
  // TAGSTATION_CONFIG to name another settings file).
  void env(const std::string &key, const std::string &value) {
    env_[key] = value;
  }

  // Starts the station. The working folder holds savedDevSn ("TS0001") and
  // mqttRawPassword unless the test removed or replaced them first.
  bool start(bool stdin_pipe = false);

  // Everything the station printed so far (standard output and error).
  std::string output();
  // Waits until the output holds `text`.
  bool wait_for(const std::string &text, std::chrono::milliseconds limit = 10s);
  // Occurrences of `text` in the output.
  int count(const std::string &text);
  // The output's lines with their "[MM-DD hh:mm:ss.mmm] " prefixes removed.
  std::vector<std::string> lines();

  bool send(const std::string &text) {
    return child_.write_stdin(text);
  }
  void close_stdin() {
    child_.close_stdin();
  }
  // Waits for the station to end; then everything it printed is in output().
  bool wait_exit(std::chrono::milliseconds limit, int *status);
  bool running() {
    return child_.running();
  }
  pid_t pid() const {
    return child_.pid();
  }

  std::string work_file(const std::string &name) const {
    return work_ + "/" + name;
  }
  std::string board_file(const std::string &name) const {
    return board_ + "/" + name;
  }
  std::string board_log() const {
    return ts_test::read_file(board_file("board.log"));
  }
  const std::string &work_dir() const {
    return work_;
  }
  const std::string &board_dir() const {
    return board_;
  }
  std::string config_path() const {
    return dir_.file("station.conf");
  }

  // A POSIX TZ value in which the local hour is now about noon, so the
  // nightly reboot at 00:00:10 is hours away.
  static std::string far_from_midnight_tz();
  // True when this user may send ICMP echo (so the station's network wait
  // on loopback can end); sets *why otherwise.
  static bool probe_works(std::string *why);

  // The preload library of libfaketime (Debian package faketime), or "" when
  // it is not installed.
  static std::string libfaketime();
  // Runs the station under the libfaketime library `lib` in TZ "UTC-8": its
  // wall clock starts at the local time `start` ("@YYYY-MM-DD hh:mm:ss") and
  // runs on from there; the monotonic clock stays real.
  void fake_wall_clock(const std::string &lib, const std::string &start);

 private:
  void reader_loop();

  ts_test::TempDir dir_;
  std::string work_;
  std::string board_;
  std::map<std::string, std::string> settings_;
  std::string why_;  // the rig description could not be read: start() fails
  std::map<std::string, std::string> env_;
  ts_test::Child child_;
  int fifo_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drained_{false};  // the last read found the pipe empty and closed
  std::mutex mu_;
  std::string out_;
};

// Drops the "[MM-DD hh:mm:ss.mmm] " prefixes from the start of every line.
std::vector<std::string> strip_stamps(const std::string &text);

// CPU ticks (utime + stime) used so far by one thread or a whole process
// (/proc/<pid>/task/<tid>/stat or /proc/<pid>/stat); -1 when unreadable.
long cpu_ticks(pid_t pid, pid_t tid = 0);

}  // namespace ts_sys
