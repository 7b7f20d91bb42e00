// Station commands of the real station binary through a test broker:
// disabling and enabling tag light commands (persisted across a restart),
// the station information report with its uptime, and the reboot command.
// The virtual radio module plays the radio module, so accepted tag commands
// complete and the module gate opens again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/board.h"
#include "support_common.h"
#include "system/harness/station_cmds_rig.h"

using namespace std::chrono_literals;
using ts_test::read_file;
using ts_test::write_file;

namespace {

const char kLightOn[] =
    "{\"scene\":\"1\",\"lights\":[{\"sn\":\"00A1B2C3\"}],\"color\":\"1\",\"sound\":\"1\","
    "\"flash\":\"1\",\"flashInterval\":\"500\",\"lightDuration\":\"10\"}";
const char kLabel[] =
    "{\"sn\":\"00A1B2C3\",\"label1\":\"7\",\"label2\":\"1234\",\"label3\":\"5678\"}";

// Sends a command and returns its reply's result text and success flag as
// "<msg>/<success>", or "" when no reply came.
std::string ask(ts_test::CmdRig &rig, const std::string &type, const std::string &data,
                const std::string &id) {
  std::string reply;
  if (!rig.command(type, data, id) || !rig.wait_reply(id, 20s, &reply))
    return "";
  return ts_test::reply_field(reply, "msg") + "/" + ts_test::reply_field(reply, "success");
}

TEST(StationCommands, DisabledLightsStayDisabledAfterARestart) {
  ts_test::CmdRig rig;
  ASSERT_TRUE(rig.start(true)) << rig.output();
  EXPECT_EQ(ask(rig, "1001", "{}", "d-1"), "ok/true");
  EXPECT_EQ(read_file(rig.work("LightEnable")), "disable");
  EXPECT_EQ(ask(rig, "3015", kLightOn, "d-2"), "light disabled or sn is null/false");

  // A power cut and a new start: the persisted state is read again.
  rig.stop_station();
  ASSERT_TRUE(rig.start(true)) << rig.output();
  EXPECT_EQ(ask(rig, "3015", kLightOn, "d-3"), "light disabled or sn is null/false");
  // Label updates do not consult the light state.
  EXPECT_EQ(ask(rig, "3022", kLabel, "d-4"), "ok/true");
  ASSERT_TRUE(rig.radio.wait_frame("rx", "send", "payload", "ok", "", 5s));

  EXPECT_EQ(ask(rig, "1002", "{}", "d-5"), "ok/true");
  EXPECT_EQ(read_file(rig.work("LightEnable")), "enable");
  EXPECT_EQ(ask(rig, "3015", kLightOn, "d-6"), "ok/true");
  // No temporary file of the atomic write is left next to it.
  EXPECT_EQ(system(("ls -a '" + rig.work("") + "' | grep -q tmp").c_str()), 256);
}

TEST(StationCommands, LightStateThatCannotBeStoredIsNotAnsweredOk) {
  // Regression: a failed write of LightEnable was still answered "ok",
  // although the state would be lost at the next start.
  ts_test::CmdRig rig;
  ASSERT_TRUE(rig.start(true)) << rig.output();
  ASSERT_TRUE(
      ts_test::wait_until([&] { return ts_test::file_exists(rig.work("startUpTime")); }, 10s));
  // A folder that is not empty where the file should be: the rename fails.
  ASSERT_EQ(mkdir(rig.work("LightEnable").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(rig.work("LightEnable/keep"), "x"));
  EXPECT_EQ(ask(rig, "1001", "{}", "s-1"), "light state not saved/false");
  // The new state holds in memory until the next start.
  EXPECT_EQ(ask(rig, "3015", kLightOn, "s-2"), "light disabled or sn is null/false");
  EXPECT_EQ(read_file(rig.work("LightEnable/keep")), "x");
}

TEST(StationCommands, StationInformationAnswersTheCommandWithTheUptime) {
  ts_test::CmdRig rig;
  ASSERT_TRUE(rig.start()) << rig.output();
  ASSERT_TRUE(
      ts_test::wait_until([&] { return ts_test::file_exists(rig.work("startUpTime")); }, 10s));
  // Started an hour ago, as far as the start-up record says.
  const long started = static_cast<long>(time(nullptr)) - 3600;
  ASSERT_TRUE(write_file(rig.work("startUpTime"), std::to_string(started)));
  ASSERT_TRUE(rig.command("5003", "{}", "info-1"));
  std::string report;
  ASSERT_TRUE(rig.wait_report("info-1", 20s, &report)) << rig.output();
  size_t at = report.find("\"duration\": \"");
  ASSERT_NE(at, std::string::npos) << report;
  long duration = std::stol(report.substr(at + 13));
  EXPECT_GE(duration, 3600);
  EXPECT_LT(duration, 3600 + 120);
  EXPECT_NE(rig.output().find("5003 need report station info"), std::string::npos);
}

TEST(StationCommands, RebootRepliesThenRebootsTheBoard) {
  ts_test::CmdRig rig;
  ASSERT_TRUE(rig.start()) << rig.output();
  // The reply is published just before the reboot; nothing waits for its
  // delivery, so it may or may not reach the cloud.
  ASSERT_TRUE(rig.command("1005", "{}", "r-1"));
  int status = 0;
  ASSERT_TRUE(rig.wait_exit(10s, &status));
  EXPECT_EQ(status, kSimRebootExitStatus);
  const std::string board = rig.board_log();
  EXPECT_NE(board.find("\nreboot\n"), std::string::npos) << board;
  EXPECT_NE(rig.output().find("1005 dev reboot\n"), std::string::npos);
}

}  // namespace
