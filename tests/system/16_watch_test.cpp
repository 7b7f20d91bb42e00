// The technician's live view: `tagstationctl watch` against the real station
// with mosquitto and the virtual radio module. A key press on the module
// shows in a terminal (a pseudo-terminal, as a technician's shell has) and
// Ctrl-C ends the view; a watcher that does not read while the station is
// flooded with tag events and status requests holds up no reply, head
// frame or payload, and when it reads again it is told exactly how many
// events it lost; more watchers than the limit are turned away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event_ring.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagRig;

namespace {

const std::string kCtl = std::string(TAGSTATION_BINARY_DIR) + "/tagstationctl";

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// tagstationctl on a pseudo-terminal of its own: its standard output is a
// terminal and the terminal's Ctrl-C reaches it as SIGINT.
class PtyCtl {
 public:
  ~PtyCtl() {
    if (pid_ > 0 && !reaped_) {
      (void)kill(pid_, SIGKILL);
      (void)waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
      (void)close(master_);
  }

  bool start(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    if (pid_ < 0)
      return false;
    (void)fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Waits for `text` in what the terminal showed after offset *from (then
  // moved past it). Returns the monotonic time in microseconds at which the
  // bytes holding it were read, or -1 when it did not come within `limit`.
  int64_t wait_for(const std::string &text, std::chrono::milliseconds limit, size_t *from) {
    const int64_t end = steady_us() + limit.count() * 1000;
    for (;;) {
      size_t at = seen_.find(text, *from);
      if (at != std::string::npos) {
        *from = at + text.size();
        return last_read_us_;
      }
      const int64_t left_ms = (end - steady_us()) / 1000;
      if (left_ms <= 0)
        return -1;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left_ms)) <= 0)
        continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN)
        continue;
      if (n <= 0)
        return -1;  // the terminal closed: the client ended
      last_read_us_ = steady_us();
      seen_.append(buf, static_cast<size_t>(n));
    }
  }

  // Types a control key on the terminal: Ctrl-C (0x03), Ctrl-S (0x13).
  bool type(char key) {
    return write(master_, &key, 1) == 1;
  }

  // True while the client sits in a write(): /proc/PID/syscall names the
  // system call it waits in.
  bool in_write() const {
    const std::string call = ts_test::read_file("/proc/" + std::to_string(pid_) + "/syscall");
    return !call.empty() && strtol(call.c_str(), nullptr, 10) == SYS_write;
  }

  // Waits for the exit; true with the status in *status.
  bool wait_exit(std::chrono::milliseconds limit, int *status) {
    const bool done = ts_test::wait_until(
        [&] {
          char buf[4096];
          while (read(master_, buf, sizeof buf) > 0) {  // keep the terminal drained
          }
          return waitpid(pid_, status, WNOHANG) == pid_;
        },
        limit);
    reaped_ = done;
    return done;
  }

  const std::string &seen() const {
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string seen_;
  int64_t last_read_us_ = 0;
};

int connect_control(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
    return fd;
  if (fd >= 0)
    (void)close(fd);
  return -1;
}

// A watcher on a raw connection: the test decides when it reads.
struct RawWatcher {
  int fd = -1;
  std::string got;
  ~RawWatcher() {
    if (fd >= 0)
      (void)close(fd);
  }
  bool start(const std::string &path, const std::string &request) {
    fd = connect_control(path);
    return fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
  }
  // Reads until `text` has come (or `limit` passed); true when it came.
  bool read_until(const std::string &text, std::chrono::milliseconds limit) {
    const int64_t end = steady_us() + limit.count() * 1000;
    while (got.find(text) == std::string::npos) {
      const int64_t left_ms = (end - steady_us()) / 1000;
      if (left_ms <= 0)
        return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left_ms)) <= 0)
        continue;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the station closes the connection; false when it did not
  // within `limit`.
  bool read_to_end(std::chrono::milliseconds limit) {
    const int64_t end = steady_us() + limit.count() * 1000;
    for (;;) {
      const int64_t left_ms = (end - steady_us()) / 1000;
      if (left_ms <= 0)
        return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left_ms)) <= 0)
        continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        return true;
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

// Runs tagstationctl with args to the end; returns its exit status, its
// output (both streams) in *out.
int ctl(const ts_test::TempDir &tmp, const std::vector<std::string> &args, std::string *out) {
  std::vector<std::string> argv{kCtl};
  argv.insert(argv.end(), args.begin(), args.end());
  ts_test::Child child;
  const std::string path = tmp.file("ctl.out");
  (void)unlink(path.c_str());
  if (!child.start(argv, {}, path))
    return -1;
  int status = -1;
  if (!child.wait_exit(15s, &status))
    return -1;
  *out = ts_test::read_file(path);
  return status;
}

// What a JSON watch stream told, checked line by line: every line one
// object, every event numbered one after the other from the start number
// of its "watching" line, except where a "lost" line accounts for the gap.
struct StreamAccount {
  int lines = 0, events = 0, bad = 0;
  uint64_t lost = 0;
  int lost_lines = 0;
  std::vector<std::string> problems;
};

StreamAccount account(const std::string &stream) {
  StreamAccount a;
  std::istringstream in(stream);
  std::string line;
  bool started = false;
  int64_t expect = 0;
  while (std::getline(in, line)) {
    ++a.lines;
    json_object *o = json_tokener_parse(line.c_str());
    json_object *kind = nullptr;
    if (o == nullptr || !json_object_object_get_ex(o, "kind", &kind)) {
      ++a.bad;
      a.problems.push_back("not an object with a kind: " + line);
      json_object_put(o);
      continue;
    }
    const std::string k = json_object_get_string(kind);
    json_object *v = nullptr;
    if (k == "watching") {
      started = json_object_object_get_ex(o, "seq", &v);
      expect = started ? json_object_get_int64(v) : 0;
    } else if (k == "lost") {
      ++a.lost_lines;
      const int64_t n = json_object_object_get_ex(o, "count", &v) ? json_object_get_int64(v) : 0;
      if (n <= 0)
        a.problems.push_back("a lost line without a count: " + line);
      a.lost += static_cast<uint64_t>(n);
      expect += n;
    } else {
      ++a.events;
      const int64_t seq = json_object_object_get_ex(o, "seq", &v) ? json_object_get_int64(v) : -1;
      if (!started || seq != expect)
        a.problems.push_back("event " + std::to_string(seq) + " where " + std::to_string(expect) +
                             " was due: " + line);
      expect = seq + 1;
    }
    json_object_put(o);
  }
  return a;
}

// The whole lines of `stream` before the line that holds `text`.
std::string before_line_of(const std::string &stream, const std::string &text) {
  const size_t at = stream.find(text);
  const size_t start = at == std::string::npos ? std::string::npos : stream.rfind('\n', at);
  return start == std::string::npos ? std::string() : stream.substr(0, start + 1);
}

struct WatchRig {
  ts_test::TempDir tmp;
  TagRig rig;
  std::string socket_path = tmp.file("control");

  bool start(const std::vector<std::string> &vradio_args) {
    return rig.start({{"control_socket", socket_path}}, vradio_args);
  }
};

// A peer on the control socket's path that plays the station's side of one
// exchange: it takes one request line, then sends `answer` in the pieces
// that `cuts` (offsets into it) make, each only once the client has read
// everything before it (SIOCOUTQ of a Unix socket counts the bytes its
// peer has not read yet), so every piece is one read of the client; then
// it closes.
class PiecewisePeer {
 public:
  PiecewisePeer(const std::string &path, std::string answer, std::vector<size_t> cuts)
      : answer_(std::move(answer)), cuts_(std::move(cuts)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (void)snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    (void)unlink(path.c_str());
    ok_ = listener_ >= 0 &&
          bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
          listen(listener_, 1) == 0;
    if (ok_)
      thread_ = std::thread([this] { serve(); });
  }
  ~PiecewisePeer() {
    if (thread_.joinable())
      thread_.join();
    if (listener_ >= 0)
      (void)close(listener_);
  }
  bool ok() const {
    return ok_;
  }
  // The request line the client sent (after the exchange).
  std::string request() {
    if (thread_.joinable())
      thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1)
      return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n')
      request_.push_back(c);
    size_t from = 0;
    std::vector<size_t> ends = cuts_;
    ends.push_back(answer_.size());
    for (size_t end : ends) {
      if (send(fd, answer_.data() + from, end - from, MSG_NOSIGNAL) !=
          static_cast<ssize_t>(end - from))
        break;
      from = end;
      (void)ts_test::wait_until(
          [&] {
            int unread = -1;
            return ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
          },
          10s);
    }
    (void)close(fd);
  }

  std::string answer_;
  std::vector<size_t> cuts_;
  int listener_ = -1;
  bool ok_ = false;
  std::string request_;
  std::thread thread_;
};

// Regression: tagstationctl watch told an error line from the stream by
// its first read alone (six bytes or more), so an answer that came a byte
// at a time ("error: busy, too many watchers") went to standard output as
// if it were the stream, and the view ended with status 2 instead of 1.
// Every answer in whole, one byte a read, and split in two at every offset
// gives the same output, error stream and exit status.
TEST(Watch, TagstationctlReadsAnswersInPiecesOfAnySize) {
  ts_test::TempDir tmp;
  const std::string socket_path = tmp.file("control");
  struct Case {
    std::vector<std::string> args;
    const char *request;
    std::string answer;
    int status;
    bool to_stderr;    // the answer goes to standard error
    const char *said;  // more on standard error ("": nothing)
  };
  const std::string stream =
      "watching station TS0001\n12:00:00.000  key        00A1B2C3  battery 2987  version 0102  "
      "line back\n";
  const Case cases[] = {
      {{"watch"}, "watch", "error: busy, too many watchers\n", 1, true, ""},
      {{"watch"}, "watch", stream, 2, false, "tagstationctl: the station ended the watch\n"},
      {{"watch", "--json"},
       "watch --json",
       "{\"kind\":\"watching\"}\n",
       2,
       false,
       "tagstationctl: the station ended the watch\n"},
      {{"status"}, "status", "station TS0001\ncloud connected\n", 0, false, ""},
      {{"status"}, "status", "error: busy, try again\n", 1, true, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::vector<size_t>> splits{{}};  // whole
    std::vector<size_t> bytes;
    for (size_t k = 1; k < c.answer.size(); ++k) {
      bytes.push_back(k);
      splits.push_back({k});
    }
    splits.push_back(bytes);
    for (const std::vector<size_t> &cuts : splits) {
      SCOPED_TRACE(c.request + std::string(" / ") + c.answer.substr(0, 12) + " / " +
                   (cuts.size() > 1 ? "one byte a read"
                    : cuts.empty()  ? "whole"
                                    : std::to_string(cuts[0])));
      PiecewisePeer peer(socket_path, c.answer, cuts);
      ASSERT_TRUE(peer.ok());
      std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$CTL_ERR\"",
                                    kCtl,      "-s", socket_path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ts_test::Child child;
      const std::string out = tmp.file("ctl.out"), err = tmp.file("ctl.err");
      (void)unlink(out.c_str());
      (void)unlink(err.c_str());
      ASSERT_TRUE(child.start(argv, {{"CTL_ERR", err}}, out));
      int status = -1;
      ASSERT_TRUE(child.wait_exit(15s, &status));
      EXPECT_EQ(peer.request(), c.request);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(ts_test::read_file(out), c.to_stderr ? "" : c.answer);
      EXPECT_EQ(ts_test::read_file(err), (c.to_stderr ? c.answer : "") + c.said);
    }
  }
}

// The technician's case: a key press on a tag shows in the terminal at once
// with serial, battery and line; a light command shows with its reply, the
// gate and the light-off; Ctrl-C ends the view with exit status 0, even
// while the terminal is stopped and the view waits to write. The tag table
// then lists the weakest tag first. The time
// from the module's frame to the line on the terminal is printed.
TEST(Watch, AKeyPressShowsInTheTerminalAndCtrlCEndsIt) {
  REQUIRE_RIG();
  WatchRig w;
  ASSERT_TRUE(w.start({"--unit-ms", "50", "--events", "back", "--serials", "00A1B2C3,00A1B2C4"}))
      << w.rig.why();
  TagRig &rig = w.rig;
  ASSERT_TRUE(rig.vradio.command("battery 00A1B2C4 2987"));
  ASSERT_TRUE(rig.vradio.command("battery 00A1B2C3 3001"));
  PtyCtl term;
  ASSERT_TRUE(term.start({"-s", w.socket_path, "watch"}));
  size_t from = 0;
  ASSERT_GE(term.wait_for("watching station TS0001", 10s, &from), 0) << term.seen();

  const uint64_t before = rig.vradio.last_seq();
  ASSERT_TRUE(rig.vradio.command("press 00A1B2C4"));
  const int64_t shown_us = term.wait_for("key        00A1B2C4  battery 2987  version ", 10s, &from);
  ASSERT_GE(shown_us, 0) << term.seen();
  ASSERT_GE(term.wait_for("line back", 1s, &from), 0) << term.seen();
  ts_test::VradioFrame frame;
  ASSERT_TRUE(rig.vradio.wait_frame(
      [](const ts_test::VradioFrame &f) {
        return f.dir == "tx" && f.line == "back" && f.kind == "event" &&
               f.field("sn") == "00A1B2C4";
      },
      5s, &frame, before));
  const double latency_ms = static_cast<double>(shown_us - frame.t_us) / 1000.0;
  printf("watch: key press frame to terminal line %.2f ms\n", latency_ms);
  ::testing::Test::RecordProperty("key_press_to_terminal_us",
                                  std::to_string(shown_us - frame.t_us));

  // A light command: taken, answered, the gate taken and opened, the light
  // off (the last two in either order: the module's closing word and the
  // tag's light-off race).
  ASSERT_TRUE(rig.publish(command("W1", "3015", ts_sys::light_on_data("00A1B2C3", "1"))));
  Reply r;
  ASSERT_TRUE(rig.wait_reply("W1", &r));
  for (const char *line : {"command    3015  id W1", "reply      id W1  ok", "gate       taken"}) {
    SCOPED_TRACE(line);
    ASSERT_GE(term.wait_for(line, 10s, &from), 0) << term.seen();
  }
  for (const char *line : {"gate       open", "light-off  00A1B2C3  battery 3001  version "}) {
    SCOPED_TRACE(line);
    size_t after_taken = from;
    ASSERT_GE(term.wait_for(line, 10s, &after_taken), 0) << term.seen();
  }
  // Nothing about the cloud's side that is not in the list: no secret.
  EXPECT_EQ(term.seen().find("test-raw-password"), std::string::npos);

  // Ctrl-C ends the view even while it waits to write to a stopped
  // terminal: Ctrl-S stops the output, a stream of periodic reports fills
  // the terminal until the client sits in its write, then Ctrl-C.
  ASSERT_TRUE(term.type('\x13'));
  ASSERT_TRUE(rig.vradio.command("periodic 1"));
  const bool stuck = ts_test::wait_until([&] { return term.in_write(); }, 20s);
  ASSERT_TRUE(rig.vradio.command("periodic off"));
  ASSERT_TRUE(stuck) << "the client never waited in a write to the stopped terminal";
  ASSERT_TRUE(term.type('\x03'));
  int status = -1;
  ASSERT_TRUE(term.wait_exit(10s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The station took the watcher's going: a status page still comes.
  std::string page;
  EXPECT_EQ(ctl(w.tmp, {"-s", w.socket_path, "status"}, &page), 0) << page;

  // The weakest tag first, through the real client: both tags are in the
  // table once the collector has passed.
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        return ctl(w.tmp, {"-s", w.socket_path, "tags"}, &page) == 0 &&
               page.rfind("2 tags heard", 0) == 0;
      },
      10s))
      << page;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string starts;
  };
  const Case cases[] = {
      {{"tags", "--sort", "battery"},
       0,
       "2 tags heard, lowest battery first\nserial    battery  last heard\n00A1B2C4     2987  "},
      {{"tags", "--since", "1d", "--sort", "battery", "--json"},
       0,
       R"({"tags":[{"sn":"00A1B2C4","battery":2987,)"},
      {{"tags", "--json", "--since", "10m"}, 0, R"({"tags":[{"sn":"00A1B2C)"},
      {{"tags", "--sort", "volts"}, 1, "error: --sort takes heard or battery\n"},
      {{"tags", "--since", "soon"}, 1, "error: --since takes"},
      {{"tags", "--since"}, 2, "usage:"},
      {{"watch", "--since", "1m"}, 2, "usage:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"-s", w.socket_path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ctl(w.tmp, args, &page), c.status) << page;
    EXPECT_EQ(page.rfind(c.starts, 0), 0u) << page;
  }

  // A command refused "search busy" while a search is open shows as every
  // command does: its command line (no type: nothing of it is read but its
  // id), then its reply. Last, since the window stays open for a while.
  RawWatcher busy;
  ASSERT_TRUE(busy.start(w.socket_path, "watch\n"));
  ASSERT_TRUE(busy.read_until("watching station TS0001\n", 10s));
  ASSERT_TRUE(rig.publish(command("S1", "5005", R"({"scene":"1","timeout":"60"})")));
  ASSERT_TRUE(rig.station.wait_for("searchTimeOut:60", 10s)) << rig.station.output();
  ASSERT_TRUE(rig.publish(command("W2", "3015", ts_sys::light_on_data("00A1B2C3", "1"))));
  ASSERT_TRUE(rig.wait_reply("W2", &r));
  EXPECT_EQ(r.msg, "search busy");
  size_t at = 0;
  for (const char *line :
       {"command    5005  id S1\n", "command    -  id W2\n", "reply      id W2  search busy\n"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(busy.read_until(line, 10s)) << busy.got;
    const size_t found = busy.got.find(line, at);
    ASSERT_NE(found, std::string::npos) << busy.got;  // after the line before it
    at = found;
  }
}

// A watcher that never reads while tag events flood the station, status
// pages are asked for as fast as they come and the cloud sends light
// commands: every command is answered and its head and payload reach the
// module; the watcher is then told how many events it lost, and its stream
// accounts for every event number. A watcher that reads (tagstationctl
// watch --json into a file) goes on; a fifth watcher is turned away.
TEST(Watch, ASlowWatcherLosesLinesAndNeverHoldsUpTheStation) {
  REQUIRE_RIG();
  WatchRig w;
  // 200 tags for the flood of periodic reports, on the event line only.
  ASSERT_TRUE(w.start({"--unit-ms", "50", "--events", "back", "--tags", "200"})) << w.rig.why();
  TagRig &rig = w.rig;

  RawWatcher slow;
  ASSERT_TRUE(slow.start(w.socket_path, "watch --json\n"));
  ASSERT_TRUE(slow.read_until("\"kind\":\"watching\"", 10s)) << slow.got;
  ts_test::Child reader;
  const std::string reader_out = w.tmp.file("reader.out");
  ASSERT_TRUE(reader.start({kCtl, "-s", w.socket_path, "watch", "--json"}, {}, reader_out));
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        return ts_test::read_file(reader_out).find("\"kind\":\"watching\"") != std::string::npos;
      },
      10s));
  RawWatcher third, fourth, fifth;
  ASSERT_TRUE(third.start(w.socket_path, "watch\n"));
  ASSERT_TRUE(third.read_until("watching station TS0001\n", 10s)) << third.got;
  ASSERT_TRUE(fourth.start(w.socket_path, "watch\n"));
  ASSERT_TRUE(fourth.read_until("watching station TS0001\n", 10s)) << fourth.got;
  ASSERT_TRUE(fifth.start(w.socket_path, "watch\n"));
  EXPECT_TRUE(fifth.read_to_end(10s)) << "the station closes it after its one line";
  EXPECT_EQ(fifth.got, "error: busy, too many watchers\n");
  std::string busy;
  EXPECT_EQ(ctl(w.tmp, {"-s", w.socket_path, "watch"}, &busy), 1) << busy;
  EXPECT_EQ(busy, "error: busy, too many watchers\n");

  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::thread flood([&] {
    while (!stop.load()) {
      RawWatcher page;  // one status request
      if (page.start(w.socket_path, "status\n") && page.read_until("tagstation ", 5s))
        pages.fetch_add(1);
    }
  });
  // Far more events than the ring and the watcher's buffers hold: the
  // slow watcher must lose some, whatever the scheduler does.
  constexpr int64_t kFloodEvents = 6 * kEventRingSize;
  ASSERT_TRUE(rig.vradio.command("periodic 20"));
  const uint64_t before = rig.vradio.last_seq();
  constexpr int kCommands = 5;
  std::string why;
  EXPECT_TRUE(ts_sys::light_ons_carried_out(rig, kCommands, &why)) << why;
  // The flood goes on until the station has taken enough events.
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        int64_t taken = 0;
        for (const auto &f : rig.vradio.frames(before))
          taken += f.dir == "tx" && f.kind == "event" ? 1 : 0;
        return taken >= kFloodEvents;
      },
      60s));
  ASSERT_TRUE(rig.vradio.command("periodic off"));
  stop.store(true);
  flood.join();
  EXPECT_GT(pages.load(), 0);

  // A last command marks the end of the stream for every watcher.
  ASSERT_TRUE(rig.publish(command("END", "3015", ts_sys::light_on_data("00A1B2C3", "1"))));
  Reply r;
  ASSERT_TRUE(rig.wait_reply("END", &r, 10s));
  const std::string end_line = R"("kind":"reply","id":"END","msg":"ok")";
  ASSERT_TRUE(slow.read_until(end_line, 20s)) << slow.got.size() << " bytes";
  StreamAccount a = account(before_line_of(slow.got, end_line));
  EXPECT_EQ(a.bad, 0);
  EXPECT_TRUE(a.problems.empty()) << a.problems.front();
  EXPECT_GT(a.lost, 0u) << "a watcher that did not read lost nothing";
  EXPECT_GE(a.lost_lines, 1);
  printf("watch: the slow watcher got %d events and lost %llu\n", a.events,
         static_cast<unsigned long long>(a.lost));

  ASSERT_TRUE(ts_test::wait_until(
      [&] { return ts_test::read_file(reader_out).find(end_line) != std::string::npos; }, 20s));
  const std::string read_stream = ts_test::read_file(reader_out);
  StreamAccount b = account(before_line_of(read_stream, end_line));
  EXPECT_EQ(b.bad, 0);
  EXPECT_TRUE(b.problems.empty()) << b.problems.front();
  EXPECT_GT(b.events, 0);
  for (int i = 0; i < kCommands; ++i) {
    const std::string id = "F" + std::to_string(i);
    if (b.lost == 0) {
      EXPECT_NE(read_stream.find(R"("kind":"reply","id":")" + id + R"(","msg":"ok")"),
                std::string::npos)
          << id;
    }
  }
  printf("watch: the reading watcher got %d events and lost %llu\n", b.events,
         static_cast<unsigned long long>(b.lost));
  EXPECT_TRUE(rig.station.running());
}

}  // namespace
