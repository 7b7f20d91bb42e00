// The rig description (scripts/lib/rig.table) for the C++ rigs: the system
// test fixtures and bench/e2e_bench write the station's common settings and
// the broker's common configuration lines from it, as scripts/lib/rig.sh
// and scripts/lib/rig.py do for scripts and tools. A serial line, or a
// setting or broker line every rig needs, is added there, not here.
//
//   ts_test::rig_values v = {{"workdir", work}, {"board_dir", board},
//                            {"lines", vradio.dir()}, {"probe", "127.0.0.1"},
//                            {"mqtt_host", "127.0.0.1"}, {"mqtt_port", "1883"}};
//   std::map<std::string, std::string> settings;
//   ASSERT_TRUE(ts_test::rig_station_settings(v, &settings, &why));
//
// Read from the source tree (TAGSTATION_SOURCE_DIR) at each call; one test
// thread at a time.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ts_test {

// {NAME} -> value for the description's placeholders.
using rig_values = std::map<std::string, std::string>;

// One row of the description: its kind ("station", "line", "broker"), key
// and value as written (placeholders not yet filled).
struct rig_row {
  std::string kind, key, value;
};

// The rows of the description file `path` (default: the source tree's).
// False (with *why) when it cannot be read or a row is malformed.
bool rig_rows(std::vector<rig_row> *rows, std::string *why,
              const std::string &path = TAGSTATION_SOURCE_DIR "/scripts/lib/rig.table");

// `text` with every {NAME} replaced by values[NAME]. False (with *why) for
// a name that values does not hold.
bool rig_fill(const std::string &text, const rig_values &values, std::string *out,
              std::string *why);

// The station's common settings (station and line rows) for these values;
// rows whose value comes out empty are left out. A rig then sets or drops
// keys of its own in *out.
bool rig_station_settings(const rig_values &values, std::map<std::string, std::string> *out,
                          std::string *why,
                          const std::string &path = TAGSTATION_SOURCE_DIR "/scripts/lib/rig.table");

// The broker's common mosquitto.conf lines ("key value\n" each).
bool rig_broker_lines(const rig_values &values, std::string *out, std::string *why,
                      const std::string &path = TAGSTATION_SOURCE_DIR "/scripts/lib/rig.table");

// The settings file text: "key = value" lines in key order.
std::string rig_settings_text(const std::map<std::string, std::string> &settings);

// The module's device name of the serial line `key` ("uart_send" ->
// "ttyS0"); empty when the description has no such line.
std::string rig_line_device(const std::string &key);

}  // namespace ts_test
