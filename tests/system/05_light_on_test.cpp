// Tag commands end to end: the real station between mosquitto and the
// virtual radio module. A cloud command must come out as the exact head and
// payload frames, be answered on the reply topic, and a lit tag going dark
// must come back as a light-off report.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagRig;
using ts_test::VradioFrame;

namespace {

// Shared by the first test and the last table case. The values 500 and 10 are decimal here: they
// leave in the payload frame as 01f4 and 000a, and color "1" shows up at the module as colour 4.
constexpr char kOneTagData[] =
    R"({"scene":"1","lights":[{"sn":"00a1b2c3"}],"color":"1","sound":"2","flash":"1",)"
    R"("flashInterval":"500","lightDuration":"10"})";

// Counts the module's answers that end a sequence (closing word after a
// payload, or refusal word) after seq `after`.
size_t sequence_ends(const TagRig &rig, uint64_t after) {
  // Frames up to and including `after` belong to earlier commands, so callers take that seq before
  // they publish. Refusals count as well, so a wait also ends when the module turns a sequence
  // down.
  size_t n = 0;
  for (const auto &f : rig.vradio.frames(after)) {
    if (f.dir == "tx" && f.kind == "ack" &&
        (f.field("why") == "payload" || f.field("why") == "refused")) {
      ++n;
    }
  }
  return n;
}

// Directions are the module's: "rx" on line "send" is what the station sent to it. Frames of any
// status are returned, so callers must check for "ok" themselves.
std::vector<VradioFrame> frames_of(const TagRig &rig, uint64_t after, const std::string &kind) {
  std::vector<VradioFrame> out;
  for (const auto &f : rig.vradio.frames(after)) {
    if (f.dir == "rx" && f.line == "send" && f.kind == kind)
      out.push_back(f);
  }
  return out;
}

TEST(LightOn, OneTagFramesReplyAndLightOffReport) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  // Taken before the publish, so every frame wait below starts at this command, and frames logged
  // while the reply is awaited still count.
  uint64_t seq = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("m-3015", "3015", kOneTagData)));

  Reply r;
  ASSERT_TRUE(rig.wait_reply("m-3015", &r)) << rig.station.output();
  EXPECT_EQ(r.msg, "ok");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.device_id, "TS0001");
  EXPECT_EQ(r.product_id, "10045");

  VradioFrame head, payload, on, off;
  // The head holds 000e, which is 14, the number of bytes in the payload expected next, and ends
  // in 0001 for one tag.
  ASSERT_TRUE(
      rig.vradio.wait_frame("rx", "send", "head", "ok", "2323054100000e00030001", 5s, &head, seq));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "00000b6401f4000a00a1b2c36b81",
                                    5s, &payload, seq))
      << rig.station.output();
  // Both waits start from the same seq and would pass in either order, so the order of head and
  // payload needs its own check.
  EXPECT_GT(payload.seq, head.seq);
  ASSERT_TRUE(rig.vradio.wait_frame("note", "send", "light", "on", "", 5s, &on, seq));
  // The command gave the serial in lower case; the module logs it in upper case, and so does the
  // light-off report below.
  EXPECT_EQ(on.field("sn"), "00A1B2C3");
  EXPECT_EQ(on.field("colour"), "4");
  EXPECT_EQ(on.field("sound"), "2");
  EXPECT_EQ(on.field("flash"), "1");
  ASSERT_TRUE(rig.vradio.wait_frame("note", "back", "light", "off", "", 5s, &off, seq));

  ASSERT_TRUE(rig.wait_tag_reports(1, 10s)) << rig.station.output();
  const auto reports = rig.tag_reports();
  // One lit tag must give exactly one report with one entry; the indexing below relies on both
  // sizes.
  ASSERT_EQ(reports.size(), 1u);
  const auto &rep = reports[0];
  EXPECT_EQ(rep.scene, "2");
  ASSERT_EQ(rep.lights.size(), 1u);
  EXPECT_EQ(rep.lights[0].first, "00A1B2C3");
  EXPECT_EQ(rep.lights[0].second, "3000");
  EXPECT_TRUE(rep.strings) << rep.raw;
  // A light-off report does not reuse the id "m-3015": it carries one of its own, exactly 19
  // characters, all digits.
  ASSERT_EQ(rep.message_id.size(), 19u) << rep.raw;
  EXPECT_EQ(rep.message_id.find_first_not_of("0123456789"), std::string::npos);
}

// Empty `heads` means that no head frame may leave the station. A null `payload_fields` still
// allows payload frames, as long as the module accepts none of them.
struct CommandCase {
  const char *name;
  const char *type;
  std::string data;
  const char *reply;
  std::vector<std::string> heads;  // hex of each head frame, in order
  const char *payload_fields;      // expected substring of the accepted payload line, or null
};

// One station, enabled, commands one after the other.
TEST(LightOn, TagCommandsTable) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  // Serial and colour travel in the payload, so different one-tag light-on commands share this
  // head. The rule head has 0014, 20, where this one has 000e, and serves both the rule and the
  // broadcast.
  const std::string head_a1 = "2323054100000e00030001";
  const std::string head_rule = "2323054300001400030001";
  // Number bases differ by command: interval=500 comes from "500" in a "3015" but from "1f4" in a
  // "3023", and lightDuration "10" gives 10 in the first and 16 in the second.
  const CommandCase cases[] = {
      {"seven lights: count 7, no payload",
       "3015",
       R"({"lights":[{"sn":"1"},{"sn":"2"},{"sn":"3"},{"sn":"4"},{"sn":"5"},{"sn":"6"},)"
       R"({"sn":"7"}],"color":"1"})",
       "ok",
       {"2323054100000000030007"},
       nullptr},
      {"empty lights",
       "3015",
       R"({"lights":[],"color":"1"})",
       "light disabled or sn is null",
       {},
       nullptr},
      {"no lights", "3015", R"({"color":"1"})", "light disabled or sn is null", {}, nullptr},
      {"12-character sn keeps the first 8",
       "3015",
       R"({"lights":[{"sn":"00a1b2c4d5e6"}],"color":"2","sound":"0","flash":"0",)"
       R"("flashInterval":"500","lightDuration":"10"})",
       "ok",
       {head_a1},
       "cmd=A colour=6 sound=0 flash=0 interval=500 duration=10 sns=00A1B2C4"},
      {"label update",
       "3022",
       R"({"sn":"00a1b2c3","label1":"7","label2":"1234","label3":"5678"})",
       "ok",
       {"2323054200001000030001"},
       "cmd=B tags=00A1B2C3:7:1234:00005678"},
      {"label update without sn", "3022", R"({"label1":"7"})", "sn is empty", {}, nullptr},
      {"rule: lightDuration 10 reads as hexadecimal",
       "3023",
       R"({"labelConfig":{"label1":"7","label2":"1234","label3":"5678","label1Rule":"1",)"
       R"("label2Rule":"2","label3Rule":"3"},"color":"1","sound":"2","flash":"1",)"
       R"("flashInterval":"1f4","lightDuration":"10"})",
       "ok",
       {head_rule},
       "cmd=C label1=7 label2=1234 label3=00005678 rule1=1 rule2=2 rule3=3 colour=4 sound=2 "
       "flash=1 interval=500 duration=16"},
      {"rule without labelConfig", "3023", R"({"color":"1"})", "labelconfig is empty", {}, nullptr},
      {"broadcast: two rule heads, fixed rules",
       "3027",
       R"({"color":"1","sound":"2","flash":"1","flashInterval":"1f4","lightDuration":"10"})",
       "ok",
       {head_rule, head_rule},
       "label3=386cd300 rule1=4 rule2=4 rule3=3 colour=4"},
      {"light-on: lightDuration 10 reads as decimal",
       "3015",
       kOneTagData,
       "ok",
       {head_a1},
       "cmd=A colour=4 sound=2 flash=1 interval=500 duration=10 sns=00A1B2C3"},
  };
  // Numbers the ids t1, t2 and so on, so that a reply to an earlier case cannot be taken for the
  // current one.
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "t";
    id += std::to_string(++n);  // append: GCC 12 misreads "t" + string as overlapping
    uint64_t seq = rig.vradio.last_seq();
    ASSERT_TRUE(rig.publish(command(id, c.type, c.data)));
    Reply r;
    ASSERT_TRUE(rig.wait_reply(id, &r)) << rig.station.output();
    EXPECT_EQ(r.msg, c.reply);
    EXPECT_EQ(r.success, std::string(c.reply) == "ok");
    // The reply alone does not show that the radio traffic is over. Waiting for one end per head,
    // two for the broadcast, keeps late frames of this case out of the next one's range.
    if (!c.heads.empty()) {
      ASSERT_TRUE(
          ts_test::wait_until([&] { return sequence_ends(rig, seq) >= c.heads.size(); }, 10s));
    }
    // Give a refused command's would-be frames time to show up.
    std::this_thread::sleep_for(c.heads.empty() ? 300ms : 50ms);
    std::vector<std::string> heads;
    const auto head_frames = rig.heads(seq);
    for (const auto &f : head_frames)
      heads.push_back(f.hex);
    // Comparing whole vectors checks number, order and bytes at once; for a refused command both
    // must be empty.
    EXPECT_EQ(heads, c.heads);
    // t_us counts microseconds, so the division gives milliseconds; the limit of 90 leaves 10 ms
    // of tolerance below the pause.
    if (head_frames.size() == 2) {
      // The broadcast pauses 100 ms between its two heads.
      EXPECT_GE((head_frames[1].t_us - head_frames[0].t_us) / 1000, 90);
    }
    auto payloads = frames_of(rig, seq, "payload");
    if (c.payload_fields != nullptr) {
      // One accepted payload with the fields is enough. A broadcast sends two sequences, and the
      // expected text need only match one of them.
      bool found = false;
      for (const auto &p : payloads) {
        found = found || (p.status == "ok" && p.text.find(c.payload_fields) != std::string::npos);
      }
      EXPECT_TRUE(found) << "no accepted payload with " << c.payload_fields;
    } else {
      for (const auto &p : payloads)
        EXPECT_NE(p.status, "ok") << p.text;
    }
  }
  // One reply per command, the broadcast included.
  std::this_thread::sleep_for(300ms);
  // The pause before this gives a surplus reply time to arrive; the waits by id above would not
  // notice a second one.
  EXPECT_EQ(rig.replies().size(), std::size(cases));
}

// With light commands disabled (file LightEnable), light-on and broadcast are
// refused; label update and rule light-on still go out.
TEST(LightOn, DisabledStation) {
  REQUIRE_RIG();
  TagRig rig;
  // The second argument sets 50 ms units. A failed ASSERT inside the lambda leaves only the
  // lambda, not the test, though the failure is still recorded.
  ASSERT_TRUE(rig.start({}, {"--unit-ms", "50"}, [](ts_sys::RigStation &st) {
    ASSERT_TRUE(ts_test::write_file(st.work_file("LightEnable"), "disable"));
  })) << rig.why();
  // The "3015" case names a tag on purpose: an empty list gets the same refusal text, so only a
  // filled one shows that the disabled state caused it.
  const struct {
    const char *type;
    const char *data;
    const char *reply;
    size_t heads;
  } cases[] = {
      {"3015", R"({"lights":[{"sn":"00a1b2c3"}]})", "light disabled or sn is null", 0},
      {"3027", R"({"color":"1"})", "light disabled", 0},
      {"3022", R"({"sn":"00a1b2c3","label1":"1"})", "ok", 1},
      {"3023", R"({"labelConfig":{"label1Rule":"1"}})", "ok", 1},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    std::string id = "d";
    id += std::to_string(++n);
    uint64_t seq = rig.vradio.last_seq();
    ASSERT_TRUE(rig.publish(command(id, c.type, c.data)));
    Reply r;
    ASSERT_TRUE(rig.wait_reply(id, &r)) << rig.station.output();
    EXPECT_EQ(r.msg, c.reply);
    // A refused command has no sequence end to wait for, so a fixed pause gives unwanted heads
    // time to appear before they are counted.
    if (c.heads > 0) {
      ASSERT_TRUE(ts_test::wait_until([&] { return sequence_ends(rig, seq) >= c.heads; }, 10s));
    } else {
      std::this_thread::sleep_for(300ms);
    }
    // Equality also catches an extra head, such as a command sent twice. Only heads are checked
    // here, not payload contents.
    EXPECT_EQ(rig.heads(seq).size(), c.heads);
  }
}

}  // namespace
