/*
 * Runs the station binary as a child process in temporary folders and gathers its output while it
 * runs. The constructor prepares settings, environment and provisioning files, which a test may
 * change until start() writes the settings file and launches the child. Output travels through a
 * named pipe to a reader thread, which appends it to out_ under mu_; output() copies that text
 * under the same lock, and the searching and counting methods work on such copies. The drained_
 * flag lets wait_exit() hold back until the reader has caught up with a child that has ended.
 */
#include "system/harness/station_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "system/harness/rig_description.h"

namespace ts_sys {

Station::Station() {
  work_ = dir_.file("work");
  board_ = dir_.file("board");
  (void)mkdir(work_.c_str(), 0755);
  (void)mkdir(board_.c_str(), 0755);
  // The common rows; serial lines in a folder that does not exist unless a
  // test names others.
  const ts_test::rig_values places = {{"workdir", work_},
                                      {"board_dir", board_},
                                      {"lines", dir_.file("no-lines")},
                                      {"probe", "127.0.0.1"},
                                      {"mqtt_host", "127.0.0.1"},
                                      {"mqtt_port", std::to_string(ts_test::free_port())}};
  // A failure leaves its reason in why_, since a constructor cannot return one; start() prints it
  // and returns false.
  if (!ts_test::rig_station_settings(places, &settings_, &why_))
    settings_.clear();
  settings_["device_service_url"] = "https://127.0.0.1:1/device/modifyRegisterInfo";
  (void)ts_test::write_file(work_file("savedDevSn"), "TS0001");
  (void)ts_test::write_file(work_file("mqttRawPassword"), "test-raw-password");
  env_["TZ"] = far_from_midnight_tz();
}

Station::~Station() {
  // Order matters: the child goes first, then the reader is told to stop and joined, and the
  // descriptor is closed last because the reader polls and reads it until then.
  child_.kill_now(9);
  int st = 0;
  (void)child_.wait_exit(2s, &st);
  stop_.store(true);
  if (reader_.joinable())
    reader_.join();
  if (fifo_fd_ >= 0)
    (void)close(fifo_fd_);
}

bool Station::start(bool stdin_pipe) {
  if (!why_.empty()) {
    fprintf(stderr, "station harness: %s\n", why_.c_str());
    return false;
  }
  if (!ts_test::write_file(config_path(), ts_test::rig_settings_text(settings_)))
    return false;
  std::string fifo = dir_.file("stdout.fifo");
  if (mkfifo(fifo.c_str(), 0600) != 0)
    return false;
  // The read end is opened before the child opens the pipe for writing, and O_NONBLOCK lets this
  // call return while there is no writer yet; a blocking open would wait here for a child that is
  // started further down.
  fifo_fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo_fd_ < 0)
    return false;
  reader_ = std::thread([this] { reader_loop(); });
  std::map<std::string, std::string> env = env_;
  if (env.count("TAGSTATION_CONFIG") == 0)
    env["TAGSTATION_CONFIG"] = config_path();
  return child_.start({TAGSTATION_BIN}, env, fifo, work_, stdin_pipe);
}

void Station::reader_loop() {
  std::ofstream copy(dir_.file("output.txt"), std::ios::binary);
  char buf[4096];
  while (!stop_.load()) {
    pollfd p{fifo_fd_, POLLIN, 0};
    (void)poll(&p, 1, 50);
    // Without data this gives 0 when no writer has the pipe open and -1 when a writer is merely
    // quiet, so only 0 sets drained_. The sleep below matters after the writer closes, when poll()
    // returns at once and the loop would spin.
    ssize_t r = read(fifo_fd_, buf, sizeof buf);
    if (r > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      drained_.store(false);
      out_.append(buf, static_cast<size_t>(r));
      copy.write(buf, r);
      copy.flush();
    } else {
      if (r == 0)
        drained_.store(true);
      std::this_thread::sleep_for(20ms);
    }
  }
}

bool Station::wait_exit(std::chrono::milliseconds limit, int *status) {
  if (!child_.wait_exit(limit, status))
    return false;
  // The writer side is closed now: the next empty read means all is read.
  drained_.store(false);
  (void)ts_test::wait_until([&] { return drained_.load(); }, 2s);
  // True also when the reader did not catch up within the two seconds, for example because a
  // process the station started still holds the pipe open.
  return true;
}

std::string Station::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

bool Station::wait_for(const std::string &text, std::chrono::milliseconds limit) {
  return ts_test::wait_until([&] { return output().find(text) != std::string::npos; }, limit);
}

int Station::count(const std::string &text) {
  std::string out = output();
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
    ++n;
  return n;
}

std::vector<std::string> Station::lines() {
  return strip_stamps(output());
}

std::string Station::far_from_midnight_tz() {
  time_t now = time(nullptr);
  struct tm utc {};
  (void)gmtime_r(&now, &utc);
  // At 20:00 UTC the offset is -8, giving "UTC+8" and local noon; at 05:00 it is 7, giving
  // "UTC-7".
  int offset = 12 - utc.tm_hour;  // local = UTC + offset, about noon
  if (offset > 12)
    offset -= 24;
  // POSIX TZ counts west of UTC as positive: "UTC-3" is three hours ahead.
  return offset >= 0 ? "UTC-" + std::to_string(offset) : "UTC+" + std::to_string(-offset);
}

bool Station::probe_works(std::string *why) {
  // The station's probe needs a raw ICMP socket (root) or an unprivileged
  // ICMP echo socket (net.ipv4.ping_group_range); either will do here.
  for (int type : {SOCK_RAW, SOCK_DGRAM}) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      (void)close(fd);
      return true;
    }
  }
  if (why != nullptr) {
    *why =
        "the reachability probe gets no answer from 127.0.0.1 here (run as root, or allow "
        "unprivileged ICMP echo: sudo sysctl -w net.ipv4.ping_group_range='0 2147483647')";
  }
  return false;
}

std::string Station::libfaketime() {
  std::string lib;
  for (const char *p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                        "/usr/lib/faketime/libfaketime.so.1"}) {
    if (access(p, R_OK) == 0)
      lib = p;
  }
  return lib;
}

void Station::fake_wall_clock(const std::string &lib, const std::string &start) {
  // Eight hours ahead of UTC. These entries replace the constructor's TZ and must be set before
  // start(), which copies env_.
  env("TZ", "UTC-8");
  env("LD_PRELOAD", lib);
  env("FAKETIME", start);  // read as local time
  env("FAKETIME_DONT_RESET", "1");
  env("FAKETIME_DONT_FAKE_MONOTONIC", "1");
}

std::vector<std::string> strip_stamps(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Threads log their prefix and their message in two writes, so a line
    // can carry the prefixes of other threads' messages too.
    while (line.size() >= 21 && line[0] == '[' && line[19] == ']' && line[20] == ' ') {
      // The prefix is 21 characters long: brackets at 0 and 19 around 18 characters of date and
      // time, then a blank.
      line = line.substr(21);
    }
    out.push_back(line);
  }
  return out;
}

long cpu_ticks(pid_t pid, pid_t tid) {
  std::string path = tid > 0
                         ? "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"
                         : "/proc/" + std::to_string(pid) + "/stat";
  std::string stat = ts_test::read_file(path);
  // The process name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last closing one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14)
      utime = strtol(field.c_str(), nullptr, 10);
    if (i == 15)
      stime = strtol(field.c_str(), nullptr, 10);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace ts_sys
