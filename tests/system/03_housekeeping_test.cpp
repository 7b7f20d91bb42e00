// Housekeeping in the real station binary: watchdog feeding on the
// simulated board, log pruning at start, and the nightly reboot under a
// faked wall clock (libfaketime).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/harness/station_harness.h"

using namespace std::chrono_literals;
using ts_sys::Station;
using ts_test::file_exists;
using ts_test::read_file;
using ts_test::write_file;

TEST(Housekeeping, WatchdogPulsesLowBriefly) {
  Station st;
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("pthread_create watchdog success\n")) << st.output();
  // Watch the feed line's value file: low about 100 ms, high about 1 s. A
  // change is timed by the file's modification time, the moment the station
  // wrote it, so a watcher that runs late on a loaded machine still measures
  // the station's pulse and not its own delay.
  const std::string value = st.board_file("gpio/gpio112/value");
  using clock = std::chrono::steady_clock;
  auto written_ns = [](const struct stat &sb) {
    return static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  };
  std::vector<std::pair<char, long long>> changes;
  char last = 0;
  const auto end = clock::now() + 3800ms;
  while (clock::now() < end) {
    struct stat before {
    }, after{};
    const bool read_ok = stat(value.c_str(), &before) == 0;
    std::string v = read_file(value);
    // The same write before and after the read: its time belongs to the text.
    if (read_ok && stat(value.c_str(), &after) == 0 && written_ns(before) == written_ns(after) &&
        !v.empty() && v[0] != last) {
      last = v[0];
      changes.emplace_back(last, written_ns(after));
    }
    std::this_thread::sleep_for(5ms);
  }
  std::vector<long> low_ms, high_ms;
  for (size_t i = 1; i < changes.size(); ++i) {
    long ms = static_cast<long>((changes[i].second - changes[i - 1].second) / 1000000);
    (changes[i - 1].first == '0' ? low_ms : high_ms).push_back(ms);
  }
  ASSERT_GE(low_ms.size(), 2u);
  ASSERT_GE(high_ms.size(), 2u);
  for (long ms : low_ms) {
    EXPECT_GE(ms, 60);
    EXPECT_LE(ms, 600);
  }
  for (size_t i = 0; i < high_ms.size(); ++i) {
    if (changes[0].first == '1' && i == 0)
      continue;  // seen from the middle
    EXPECT_GE(high_ms[i], 800);
    EXPECT_LE(high_ms[i], 2500);
  }
  // board.log: after the enable sequence, strict 0/1 alternation.
  std::istringstream log(st.board_log());
  std::string line;
  std::vector<std::string> feed;
  while (std::getline(log, line)) {
    if (line.find("gpio112/value") != std::string::npos)
      feed.push_back(line);
  }
  ASSERT_GE(feed.size(), 5u);
  EXPECT_EQ(feed[0], "echo 1 > /sys/class/gpio/gpio112/value");
  for (size_t i = 1; i < feed.size(); ++i) {
    EXPECT_EQ(feed[i], i % 2 == 1 ? "echo 0 > /sys/class/gpio/gpio112/value"
                                  : "echo 1 > /sys/class/gpio/gpio112/value");
  }
}

TEST(Housekeeping, FirstCheckAtStartPrunesOldLogs) {
  Station st;
  for (int day = 1; day <= 7; ++day) {
    ASSERT_TRUE(write_file(st.work_file("Log.2025-05-0" + std::to_string(day)), "old\n"));
  }
  ASSERT_TRUE(write_file(st.work_file("logTime"), "1746000000"));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("] logcount:")) << st.output();
  ASSERT_TRUE(st.wait_for("|xargs rm -fr\n")) << st.output();
  // The command is logged before the files go: give the removal its moment.
  (void)ts_test::wait_until([&] { return !file_exists(st.work_file("Log.2025-05-06")); }, 5s);
  // Seven old files and today's: the six oldest go.
  EXPECT_EQ(st.count("] logcount:8\n"), 1) << st.output();
  EXPECT_EQ(st.count("] ls Log.*|head -6|xargs rm -fr\n"), 1) << st.output();
  for (int day = 1; day <= 6; ++day) {
    EXPECT_FALSE(file_exists(st.work_file("Log.2025-05-0" + std::to_string(day)))) << day;
  }
  EXPECT_TRUE(file_exists(st.work_file("Log.2025-05-07")));
  std::string saved = read_file(st.work_file("logTime"));
  EXPECT_GT(std::stol(saved), 1746000000 + 432000);
}

TEST(Housekeeping, MissingLogTimeIsCreatedWithoutPruning) {
  Station st;
  for (int day = 1; day <= 4; ++day) {
    ASSERT_TRUE(write_file(st.work_file("Log.2025-05-0" + std::to_string(day)), "old\n"));
  }
  const long before = static_cast<long>(time(nullptr));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for(",savedtime=")) << st.output();
  std::string saved = read_file(st.work_file("logTime"));
  EXPECT_GE(std::stol(saved), before);
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(st.count("do_removelog"), 0);
  EXPECT_TRUE(file_exists(st.work_file("Log.2025-05-01")));
}

// log_max_mb: old logs over the bound go at start, without waiting for the
// five-day pruning (logTime is recent here); the day's file stays.
TEST(Housekeeping, SizeBoundRemovesTheOldestLogsAtStart) {
  Station st;
  const std::string old[] = {"Log.2020-01-01", "Log.2020-01-02", "Log.2020-01-03"};
  for (const std::string &name : old)
    ASSERT_TRUE(write_file(st.work_file(name), std::string(600 * 1024, 'o')));
  ASSERT_TRUE(write_file(st.work_file("logTime"), std::to_string(time(nullptr))));
  st.set("log_max_mb", "1");
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("over log_max_mb = 1: removed Log.2020-01-02 (614400 bytes)\n"))
      << st.output();
  EXPECT_EQ(st.count("removed Log.2020-01-01 (614400 bytes)\n"), 1) << st.output();
  EXPECT_EQ(st.count("removed Log.2020-01-03"), 0) << st.output();
  EXPECT_FALSE(file_exists(st.work_file("Log.2020-01-01")));
  EXPECT_FALSE(file_exists(st.work_file("Log.2020-01-02")));
  EXPECT_TRUE(file_exists(st.work_file("Log.2020-01-03")));
  EXPECT_EQ(st.count("do_removelog"), 0) << st.output();
  // The day's file stays and holds the lines about the removal.
  bool day_has_it = false;
  for (const auto &e : std::filesystem::directory_iterator(st.work_dir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("Log.", 0) == 0 && name.rfind("Log.2020-", 0) != 0)
      day_has_it = read_file(e.path().string()).find("removed Log.2020-01-02") != std::string::npos;
  }
  EXPECT_TRUE(day_has_it);
}

// Regression: a provisioned mqttRawPassword of 0644 was taken silently and
// the settings file's mode never looked at. Each one others can read is
// named once at start (mode and owner, never its content); files of mode
// 0600 and the station's own user are not.
TEST(Housekeeping, SecretFilesOthersCanReadAreNamedOnce) {
  struct Case {
    mode_t settings, password;
    bool settings_named, password_named;
  };
  const Case cases[] = {
      {0600, 0600, false, false},
      {0644, 0600, true, false},
      {0600, 0644, false, true},
      {0640, 0660, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.settings) + " " + std::to_string(c.password));
    Station st;
    // The harness rewrites the settings file in place: its mode stays.
    ASSERT_TRUE(write_file(st.config_path(), ""));
    ASSERT_EQ(chmod(st.config_path().c_str(), c.settings), 0);
    ASSERT_TRUE(file_exists(st.work_file("mqttRawPassword")));
    ASSERT_EQ(chmod(st.work_file("mqttRawPassword").c_str(), c.password), 0);
    ASSERT_TRUE(st.start());
    // The check runs as the pruning thread starts, before its first line.
    ASSERT_TRUE(st.wait_for(",savedtime=")) << st.output();
    const std::string settings_line = "] settings file " + st.config_path() + " holds secrets";
    EXPECT_EQ(st.count(settings_line), c.settings_named ? 1 : 0) << st.output();
    EXPECT_EQ(st.count("] password file mqttRawPassword holds secrets"), c.password_named ? 1 : 0)
        << st.output();
    char mode[8];
    (void)snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.password));
    if (c.password_named) {
      EXPECT_EQ(st.count(std::string("(mode ") + mode + ", owner uid "), 1) << st.output();
    }
    EXPECT_EQ(st.count(read_file(st.work_file("mqttRawPassword"))), 0);  // never the secret
  }
}

// The nightly reboot with the station's wall clock faked by libfaketime
// (Debian package faketime): local time starts at 00:00:07.
TEST(Housekeeping, RebootsAtLocalMidnightPlusTenSeconds) {
  const std::string lib = Station::libfaketime();
  if (lib.empty())
    GTEST_SKIP() << "libfaketime not installed (apt-get install faketime)";
  Station st;
  st.fake_wall_clock(lib, "@2026-06-02 00:00:07");
  ASSERT_TRUE(st.start());
  int status = -1;
  ASSERT_TRUE(st.wait_exit(12s, &status)) << st.output();
  EXPECT_EQ(status, 42) << st.output();
  EXPECT_EQ(st.count("] prepare to reboot\n"), 1) << st.output();
  std::string log = st.board_log();
  EXPECT_EQ(log.substr(log.size() - 7), "reboot\n");
  EXPECT_NE(st.output().find("[06-02 00:00:1"), std::string::npos) << st.output();
}
