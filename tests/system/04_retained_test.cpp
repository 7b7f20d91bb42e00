// Commands the broker keeps retained on the command topic, with the real
// station binary and a real mosquitto. A retained message is handed to every
// new subscription, so a station that ran it would run it again at every
// connection: a retained "1005" rebooted the station for ever, a retained
// "1002" was answered live and again after every restart. Such a delivery is
// refused (logged, counted, answered where its id can be read) and never run;
// a command published live is run as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support_common.h"
#include "system/harness/station_cmds_rig.h"

using namespace std::chrono_literals;

namespace {

// The log line of a refused retained delivery.
std::string refusal_line(const std::string &type, const std::string &id) {
  return "retained command not run: " + type + " messageId " + id + "\n";
}

// Regression: a retained "1005" rebooted the station at every connection.
TEST(RetainedCommand, ARetainedRebootIsRefusedAtEveryConnectionAndALiveCommandRuns) {
  ts_test::CmdRig rig;
  const std::string metrics = rig.tmp.file("tagstation.prom");
  rig.settings["metrics_file"] = metrics;
  rig.settings["metrics_interval_s"] = "1";
  ASSERT_TRUE(rig.start()) << rig.output();
  rig.stop_station();
  // Kept by the broker while the station is away, as a cloud that publishes
  // with the retain flag leaves it.
  ASSERT_TRUE(rig.command_retained("1005", "{}", "kept-1005"));

  ASSERT_TRUE(rig.start()) << rig.output();
  std::string reply;
  ASSERT_TRUE(rig.wait_reply("kept-1005", 20s, &reply)) << rig.output();
  EXPECT_EQ(ts_test::reply_field(reply, "msg"), "retained command refused") << reply;
  EXPECT_EQ(ts_test::reply_field(reply, "success"), "false") << reply;
  EXPECT_TRUE(rig.wait_output(refusal_line("1005", "kept-1005"), 5s)) << rig.output();
  // Counted, for the operator to see.
  EXPECT_TRUE(ts_test::wait_until(
      [&] {
        return ts_test::read_file(metrics).find("\ntagstation_cloud_commands_retained_total 1\n") !=
               std::string::npos;
      },
      20s))
      << ts_test::read_file(metrics);

  // A live command after it still runs; by its reply the retained one has
  // long been handled: refused once, and the station did not reboot.
  ASSERT_TRUE(rig.command("1001", "{}", "live-1001"));
  ASSERT_TRUE(rig.wait_reply("live-1001", 20s, &reply)) << rig.output();
  EXPECT_EQ(ts_test::reply_field(reply, "msg"), "ok") << reply;
  EXPECT_NE(rig.output().find("1001 dev disable\n"), std::string::npos) << rig.output();
  EXPECT_EQ(ts_test::count_occurrences(rig.output(), refusal_line("1005", "kept-1005")), 1);
  EXPECT_EQ(rig.output().find("1005 dev reboot"), std::string::npos) << rig.output();
  EXPECT_EQ(rig.board_log().find("reboot"), std::string::npos) << rig.board_log();

  // After a restart the broker hands it over again: refused again, not run.
  rig.stop_station();
  ASSERT_TRUE(rig.start()) << rig.output();
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        return ts_test::count_occurrences(rig.output(), refusal_line("1005", "kept-1005")) == 2;
      },
      20s))
      << rig.output();
  ASSERT_TRUE(rig.command("1002", "{}", "live-1002"));
  ASSERT_TRUE(rig.wait_reply("live-1002", 20s, &reply)) << rig.output();
  EXPECT_NE(rig.output().find("1002 dev enable\n"), std::string::npos) << rig.output();
  EXPECT_EQ(rig.output().find("1005 dev reboot"), std::string::npos) << rig.output();
  EXPECT_EQ(rig.board_log().find("reboot"), std::string::npos) << rig.board_log();
  int status = 0;
  EXPECT_FALSE(rig.wait_exit(0ms, &status)) << "the station ended with status " << status;
}

// Regression: a retained "1002" was carried out again after every restart.
// Whatever the retained text holds, it is refused; only one whose id can be
// read gets a reply. The broker keeps one retained message per topic, so
// each case replaces the one before, the station away.
TEST(RetainedCommand, EveryRetainedTextIsRefusedAndOnlyAReadableIdIsAnswered) {
  struct retained_case {
    const char *name;
    std::string payload;  // as published
    std::string line;     // the log line
    std::string id;       // the reply's id; empty: no reply
  };
  const retained_case cases[] = {
      {"enable", "", refusal_line("1002", "kept-1002"), "kept-1002"},
      {"no messageId", R"({"deviceId":"SN0001","msg":"{\"msgType\":\"1002\",\"data\":{}}"})",
       refusal_line("1002", ""), ""},
      {"not JSON", "1002 please", refusal_line("?", ""), ""},
      {"msg not an object", R"({"messageId":"kept-odd","msg":"1002"})",
       refusal_line("?", "kept-odd"), "kept-odd"},
  };
  ts_test::CmdRig rig;
  ASSERT_TRUE(rig.start()) << rig.output();
  int live = 0;
  for (const retained_case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.stop_station();
    if (c.payload.empty()) {
      ASSERT_TRUE(rig.command_retained("1002", "{}", "kept-1002"));
    } else {
      ASSERT_TRUE(
          ts_test::cloud_publish_retained(rig.broker.port(), ts_test::kRigCommandTopic, c.payload));
    }
    const size_t from = rig.output().size();
    ASSERT_TRUE(rig.start()) << rig.output();
    // A live command behind it: once it is answered, the retained one has
    // been handled.
    const std::string live_id = "live-" + std::to_string(++live);
    ASSERT_TRUE(rig.command("5003", "{}", live_id));
    std::string reply;
    ASSERT_TRUE(rig.wait_report(live_id, 20s, &reply)) << rig.output();
    const std::string out = rig.output().substr(from);
    EXPECT_EQ(ts_test::count_occurrences(out, c.line), 1) << out;
    EXPECT_EQ(out.find("1002 dev enable"), std::string::npos) << out;
    if (!c.id.empty()) {
      ASSERT_TRUE(rig.wait_reply(c.id, 20s, &reply)) << out;
      EXPECT_EQ(ts_test::reply_field(reply, "msg"), "retained command refused") << reply;
    }
  }
}

}  // namespace
