// Malformed and random payloads on the command topic of the real station:
// each gets its specified refusal or is dropped, no frame ever goes out with
// the values an earlier command left behind, and the station keeps serving.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::envelope;
using ts_sys::Reply;
using ts_sys::TagRig;

namespace {

struct BadCase {
  const char *name;
  std::string payload;
  std::string id;     // the reply expected, "" when the message is dropped
  const char *reply;  // its text
};

// Sequences the module has closed: its closing word after a payload, or
// the refusal of one (also when the payload did not come in time).
size_t closing_words(const TagRig &rig) {
  size_t n = 0;
  for (const auto &f : rig.vradio.frames(0)) {
    if (f.dir == "tx" && f.kind == "ack" &&
        (f.field("why") == "payload" || f.field("why") == "refused"))
      ++n;
  }
  return n;
}

TEST(BadInput, RefusedOrDroppedWithoutFramesAndTheStationKeepsServing) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();

  // An accepted broadcast leaves a full set of values in the station.
  ASSERT_TRUE(rig.publish(command("B0", "3027",
                                  R"({"color":"6","sound":"3","flash":"3","flashInterval":"9",)"
                                  R"("lightDuration":"9"})")));
  ASSERT_TRUE(rig.wait_reply("B0", nullptr));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.heads().size() >= 2; }, 5s));
  // The module closes both sequences.
  ASSERT_TRUE(ts_test::wait_until([&] { return closing_words(rig) >= 2; }, 10s))
      << rig.station.output();
  const uint64_t seq = rig.vradio.last_seq();

  const std::string deep(200, '[');
  const BadCase cases[] = {
      {"not JSON", "light every tag", "", ""},
      {"bytes that are not text", "\xff\xfe\x01{", "", ""},
      {"array", "[1,2,3]", "", ""},
      {"payload cut by the queue block",
       command("L", "3027", R"({"color":"1","pad":")" + std::string(5000, 'a') + "\"}"), "", ""},
      {"deep nesting", "{\"a\":" + deep, "", ""},
      {"no msg", R"({"messageId":"N1"})", "", ""},
      {"msg is a number", R"({"messageId":"N2","msg":3027})", "", ""},
      {"msg is an object", R"({"messageId":"N3","msg":{"msgType":"3027","data":{}}})", "", ""},
      {"msg is not JSON", envelope("N4", "3027 please"), "", ""},
      {"msg without msgType", envelope("N5", R"({"data":{"color":"1"}})"), "", ""},
      {"msgType is a number", envelope("N6", R"({"msgType":3027,"data":{}})"), "", ""},
      {"unknown msgType", command("N7", "3099", "{}"), "", ""},
      {"3027 data is a string", command("N8", "3027", R"("color=1")"), "", ""},
      {"3027 escapes break the data text",
       command("N9", "3027", R"({"color":"2\"}, {\"x\":\"y","sound":"3"})"), "", ""},
      {"3023 escapes break the labelConfig text",
       command("R1", "3023", R"({"labelConfig":{"label1":"a\"b","label1Rule":"1"}})"), "R1",
       "labelconfig is empty"},
      {"3023 labelConfig is a number", command("R2", "3023", R"({"labelConfig":5})"), "R2",
       "labelconfig is empty"},
      {"3015 escapes break the data text",
       command("R3", "3015", R"({"lights":[{"sn":"1"}],"color":"x\"}, {\"y\":\"z"})"), "R3",
       "light disabled or sn is null"},
      {"3015 lights of the wrong kind", command("R4", "3015", R"({"lights":"00a1b2c3"})"), "R4",
       "light disabled or sn is null"},
      {"3022 escapes break the data text",
       command("R5", "3022", R"({"sn":"00a1b2c3","label1":"\"}"})"), "R5", "sn is empty"},
  };
  std::set<std::string> expected_ids, table_ids;
  const std::regex message_id(R"re("messageId":"([^"]*)")re");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::smatch m;
    if (std::regex_search(c.payload, m, message_id))
      table_ids.insert(m[1]);
    ASSERT_TRUE(rig.publish(c.payload));
    if (!c.id.empty()) {
      expected_ids.insert(c.id);
      Reply r;
      ASSERT_TRUE(rig.wait_reply(c.id, &r)) << rig.station.output();
      EXPECT_EQ(r.msg, c.reply);
      EXPECT_FALSE(r.success);
    }
  }

  // Random damage to a valid command: whatever it turns into, the station
  // must survive it (a copy that still parses may be answered, under
  // whatever its message id became).
  std::mt19937 gen(5);
  const std::string valid = command("F", "3015", R"({"lights":[{"sn":"00a1b2c3"}],"color":"1"})");
  for (int i = 0; i < 40; ++i) {
    std::string p = valid;
    for (int k = 0; k < 4; ++k)
      p[gen() % p.size()] = static_cast<char>(1 + gen() % 255);
    ASSERT_TRUE(rig.publish(p));
  }

  // Commands are handled in the order they come: once a last one is
  // answered, every damaged copy has been handled.
  ASSERT_TRUE(rig.publish(command("S", "3022", R"({"label1":"1"})")));
  ASSERT_TRUE(rig.wait_reply("S", nullptr, 30s)) << rig.station.output();
  ASSERT_TRUE(rig.station.running()) << rig.station.output();
  std::set<std::string> got_ids;
  for (const auto &r : rig.replies()) {
    if (table_ids.count(r.message_id) != 0)
      got_ids.insert(r.message_id);
  }
  EXPECT_EQ(got_ids, expected_ids) << "dropped messages get no reply";

  // Frames after the table can only come from damaged copies of the valid
  // light-on that still parse; none carries the broadcast's leftovers.
  for (const auto &f : rig.vradio.frames(seq)) {
    if (f.dir == "rx" && f.kind == "payload" && f.status == "ok") {
      EXPECT_EQ(f.field("cmd"), "A") << f.text;
    }
  }

  ASSERT_TRUE(rig.vradio.command("close FF"));
  std::this_thread::sleep_for(2s);  // let any sequence of a damaged copy end
  const uint64_t before = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("good", "3015", R"({"lights":[{"sn":"00a1b2c3"}]})")));
  Reply good;
  ASSERT_TRUE(rig.wait_reply("good", &good, 15s)) << rig.station.output();
  EXPECT_EQ(good.msg, "ok");
  EXPECT_TRUE(rig.vradio.wait_frame("rx", "send", "head", "ok", "2323054100000e00030001", 10s,
                                    nullptr, before));
}

}  // namespace
