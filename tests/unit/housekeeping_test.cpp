// Housekeeping: watchdog commands, the reboot time, log pruning with its
// logTime rhythm, the start-up time record and the uptime text.
#include "app/housekeeping.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/board.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "unit/support/station_fixture.h"

using ts_test::file_exists;
using ts_test::read_file;
using ts_test::write_file;

// Drives the housekeeping calls and judges them by what they leave behind: files in the working
// folder, commands in the board log and lines on standard output. The tests for due times, log
// files and uptime set the clock first, because the day's log name and the logged seconds follow
// from it, then run the call inside an output capture and compare both text and files. The uptime
// tests also replace the boot clock with a global counter, so that wall time and running time can
// move apart. Cases in a table share one folder, so each case clears or rewrites the files it
// depends on.
class HousekeepingTest : public ts_test::StationFixture {
 protected:
  // Picks entries by name alone, so folders and links called "Log.something" are listed too; the
  // pruning tests erase those names before they compare.
  std::set<std::string> log_files() const {
    std::set<std::string> names;
    DIR *d = opendir(work_.path().c_str());
    while (struct dirent *e = readdir(d)) {
      // A search backwards from position 0 can match only at the start, which makes this a prefix
      // test. It is case-sensitive, so "logTime" is not listed.
      if (std::string(e->d_name).rfind("Log.", 0) == 0)
        names.insert(e->d_name);
    }
    closedir(d);
    return names;
  }
  // Output of fn on standard output (which is also what reaches the log).
  template <typename F>
  static std::string stdout_of(F fn) {
    ::testing::internal::CaptureStdout();
    // Only one capture of standard output can be active at a time, so fn must not call stdout_of
    // itself.
    fn();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(HousekeepingTest, EnableWatchDogCommandsInOrder) {
  std::string out = stdout_of([] { watchdog_enable(); });
  EXPECT_NE(out.find("] enable watchdog\n"), std::string::npos);
  // The whole log is compared, so an extra, missing or reordered command fails. The order matters
  // on sysfs: a gpio's folder appears only after its export, and its value can be driven only once
  // the direction is out.
  EXPECT_EQ(board_log(),
            "echo 1 > /sys/class/gpio/export\n"
            "echo 112 > /sys/class/gpio/export\n"
            "echo out > /sys/class/gpio/gpio1/direction\n"
            "echo out > /sys/class/gpio/gpio112/direction\n"
            "echo 1 > /sys/class/gpio/gpio1/value\n"
            "echo 1 > /sys/class/gpio/gpio112/value\n");
  EXPECT_EQ(read_file(board_file("gpio/gpio1/value")), "1\n");
  EXPECT_EQ(read_file(board_file("gpio/gpio112/value")), "1\n");
}

TEST_F(HousekeepingTest, RebootTimeIsLocalZeroZeroTen) {
  // UTC+9: local 00:00:10 on 2026-01-02 is 2026-01-01 15:00:10 UTC.
  set_tz("UTC-9");
  // POSIX TZ signs count westwards, so "UTC-9" is nine hours ahead of UTC and 15:00:10 UTC is
  // already ten seconds past the next local midnight.
  const long utc_15_00_10 = 1767279610;  // 2026-01-01 15:00:10 UTC
  struct Case {
    long offset;
    bool due;
  };
  // The match is exact to the second: 00:00:09 and 00:00:11 are not due. 23:00:10 and 12:00:10
  // show that the hour counts, and a day later the time is due again.
  const Case cases[] = {{-1, false},    {0, true},     {1, false},
                        {-3600, false}, {86400, true}, {43200, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    // Clears the due state first, so that the hit at offset 0 cannot show up in the case for
    // offset 1 that follows it.
    housekeeping_reset_for_tests();
    // The last microsecond of the second: rounding up instead of cutting off would make offset -1
    // due and offset 0 not.
    set_clock(utc_15_00_10 + c.offset, 999999);
    bool due = false;
    std::string out = stdout_of([&] { due = housekeeping_reboot_time_reached(); });
    EXPECT_EQ(due, c.due);
    EXPECT_EQ(housekeeping_reboot_due(), c.due);
    EXPECT_EQ(out.find("prepare to reboot\n") != std::string::npos, c.due);
  }
  housekeeping_reset_for_tests();
}

TEST_F(HousekeepingTest, RebootSystemRebootsAtTheTime) {
  set_tz("UTC+5");
  // Here the zone lies west: "UTC+5" is five hours behind UTC, so local midnight comes at 05:00
  // UTC.
  set_clock(1767243610);  // 2026-01-01 05:00:10 UTC = local 00:00:10
  // The call ends its process, so it runs in a child. Nothing the child changes in memory comes
  // back, which is why the checks after it read the board log and the station log from their
  // files.
  EXPECT_EXIT(housekeeping_reboot(), ::testing::ExitedWithCode(kSimRebootExitStatus), "");
  EXPECT_EQ(board_log(), "reboot\n");
  EXPECT_NE(log_text().find("prepare to reboot\n"), std::string::npos);
}

TEST_F(HousekeepingTest, PruningKeepsTheTwoNewest) {
  // Today is 2025-05-07: the pruning's own log lines go to Log.2025-05-07.
  set_tz("UTC");
  // Noon UTC, far from either midnight.
  set_clock(1746619200);
  struct Case {
    int files;  // Log.2025-05-01 ... up to today's
    int count;  // the count the pruning logs
    std::set<std::string> left;
    const char *logged;
  };
  // From three files on, count - 2 names go from the front of the listing: 7 gives head -5 and 3
  // gives head -1. Names with year, month and day sort by date, so the front holds the oldest.
  // With 2 or fewer nothing is removed.
  const Case cases[] = {
      {7, 7, {"Log.2025-05-06", "Log.2025-05-07"}, "] ls Log.*|head -5|xargs rm -fr\n"},
      {3, 3, {"Log.2025-05-06", "Log.2025-05-07"}, "] ls Log.*|head -1|xargs rm -fr\n"},
      {2, 2, {"Log.2025-05-06", "Log.2025-05-07"}, "] logcount less than 3,not remove\n"},
      // No log file at all: today's file is a folder here, so even the
      // pruning's own lines reach standard output only.
      {0, 0, {}, "] logcount less than 3,not remove\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.files);
    // One of the two calls clears each entry, a file by unlink and an empty folder by rmdir.
    // Log.folder survives both because it still holds "keep".
    for (const std::string &n : log_files()) {
      (void)unlink(work_file(n).c_str());
      (void)rmdir(work_file(n).c_str());
    }
    // Counts up to today: 3 files start at day 5 and give 05, 06 and 07, while 0 files start at
    // day 8 and the loop does not run.
    for (int day = 8 - c.files; day <= 7; ++day) {
      ASSERT_TRUE(write_file(work_file("Log.2025-05-0" + std::to_string(day)), "x\n"));
    }
    if (c.files == 0) {
      ASSERT_EQ(mkdir(work_file("Log.2025-05-07").c_str(), 0755), 0);
    }
    // Other files and folders of the working directory are never touched.
    ASSERT_TRUE(write_file(work_file("logTime"), "1"));
    (void)mkdir(work_file("Log.folder").c_str(), 0755);
    ASSERT_TRUE(write_file(work_file("Log.folder/keep"), "k"));
    std::string out = stdout_of([] { do_removelog(); });
    EXPECT_NE(out.find("] do_removelog\n"), std::string::npos);
    // Only plain files are counted: Log.folder is there in each case, yet seven log files give 7.
    EXPECT_NE(out.find("] logcount:" + std::to_string(c.count) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    std::set<std::string> left = log_files();
    left.erase("Log.folder");
    // The folder standing in for today's file was made by the test and is listed by its name, so
    // it is taken out before comparing with the empty set.
    if (c.files == 0)
      left.erase("Log.2025-05-07");
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(read_file(work_file("logTime")), "1");
    EXPECT_TRUE(file_exists(work_file("Log.folder/keep")));
  }
}

// The size bound: with log_max_mb set, the oldest logs go until the rest
// fits; the day's file is never removed (when it alone is over the bound
// that is said once), and nothing but plain "Log.*" files counts or goes.
// 0 keeps every file, as ever.
TEST_F(HousekeepingTest, SizeBoundRemovesTheOldestLogsButNeverTheDays) {
  set_tz("UTC");
  set_clock(1746619200);  // 2025-05-07
  constexpr size_t kKiB = 1024;
  struct Case {
    const char *name;
    int32_t max_mb;
    std::vector<std::pair<std::string, size_t>> files;  // name, KiB
    std::set<std::string> left;
    bool alone_over;
  };
  // The sizes keep clear of the 1 MB limit, which leaves room for lines logged during the run.
  // Seven files of 300 KiB make 2100 KiB; with four left there would still be 1200, so days 01 to
  // 04 go and 900 KiB stay. In the clock case the day's file is 05-07, so 05-09 goes although its
  // name sorts last.
  const Case cases[] = {
      {"no bound",
       0,
       {{"Log.2025-05-05", 900}, {"Log.2025-05-06", 900}, {"Log.2025-05-07", 900}},
       {"Log.2025-05-05", "Log.2025-05-06", "Log.2025-05-07"},
       false},
      {"under the bound",
       1,
       {{"Log.2025-05-06", 300}, {"Log.2025-05-07", 300}},
       {"Log.2025-05-06", "Log.2025-05-07"},
       false},
      {"the oldest go until the rest fits",
       1,
       {{"Log.2025-05-01", 300},
        {"Log.2025-05-02", 300},
        {"Log.2025-05-03", 300},
        {"Log.2025-05-04", 300},
        {"Log.2025-05-05", 300},
        {"Log.2025-05-06", 300},
        {"Log.2025-05-07", 300}},
       {"Log.2025-05-05", "Log.2025-05-06", "Log.2025-05-07"},
       false},
      {"a later name (clock set back) goes before the day's",
       1,
       {{"Log.2025-05-07", 600}, {"Log.2025-05-09", 600}},
       {"Log.2025-05-07"},
       false},
      {"the day's alone over the bound stays",
       1,
       {{"Log.2025-05-05", 10}, {"Log.2025-05-06", 10}, {"Log.2025-05-07", 2048}},
       {"Log.2025-05-07"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // unlink does not remove a folder, so Log.folder stays from one case to the next.
    for (const std::string &n : log_files())
      (void)unlink(work_file(n).c_str());
    for (const auto &[name, kib] : c.files)
      ASSERT_TRUE(write_file(work_file(name), std::string(kib * kKiB, 'x')));
    // Neither a link to a big file nor a folder named like a log counts.
    ASSERT_TRUE(write_file(work_file("big"), std::string(4096 * kKiB, 'b')));
    (void)unlink(work_file("Log.2025-04-30").c_str());
    // The link has the oldest name and leads to 4 MiB. If its target's size counted, the 600 KiB
    // case would be over the bound, and the link would be the first to go.
    ASSERT_EQ(symlink("big", work_file("Log.2025-04-30").c_str()), 0);
    (void)mkdir(work_file("Log.folder").c_str(), 0755);
    g_settings.log_max_mb = c.max_mb;
    std::string out = stdout_of([] { (void)housekeeping_prune_by_size(); });
    // A second pass over the pruned folder must remove nothing and return 0, even where the day's
    // file alone is still over the bound.
    std::string again = stdout_of([] { EXPECT_EQ(housekeeping_prune_by_size(), 0); });
    std::set<std::string> left = log_files();
    left.erase("Log.folder");
    left.erase("Log.2025-04-30");
    EXPECT_EQ(left, c.left) << out;
    // A removal line must appear for exactly the files that went, with the size in bytes: 300 KiB
    // is logged as 307200.
    for (const auto &f : c.files) {
      const bool gone = c.left.count(f.first) == 0;
      EXPECT_EQ(out.find("removed " + f.first + " (" + std::to_string(f.second * kKiB) +
                         " bytes)\n") != std::string::npos,
                gone)
          << f.first << "\n"
          << out;
    }
    const char *alone = "log Log.2025-05-07 alone holds ";
    EXPECT_EQ(out.find(alone) != std::string::npos, c.alone_over) << out;
    EXPECT_EQ(again.find(alone), std::string::npos) << again;  // said once
    EXPECT_EQ(read_file(work_file("big")).size(), 4096 * kKiB);
    EXPECT_TRUE(file_exists(work_file("Log.folder")));
    // Succeeds only if the link itself outlived both passes, which the comparison of names above
    // leaves out.
    ASSERT_EQ(unlink(work_file("Log.2025-04-30").c_str()), 0);
  }
}

TEST_F(HousekeepingTest, LinesAfterAPruningReachTheDaysFile) {
  // Today (2025-05-07) is the newest day: the held file stays and goes on.
  // With the clock set back to 2025-05-03 behind newer names, the pruning
  // removes the very file the writer holds: the next line makes it anew.
  set_tz("UTC");
  // Both times are noon UTC, four days apart. Of the seven files the pruning keeps 05-06 and
  // 05-07, so 05-03 is among the five removed even when it is today's.
  const struct {
    const char *name;
    long now;
    const char *today;
    bool removed;
  } cases[] = {
      {"today is the newest", 1746619200, "Log.2025-05-07", false},
      {"clock set back", 1746273600, "Log.2025-05-03", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &n : log_files())
      (void)unlink(work_file(n).c_str());
    for (int day = 1; day <= 7; ++day)
      ASSERT_TRUE(write_file(work_file("Log.2025-05-0" + std::to_string(day)), "x\n"));
    set_clock(c.now);
    (void)stdout_of([] { station_log("before\n"); });
    (void)stdout_of([] { do_removelog(); });
    EXPECT_EQ(file_exists(work_file(c.today)), !c.removed);
    (void)stdout_of([] { station_log("after the pruning\n"); });
    const std::string text = read_file(work_file(c.today));
    // Writing to an unlinked file that is still open succeeds on POSIX, but the text can no longer
    // be reached by name. This finds the line only if the writer noticed the removal and opened
    // the file again.
    EXPECT_NE(text.find("] after the pruning\n"), std::string::npos) << text;
    // The earlier line goes with the removed file and must survive in the kept one, so a kept file
    // may not be truncated.
    EXPECT_EQ(text.find("] before\n") != std::string::npos, !c.removed) << text;
  }
}

TEST_F(HousekeepingTest, LogTimeRhythm) {
  const long now = 1767279610;
  struct Case {
    const char *name;
    bool file;
    std::string content;
    int result;
    std::string after;
  };
  const std::string now_text = std::to_string(now);
  // The interval is 432000 s, five days, and the boundary itself counts as due. Without a file the
  // check only writes the present time, which starts the interval. Unreadable content prunes at
  // once and is replaced, while a time in the future is left as it is. The binary text needs its
  // length given because it begins with a zero byte.
  const Case cases[] = {
      {"no file", false, "", 0, now_text},
      {"431999 s ago", true, std::to_string(now - 431999), 0, std::to_string(now - 431999)},
      {"432000 s ago", true, std::to_string(now - 432000), 1, now_text},
      {"not a number", true, "abc", 1, now_text},
      {"binary", true, std::string("\x00\xff\x01", 3), 1, now_text},
      {"in the future", true, std::to_string(now + 100), 0, std::to_string(now + 100)},
  };
  set_clock(now);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink(work_file("logTime").c_str());
    if (c.file) {
      ASSERT_TRUE(write_file(work_file("logTime"), c.content));
    }
    // No case expects -5, so a result that was never assigned cannot pass.
    int rc = -5;
    std::string out = stdout_of([&] { rc = housekeeping_prune_check(); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(read_file(work_file("logTime")), c.after);
    EXPECT_NE(out.find("now=" + now_text + ",saved="), std::string::npos) << out;
    EXPECT_EQ(out.find("do_removelog") != std::string::npos, c.result == 1);
  }
}

TEST_F(HousekeepingTest, LogTimeThatIsAFolderDoesNotStopTheCheck) {
  // A folder cannot be opened for writing, even by root, so the failure does not depend on
  // permissions. The file inside also keeps a plain rmdir from clearing the way.
  ASSERT_EQ(mkdir(work_file("logTime").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(work_file("logTime/x"), "1"));
  std::string out = stdout_of([] { EXPECT_EQ(housekeeping_prune_check(), -1); });
  EXPECT_NE(out.find("logTime cannot be read or written"), std::string::npos);
}

// The boot clock of the uptime, moved by the tests (seconds).
int64_t g_boot_s = 0;
// The hook takes a plain function, which can carry no state of its own, so the time lives in
// g_boot_s.
int64_t test_boot_clock() {
  return g_boot_s;
}

// Ties the replaced boot clock to a scope: the destructor takes it out again even when a failed
// ASSERT leaves the test early, so later tests do not run on g_boot_s.
struct BootClockScope {
  explicit BootClockScope(int64_t start) {
    g_boot_s = start;
    station_set_boot_clock(test_boot_clock);
  }
  ~BootClockScope() {
    station_set_boot_clock(nullptr);
  }
};

TEST_F(HousekeepingTest, StartUpTimeAndUptime) {
  BootClockScope boot(500);
  set_clock(1745000000, 999999);
  // The boot clock must be in place before this call, since the uptime is counted from the start
  // recorded here: 4100 - 500 gives 3600. The file gets whole wall-clock seconds, with the 999999
  // microseconds cut off.
  EXPECT_EQ(station_save_start_time(), 0);
  EXPECT_EQ(read_file(work_file("startUpTime")), "1745000000");
  set_clock(1745003600);
  g_boot_s += 3600;
  char text[kUptimeTextSize] = {};
  std::string out = stdout_of([&] { station_uptime_text(text); });
  EXPECT_STREQ(text, "3600");
  EXPECT_NE(out.find("] startUpTime:1745000000\n"), std::string::npos);
  EXPECT_NE(out.find("] nowUpTime:1745003600\n"), std::string::npos);
}

// Regression: the wall clock stepped back after the start (an NTP
// correction, the cloud's time command) made the report's duration
// negative ("-537"). The uptime follows the boot clock instead, whichever
// way the wall clock is stepped; the file and the logged lines keep the
// wall-clock seconds.
TEST_F(HousekeepingTest, UptimeIgnoresStepsOfTheWallClock) {
  struct Case {
    const char *name;
    long wall_step;  // wall clock after the start, against the start
    int64_t boot_step;
    const char *text;
  };
  // The expected text equals boot_step throughout. In the second case the wall clock stands 527 s
  // before the start while the boot clock went from 1000 to 1010, so the answer is 10.
  const Case cases[] = {
      {"stepped back 537 s right away", -537, 0, "0"},
      {"stepped back 537 s after 10 s", -537 + 10, 10, "10"},
      {"stepped back a day after an hour", -86400 + 3600, 3600, "3600"},
      {"stepped forward a day after 5 s", 86400 + 5, 5, "5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BootClockScope boot(1000);
    set_clock(1745000000);
    ASSERT_EQ(station_save_start_time(), 0);
    set_clock(1745000000 + c.wall_step);
    g_boot_s += c.boot_step;
    char text[kUptimeTextSize] = {};
    std::string out = stdout_of([&] { station_uptime_text(text); });
    EXPECT_STREQ(text, c.text);
    EXPECT_NE(out.find("] startUpTime:1745000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] nowUpTime:" + std::to_string(1745000000 + c.wall_step) + "\n"),
              std::string::npos)
        << out;
  }
}

TEST_F(HousekeepingTest, UptimeFromOddRecords) {
  set_clock(1745003600);
  struct Case {
    const char *name;
    bool file;
    std::string content;
    const char *text;
  };
  // Text without a number reads as 0, which makes the uptime the whole present time. A start ahead
  // of now gives 0, not a negative number: 1745003700 would otherwise come out as -100.
  const Case cases[] = {
      {"missing", false, "", ""},
      {"not a number", true, "junk", "1745003600"},
      {"empty", true, "", "1745003600"},
      {"huge, read as the largest 32-bit number, ahead of now", true, std::string(1 << 20, '7'),
       "0"},
      {"later than now", true, "1745003700", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink(work_file("startUpTime").c_str());
    if (c.file) {
      ASSERT_TRUE(write_file(work_file("startUpTime"), c.content));
    }
    char text[kUptimeTextSize] = {};
    std::string out = stdout_of([&] { station_uptime_text(text); });
    EXPECT_STREQ(text, c.text);
    // Without a record nothing is logged at all; the start and now lines appear only when there
    // was a file to read.
    EXPECT_EQ(out.empty(), !c.file);
  }
  // The last case left a file under this name, which has to go before a folder can take its place.
  // The folder then counts as a missing record and the text stays empty.
  ASSERT_EQ(unlink(work_file("startUpTime").c_str()), 0);
  ASSERT_EQ(mkdir(work_file("startUpTime").c_str(), 0755), 0);
  char text[kUptimeTextSize] = {};
  station_uptime_text(text);
  EXPECT_STREQ(text, "");
}
