// The module gate with the real station and the virtual radio module: a
// queued command goes out only after the module has closed the previous
// sequence, at least 120 ms after the previous one; a module that never
// closes holds the queue; the optional gate time-out frees it; a head frame
// that cannot be written never holds it; noise on the command line does not
// delay the ready word behind it.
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

const std::string kLightOn = ts_sys::light_on_data("00a1b2c3", "1");

bool has_reply(const TagRig &rig, const std::string &id) {
  for (const auto &r : rig.replies()) {
    if (r.message_id == id)
      return true;
  }
  return false;
}

TEST(Gate, QueuedCommandsWaitForClosingWords) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  ASSERT_TRUE(rig.vradio.command("close none"));
  uint64_t seq = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("A", "3015", kLightOn)));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 5s, nullptr, seq))
      << rig.station.output();
  const uint64_t after_a = rig.vradio.last_seq();

  // The module stays silent: the next two commands wait in the queue.
  ASSERT_TRUE(rig.publish(command("B", "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(rig.publish(command("C", "3023", ts_sys::kRuleData)));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rig.heads(after_a).empty());
  EXPECT_FALSE(has_reply(rig, "B"));
  EXPECT_FALSE(has_reply(rig, "C"));

  // One closing word frees the gate; from then on the module closes every
  // sequence, so B and C follow one after the other.
  ASSERT_TRUE(rig.vradio.command("close FF"));
  const uint64_t before_ff = rig.vradio.last_seq();
  ASSERT_TRUE(rig.vradio.command("ack FF"));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.heads(before_ff).size() >= 2; }, 10s))
      << rig.station.output();
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 5s, nullptr,
                                    rig.heads(before_ff)[1].seq));

  const auto frames = rig.vradio.frames(before_ff);
  const VradioFrame *ff = nullptr;
  std::vector<const VradioFrame *> heads, closes;
  for (const auto &f : frames) {
    if (f.dir == "tx" && f.kind == "ack" && f.field("why") == "command" && ff == nullptr)
      ff = &f;
    if (f.dir == "rx" && f.kind == "head")
      heads.push_back(&f);
    if (f.dir == "tx" && f.kind == "ack" && f.field("why") == "payload")
      closes.push_back(&f);
  }
  ASSERT_NE(ff, nullptr);
  ASSERT_EQ(heads.size(), 2u);
  ASSERT_GE(closes.size(), 1u);
  EXPECT_EQ(heads[0]->field("cmd"), "B");
  EXPECT_EQ(heads[1]->field("cmd"), "C");
  EXPECT_GT(heads[0]->seq, ff->seq) << "B went out only after the closing word";
  EXPECT_GT(heads[1]->seq, closes[0]->seq) << "C went out only after B was closed";
  EXPECT_GE(heads[1]->t_us - heads[0]->t_us, 120000) << "at least one dispatcher pause apart";

  Reply b, c;
  ASSERT_TRUE(rig.wait_reply("B", &b));
  ASSERT_TRUE(rig.wait_reply("C", &c));
  EXPECT_EQ(b.msg, "ok");
  EXPECT_EQ(c.msg, "ok");
}

TEST(Gate, TimeOutReopensTheGate) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({{"gate_timeout_s", "2"}})) << rig.why();
  ASSERT_TRUE(rig.vradio.command("close none"));
  uint64_t seq = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("A", "3015", kLightOn)));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 5s, nullptr, seq));
  ASSERT_TRUE(rig.publish(command("B", "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.heads(seq).size() >= 2; }, 10s))
      << rig.station.output();
  const auto heads = rig.heads(seq);
  EXPECT_EQ(heads[1].field("cmd"), "B");
  EXPECT_GE(heads[1].t_us - heads[0].t_us, 1900000);
  EXPECT_GE(rig.station.count("module gate time-out after 2 s, gate reopened"), 1);
  // B's payload still goes out on B's own ready word.
  EXPECT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 5s, nullptr, heads[1].seq));
}

// With uart_send naming a device that cannot be opened (a failed SPI-UART
// driver), a "3015" was answered "ok", its head frame failed and the gate
// stayed shut: no later message was taken, "1005" included, until a reboot.
TEST(Gate, HeadFrameThatCannotBeWrittenDoesNotHoldTheStation) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({{"uart_send", "/nonexistent/ttyS0"}})) << rig.why();
  ASSERT_TRUE(rig.station.wait_for("uart_open FATAL"));
  ASSERT_TRUE(rig.publish(command("L1", "3015", kLightOn)));
  Reply r;
  ASSERT_TRUE(rig.wait_reply("L1", &r)) << rig.station.output();
  EXPECT_EQ(r.msg, "ok");
  ASSERT_TRUE(rig.station.wait_for("head frame not written, gate reopened"))
      << rig.station.output();
  // The station goes on serving: a second tag command, a station command,
  // and at last the reboot command.
  ASSERT_TRUE(rig.publish(command("L2", "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(rig.publish(command("E1", "1002", "{}")));
  ASSERT_TRUE(rig.wait_reply("E1", &r, 5s)) << rig.station.output();
  EXPECT_EQ(r.msg, "ok");
  EXPECT_TRUE(rig.wait_reply("L2", &r, 10s));
  EXPECT_EQ(rig.station.count("head frame not written, gate reopened"), 2);
  ASSERT_TRUE(rig.publish(command("R1", "1005", "{}")));
  EXPECT_TRUE(ts_test::wait_until([&] { return !rig.station.running(); }, 10s))
      << "1005 reboots the (simulated) board";
  EXPECT_EQ(rig.station.count("1005 dev reboot"), 1);
}

// The acknowledgement thread paused 100 ms after every 8 bytes, noise
// included: 4000 noise bytes on the command line held the module's ready
// word back for some 50 s, long after the module had given up waiting for
// the payload (vradio waits 1 s, as the module does). Noise is now read as
// fast as it comes, so the payload follows the ready word in time.
TEST(Gate, NoiseBeforeTheReadyWordIsDrainedAtOnce) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  const uint64_t seq = rig.vradio.last_seq();
  ASSERT_TRUE(rig.vradio.command("noise send 4000"));
  ASSERT_TRUE(rig.publish(command("N1", "3015", kLightOn)));
  VradioFrame payload;
  ASSERT_TRUE(rig.vradio.wait_frame(
      [](const VradioFrame &f) { return f.dir == "rx" && f.kind == "payload"; }, 10s, &payload,
      seq))
      << rig.station.output();
  EXPECT_EQ(payload.status, "ok") << payload.text;
  Reply r;
  ASSERT_TRUE(rig.wait_reply("N1", &r));
  EXPECT_EQ(r.msg, "ok");
  // The module closed the sequence: the next command goes out too.
  ASSERT_TRUE(rig.publish(command("N2", "3022", ts_sys::kLabelData)));
  EXPECT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 5s, nullptr, payload.seq))
      << rig.station.output();
}

}  // namespace
