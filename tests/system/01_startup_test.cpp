// Start-up of the real station binary on the simulated board: settings
// refusals, the arguments, one station per working folder, the thread set,
// board commands, provisioning files, the network and clock waits (and what
// the status page says meanwhile) and the start-up time record.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/harness/broker_fixture.h"
#include "system/harness/station_harness.h"
#include "version.h"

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

const std::string kCtl = std::string(TAGSTATION_BINARY_DIR) + "/tagstationctl";

// Runs a program to its end (at most 15 s) with its output in *out; returns
// its exit status, -1 when it did not start or did not end.
int run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
        const std::string &out_path, std::string *out) {
  ts_test::Child child;
  (void)unlink(out_path.c_str());
  if (!child.start(argv, env, out_path))
    return -1;
  int status = -1;
  if (!child.wait_exit(15s, &status))
    return -1;
  *out = read_file(out_path);
  return status;
}

// tagstationctl -s <socket> <args>; its exit status, its output in *out.
int ctl(const Station &st, const std::string &socket, const std::vector<std::string> &args,
        std::string *out) {
  std::vector<std::string> argv{kCtl, "-s", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {}, st.board_file("ctl.out"), out);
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
  const long before = static_cast<long>(time(nullptr));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("pthread_create mqtt success\n")) << st.output();
  // The station reads the precise clock; time() reads the coarse one, which
  // may still show the last second for a few milliseconds after it ends.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long after = static_cast<long>(now.tv_sec);

  std::vector<std::string> want = {std::string("version:") + TAGSTATION_VERSION, "enable watchdog"};
  want.insert(want.end(), kCreationLines.begin(), kCreationLines.end());
  want.insert(want.end(), {"saved stationsn:TS0001", "saved mqttRawPassword loaded",
                           "isLightEnable:1", "net ok"});
  std::vector<std::string> lines = st.lines();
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
  while (clock < static_cast<int>(lines.size()) &&
         lines[clock].find("gettime:") == std::string::npos)
    ++clock;
  ASSERT_LT(clock, static_cast<int>(lines.size())) << st.output();
  EXPECT_EQ(st.count("] gettime:"), 1);
  EXPECT_GE(find_line(lines, "pthread_create mqtt success", clock), 0);
  EXPECT_EQ(st.count("net not ready"), 0);
  // The password itself is never printed.
  EXPECT_EQ(st.output().find("test-raw-password"), std::string::npos);

  std::string record = read_file(st.work_file("startUpTime"));
  ASSERT_FALSE(record.empty());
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

// The wait for savedDevSn names the file and the folder once, and the
// control socket answers meanwhile, saying what the station waits for
// (before, tagstationctl could not reach a station that systemd said ran).
TEST(Startup, ProvisioningWaitPicksUpSerialNumberWrittenMeanwhile) {
  Station st;
  const std::string socket = st.work_file("control");
  st.set("control_socket", socket);
  ASSERT_EQ(unlink(st.work_file("savedDevSn").c_str()), 0);
  ASSERT_TRUE(st.start());
  const std::string named =
      "waiting for the station serial number: no readable savedDevSn in " + st.work_dir() + "\n";
  ASSERT_TRUE(st.wait_for(named)) << st.output();
  ASSERT_TRUE(st.wait_for("control socket " + socket + ": listening\n")) << st.output();
  std::string page;
  ASSERT_EQ(ctl(st, socket, {"status"}, &page), 0) << page;
  EXPECT_NE(page.find("\n  waiting for   no serial number: no readable savedDevSn in " +
                      st.work_dir() + " (qm_test writes it)\n"),
            std::string::npos)
      << page;
  std::string json;
  ASSERT_EQ(ctl(st, socket, {"status", "--json"}, &json), 0) << json;
  EXPECT_NE(json.find("\"serial\":\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"waiting_for\":\"serial\""), std::string::npos) << json;
  // The first read has failed; the next read comes at the start of the
  // second pass, 5 s later.
  EXPECT_EQ(st.count("saved stationsn:"), 0);
  ASSERT_TRUE(write_file(st.work_file("savedDevSn"), "LATE0001"));
  ASSERT_TRUE(st.wait_for("saved stationsn:LATE0001\n", 13s)) << st.output();
  // The pass that found the file still logs its prompt, right before.
  std::vector<std::string> lines = st.lines();
  int saved = find_line(lines, "saved stationsn:LATE0001");
  int second = find_line(lines, "please scan sn use qm_test",
                         find_line(lines, "please scan sn use qm_test") + 1);
  EXPECT_EQ(st.count("please scan sn use qm_test\n"), 2) << st.output();
  EXPECT_GE(second, 0);
  EXPECT_LT(second, saved);
  // Named once, not at every prompt.
  EXPECT_EQ(st.count(named), 1) << st.output();
  EXPECT_LT(find_line(lines, named.substr(0, named.size() - 1)),
            find_line(lines, "please scan sn use qm_test"));
  ASSERT_EQ(ctl(st, socket, {"status"}, &page), 0) << page;
  EXPECT_NE(page.find("\n  station       LATE0001 (product"), std::string::npos) << page;
  EXPECT_EQ(page.find("no serial number"), std::string::npos) << page;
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
      // No broker: every connection failed and the failures rebooted the
      // board, on every start.
      {"no broker", "mqtt_host", "", "", "",
       "no broker: set mqtt_host (and mqtt_port, 1883 if left out) or mqtt_hosts"},
      {"empty broker", "", "mqtt_host", "", "",
       "no broker: set mqtt_host (and mqtt_port, 1883 if left out) or mqtt_hosts"},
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
    ASSERT_TRUE(st.start());
    int status = -1;
    ASSERT_TRUE(st.wait_exit(5s, &status));
    EXPECT_EQ(status, 2);
    std::string out = st.output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("tagstation: ", 0), 0u) << out;
    EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(st.board_file("board.log")));
    EXPECT_FALSE(has_log_file(st.work_dir()));
  }
}

// --version and --help print and end; anything else is refused. None of
// them starts a station (before, every argument was ignored and each of
// them started a second station): no log, no board command, no lock.
TEST(Startup, ArgumentsPrintOrAreRefusedWithoutStartingAStation) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // all of it ("<usage>": starts with the usage line)
  };
  const Case cases[] = {
      {{"--version"}, 0, std::string("tagstation ") + TAGSTATION_VERSION + "\n"},
      {{"--help"}, 0, "<usage>"},
      {{"-h"}, 0, "<usage>"},
      {{"--version", "--help"}, 0, "<usage>"},
      {{"--verbose"}, 2, "tagstation: unknown argument \"--verbose\" (tagstation --help)\n"},
      {{"--version", "start"}, 2, "tagstation: unknown argument \"start\" (tagstation --help)\n"},
      {{std::string("a\x1b[2Jb")},
       2,
       "tagstation: unknown argument \"a?[2Jb\" (tagstation --help)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Station st;  // its settings file is written at start(); none is needed here
    std::vector<std::string> argv{TAGSTATION_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    ASSERT_EQ(run(argv, {{"TAGSTATION_CONFIG", st.config_path()}}, st.board_file("args.out"), &out),
              c.status)
        << out;
    if (c.output == "<usage>") {
      EXPECT_EQ(out.rfind("usage: tagstation [--version | --help]\n", 0), 0u) << out;
      EXPECT_NE(out.find("TAGSTATION_CONFIG"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.output);
    }
    EXPECT_FALSE(file_exists(st.board_file("board.log")));
    EXPECT_FALSE(has_log_file(st.work_dir()));
    EXPECT_FALSE(file_exists(st.work_file("tagstation.lock")));
  }
}

// A second station on the same working folder refuses at once, naming the
// lock and the first station's process; the first keeps its control socket
// and its one MQTT session (before, the second took the socket over and
// opened a second session for the same serial).
TEST(Startup, SecondStationOnTheSameWorkingFolderRefuses) {
  std::string why;
  if (!Station::probe_works(&why))
    GTEST_SKIP() << why;
  Station st;
  ts_test::Broker broker(st.board_file("broker"));
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string socket = st.work_file("control");
  st.set("control_socket", socket);
  st.set("mqtt_port", std::to_string(broker.port()));
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("control socket " + socket + ": listening\n")) << st.output();
  std::string page;
  auto connected = [&] {
    return ctl(st, socket, {"status"}, &page) == 0 &&
           page.find("\ncloud link      connected,") != std::string::npos;
  };
  ASSERT_TRUE(ts_test::wait_until(connected, 15s)) << page << st.output();
  ASSERT_TRUE(broker.wait_log("New client connected", 1, 5s)) << broker.log();

  std::string out;
  ASSERT_EQ(run({TAGSTATION_BIN},
                {{"TAGSTATION_CONFIG", st.config_path()}, {"TZ", Station::far_from_midnight_tz()}},
                st.board_file("second.out"), &out),
            2)
      << out;
  EXPECT_EQ(out, "tagstation: another station runs on the working folder " + st.work_dir() +
                     " (it holds the lock " + st.work_dir() + "/tagstation.lock, process " +
                     std::to_string(st.pid()) + "): not started\n");

  // The first still answers on its socket, connected, with its one session.
  ASSERT_EQ(ctl(st, socket, {"status"}, &page), 0) << page;
  EXPECT_NE(page.find("\ncloud link      connected,"), std::string::npos) << page;
  EXPECT_EQ(page.find("waiting for"), std::string::npos) << page;
  EXPECT_EQ(broker.log().find("already connected"), std::string::npos) << broker.log();
  EXPECT_EQ(ts_test::count_occurrences(broker.log(), "New client connected"), 1) << broker.log();
  EXPECT_EQ(st.count("version:"), 1);
  EXPECT_TRUE(st.running());
}

// While no probe host answers, "net not ready" every 3 s as always, and once
// a line naming the hosts and the setting; the status page says the same
// (before, neither named the hosts nor probe_hosts). With the network there
// but no broker, the page says which broker it waits for. The broadcast
// address is refused by the kernel without SO_BROADCAST: nothing is sent.
TEST(Startup, NetworkAndBrokerWaitsAreNamedInTheLogAndTheStatusPage) {
  std::string why;
  if (!Station::probe_works(&why))
    GTEST_SKIP() << why;
  struct Case {
    const char *name;
    std::string probe_hosts;
    std::string waited;  // the line the status page shows
    std::string key;
  };
  const int port = ts_test::free_port();
  const Case cases[] = {
      {"network", "255.255.255.255 255.255.255.255",
       "net not ready: probe hosts 255.255.255.255 and 255.255.255.255 do not answer (setting "
       "probe_hosts)",
       "network"},
      {"broker", "127.0.0.1 127.0.0.1",
       "no broker connection: mqtt_host 127.0.0.1:" + std::to_string(port), "broker"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    const std::string socket = st.work_file("control");
    st.set("control_socket", socket);
    st.set("probe_hosts", c.probe_hosts);
    st.set("mqtt_port", std::to_string(port));  // nothing listens there
    st.set("mqtt_reboot_failures", "0");
    ASSERT_TRUE(st.start());
    const std::string named = "waiting for an answer from the probe hosts " +
                              c.probe_hosts.substr(0, c.probe_hosts.find(' ')) + " and " +
                              c.probe_hosts.substr(c.probe_hosts.find(' ') + 1) +
                              " (ICMP echo; setting probe_hosts in " + st.config_path() + ")\n";
    if (c.key == "network") {
      // Two passes of the wait, the hosts named once.
      ASSERT_TRUE(ts_test::wait_until([&] { return st.count("] net not ready\n") >= 2; }, 15s))
          << st.output();
      EXPECT_EQ(st.count(named), 1) << st.output();
    } else {
      ASSERT_TRUE(st.wait_for("pthread_create mqtt success\n", 15s)) << st.output();
      EXPECT_EQ(st.count("net not ready"), 0) << st.output();
    }
    std::string page;
    ASSERT_EQ(ctl(st, socket, {"status"}, &page), 0) << page;
    EXPECT_NE(page.find("\n  waiting for   " + c.waited + "\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\ncloud link      not connected,"), std::string::npos) << page;
    std::string json;
    ASSERT_EQ(ctl(st, socket, {"status", "--json"}, &json), 0) << json;
    EXPECT_NE(json.find("\"waiting_for\":\"" + c.key + "\""), std::string::npos) << json;
  }
}
