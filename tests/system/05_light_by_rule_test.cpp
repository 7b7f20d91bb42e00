// Rule and broadcast lighting end to end: the real station between mosquitto
// and the virtual radio module. The station passes a rule through without
// reading it; the virtual module lights its tags by its own rule model
// (tools/vradio/README.md), a broadcast lights every tag, and each lit tag
// that goes dark comes back to the cloud as a light-off report, as after a
// "3015". (Regression of the simulator: a "3023" or "3027" was answered
// "ok" and every virtual tag stayed dark.)
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagRig;
using ts_test::VradioFrame;

namespace {

const std::vector<std::string> kRadio = {"--unit-ms", "50", "--serials",
                                         "00A1B2C3,00A1B2C4,00A1B2C5"};

// Sends the command and waits for its "ok" and for the module's closing
// word after its payload, which the module writes once it has lit the tags
// of that payload. Returns the serials lit by it, in log order.
std::vector<std::string> lit_by(TagRig &rig, const std::string &id, const std::string &type,
                                const std::string &data) {
  const uint64_t seq = rig.vradio.last_seq();
  EXPECT_TRUE(rig.publish(command(id, type, data)));
  Reply r;
  EXPECT_TRUE(rig.wait_reply(id, &r)) << rig.station.output();
  EXPECT_EQ(r.msg, "ok");
  EXPECT_TRUE(rig.vradio.wait_frame(
      [](const VradioFrame &f) {
        return f.dir == "tx" && f.kind == "ack" && f.field("why") == "payload";
      },
      10s, nullptr, seq))
      << rig.station.output();
  std::vector<std::string> lit;
  for (const auto &f : rig.vradio.frames(seq)) {
    if (f.dir == "note" && f.kind == "light" && f.status == "on")
      lit.push_back(f.field("sn"));
  }
  return lit;
}

// The serials of the light-off reports once there are `count` of them.
std::set<std::string> light_offs(const TagRig &rig, size_t count) {
  EXPECT_TRUE(rig.wait_tag_reports(count, 20s));
  std::set<std::string> sns;
  for (const auto &rep : rig.tag_reports()) {
    EXPECT_EQ(rep.scene, "2") << rep.raw;
    for (const auto &[sn, battery] : rep.lights)
      sns.insert(sn);
  }
  return sns;
}

TEST(LightByRule, ABroadcastLightsEveryTagAndEachLightOffIsReported) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({}, kRadio)) << rig.why();
  // light_duration reads as hexadecimal in a broadcast: "a" is 10 units.
  const std::vector<std::string> lit =
      lit_by(rig, "b1", "3027",
             R"({"color":"1","sound":"2","flash":"1","flashInterval":"1f4","lightDuration":"a"})");
  EXPECT_EQ(std::set<std::string>(lit.begin(), lit.end()),
            (std::set<std::string>{"00A1B2C3", "00A1B2C4", "00A1B2C5"}));
  for (const auto &f : rig.vradio.frames()) {
    if (f.dir == "note" && f.kind == "light" && f.status == "on") {
      EXPECT_EQ(f.field("colour"), "4") << f.text;
      EXPECT_EQ(f.field("duration"), "10") << f.text;
    }
  }
  EXPECT_EQ(light_offs(rig, 3), (std::set<std::string>{"00A1B2C3", "00A1B2C4", "00A1B2C5"}));
}

TEST(LightByRule, ARuleLightsTheTagsWhoseLabelsMatch) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({}, kRadio)) << rig.why();
  Reply r;
  ASSERT_TRUE(rig.publish(command("l1", "3022", R"({"sn":"00a1b2c4","label1":"7"})")));
  ASSERT_TRUE(rig.wait_reply("l1", &r));
  ASSERT_TRUE(rig.vradio.wait_frame("note", "send", "label", "set", "", 10s));

  // Rule 1: label1 equal to 7; the other labels are not compared.
  EXPECT_EQ(lit_by(rig, "r1", "3023",
                   R"({"labelConfig":{"label1":"7","label1Rule":"1"},"color":"2",)"
                   R"("lightDuration":"4"})"),
            (std::vector<std::string>{"00A1B2C4"}));
  EXPECT_EQ(light_offs(rig, 1), (std::set<std::string>{"00A1B2C4"}));

  // Rule 2: label1 other than 7.
  EXPECT_EQ(lit_by(rig, "r2", "3023",
                   R"({"labelConfig":{"label1":"7","label1Rule":"2"},"color":"2",)"
                   R"("lightDuration":"4"})"),
            (std::vector<std::string>{"00A1B2C3", "00A1B2C5"}));
  EXPECT_EQ(light_offs(rig, 3), (std::set<std::string>{"00A1B2C3", "00A1B2C4", "00A1B2C5"}));
}

}  // namespace
