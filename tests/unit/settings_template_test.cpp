// The settings template from which the package makes /etc/tagstation.conf:
// it must load with the station's own parser, document every key, and show
// the built-in defaults, so that a site that uncomments a line gets what the
// comment says. The Settings table of docs/operators.md has a row for every
// key.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "support_common.h"

namespace {

const std::string kTemplate =
    std::string(TAGSTATION_SOURCE_DIR) + "/packaging/tagstation.conf.example";
const std::string kGuide = std::string(TAGSTATION_SOURCE_DIR) + "/docs/operators.md";

// The template with every commented "# key = value" line made active.
std::string uncommented(const std::string &text) {
  static const std::regex setting(R"(^#\s*([a-z_]+\s*=.*)$)");
  std::istringstream in(text);
  std::string out, line;
  std::smatch m;
  while (std::getline(in, line)) {
    out += std::regex_match(line, m, setting) ? m[1].str() : line;
    out += '\n';
  }
  return out;
}

TEST(SettingsTemplate, AsInstalledOnlyLacksTheBoardChoice) {
  char err[512] = {};
  ASSERT_EQ(settings_load(kTemplate.c_str(), err, sizeof err), -1);
  EXPECT_NE(strstr(err, "missing key \"board\""), nullptr) << err;
}

// The first thing a technician does is choose the board; the station then
// must refuse for want of a broker (a settings error, retried by systemd)
// rather than start, fail every connection and reboot the board.
TEST(SettingsTemplate, WithTheBoardChosenTheStationAsksForTheBroker) {
  std::string text = ts_test::read_file(kTemplate);
  const std::string commented = "\n# board = real\n";
  const size_t at = text.find(commented);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, commented.size(), "\nboard = real\n");
  ts_test::TempDir dir;
  const std::string path = dir.file("tagstation.conf");
  ASSERT_TRUE(ts_test::write_file(path, text));
  char err[512] = {};
  ASSERT_EQ(settings_load(path.c_str(), err, sizeof err), 0) << err;
  EXPECT_EQ(settings_check_station(err, sizeof err), -1);
  EXPECT_NE(strstr(err, "no broker: set mqtt_host"), nullptr) << err;
  EXPECT_NE(strstr(err, "or mqtt_hosts"), nullptr) << err;
}

TEST(SettingsTemplate, UncommentedItLoadsTheBuiltInDefaultsOnTheRealBoard) {
  std::string text = ts_test::read_file(kTemplate);
  ASSERT_FALSE(text.empty());
  ts_test::TempDir dir;
  const std::string path = dir.file("tagstation.conf");
  ASSERT_TRUE(ts_test::write_file(path, uncommented(text)));

  char err[512] = {};
  ASSERT_EQ(settings_load(path.c_str(), err, sizeof err), 0) << err;
  station_settings loaded = g_settings;
  EXPECT_EQ(loaded.board, BOARD_REAL);

  // board and board_sim_dir have no default; the template shows an example.
  settings_defaults();
  station_settings expected = g_settings;
  expected.board = BOARD_REAL;
  (void)snprintf(expected.board_sim_dir, sizeof expected.board_sim_dir, "%s",
                 "/var/lib/tagstation/sim-board");
  // The package turns the control socket on.
  (void)snprintf(expected.control_socket, sizeof expected.control_socket, "%s",
                 "/run/tagstation/control");
  EXPECT_EQ(memcmp(&loaded, &expected, sizeof loaded), 0)
      << "a value in the template differs from the built-in default";
}

// Every key of the settings file but control_socket, which the package
// sets (an active line, checked below).
const char *const kKeys[] = {
    "workdir",
    "uart_send",
    "uart_recv_data",
    "uart_recv_back",
    "board",
    "board_sim_dir",
    "probe_hosts",
    "mqtt_host",
    "mqtt_port",
    "mqtt_hosts",
    "device_service_url",
    "app_key",
    "app_secret",
    "old_password",
    "product_id",
    "package_public_key",
    "package_max_bytes",
    "gate_timeout_s",
    "uplink_buffer",
    "mqtt_tls",
    "mqtt_ca_file",
    "mqtt_cert_file",
    "mqtt_key_file",
    "mqtt_availability",
    "mqtt_qos",
    "mqtt_reboot_failures",
    "metrics_file",
    "metrics_interval_s",
    "log_max_mb",
    "uplink_window",
    "mqtt_broker_inflight",
};

TEST(SettingsTemplate, DocumentsEveryKey) {
  const std::string text = ts_test::read_file(kTemplate);
  for (const char *key : kKeys) {
    const std::regex line(std::string(R"((^|\n)# )") + key + R"( =)");
    EXPECT_TRUE(std::regex_search(text, line)) << "no commented line for " << key;
  }
}

TEST(SettingsTemplate, ThePackageTurnsTheControlSocketOn) {
  const std::string text = ts_test::read_file(kTemplate);
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"((^|\n)control_socket = /run/tagstation/control\n)")));
  char err[512] = {};
  ts_test::TempDir dir;
  const std::string path = dir.file("tagstation.conf");
  ASSERT_TRUE(ts_test::write_file(path, text + "board = real\n"));
  ASSERT_EQ(settings_load(path.c_str(), err, sizeof err), 0) << err;
  EXPECT_STREQ(g_settings.control_socket, "/run/tagstation/control");
  EXPECT_STREQ(g_settings.metrics_file, "");
}

// The Settings table of the operators' guide: a row for every key, the key
// in back quotes in the row's first cell (a cell may name several keys).
TEST(SettingsTemplate, TheOperatorsGuideHasARowForEveryKey) {
  const std::string guide = ts_test::read_file(kGuide);
  const size_t from = guide.find("\n## Settings\n");
  ASSERT_NE(from, std::string::npos) << "no \"## Settings\" section in " << kGuide;
  const size_t to = guide.find("\n## ", from + 1);
  const std::string section = guide.substr(from, to == std::string::npos ? to : to - from);
  std::string first_cells;
  static const std::regex row(R"(^\| ([^|]*) \|)");
  std::istringstream in(section);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, row))
      first_cells += m[1].str() + "\n";
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  keys.emplace_back("control_socket");
  for (const auto &key : keys)
    EXPECT_NE(first_cells.find("`" + key + "`"), std::string::npos)
        << "no row for " << key << " in the Settings table of " << kGuide;
}

}  // namespace
