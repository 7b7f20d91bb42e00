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
#include <utility>
#include <vector>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagReport;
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

// report_key_presses: with 1, every key press reaches the cloud as a tag
// report with scene "3", its own fresh id, the tag's serial in upper case
// and its battery, through the uplink like a light-off (buffer off and on);
// with 0 (the default) nothing. A light-off after the press is reported in
// either case and comes behind any key press report, so once it is there
// the key press report is there too, or never will be.
TEST(Events, KeyPressesAreReportedOnlyWhenAskedFor) {
  REQUIRE_RIG();
  struct key_case {
    const char *report;
    const char *buffer;
  };
  const key_case cases[] = {{"0", "0"}, {"1", "0"}, {"0", "1000"}, {"1", "1000"}};
  for (const key_case &c : cases) {
    SCOPED_TRACE(std::string("report_key_presses ") + c.report + ", uplink_buffer " + c.buffer);
    TagRig rig;
    ASSERT_TRUE(rig.start({{"report_key_presses", c.report}, {"uplink_buffer", c.buffer}},
                          {"--unit-ms", "50", "--events", "back", "--serials", "00A1B2C3"}))
        << rig.why();
    ASSERT_TRUE(rig.vradio.command("report 00A1B2C3 81 2900"));
    ASSERT_TRUE(rig.station.wait_for("key down tag:00a1b2c3,battery:0b54", 5s))
        << rig.station.output();
    ASSERT_TRUE(rig.vradio.command("report 00A1B2C3 82 2800"));
    const bool on = std::string(c.report) == "1";
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          for (const auto &r : rig.tag_reports()) {
            if (r.scene == "2")
              return true;
          }
          return false;
        },
        20s))
        << rig.station.output();
    const auto reports = rig.tag_reports();
    ASSERT_EQ(reports.size(), on ? 2u : 1u) << rig.station.output();
    if (on) {
      const TagReport &key = reports[0];
      EXPECT_EQ(key.scene, "3") << key.raw;
      EXPECT_EQ(key.lights,
                (std::vector<std::pair<std::string, std::string>>{{"00A1B2C3", "2900"}}));
      EXPECT_TRUE(key.strings) << key.raw;
      EXPECT_EQ(key.message_id.size(), 19u) << key.raw;
      EXPECT_NE(key.message_id, reports[1].message_id);
    }
    EXPECT_EQ(reports.back().scene, "2") << reports.back().raw;
  }
}

}  // namespace
