// The rig description (scripts/lib/rig.table) has three readers: rig.sh
// for the scripts, rig.py for the fleet and the C++ fixture for the system
// tests and the bench. Each must write the same station settings and broker
// lines from it, and a row added to it must reach all three; a reader that
// drops a kind of row, fills a placeholder from the wrong value or keeps a
// row whose value is empty would give its rigs another station.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/rig_description.h"

using namespace std::chrono_literals;

namespace {

// Each case copies this table into its own temporary directory and appends its rows there, so the
// repository's table is only read.
const std::string kTable = TAGSTATION_SOURCE_DIR "/scripts/lib/rig.table";
const std::string kLib = TAGSTATION_SOURCE_DIR "/scripts/lib";

// Makes the readers' output comparable whatever order they write in. Blank lines are dropped but
// repeated lines stay, so a reader that writes a row twice still differs from the others.
std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs argv with env; its standard output and error.
std::string run(const ts_test::TempDir &tmp, const std::vector<std::string> &argv,
                const std::map<std::string, std::string> &env = {}) {
  const std::string out = tmp.file("run.out");
  ts_test::Child c;
  // Starts non-zero, so the status check below also fails when no exit status was ever stored. The
  // checks are EXPECT and not ASSERT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  int status = -1;
  EXPECT_TRUE(c.start(argv, env, out));
  EXPECT_TRUE(c.wait_exit(30s, &status));
  EXPECT_EQ(status, 0) << ts_test::read_file(out);
  return ts_test::read_file(out);
}

// The expectations are looked up in the C++ reader's result only; the shell and Python results are
// held to them by being equal to it.
struct Case {
  const char *name;
  const char *extra_rows;  // appended to a copy of the table
  ts_test::rig_values values;
  std::vector<std::string> expect_settings;  // lines that must be there
  std::vector<std::string> expect_absent;    // keys that must not
  std::vector<std::string> expect_broker;
};

TEST(RigDescription, ShellPythonAndCxxReadersWriteTheSameStationAndBroker) {
  // The entry points to storage owned by the C library, so the name is copied into a string at
  // once. A user id without an entry gives null and ends the test here.
  passwd *pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  // In the last case "7{mqtt_port}" with port 1883 must become "71883", which shows that a
  // placeholder is filled in the middle of a word, and the line row "ttyS9" must gain the lines
  // directory, giving "/r/vradio/ttyS9".
  const Case cases[] = {
      {"the table as it stands",
       "",
       {{"workdir", "/r/work"},
        {"board_dir", "/r/board"},
        {"lines", "/r/vradio"},
        {"probe", "10.9.8.7"},
        {"mqtt_host", "broker.test"},
        {"mqtt_port", "18830"}},
       {"workdir = /r/work", "board = sim", "board_sim_dir = /r/board",
        "probe_hosts = 10.9.8.7 10.9.8.7", "uart_send = /r/vradio/ttyS0",
        "uart_recv_data = /r/vradio/ttyS4", "uart_recv_back = /r/vradio/ttysWK0",
        "mqtt_host = broker.test", "mqtt_port = 18830"},
       {},
       {"per_listener_settings true", "persistence false", "user " + user,
        "log_dest file /r/broker.log", "log_type all"}},
      {"an empty value leaves its row out",
       "",
       {{"workdir", "/r/work"},
        {"board_dir", "/r/board"},
        {"lines", "/r/vradio"},
        {"probe", "127.0.0.1"},
        {"mqtt_host", ""},
        {"mqtt_port", "1883"}},
       {"mqtt_port = 1883"},
       {"mqtt_host"},
       {}},
      {"a new row of each kind reaches every reader",
       "station uplink_buffer 7{mqtt_port}\nline uart_fourth ttyS9\nbroker max_queued_messages 9\n",
       {{"workdir", "/r/work"},
        {"board_dir", "/r/board"},
        {"lines", "/r/vradio"},
        {"probe", "127.0.0.1"},
        {"mqtt_host", "127.0.0.1"},
        {"mqtt_port", "1883"}},
       {"uplink_buffer = 71883", "uart_fourth = /r/vradio/ttyS9"},
       {},
       {"max_queued_messages 9"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::TempDir tmp;
    const std::string table = tmp.file("rig.table");
    // The texts are joined without a separator: the first extra row is a row of its own only if
    // the table ends in a newline.
    ASSERT_TRUE(ts_test::write_file(table, ts_test::read_file(kTable) + c.extra_rows));
    ts_test::rig_values values = c.values;

    // The C++ fixture.
    std::map<std::string, std::string> settings;
    std::string broker, why;
    ASSERT_TRUE(ts_test::rig_station_settings(values, &settings, &why, table)) << why;
    // Only the broker lines need these two values. The log path must stay the same as
    // RIG_BROKER_LOG in the shell command below, or the log_dest lines differ.
    values["user"] = user;
    values["broker_log"] = "/r/broker.log";
    ASSERT_TRUE(ts_test::rig_broker_lines(values, &broker, &why, table)) << why;
    const std::vector<std::string> cxx_settings =
        sorted_lines(ts_test::rig_settings_text(settings));
    // The C++ and Python readers return only the lines made from the table, so
    // per_listener_settings is put in front by hand for both; the file from rig.sh must already
    // hold it.
    const std::vector<std::string> cxx_broker =
        sorted_lines("per_listener_settings true\n" + broker);

    // rig.sh, as the scripts call it.
    const std::string conf = tmp.file("sh.conf"), mconf = tmp.file("sh-mosquitto.conf");
    (void)run(tmp,
              {"/bin/bash", "-c",
               "set -eu; source \"$LIB/rig.sh\"; rig_init \"$D\"; "
               "RIG_WORKDIR=$W RIG_BOARD_DIR=$B RIG_VRADIO_DIR=$V RIG_PROBE=$P "
               "RIG_MQTT_HOST=$H RIG_MQTT_PORT=$Q RIG_BROKER_LOG=/r/broker.log; "
               "rig_station_conf \"$D/sh.conf\"; rig_broker_conf \"$D/sh-mosquitto.conf\""},
              {{"LIB", kLib},
               {"RIG_TABLE", table},
               {"D", tmp.path()},
               {"W", values["workdir"]},
               {"B", values["board_dir"]},
               {"V", values["lines"]},
               {"P", values["probe"]},
               {"H", values["mqtt_host"]},
               {"Q", values["mqtt_port"]}});
    // The shell reader is compared through the two files it writes; what it prints is ignored.
    EXPECT_EQ(sorted_lines(ts_test::read_file(conf)), cxx_settings);
    EXPECT_EQ(sorted_lines(ts_test::read_file(mconf)), cxx_broker);

    // rig.py, as the fleet calls it.
    std::string py_values = "{";
    for (const auto &[k, v] : values)
      py_values += "'" + k + "': '" + v + "', ";
    py_values += "}";
    const std::string py = run(tmp, {"/usr/bin/python3", "-c",
                                     "import sys; sys.path.insert(0, '" + kLib +
                                         "'); import rig; v = " + py_values + "; p = '" + table +
                                         "'; print('\\n'.join(rig.station_settings(v, path=p))); "
                                         "print('\\n'.join(['per_listener_settings true'] + "
                                         "rig.broker_lines(v, path=p)))"});
    std::vector<std::string> py_lines = sorted_lines(py), py_settings, py_broker;
    // Python prints both lists into one output. A setting reads "board = sim" and a broker line
    // "log_type all", so " = " tells them apart. Both halves stay sorted because the lines are
    // taken in sorted order. Anything Python writes to standard error lands here too and breaks
    // the comparison.
    for (const auto &l : py_lines)
      (l.find(" = ") != std::string::npos ? py_settings : py_broker).push_back(l);
    EXPECT_EQ(py_settings, cxx_settings);
    EXPECT_EQ(py_broker, cxx_broker);

    // Equality alone would pass if all three readers made the same mistake; these literal lines
    // catch that.
    for (const auto &want : c.expect_settings)
      EXPECT_NE(std::find(cxx_settings.begin(), cxx_settings.end(), want), cxx_settings.end())
          << want;
    // Looked up by key and not by line, so a row written with an empty value is caught as well.
    for (const auto &key : c.expect_absent)
      EXPECT_EQ(settings.count(key), 0u) << key;
    for (const auto &want : c.expect_broker)
      EXPECT_NE(std::find(cxx_broker.begin(), cxx_broker.end(), want), cxx_broker.end()) << want;
  }
}

}  // namespace
