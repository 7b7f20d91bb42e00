// Tag event intake with the real station and the virtual radio module: a
// key press is logged and queued without a cloud message, other reports are
// only queued, a frame with a wrong preamble produces nothing, and the table
// of tags heard keeps one entry per serial with its first battery value. The
// table is read through a search with time-out 0, which closes at the first
// check, about 10 s after the command.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagRig;

namespace {

TEST(Events, IntakeAndTableOfTagsHeard) {
  REQUIRE_RIG();
  TagRig rig;
  // The first tag is the one vradio's broken frames are made for.
  ASSERT_TRUE(rig.start({}, {"--unit-ms", "50", "--events", "back", "--serials",
                             "000000B0,00A1B2C3,00A1B2C4,00A1B2C5"}))
      << rig.why();

  ASSERT_TRUE(rig.vradio.command("press 00A1B2C3"));
  ASSERT_TRUE(rig.station.wait_for("key down tag:00a1b2c3,battery:0bb8,version: 102", 5s))
      << rig.station.output();
  ASSERT_TRUE(rig.vradio.command("broken back preamble"));
  ASSERT_TRUE(rig.vradio.command("report 00A1B2C4 83 1234"));
  ASSERT_TRUE(rig.vradio.command("report 00A1B2C5 07 777"));
  ASSERT_TRUE(rig.vradio.command("report 00A1B2C4 81 999"));  // heard again, other battery
  ASSERT_TRUE(rig.station.wait_for("key down tag:00a1b2c4,battery:03e7", 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(rig.tag_reports().empty()) << "only a light-off is reported at once";
  EXPECT_EQ(rig.station.count("key down"), 2);
  EXPECT_EQ(rig.station.output().find("000000b0"), std::string::npos);

  ASSERT_TRUE(rig.publish(command("S", "5005", R"({"timeout":"0"})")));
  ASSERT_TRUE(rig.wait_tag_reports(1, 20s)) << rig.station.output();
  const auto report = rig.tag_reports()[0];
  EXPECT_EQ(report.message_id, "S");
  std::map<std::string, std::string> heard(report.lights.begin(), report.lights.end());
  EXPECT_EQ(heard, (std::map<std::string, std::string>{
                       {"00A1B2C3", "3000"}, {"00A1B2C4", "1234"}, {"00A1B2C5", "777"}}));
  EXPECT_EQ(report.lights.size(), 3u) << report.raw;
  Reply ok;
  ASSERT_TRUE(rig.wait_reply("S", &ok));
  EXPECT_EQ(ok.msg, "ok");
}

}  // namespace
