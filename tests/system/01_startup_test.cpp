// Start-up of the real station binary on the simulated board: settings
// refusals, the thread set, board commands, provisioning files, the network
// and clock waits and the start-up time record.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/harness/station_harness.h"

using namespace std::chrono_literals;
using ts_sys::Station;
using ts_test::file_exists;
using ts_test::read_file;
using ts_test::write_file;

namespace {

// The lines the station prints as it creates its threads, in the order they must appear: the
// sequence test searches for each one after the place where the previous one was found.
// "pthread_create mqtt success" is left out because it comes only after the clock check, and that
// test looks for it separately.
const std::vector<std::string> kCreationLines = {
    "pthread_create watchdog success",       "pthread_create reboot success",
    "pthread_create uart_recv_ack success",  "pthread_create uart_recv_data success",
    "pthread_create uart_recv_back success", "pthread_create mqtt_recv success",
    "pthread_create tag search success",     "pthread_create remove duplicate tag success",
    "pthread_create removelog success",      "pthread_create ota success",
    "pthread_create doota success",
};

// The index of the line at or after `from` that ends with `line` (another
// thread's message can end up at the start of a line), or -1.
int find_line(const std::vector<std::string> &lines, const std::string &line, int from = 0) {
  // The first match wins. A start at or past the end gives -1, and a caller that passes the
  // previous result plus one starts again at index 0 when that result was -1. A negative `from` is
  // not allowed, as it would become a huge index.
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    const std::string &l = lines[static_cast<size_t>(i)];
    // The size check comes first because the unsigned subtraction would wrap around for a shorter
    // line. Since the end has to match, extra text after the wanted words counts as a miss: "saved
    // stationsn:ABCD" does not satisfy "saved stationsn:ABC".
    if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) {
      return i;
    }
  }
  return -1;
}

// A folder that cannot be opened counts as having no log file.
bool has_log_file(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return false;
  bool found = false;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The loop reads on after a hit, which keeps a single way out through closedir.
  while (struct dirent *e = readdir(d))
    found = found || std::string(e->d_name).rfind("Log.", 0) == 0;
  closedir(d);
  return found;
}

}  // namespace

TEST(Startup, SequenceThreadsAndBoardCommands) {
  std::string why;
  if (!Station::probe_works(&why))
    GTEST_SKIP() << why;
  Station st;
  // Taken before the start and again once the last thread is reported, these two times enclose the
  // moment the start-up record is written. Both are whole seconds, so the checks on the record
  // below accept equality.
  const long before = static_cast<long>(time(nullptr));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("pthread_create mqtt success\n")) << st.output();
  const long after = static_cast<long>(time(nullptr));

  std::vector<std::string> want = {"version:1.1.12", "enable watchdog"};
  want.insert(want.end(), kCreationLines.begin(), kCreationLines.end());
  want.insert(want.end(), {"saved stationsn:TS0001", "saved mqttRawPassword loaded",
                           "isLightEnable:1", "net ok"});
  std::vector<std::string> lines = st.lines();
  // `at` moves just past each match, so a line that is present but too early fails like a missing
  // one. If "version:1.1.12" is found at index 0, "enable watchdog" is searched for from index 1.
  int at = 0;
  for (const std::string &w : want) {
    int i = find_line(lines, w, at);
    ASSERT_GE(i, 0) << "missing or out of order: " << w << "\n" << st.output();
    at = i + 1;
  }
  // The clock is set on this machine: one check, then the start-up record
  // and the last thread.
  int clock = at;
  ASSERT_LT(clock, static_cast<int>(lines.size()));
  // The clock line ends in a value that differs from run to run, so it is searched for by content;
  // find_line compares line ends and could not find it.
  while (clock < static_cast<int>(lines.size()) &&
         lines[clock].find("gettime:") == std::string::npos)
    ++clock;
  ASSERT_LT(clock, static_cast<int>(lines.size())) << st.output();
  EXPECT_EQ(st.count("] gettime:"), 1);
  // Searching from the clock line also proves the order: the mqtt thread is reported only after
  // the clock check.
  EXPECT_GE(find_line(lines, "pthread_create mqtt success", clock), 0);
  EXPECT_EQ(st.count("net not ready"), 0);
  // The password itself is never printed.
  EXPECT_EQ(st.output().find("test-raw-password"), std::string::npos);

  std::string record = read_file(st.work_file("startUpTime"));
  ASSERT_FALSE(record.empty());
  // Digits only, so even a trailing newline fails. The empty case is ruled out first because
  // std::stol throws when it finds no number.
  EXPECT_EQ(record.find_first_not_of("0123456789"), std::string::npos) << record;
  EXPECT_GE(std::stol(record), before);
  EXPECT_LE(std::stol(record), after);

  const std::string expected_board =
      "insmod /system/lib/modules/wk2xxx_spi.ko\n"
      "timedatectl set-timezone Asia/Shanghai\n"
      "echo 63 > /sys/class/gpio/export\n"
      "echo in > /sys/class/gpio/gpio63/direction\n"
      "echo 113 > /sys/class/gpio/export\n"
      "echo out > /sys/class/gpio/gpio113/direction\n"
      "echo 1 > /sys/class/gpio/export\n"
      "echo 112 > /sys/class/gpio/export\n"
      "echo out > /sys/class/gpio/gpio1/direction\n"
      "echo out > /sys/class/gpio/gpio112/direction\n"
      "echo 1 > /sys/class/gpio/gpio1/value\n"
      "echo 1 > /sys/class/gpio/gpio112/value\n";
  // Only the beginning of the board log is compared, so commands the station runs later do no
  // harm. A log that is still too short simply compares unequal.
  EXPECT_EQ(st.board_log().substr(0, expected_board.size()), expected_board);
  EXPECT_EQ(read_file(st.board_file("gpio/gpio63/direction")), "in\n");
  EXPECT_EQ(read_file(st.board_file("gpio/gpio63/value")), "1\n");
  EXPECT_EQ(read_file(st.board_file("gpio/gpio113/direction")), "out\n");
  EXPECT_EQ(read_file(st.board_file("gpio/gpio1/value")), "1\n");
  EXPECT_TRUE(st.running());
}

TEST(Startup, ThreadsAreNamed) {
  Station st;
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("pthread_create doota success\n")) << st.output();
  const std::set<std::string> want = {"watchdog",  "reboot",    "uart_ack",   "uart_data",
                                      "uart_back", "mqtt_recv", "tag_search", "rm_dup_tag",
                                      "removelog", "ota",       "do_ota"};
  std::set<std::string> names;
  // Each thread names itself first thing; give the last ones a moment.
  auto named = [&] {
    // Each poll starts afresh, so a name seen earlier cannot hide a thread that has since gone.
    // The last poll's names remain for the checks after the wait.
    names.clear();
    std::string task = "/proc/" + std::to_string(st.pid()) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr)
      return false;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      // A thread may end between the listing and this read. read_file then returns an empty
      // string, hence the check before back().
      std::string comm = read_file(task + "/" + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
      names.insert(comm);
    }
    closedir(d);
    // std::includes needs both ranges sorted, which std::set provides. Further threads, such as
    // the main one, are allowed.
    return std::includes(names.begin(), names.end(), want.begin(), want.end());
  };
  EXPECT_TRUE(ts_test::wait_until(named, 5s)) << st.output();
  for (const std::string &n : want)
    EXPECT_EQ(names.count(n), 1u) << n;
}

TEST(Startup, ProvisioningWaitPicksUpSerialNumberWrittenMeanwhile) {
  Station st;
  // The station's folder already holds a serial number, so it has to go before the start for the
  // first read to fail.
  ASSERT_EQ(unlink(st.work_file("savedDevSn").c_str()), 0);
  ASSERT_TRUE(st.start());
  // The first read has failed once the threads are up; the next read comes
  // at the start of the second pass, 5 s later.
  ASSERT_TRUE(st.wait_for("pthread_create doota success\n")) << st.output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(st.count("saved stationsn:"), 0);
  ASSERT_TRUE(write_file(st.work_file("savedDevSn"), "LATE0001"));
  ASSERT_TRUE(st.wait_for("saved stationsn:LATE0001\n", 13s)) << st.output();
  // The pass that found the file still logs its prompt, right before.
  std::vector<std::string> lines = st.lines();
  int saved = find_line(lines, "saved stationsn:LATE0001");
  // The inner search finds the first prompt and the outer one starts on the line after it. Without
  // any prompt both give -1, and the check on `second` below fails.
  int second = find_line(lines, "please scan sn use qm_test",
                         find_line(lines, "please scan sn use qm_test") + 1);
  EXPECT_EQ(st.count("please scan sn use qm_test\n"), 2) << st.output();
  EXPECT_GE(second, 0);
  EXPECT_LT(second, saved);
}

TEST(Startup, ProvisioningFiles) {
  struct Case {
    const char *name;
    std::string sn;
    const char *light;  // nullptr: no LightEnable file; "<dir>": a folder
    std::string sn_line;
    std::string light_line;
  };
  // The light setting is compared without trimming: "enable" gives 1, but "enable\n" gives 0. A
  // missing or unreadable setting gives 1. Of the 26 letters in the long serial, the first 15
  // remain, ending in O.
  const Case cases[] = {
      {"long serial is cut to 15", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "enable",
       "saved stationsn:ABCDEFGHIJKLMNO", "isLightEnable:1"},
      {"three-byte serial", "ABC", "enable\n", "saved stationsn:ABC", "isLightEnable:0"},
      {"disable", "SN02", "disable", "saved stationsn:SN02", "isLightEnable:0"},
      {"no LightEnable", "SN03", nullptr, "saved stationsn:SN03", "isLightEnable:1"},
      {"LightEnable is a folder", "SN04", "<dir>", "saved stationsn:SN04", "isLightEnable:1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    ASSERT_TRUE(write_file(st.work_file("savedDevSn"), c.sn));
    if (c.light != nullptr && std::string(c.light) == "<dir>") {
      ASSERT_EQ(mkdir(st.work_file("LightEnable").c_str(), 0755), 0);
    } else if (c.light != nullptr) {
      ASSERT_TRUE(write_file(st.work_file("LightEnable"), c.light));
    }
    ASSERT_TRUE(st.start());
    // The light line is logged after the serial number, so once it shows, both lines can be
    // checked without another wait.
    ASSERT_TRUE(ts_test::wait_until(
        [&] { return st.count("] isLightEnable:0\n") + st.count("] isLightEnable:1\n") > 0; }, 10s))
        << st.output();
    std::vector<std::string> lines = st.lines();
    EXPECT_GE(find_line(lines, c.sn_line), 0) << st.output();
    EXPECT_GE(find_line(lines, c.light_line), 0) << st.output();
  }
}

// A truncated password file must not leave the station signing in with an
// empty password for ever: it counts as no stored password.
TEST(Startup, EmptyPasswordFileCountsAsNone) {
  Station st;
  ASSERT_TRUE(write_file(st.work_file("mqttRawPassword"), ""));
  ASSERT_TRUE(st.start());
  // The password line would come before this one, so its absence means something only once this
  // one has been seen.
  ASSERT_TRUE(ts_test::wait_until([&] { return st.count("] isLightEnable:1\n") > 0; }, 10s))
      << st.output();
  EXPECT_EQ(st.count("saved mqttRawPassword loaded"), 0) << st.output();
}

TEST(Startup, LeftoverTemporaryFilesAreRemoved) {
  Station st;
  ASSERT_TRUE(write_file(st.work_file(".tmp-logTime123456789012"), "1"));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("version:")) << st.output();
  // Checked once, without a wait: the removal has to be complete by the time the version line is
  // out.
  EXPECT_FALSE(file_exists(st.work_file(".tmp-logTime123456789012")));
}

TEST(Startup, SettingsProblemsStopTheStationBeforeAnythingElse) {
  struct Case {
    const char *name;
    std::string drop;        // key left out
    std::string key, value;  // key set
    std::string config;      // whole file instead ("<dir>": a folder, "<none>": missing)
    std::string message;     // part of the one line on standard error
  };
  // The binary case passes its length, 12 characters of "board = sim\n" plus 4 more, because a
  // plain literal would end at the NUL byte. The byte-order mark is a separate literal since the
  // "b" of "board" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"no board", "board", "", "", "", "missing key \"board\""},
      {"unknown key", "", "colour", "red", "", "unknown key \"colour\""},
      {"bad port", "", "mqtt_port", "eighty", "", "mqtt_port: value must be a whole number"},
      {"bad probe", "", "probe_hosts", "127.0.0.1", "", "probe_hosts takes two addresses"},
      {"no workdir", "", "workdir", "/nonexistent/tagstation-work", "",
       "workdir /nonexistent/tagstation-work: No such file or directory"},
      {"no board folder", "", "board_sim_dir", "/nonexistent/tagstation-board", "",
       "board_sim_dir /nonexistent/tagstation-board: not a folder"},
      {"binary", "", "", "", std::string("board = sim\n\x00\x01\x02\n", 16),
       "line 2: binary content"},
      {"huge", "", "", "", std::string(2 << 20, '#'), "file too large"},
      {"folder", "", "", "", "<dir>", "not a regular file"},
      {"missing", "", "", "", "<none>", "cannot open: No such file or directory"},
      // These hung, named an invisible mark, echoed a secret, or let a
      // wildcard into every topic.
      {"fifo", "", "", "", "<fifo>", "not a regular file"},
      {"byte-order mark", "", "", "",
       "\xEF\xBB\xBF"
       "board = sim\n",
       "line 1: starts with a UTF-8 byte-order mark (bytes EF BB BF)"},
      {"value on its own line", "", "", "", "board = sim\nc2VjcmV0LXBhc3N3b3Jk==\n",
       "line 2: unknown key (not shown"},
      {"wildcard product id", "", "product_id", "+", "",
       "product_id: value may hold letters, digits, '-' and '_' only"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    if (!c.drop.empty())
      st.drop(c.drop);
    if (!c.key.empty())
      st.set(c.key, c.value);
    // A whole file of its own is named through the environment.
    std::string path = st.config_path() + ".case";
    if (c.config == "<dir>") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.config == "<fifo>") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.config != "<none>" && !c.config.empty()) {
      ASSERT_TRUE(write_file(path, c.config));
    }
    if (!c.config.empty())
      st.env("TAGSTATION_CONFIG", path);
    // Starting succeeds even in these cases; the refusal shows in the exit status. A station that
    // hangs, for instance on opening the fifo, fails at the 5 s limit below.
    ASSERT_TRUE(st.start());
    int status = -1;
    ASSERT_TRUE(st.wait_exit(5s, &status));
    EXPECT_EQ(status, 2);
    std::string out = st.output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // One newline in all, together with the prefix checked next, means the refusal is the entire
    // output.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("tagstation: ", 0), 0u) << out;
    // This is the beginning of the text in the "value on its own line" case, which must be
    // reported by line number without being repeated.
    EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos) << out;
    // Neither a board command nor a daily log may have been written, which shows that the settings
    // are checked before the station touches anything.
    EXPECT_FALSE(file_exists(st.board_file("board.log")));
    EXPECT_FALSE(has_log_file(st.work_dir()));
  }
}
