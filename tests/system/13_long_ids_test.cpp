// Message ids of the cloud's own choosing through the real station and a
// real broker: a 127-character id comes back whole in the reply (a cloud
// client with ids over 31 characters used to get "" back and lost its
// replies), and a longer one is answered "messageId too long" with the
// id's first 127 characters, the command not run.
#include <gtest/gtest.h>

#include <string>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;
using ts_sys::TagRig;

namespace {

TEST(LongIds, EchoedWholeUpTo127AndRefusedBeyond) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();

  // A UUID-based id as cloud services build them, padded to 127.
  std::string id = "cmd-3f2b8c1e-9d4a-4c7e-8b21-5e6f7a8b9c0d-";
  id += std::string(127 - id.size(), 'x');
  ASSERT_EQ(id.size(), 127u);
  ASSERT_TRUE(rig.publish(command(id, "3022", ts_sys::kLabelData)));
  Reply r;
  ASSERT_TRUE(rig.wait_reply(id, &r)) << rig.station.output();
  EXPECT_EQ(r.message_id, id);
  EXPECT_EQ(r.msg, "ok");
  EXPECT_TRUE(r.success);
  ASSERT_TRUE(ts_test::wait_until([&] { return !rig.heads().empty(); }, 5s));
  const size_t heads = rig.heads().size();

  std::string too_long = "cmd-long-";
  too_long += std::string(200 - too_long.size(), 'y');
  ASSERT_TRUE(rig.publish(command(too_long, "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(rig.wait_reply(too_long.substr(0, 127), &r, 15s)) << rig.station.output();
  EXPECT_EQ(r.message_id, too_long.substr(0, 127));
  EXPECT_EQ(r.msg, "messageId too long");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(rig.station.wait_for("messageId of 200 bytes is longer than 127, refused\n"));
  // The refused command sent no head frame: the replies of later commands
  // come after it, and the module saw only the first command's.
  ASSERT_TRUE(rig.publish(command("after", "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(rig.wait_reply("after", &r, 15s));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.heads().size() > heads; }, 5s));
  EXPECT_EQ(rig.heads().size(), heads + 1);
}

// Regression: an id holding "\u0000" came back one byte shorter than the
// cut at the zero byte ("nul\u0000x" answered as "nu"). The zero byte ends
// the id, as it ends every text of the station; the reply carries what is
// before it, and so does the command's own handling (its head frame goes
// out).
TEST(LongIds, AnIdHoldingAZeroByteIsCutThere) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  struct Case {
    const char *escaped;  // the id as the JSON text carries it
    const char *answered;
  };
  const Case cases[] = {
      {"nul\\u0000x", "nul"},
      {"\\u0000rest", ""},
      {"end\\u0000", "end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.escaped);
    std::string payload = command("IDMARK", "3022", ts_sys::kLabelData);
    const size_t at = payload.find("IDMARK");
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, 6, c.escaped);
    const size_t before = rig.replies().size();
    ASSERT_TRUE(rig.publish(payload));
    ASSERT_TRUE(ts_test::wait_until([&] { return rig.replies().size() > before; }, 15s))
        << rig.station.output();
    const Reply r = rig.replies()[before];
    EXPECT_EQ(r.message_id, c.answered) << r.raw;
    EXPECT_EQ(r.msg, "ok") << r.raw;
    EXPECT_TRUE(rig.station.wait_for(std::string("] messageId:") + c.answered + "\n"))
        << rig.station.output();
  }
}

}  // namespace
