// The log, the time helpers and the file helpers against real files in a
// temporary working directory, with the wall clock set through the clock
// seam and the time zone through TZ.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/day.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/random_id.h"
#include "support_common.h"

namespace {

// 2025-05-21 14:03:07 UTC.
constexpr time_t kMay21 = 1747836187;

struct timeval g_now {};
void fixed_clock(struct timeval *tv) {
  *tv = g_now;
}

void set_now(time_t sec, long usec) {
  g_now.tv_sec = sec;
  g_now.tv_usec = usec;
}

void set_tz(const char *tz) {
  (void)setenv("TZ", tz, 1);
  tzset();
}

// Working directory, clock and time zone set for one test, restored after.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    set_tz("UTC0");
    set_now(kMay21, 123000);
    station_set_clock(fixed_clock);
  }
  void TearDown() override {
    station_set_clock(nullptr);
    (void)unsetenv("TZ");
    tzset();
    ASSERT_EQ(chdir(old_cwd_), 0);
  }
  std::string path(const std::string &name) const {
    return dir_.file(name);
  }

  ts_test::TempDir dir_;

 private:
  char old_cwd_[4096] = {};
};

// Sends standard output to a file while it lives; text() flushes and reads.
class CaptureStdout {
 public:
  explicit CaptureStdout(const std::string &file) : file_(file) {
    (void)fflush(stdout);
    saved_ = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)dup2(fd, 1);
    (void)close(fd);
  }
  ~CaptureStdout() {
    restore();
  }
  std::string text() {
    restore();
    return ts_test::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0)
      return;
    (void)fflush(stdout);
    (void)dup2(saved_, 1);
    (void)close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

TEST_F(LogFiles, TimeStampRoundsToTheNearestMillisecond) {
  const struct {
    const char *tz;
    time_t sec;
    long usec;
    const char *stamp;
  } cases[] = {
      {"UTC0", kMay21, 123000, "05-21 14:03:07.123"},
      {"UTC0", kMay21, 999600, "05-21 14:03:08.000"},
      {"UTC0", kMay21, 999499, "05-21 14:03:07.999"},
      {"UTC0", kMay21, 499, "05-21 14:03:07.000"},
      {"UTC0", kMay21, 500, "05-21 14:03:07.001"},
      {"UTC0", 1767225599, 999800, "01-01 00:00:00.000"},  // new year by rounding
      {"XXX-02", kMay21, 5000, "05-21 16:03:07.005"},      // local time, not UTC
      {"XXX+12", kMay21, 0, "05-21 02:03:07.000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stamp);
    set_tz(c.tz);
    set_now(c.sec, c.usec);
    char buf[128];
    memset(buf, 'Z', sizeof buf);
    debug_get_time(buf, sizeof buf);
    EXPECT_STREQ(buf, c.stamp);
  }
  char small[6];
  memset(small, 'Z', sizeof small);
  debug_get_time(small, sizeof small);
  EXPECT_STREQ(small, "05-21");
  debug_get_time(nullptr, 128);  // writes nothing, does not crash
}

// A log line reads the clock once for its stamp and its day's file: both
// read as the separate calls would at the same instant, also where the
// stamp rounds into the next second, day and year.
TEST_F(LogFiles, OneReadingGivesTheStampAndTheDateOfTheSeparateCalls) {
  const struct {
    const char *tz;
    time_t sec;
    long usec;
  } cases[] = {
      {"UTC0", kMay21, 123000},     {"UTC0", kMay21, 999600},
      {"UTC0", kMay21, 499},        {"UTC0", 1767225599, 999800},
      {"UTC0", 1767225599, 999400}, {"XXX-02", 1747870200, 5000},
      {"XXX+12", kMay21, 0},        {"UTC0", 0, 0},
      {"UTC0", 4102444799, 999999},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.usec) + " " + c.tz);
    set_tz(c.tz);
    set_now(c.sec, c.usec);
    char stamp[kDayStampSize];
    char date[kDayDateSize];
    ASSERT_TRUE(day_stamp_and_date(stamp, date));
    char want_stamp[128] = {};
    char want_date[16] = {};
    debug_get_time(want_stamp, sizeof want_stamp);
    day_string(want_date, sizeof want_date);
    EXPECT_STREQ(stamp, want_stamp);
    EXPECT_STREQ(date, want_date);
  }
}

TEST_F(LogFiles, DailyFileIsNamedAfterTheLocalDate) {
  const struct {
    const char *tz;
    time_t sec;
    const char *file;
  } cases[] = {
      {"UTC0", 1747870200, "Log.2025-05-21"},    // 23:30 UTC
      {"XXX-02", 1747870200, "Log.2025-05-22"},  // 01:30 the next day locally
      {"XXX+12", kMay21, "Log.2025-05-21"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    set_tz(c.tz);
    set_now(c.sec, 0);
    CaptureStdout out(path("stdout"));
    EXPECT_EQ(debug_print("line for %s\n", c.file), static_cast<int>(strlen(c.file)) + 10);
    EXPECT_EQ(out.text(), std::string("line for ") + c.file + "\n");
    EXPECT_NE(ts_test::read_file(path(c.file)).find(std::string("line for ") + c.file + "\n"),
              std::string::npos);
  }
  char day[16];
  day_string(day, sizeof day);
  EXPECT_STREQ(day, "2025-05-21");
}

// Regression: the day's file followed the umask (0666 under "umask 000",
// writable by anyone). It is 0640 whatever the umask, made so or found so.
TEST_F(LogFiles, TheDaysFileIsModeSixFortyWhateverTheUmask) {
  struct Case {
    const char *name;
    mode_t umask_value;
    int before;  // mode of a file already there, -1: none
  };
  const Case cases[] = {
      {"umask 000", 000, -1},    {"umask 022", 022, -1},    {"umask 077", 077, -1},
      {"found 0666", 022, 0666}, {"found 0600", 022, 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("Log.2025-05-21");
    (void)unlink(file.c_str());
    if (c.before >= 0) {
      ASSERT_TRUE(ts_test::write_file(file, "earlier\n"));
      ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    log_file_reopen();
    const mode_t old_umask = umask(c.umask_value);
    CaptureStdout out(path("stdout"));
    station_log("a line\n");
    (void)out.text();
    (void)umask(old_umask);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(ts_test::read_file(file).find("] a line\n"), std::string::npos);
  }
}

TEST_F(LogFiles, MessagePatternAppendsAndNeverTruncates) {
  ASSERT_TRUE(ts_test::write_file(path("Log.2025-05-21"), "earlier\n"));
  CaptureStdout out(path("stdout"));
  station_log("net ok\n");
  station_log("value %d%s", 7, "\r\n");
  const std::string expect = "[05-21 14:03:07.123] net ok\n[05-21 14:03:07.123] value 7\r\n";
  EXPECT_EQ(out.text(), expect);
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), "earlier\n" + expect);
}

TEST_F(LogFiles, LinesOfThreadsLoggingAtOnceNeverInterleave) {
  // Regression: the prefix and the message used to be two writes, so a line
  // of one thread could start inside another's ("[t] [t] msg").
  CaptureStdout out(path("stdout"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        station_log("thread %d line %d\n", t, i);
    });
  }
  for (auto &th : threads)
    th.join();
  for (const std::string &text : {out.text(), ts_test::read_file(path("Log.2025-05-21"))}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      ASSERT_TRUE(
          std::regex_match(line, std::regex(R"(\[05-21 14:03:07\.123\] thread \d line \d+)")))
          << line;
    }
    EXPECT_EQ(count, 800);
  }
}

// The lines a thread holds while it writes a frame reach the console and
// the file at the end of the hold, byte for byte what they would have been
// unheld, in the same order, console-only dumps included; a flush sends
// what is held and holds on; lines of another day go to that day's file; a
// hold larger than its room loses nothing.
TEST_F(LogFiles, HeldLinesComeOutAtTheEndAsTheyWouldHaveUnheld) {
  auto sequence = [] {
    station_log("uart_data_receive_ack success:%04x\n", 0x2424);
    station_log("ack:%x\n", 0x2323);
    log_console("%s", "00 00 0b 64 ");
    station_log("\r\n");
    debug_print("plain %s\n", "text");
    station_log("field:%s\n", "a\nforged");
    station_log_verbatim("%s", "speeds:\n1\n2\n");
  };
  std::string want_console, want_file;
  {
    CaptureStdout out(path("stdout"));
    sequence();
    want_console = out.text();
    want_file = ts_test::read_file(path("Log.2025-05-21"));
  }
  ASSERT_EQ(unlink(path("Log.2025-05-21").c_str()), 0);

  CaptureStdout out(path("stdout2"));
  log_hold_begin();
  sequence();
  (void)fflush(stdout);
  EXPECT_EQ(ts_test::read_file(path("stdout2")), "");
  EXPECT_FALSE(ts_test::file_exists(path("Log.2025-05-21")));
  log_hold_end();
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), want_file);
  station_log("after\n");  // not held any more
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), want_file + "[05-21 14:03:07.123] after\n");
  EXPECT_EQ(out.text(), want_console + "[05-21 14:03:07.123] after\n");
}

TEST_F(LogFiles, HoldFlushDayChangeAndOverflowLoseNothing) {
  CaptureStdout out(path("stdout"));
  {
    log_hold_scope hold;
    station_log("one\n");
    log_hold_flush();
    EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), "[05-21 14:03:07.123] one\n");
    station_log("two\n");
    EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), "[05-21 14:03:07.123] one\n");
    set_now(1747872000, 0);  // 00:00:00 the next day
    station_log("three\n");
  }
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")),
            "[05-21 14:03:07.123] one\n[05-21 14:03:07.123] two\n");
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-22")), "[05-22 00:00:00.000] three\n");

  // Far more than a hold has room for, with long lines among them.
  {
    log_hold_scope hold;
    const std::string wide(500, 'w');
    for (int i = 0; i < 300; ++i) {
      if (i % 7 == 0) {
        station_log("line %d %s\n", i, wide.c_str());
      } else {
        station_log("line %d\n", i);
      }
    }
  }
  std::string file = ts_test::read_file(path("Log.2025-05-22"));
  std::istringstream lines(file.substr(strlen("[05-22 00:00:00.000] three\n")));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind("[05-22 00:00:00.000] line " + std::to_string(n), 0), 0u) << line;
    ++n;
  }
  EXPECT_EQ(n, 300);
  const std::string console = out.text();
  EXPECT_NE(console.find(file.substr(strlen("[05-22 00:00:00.000] three\n"))), std::string::npos);
}

// While one thread holds its lines, another's go out as it logs them.
TEST_F(LogFiles, AHoldKeepsOnlyItsOwnThreadsLines) {
  CaptureStdout out(path("stdout"));
  log_hold_scope hold;
  station_log("held\n");
  std::thread other([] { station_log("other\n"); });
  other.join();
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), "[05-21 14:03:07.123] other\n");
}

TEST_F(LogFiles, ControlBytesOfAMessageAreShownAsEscapes) {
  // Outside text inside a message (a payload, a field value) must not start
  // a line that looks like the station's own, nor reach a terminal raw; the
  // message's own final "\n" or "\r\n" stays.
  const struct {
    const char *name;
    std::string message;
    std::string shown;
  } cases[] = {
      {"raw line break", "payload:{\"a\":\"x\n[05-21 03:00:00.000] package installed\"}\n",
       "payload:{\"a\":\"x\\n[05-21 03:00:00.000] package installed\"}\n"},
      {"line break and carriage return", "color:1\r\n[05-21 03:00:00.000] x\n",
       "color:1\\r\\n[05-21 03:00:00.000] x\n"},
      {"terminal escape and return", "sn:\x1b[2K\rnet ok\n", "sn:\\x1b[2K\\rnet ok\n"},
      {"tab, bell, DEL", "a\tb\ac\x7f\n", "a\\tb\\x07c\\x7f\n"},
      {"only the last line break stays", "two\n\n", "two\\n\n"},
      {"own CR LF stays", "uart_data_send_head_lighton:HEAD:2323,05\r\n",
       "uart_data_send_head_lighton:HEAD:2323,05\r\n"},
      {"a lone final CR does not", "cut\r", "cut\\r"},
      {"no line break at all", "cut", "cut"},
      {"line break only", "\n", "\n"},
      {"UTF-8 and backslashes stay",
       "name:Gr\xc3\xbc\xc3\x9f"
       "e \\n \\x1b\n",
       "name:Gr\xc3\xbc\xc3\x9f"
       "e \\n \\x1b\n"},
  };
  const std::string file = path("Log.2025-05-21");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink(file.c_str());
    CaptureStdout out(path("stdout"));
    station_log("%s", c.message.c_str());
    EXPECT_EQ(debug_print("%s", c.message.c_str()), static_cast<int>(c.message.size()));
    const std::string expect = "[05-21 14:03:07.123] " + c.shown + c.shown;
    EXPECT_EQ(out.text(), expect);
    EXPECT_EQ(ts_test::read_file(file), expect);
  }

  // The cut comes first: 511 control bytes are shown in full, and the cut
  // line still ends.
  (void)unlink(file.c_str());
  const std::string bells(600, '\a');
  CaptureStdout out(path("stdout"));
  EXPECT_EQ(debug_print("%s", bells.c_str()), 600);
  std::string shown;
  for (int i = 0; i < 511; ++i)
    shown += "\\x07";
  shown += "\n";
  EXPECT_EQ(out.text(), shown);
  EXPECT_EQ(ts_test::read_file(file), shown);

  // The station's own text over several lines keeps its bytes.
  (void)unlink(file.c_str());
  station_log_verbatim("valid values are %s\n", "\n\t 0\n\t 50");
  EXPECT_EQ(ts_test::read_file(file), "[05-21 14:03:07.123] valid values are \n\t 0\n\t 50\n");
}

TEST_F(LogFiles, EveryLineGoesToTheFileUnderTheDaysNameWhateverHappenedToIt) {
  // The writer holds the day's file open between lines; whatever happened
  // to that file or to the day between two lines, the second line lands in
  // the file a reader finds under the day's name, at once.
  const std::string today = path("Log.2025-05-21");
  ts_test::TempDir other;
  const struct {
    const char *name;
    std::function<void()> between;
    std::map<std::string, std::string> files;  // the log files afterwards
  } cases[] = {
      {"nothing", [] {}, {{today, "[05-21 14:03:07.123] one\n[05-21 14:03:07.123] two\n"}}},
      {"removed by hand",
       [&] { ASSERT_EQ(unlink(today.c_str()), 0); },
       {{today, "[05-21 14:03:07.123] two\n"}}},
      {"renamed away",
       [&] { ASSERT_EQ(rename(today.c_str(), path("saved").c_str()), 0); },
       {{today, "[05-21 14:03:07.123] two\n"}, {path("saved"), "[05-21 14:03:07.123] one\n"}}},
      {"replaced by another file",
       [&] {
         ASSERT_TRUE(ts_test::write_file(path("new"), "other\n"));
         ASSERT_EQ(rename(path("new").c_str(), today.c_str()), 0);
       },
       {{today, "other\n[05-21 14:03:07.123] two\n"}}},
      {"emptied",
       [&] { ASSERT_EQ(truncate(today.c_str(), 0), 0); },
       {{today, "[05-21 14:03:07.123] two\n"}}},
      {"held file let go (pruning)",
       [] { log_file_reopen(); },
       {{today, "[05-21 14:03:07.123] one\n[05-21 14:03:07.123] two\n"}}},
      {"local midnight",
       [] { set_now(1747872000, 100000); },  // 00:00:00.100 on the 22nd
       {{today, "[05-21 14:03:07.123] one\n"},
        {path("Log.2025-05-22"), "[05-22 00:00:00.100] two\n"}}},
      {"the time zone's midnight",
       [] { set_tz("XXX-10"); },  // 00:03:07 on the 22nd
       {{today, "[05-21 14:03:07.123] one\n"},
        {path("Log.2025-05-22"), "[05-22 00:03:07.123] two\n"}}},
      {"another working folder",
       [&] { ASSERT_EQ(chdir(other.path().c_str()), 0); },
       {{today, "[05-21 14:03:07.123] one\n"},
        {other.file("Log.2025-05-21"), "[05-21 14:03:07.123] two\n"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const std::string &f :
         {today, path("Log.2025-05-22"), path("saved"), other.file("Log.2025-05-21")})
      (void)unlink(f.c_str());
    set_tz("UTC0");
    set_now(kMay21, 123000);
    station_log("one\n");
    ASSERT_EQ(ts_test::read_file(today), "[05-21 14:03:07.123] one\n");
    c.between();
    station_log("two\n");
    for (const auto &[file, content] : c.files)
      EXPECT_EQ(ts_test::read_file(file), content) << file;
  }
}

TEST_F(LogFiles, FullStorageLosesWholeLinesOnlyAndTheFileGoesOnAfterwards) {
  // A size limit on the process stands for full storage (it holds for every
  // file, so the console is not captured here): a line that fits only in
  // part is cut off again, so the file never holds a torn line, and once
  // there is room the next lines reach the same file again.
  const std::string file = path("Log.2025-05-21");
  station_log("before\n");
  const std::string before = "[05-21 14:03:07.123] before\n";
  ASSERT_EQ(ts_test::read_file(file), before);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = before.size() + 10;  // room for 10 bytes of the next line
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  station_log("lost while full\n");
  station_log("lost as well\n");
  const std::string while_full = ts_test::read_file(file);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
  station_log("after\n");
  EXPECT_EQ(while_full, before);
  EXPECT_EQ(ts_test::read_file(file), before + "[05-21 14:03:07.123] after\n");
}

TEST_F(LogFiles, LinesOfThreadsStayWholeAndCompleteWhileTheFileIsRenamedAway) {
  // Someone moves the day's file aside again and again while four threads
  // log: every line is in exactly one of the files, whole. Each writer stops
  // at a checkpoint every kStride lines until the next rename has happened;
  // the mover renames as soon as the first writer reaches a checkpoint, so
  // every rename falls while the other writers are still writing and all of
  // them still have lines to come, and each file renamed away holds the line
  // that writer wrote after the rename before.
  constexpr int kWriters = 4, kLines = 200, kStride = 25;
  constexpr int kRenames = kLines / kStride - 1;
  std::mutex m;
  std::condition_variable cv;
  int renamed = 0;        // renames done, under m
  int at_checkpoint = 0;  // highest checkpoint a writer has reached, under m
  std::atomic<int> failed_renames{0};
  std::thread mover([&] {
    for (int n = 0; n < kRenames; ++n) {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return at_checkpoint > n; });
      }
      if (rename(path("Log.2025-05-21").c_str(),
                 path("Log.2025-05-21." + std::to_string(n)).c_str()) != 0)
        failed_renames.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(m);
        renamed = n + 1;
      }
      cv.notify_all();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        station_log("thread %d line %d\n", t, i);
        const int checkpoint = (i + 1) / kStride;
        if ((i + 1) % kStride != 0 || checkpoint > kRenames)
          continue;
        std::unique_lock<std::mutex> lock(m);
        at_checkpoint = std::max(at_checkpoint, checkpoint);
        cv.notify_all();
        cv.wait(lock, [&] { return renamed >= checkpoint; });
      }
    });
  }
  for (auto &th : threads)
    th.join();
  mover.join();
  EXPECT_EQ(failed_renames.load(), 0);
  std::set<std::string> seen;
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("Log.", 0) != 0)
      continue;
    ++files;
    std::istringstream lines(ts_test::read_file(e.path()));
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_TRUE(
          std::regex_match(line, std::regex(R"(\[05-21 14:03:07\.123\] thread \d line \d+)")))
          << line;
      EXPECT_TRUE(seen.insert(line).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  EXPECT_GT(files, 1);
  EXPECT_EQ(files, kRenames + 1);
}

TEST_F(LogFiles, LongMessageIsCutTo511OnBothOutputs) {
  const std::string text(600, 'm');
  CaptureStdout out(path("stdout"));
  EXPECT_EQ(debug_print("%s", text.c_str()), 600);
  EXPECT_EQ(out.text(), text.substr(0, 511) + "\n");
  EXPECT_EQ(ts_test::read_file(path("Log.2025-05-21")), text.substr(0, 511) + "\n");
}

TEST_F(LogFiles, ConsoleStillWorksWhenTheLogFileCannotBeOpened) {
  // The day's log name is taken by a folder, so opening it for append fails
  // (also for root, for whom permission bits do not count).
  ASSERT_EQ(mkdir(path("Log.2025-05-21").c_str(), 0700), 0);
  CaptureStdout out(path("stdout"));
  EXPECT_EQ(debug_print("still here %s\n", "%s"), 14);
  station_log("second\n");
  // The refusal is told on the console once, not for every line.
  EXPECT_EQ(out.text(),
            "still here %s\n"
            "[05-21 14:03:07.123] log file Log.2025-05-21 cannot be opened: Is a directory\n"
            "[05-21 14:03:07.123] second\n");
  struct stat st {};
  ASSERT_EQ(stat(path("Log.2025-05-21").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LogFiles, BufferToFileWritesAndAppends) {
  EXPECT_EQ(buffer_to_file(path("f").c_str(), "abc\0d", 5, "wb"), 0);
  EXPECT_EQ(ts_test::read_file(path("f")), std::string("abc\0d", 5));
  EXPECT_EQ(buffer_to_file(path("f").c_str(), "xy", 2, "a"), 0);
  EXPECT_EQ(ts_test::read_file(path("f")), std::string("abc\0dxy", 7));
  EXPECT_EQ(buffer_to_file(path("f").c_str(), "", 0, "wb"), 0);
  EXPECT_EQ(ts_test::read_file(path("f")), "");
  EXPECT_EQ(buffer_to_file(path("missing/f").c_str(), "x", 1, "wb"), -1);
}

TEST_F(LogFiles, FileToBufferReadsWholeFiles) {
  std::string binary;
  for (int i = 0; i < 70000; ++i)
    binary.push_back(static_cast<char>(i * 7));
  const struct {
    const char *name;
    std::string content;
  } cases[] = {{"empty", ""}, {"text", "SN0001\n"}, {"binary", binary}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ts_test::write_file(path(c.name), c.content));
    int len = -7;
    char *buf = file_to_buffer(path(c.name).c_str(), &len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, static_cast<int>(c.content.size()));
    EXPECT_EQ(std::string(buf, c.content.size()), c.content);
    EXPECT_EQ(buf[c.content.size()], '\0');
    free(buf);
  }
  int len = -7;
  EXPECT_EQ(file_to_buffer(path("missing").c_str(), &len), nullptr);
  EXPECT_EQ(len, -7);
  // Larger than a length the int can hold: refused, not truncated (sparse).
  int fd = open(path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
  (void)close(fd);
  EXPECT_EQ(file_to_buffer(path("huge").c_str(), &len), nullptr);
  EXPECT_EQ(len, -7);
}

TEST(FileToBuffer, FileReportingMoreThanItHolds) {
  // sysfs attribute files report a page (4096 bytes) and hold a few bytes.
  const char *candidates[] = {"/sys/kernel/profiling", "/sys/kernel/uevent_seqnum",
                              "/sys/devices/system/cpu/online", "/sys/class/net/lo/mtu"};
  for (const char *file : candidates) {
    struct stat st {};
    if (stat(file, &st) != 0 || st.st_size <= 0)
      continue;
    std::string content = ts_test::read_file(file);
    if (content.empty() || static_cast<off_t>(content.size()) >= st.st_size)
      continue;
    int len = -1;
    char *buf = file_to_buffer(file, &len);
    ASSERT_NE(buf, nullptr) << file;
    EXPECT_EQ(len, static_cast<int>(st.st_size)) << file;
    EXPECT_EQ(std::string(buf), content) << file;
    free(buf);
    return;
  }
  GTEST_SKIP() << "no file here reports a size larger than its content";
}

TEST(CurrentTime, WholeSecondsOfTheClock) {
  station_set_clock(fixed_clock);
  set_now(kMay21, 999999);
  EXPECT_EQ(clock_epoch_s(), kMay21);
  station_set_clock(nullptr);
  int64_t now = clock_epoch_s();
  EXPECT_LE(std::abs(now - static_cast<int64_t>(time(nullptr))), 1);
}

TEST(MyRand, FreshIdentifierOnEveryCallWithinOneSecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char id[20];
    myrand(id, 19);
    ASSERT_EQ(std::string(id).size(), 19u);
    for (int k = 0; k < 19; ++k)
      ASSERT_TRUE(id[k] >= '0' && id[k] <= '9');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  char one[2] = {'x', 'x'};
  myrand(one, 0);
  EXPECT_EQ(one[0], '\0');
}

mode_t mode_of(const std::string &file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names in the folder that are leftovers of an atomic replace.
int leftovers(const std::string &dir) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tmp-", 0) == 0)
      ++n;
  }
  return n;
}

TEST_F(LogFiles, AtomicReplaceWritesExactContentAndPermissions) {
  const struct {
    const char *name;
    const char *old_content;  // null: no file before
    std::string content;
    mode_t perm;
    mode_t umask_value;
  } cases[] = {
      {"new file", nullptr, "LightEnable=1", 0600, 022},
      {"replaces", "old old old old", "new", 0600, 022},
      {"umask does not narrow", nullptr, "x", 0644, 077},
      {"empty content", "something", "", 0600, 022},
      {"binary", nullptr, std::string("\0\1\2\xff", 4), 0640, 022},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("state");
    (void)unlink(file.c_str());
    if (c.old_content != nullptr) {
      ASSERT_TRUE(ts_test::write_file(file, c.old_content));
      ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    mode_t old_umask = umask(c.umask_value);
    EXPECT_EQ(file_replace_atomic(file.c_str(), c.content.data(),
                                  static_cast<unsigned>(c.content.size()), c.perm),
              0);
    (void)umask(old_umask);
    EXPECT_EQ(ts_test::read_file(file), c.content);
    EXPECT_EQ(mode_of(file), c.perm);
    EXPECT_EQ(leftovers(dir_.path()), 0);
  }
  // A relative path works in the working directory.
  EXPECT_EQ(file_replace_atomic("rel", "r", 1, 0600), 0);
  EXPECT_EQ(ts_test::read_file(path("rel")), "r");
}

TEST_F(LogFiles, AtomicReplaceFailureKeepsTheOldContent) {
  const std::string file = path("state");
  ASSERT_TRUE(ts_test::write_file(file, "old"));
  const std::string big(200000, 'b');

  // The write cannot complete: the file size limit stops it half way.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int rc = file_replace_atomic(file.c_str(), big.data(), static_cast<unsigned>(big.size()), 0600);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ts_test::read_file(file), "old");
  EXPECT_EQ(leftovers(dir_.path()), 0);

  // The rename cannot happen: the target name is a folder that is not empty.
  const std::string folder = path("taken");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(ts_test::write_file(folder + "/inside", "kept"));
  EXPECT_EQ(file_replace_atomic(folder.c_str(), "new", 3, 0600), -1);
  EXPECT_EQ(ts_test::read_file(folder + "/inside"), "kept");
  EXPECT_EQ(leftovers(dir_.path()), 0);

  // The folder does not exist.
  EXPECT_EQ(file_replace_atomic(path("none/state").c_str(), "new", 3, 0600), -1);
}

// Where an atomic save makes its temporary file, seen by inotify on the
// working folder, its parent and a subfolder: beside the file it replaces,
// never elsewhere. A temporary in another folder would fail every save
// where that folder is another file system (the working folder a mount
// point) or read-only, and one left there by a kill would never be found
// by the start-up cleanup, which looks beside the station's files. The
// save that fails (its final name a folder that is not empty) removes its
// temporary from the same place.
TEST_F(LogFiles, AtomicReplaceMakesItsTemporaryBesideTheFile) {
  const std::string parent = path("parent"), work = parent + "/work", sub = work + "/sub";
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(chdir(work.c_str()), 0);  // the fixture goes back at the end
  ASSERT_EQ(mkdir("taken", 0755), 0);
  ASSERT_TRUE(ts_test::write_file(work + "/taken/inside", "kept"));
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  std::map<int, std::string> folder_of;
  for (const std::string &f : {parent, work, sub}) {
    const int wd = inotify_add_watch(in, f.c_str(), IN_CREATE | IN_MOVED_FROM | IN_DELETE);
    ASSERT_GE(wd, 0) << f;
    folder_of[wd] = f;
  }
  struct Case {
    std::string path;  // as the station names it, from the working folder
    std::string folder;
    int rc;
  };
  const Case cases[] = {
      {"startUpTime", work, 0}, {"sub/state", sub, 0}, {sub + "/state", sub, 0},
      {"../state", parent, 0},  {"taken", work, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_replace_atomic(c.path.c_str(), "1745000000", 10, 0644), c.rc);
    // Every event of the save is queued by the time it returns.
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        at += static_cast<ssize_t>(sizeof *e + e->len);
        const std::string name = e->len > 0 ? e->name : "";
        if (name.rfind(".tmp-", 0) != 0)
          continue;
        const char *what = (e->mask & IN_CREATE) != 0       ? "made"
                           : (e->mask & IN_MOVED_FROM) != 0 ? "renamed"
                                                            : "removed";
        seen.push_back(std::string(what) + " in " + folder_of[e->wd]);
      }
    }
    const std::vector<std::string> expected{"made in " + c.folder,
                                            (c.rc == 0 ? "renamed in " : "removed in ") + c.folder};
    EXPECT_EQ(seen, expected);
  }
  (void)close(in);
}

TEST_F(LogFiles, CleanupRemovesOnlyLeftovers) {
  ASSERT_TRUE(ts_test::write_file(path(".tmp-state123"), "half"));
  ASSERT_TRUE(ts_test::write_file(path(".tmp-LightEnable9"), "half"));
  ASSERT_TRUE(ts_test::write_file(path("state"), "whole"));
  ASSERT_TRUE(ts_test::write_file(path(".hidden"), "h"));
  file_replace_cleanup(dir_.path().c_str());
  EXPECT_EQ(leftovers(dir_.path()), 0);
  EXPECT_EQ(ts_test::read_file(path("state")), "whole");
  EXPECT_TRUE(ts_test::file_exists(path(".hidden")));
  file_replace_cleanup(path("missing").c_str());  // no folder: nothing happens
}

}  // namespace

TEST(TextLeadingInt, ReadsAsAtoiClampedToThirtyTwoBits) {
  const struct {
    const char *text;
    int32_t want;
  } cases[] = {
      {"42", 42},
      {"  42abc", 42},
      {"+5", 5},
      {"-7", -7},
      {"", 0},
      {"x1", 0},
      {"0x10", 0},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const auto &c : cases)
    EXPECT_EQ(text_leading_int(c.text), c.want) << c.text;
  EXPECT_EQ(text_leading_int(nullptr), 0);
}

// A message longer than 511 characters keeps its cut but still ends its
// line, on the console and in the day's file alike: the next line starts
// on a line of its own with its time stamp (before, the cut took the line
// end with it and the next stamp was glued onto the cut text).
TEST_F(LogFiles, CutMessageEndsItsLineAndTheNextLineKeepsItsStamp) {
  const std::string long_text(600, 'x');
  const std::string cut = long_text.substr(0, 511);
  struct Case {
    const char *name;
    std::function<void()> log_long;
    std::string want_first;  // the long message's line, line end included
  };
  const Case cases[] = {
      {"station_log", [&] { station_log("%s\n", long_text.c_str()); },
       "[05-21 14:03:07.123] " + cut + "\n"},
      {"station_log without a line end", [&] { station_log("%s", long_text.c_str()); },
       "[05-21 14:03:07.123] " + cut + "\n"},
      {"station_log_verbatim", [&] { station_log_verbatim("%s\n", long_text.c_str()); },
       "[05-21 14:03:07.123] " + cut + "\n"},
      {"debug_print", [&] { (void)debug_print("%s\n", long_text.c_str()); }, cut + "\n"},
      {"cut ends in a line end", [&] { station_log("%s\n\n", std::string(510, 'y').c_str()); },
       "[05-21 14:03:07.123] " + std::string(510, 'y') + "\n"},
  };
  const std::string next = "[05-21 14:03:07.123] next line\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("Log.2025-05-21");
    (void)unlink(file.c_str());
    CaptureStdout out(path("stdout"));
    c.log_long();
    station_log("next line\n");
    EXPECT_EQ(out.text(), c.want_first + next);
    EXPECT_EQ(ts_test::read_file(file), c.want_first + next);
  }
}
