// A cloud search ("5005") with the real station: every other command is
// refused "search busy" with its own id while the window is open, the report
// comes about 40 s after a search with a 60 s time-out and carries the
// search command's id, then the "ok" reply; afterwards commands run again.
// Runs alone in its own executable because it waits for the real window.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagRig;

namespace {

TEST(Search, WindowRefusesCommandsThenReportsWithTheSearchId) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();

  // Tags heard before the window are reported too.
  ASSERT_TRUE(rig.vradio.command("press 00A1B2C3"));
  ASSERT_TRUE(rig.vradio.command("battery 00A1B2C4 2900"));
  ASSERT_TRUE(rig.vradio.command("press 00A1B2C4"));
  ASSERT_TRUE(rig.station.wait_for("key down tag:00a1b2c4", 5s));

  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.publish(command("S1", "5005", R"({"scene":"1","timeout":"60"})")));
  ASSERT_TRUE(rig.station.wait_for("searchTimeOut:60", 5s)) << rig.station.output();

  const uint64_t seq = rig.vradio.last_seq();
  const struct {
    const char *id, *type, *data;
  } during[] = {
      {"X1", "3015", R"({"lights":[{"sn":"00a1b2c3"}],"color":"1"})"},
      {"X2", "5005", R"({"timeout":"600"})"},
      {"X3", "3027", R"({"color":"1"})"},
  };
  for (const auto &c : during) {
    ASSERT_TRUE(rig.publish(command(c.id, c.type, c.data)));
    Reply r;
    ASSERT_TRUE(rig.wait_reply(c.id, &r)) << c.id;
    EXPECT_EQ(r.msg, "search busy") << c.id;
    EXPECT_FALSE(r.success) << c.id;
  }
  ASSERT_TRUE(rig.vradio.command("press 00A1B2C5"));  // heard during the window

  ASSERT_TRUE(rig.wait_tag_reports(1, 60s)) << rig.station.output();
  const auto took = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(took, 39s);
  EXPECT_LE(took, 55s);
  EXPECT_TRUE(rig.heads(seq).empty()) << "no command ran during the window";

  const auto reports = rig.tag_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message_id, "S1");
  EXPECT_EQ(reports[0].scene, "1");
  EXPECT_TRUE(reports[0].strings) << reports[0].raw;
  std::map<std::string, std::string> heard(reports[0].lights.begin(), reports[0].lights.end());
  EXPECT_EQ(heard, (std::map<std::string, std::string>{
                       {"00A1B2C3", "3000"}, {"00A1B2C4", "2900"}, {"00A1B2C5", "3000"}}));

  Reply ok;
  ASSERT_TRUE(rig.wait_reply("S1", &ok));
  EXPECT_EQ(ok.msg, "ok");
  EXPECT_TRUE(ok.success);

  // The window is closed: commands run again.
  ASSERT_TRUE(rig.publish(command("after", "3015", R"({"lights":[{"sn":"00a1b2c3"}]})")));
  Reply after;
  ASSERT_TRUE(rig.wait_reply("after", &after));
  EXPECT_EQ(after.msg, "ok");
  EXPECT_TRUE(rig.vradio.wait_frame("rx", "send", "head", "ok", "2323054100000e00030001", 5s,
                                    nullptr, seq));
}

}  // namespace
