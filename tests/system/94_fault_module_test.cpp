// A radio module that stops answering and then comes back, with the real
// station and the virtual module. A tag command is answered "ok" when the
// dispatcher accepts it, before its head frame goes out; the gate then stays
// closed until the module closes the sequence. So with the module silent the
// first command is answered and its head frame sent, and every later command
// waits in the cloud message queue, unanswered and not sent. Once the module
// answers again and closes the held sequence, each waiting command is taken,
// answered and carried out, in the order it came. With gate_timeout_s set the
// gate reopens without the module: commands are then answered and sent into
// the silence, and none of them reaches a tag until the module is back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::TagRig;
using ts_test::VradioFrame;

namespace {

std::string light_on(const std::string &sn) {
  return ts_sys::light_on_data(sn, "2");
}

// Reply ids in arrival order.
std::vector<std::string> reply_ids(const TagRig &rig) {
  std::vector<std::string> ids;
  for (const auto &r : rig.replies()) {
    EXPECT_EQ(r.msg, "ok") << r.raw;
    ids.push_back(r.message_id);
  }
  return ids;
}

// Frames the module received: heads, or the payload frames it accepted
// (not the "timeout" entries it logs when no payload came).
std::vector<VradioFrame> frames_of(const TagRig &rig, const std::string &kind, uint64_t after) {
  std::vector<VradioFrame> out;
  for (const auto &f : rig.vradio.frames(after)) {
    if (f.dir == "rx" && f.line == "send" && f.kind == kind &&
        (kind != "payload" || f.status == "ok"))
      out.push_back(f);
  }
  return out;
}

// The module's "tags" line of one tag.
std::string tag_line(TagRig &rig, const std::string &sn) {
  std::vector<std::string> lines;
  EXPECT_TRUE(rig.vradio.command("tags", &lines));
  for (const auto &l : lines) {
    if (l.find("sn=" + sn) != std::string::npos)
      return l;
  }
  return "";
}

TEST(SilentModule, CommandsWaitInOrderUntilTheModuleClosesTheHeldSequence) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  ASSERT_TRUE(rig.vradio.command("silent on"));
  const uint64_t start = rig.vradio.last_seq();

  ASSERT_TRUE(rig.publish(command("A", "3015", light_on("00a1b2c3"))));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "head", "ok", "", 5s, nullptr, start))
      << rig.station.output();
  ASSERT_TRUE(rig.publish(command("B", "3022", ts_sys::kLabelData)));
  ASSERT_TRUE(rig.publish(command("C", "3023", ts_sys::kRuleData)));
  ASSERT_TRUE(rig.publish(command("D", "3015", light_on("00a1b2c5"))));
  // The module's ready word and its time-out refusal both fall silent.
  ASSERT_TRUE(rig.vradio.wait_frame("note", "send", "ack", "silent", "", 5s, nullptr, start));
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        for (const auto &f : rig.vradio.frames(start)) {
          if (f.dir == "note" && f.kind == "ack" && f.field("why") == "refused")
            return true;
        }
        return false;
      },
      5s));
  std::this_thread::sleep_for(1500ms);

  // A was answered before its head frame; B, C and D wait, unanswered.
  EXPECT_EQ(reply_ids(rig), std::vector<std::string>{"A"});
  ASSERT_EQ(frames_of(rig, "head", start).size(), 1u);
  EXPECT_EQ(frames_of(rig, "head", start)[0].field("cmd"), "A");
  EXPECT_TRUE(frames_of(rig, "payload", start).empty());
  EXPECT_EQ(rig.station.count("ack:"), 0);

  // The module is back and closes the sequence it dropped.
  ASSERT_TRUE(rig.vradio.command("silent off"));
  const uint64_t back = rig.vradio.last_seq();
  ASSERT_TRUE(rig.vradio.command("ack TT"));
  ASSERT_TRUE(ts_test::wait_until([&] { return frames_of(rig, "payload", back).size() >= 3; }, 10s))
      << rig.station.output();
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.replies().size() >= 4; }, 5s));
  std::this_thread::sleep_for(500ms);

  EXPECT_EQ(reply_ids(rig), (std::vector<std::string>{"A", "B", "C", "D"}));
  const auto heads = frames_of(rig, "head", back);
  const auto payloads = frames_of(rig, "payload", back);
  ASSERT_EQ(heads.size(), 3u);
  ASSERT_EQ(payloads.size(), 3u);
  const char *kinds[] = {"B", "C", "A"};  // label, rule, light-on
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("command " + std::to_string(i + 2));
    EXPECT_EQ(heads[i].field("cmd"), kinds[i]);
    EXPECT_EQ(payloads[i].status, "ok");
    EXPECT_EQ(payloads[i].field("cmd"), kinds[i]);
    EXPECT_GT(payloads[i].seq, heads[i].seq);
    if (i + 1 < 3) {
      EXPECT_LT(payloads[i].seq, heads[i + 1].seq) << "the next head only after this sequence";
    }
  }
  EXPECT_EQ(payloads[2].field("sns"), "00A1B2C5");
  EXPECT_NE(tag_line(rig, "00A1B2C4").find("label1=7 label2=1234 label3=00005678"),
            std::string::npos);
  // A's payload was never asked for: tag 00A1B2C3 was never lit.
  EXPECT_NE(tag_line(rig, "00A1B2C3").find("lit_count=0"), std::string::npos);
  EXPECT_NE(tag_line(rig, "00A1B2C5").find("lit_count=1"), std::string::npos);
}

TEST(SilentModule, WithAGateTimeOutCommandsAreAnsweredButReachNoTagUntilTheModuleIsBack) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({{"gate_timeout_s", "2"}})) << rig.why();
  ASSERT_TRUE(rig.vradio.command("silent on"));
  const uint64_t start = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("A", "3015", light_on("00a1b2c3"))));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "head", "ok", "", 5s, nullptr, start));
  ASSERT_TRUE(rig.publish(command("B", "3015", light_on("00a1b2c4"))));
  // B goes out once the gate has timed out, into the silence.
  ASSERT_TRUE(ts_test::wait_until([&] { return frames_of(rig, "head", start).size() >= 2; }, 10s))
      << rig.station.output();
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.replies().size() >= 2; }, 5s));
  EXPECT_EQ(reply_ids(rig), (std::vector<std::string>{"A", "B"}));
  EXPECT_GE(rig.station.count("module gate time-out after 2 s, gate reopened"), 1);
  EXPECT_TRUE(frames_of(rig, "payload", start).empty());

  ASSERT_TRUE(rig.vradio.command("silent off"));
  const uint64_t back = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("E", "3015", light_on("00a1b2c5"))));
  VradioFrame payload;
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 10s, &payload, back))
      << rig.station.output();
  EXPECT_EQ(payload.field("sns"), "00A1B2C5");
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.replies().size() >= 3; }, 5s));
  EXPECT_EQ(reply_ids(rig), (std::vector<std::string>{"A", "B", "E"}));
  EXPECT_NE(tag_line(rig, "00A1B2C3").find("lit_count=0"), std::string::npos);
  EXPECT_NE(tag_line(rig, "00A1B2C4").find("lit_count=0"), std::string::npos);
}

}  // namespace

namespace {

// Points the link `link` at `target` (replacing what it named).
bool relink(const std::string &target, const std::string &link) {
  (void)unlink(link.c_str());
  return symlink(target.c_str(), link.c_str()) == 0;
}

// Whether process pid has a descriptor open on the file that path resolves to.
bool holds_file(pid_t pid, const std::string &path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr)
    return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return false;
  bool found = false;
  while (const dirent *e = readdir(d)) {
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == real)
      found = true;
  }
  (void)closedir(d);
  return found;
}

}  // namespace

// Fault guarded against: a serial line that was gone flooded the log with
// one failure line per read. The station reads its three lines through links
// of the test's own; the module process ends (its lines hang up and its
// links go), so each line is logged once as closed while the reader keeps
// trying, and when a new module is behind the links each line is opened
// again, logged once as working, and a light-on goes through.
TEST(GoneModule, EachLineIsLoggedOnceWhenItGoesAndOnceWhenItComesBack) {
  REQUIRE_RIG();
  TagRig rig;
  ts_test::TempDir links;
  const std::string send = links.file("ttyS0"), data = links.file("ttyS4"),
                    back = links.file("ttysWK0");
  // The links are made once the module is up, before the station opens them.
  ASSERT_TRUE(rig.start({{"uart_send", send}, {"uart_recv_data", data}, {"uart_recv_back", back}},
                        {},
                        [&](ts_sys::RigStation &) {
                          ASSERT_TRUE(relink(rig.vradio.send_path(), send));
                          ASSERT_TRUE(relink(rig.vradio.data_path(), data));
                          ASSERT_TRUE(relink(rig.vradio.back_path(), back));
                        }))
      << rig.why();
  EXPECT_EQ(rig.station.count("uart_open FATAL"), 0);

  rig.vradio.stop();
  for (const std::string &line : {send, data, back})
    ASSERT_TRUE(rig.station.wait_for("read_data_until_time:" + line + " closed\n", 10s))
        << rig.station.output();
  // The acknowledgement reader says its time-out on every read: three more
  // of them are three more reads of the gone line, all without a new line.
  const int timeouts = rig.station.count("uart_data_receive_ack, failed, time out");
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig.station.count("uart_data_receive_ack, failed, time out") >= timeouts + 3; },
      15s));
  for (const std::string &line : {send, data, back})
    EXPECT_EQ(rig.station.count("read_data_until_time:" + line + " closed\n"), 1) << line;
  EXPECT_EQ(rig.station.count("seclect error"), 0);
  EXPECT_EQ(rig.station.count("read error"), 0);

  ASSERT_TRUE(rig.vradio.start()) << "vradio did not start again";
  ASSERT_TRUE(relink(rig.vradio.send_path(), send));
  ASSERT_TRUE(relink(rig.vradio.data_path(), data));
  ASSERT_TRUE(relink(rig.vradio.back_path(), back));
  // Each line says it works as soon as it is opened again: the send line's
  // line is not held until the module's next word.
  for (const std::string &line : {send, data, back})
    ASSERT_TRUE(rig.station.wait_for("read_data_until_time:" + line + " works again\n", 10s))
        << rig.station.output();
  const uint64_t after = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("L", "3015", light_on("00a1b2c3"))));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 10s, nullptr, after))
      << rig.station.output();
  for (const std::string &line : {send, data, back}) {
    EXPECT_EQ(rig.station.count("read_data_until_time:" + line + " closed\n"), 1) << line;
    EXPECT_EQ(rig.station.count("read_data_until_time:" + line + " works again\n"), 1) << line;
  }
}

// Fault guarded against (the worst of a soak with 90 faults): the module
// vanished while a tag command held the gate, and with gate_timeout_s 0 the
// gate never reopened although the module came back, so the station answered
// no command again until it was killed. The module closes nothing ("close
// none"), so light-on A holds the gate after its payload; B waits behind it.
// Then the module goes (its lines hang up) and a new one comes behind the
// links: the send line's "works again" is written when the line is opened
// again (not held until a word comes), the gate held from before the failure
// is reopened (logged, and counted in the metrics), B is answered and
// carried out, and so is C after it.
TEST(GoneModule, AGateHeldWhenTheModuleWentReopensWhenItComesBack) {
  REQUIRE_RIG();
  TagRig rig;
  ts_test::TempDir links;
  const std::string send = links.file("ttyS0"), data = links.file("ttyS4"),
                    back = links.file("ttysWK0"), metrics = links.file("tagstation.prom");
  auto link_all = [&] {
    return relink(rig.vradio.send_path(), send) && relink(rig.vradio.data_path(), data) &&
           relink(rig.vradio.back_path(), back);
  };
  ASSERT_TRUE(rig.start({{"uart_send", send},
                         {"uart_recv_data", data},
                         {"uart_recv_back", back},
                         {"metrics_file", metrics},
                         {"metrics_interval_s", "1"}},
                        {"--close", "none"},
                        [&](ts_sys::RigStation &) { ASSERT_TRUE(link_all()); }))
      << rig.why();
  ASSERT_TRUE(rig.publish(command("A", "3015", light_on("00a1b2c3"))));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 10s))
      << rig.station.output();
  ASSERT_TRUE(rig.publish(command("B", "3015", light_on("00a1b2c4"))));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.replies().size() >= 1; }, 10s));

  rig.vradio.stop();
  const std::string closed = "read_data_until_time:" + send + " closed\n";
  ASSERT_TRUE(rig.station.wait_for(closed, 10s)) << rig.station.output();
  ASSERT_TRUE(rig.vradio.start()) << "vradio did not start again";
  ASSERT_TRUE(link_all());
  ASSERT_TRUE(rig.station.wait_for("read_data_until_time:" + send + " works again\n", 10s))
      << rig.station.output();
  ASSERT_TRUE(rig.station.wait_for("send line back after a failure, gate reopened\n", 10s))
      << rig.station.output();
  // The new module's log goes on in the same file with its own numbers: its
  // payload frames are told apart by their tags.
  auto payload_for = [&](const std::string &sns) {
    return rig.vradio.wait_frame(
        [&](const VradioFrame &f) {
          return f.dir == "rx" && f.line == "send" && f.kind == "payload" && f.status == "ok" &&
                 f.field("sns") == sns;
        },
        10s);
  };
  ASSERT_TRUE(payload_for("00A1B2C4")) << rig.station.output();
  ASSERT_TRUE(rig.publish(command("C", "3015", light_on("00a1b2c5"))));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.replies().size() >= 3; }, 10s))
      << rig.station.output();
  EXPECT_EQ(reply_ids(rig), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_TRUE(payload_for("00A1B2C5")) << rig.station.output();
  EXPECT_EQ(rig.station.count("send line back after a failure, gate reopened\n"), 1);
  EXPECT_EQ(rig.station.count(closed), 1);
  EXPECT_EQ(rig.station.count("read_data_until_time:" + send + " works again\n"), 1);
  EXPECT_TRUE(ts_test::wait_until(
      [&] {
        return ts_test::read_file(metrics).find("\ntagstation_gate_line_returns_total 1\n") !=
               std::string::npos;
      },
      10s))
      << ts_test::read_file(metrics);
}

// A line whose path does not exist at start: the specified open and read
// failure lines once each, however often the line is read, each followed by
// a line naming the setting and the device (before, nothing said which line
// of the three was missing, or where it was looked for).
TEST(GoneModule, ALineThatDoesNotExistIsLoggedOnce) {
  REQUIRE_RIG();
  TagRig rig;
  ts_test::TempDir links;
  ASSERT_TRUE(rig.start({{"uart_send", links.file("no-such-line")}})) << rig.why();
  const int timeouts = rig.station.count("uart_data_receive_ack, failed, time out");
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig.station.count("uart_data_receive_ack, failed, time out") >= timeouts + 3; },
      15s))
      << rig.station.output();
  EXPECT_EQ(rig.station.count("uart_open FATAL"), 1);
  EXPECT_EQ(rig.station.count("read_data_until_time:seclect error"), 1) << rig.station.output();
  // Both lines are followed by one that names the setting and the device.
  const std::string path = links.file("no-such-line");
  EXPECT_EQ(rig.station.count("uart_open: uart_send = " + path + ": No such file or directory\n"),
            1)
      << rig.station.output();
  EXPECT_EQ(rig.station.count("read_data_until_time: uart_send = " + path + " cannot be read\n"), 1)
      << rig.station.output();
}

// Fault guarded against: a line missing at start (the module's device not
// there yet, as on a board whose SPI-UART driver comes up late) stayed
// failed until the station restarted. The station starts with no device
// behind any of its three links: each line is logged once as failing and
// counted under its own name. Then the module's lines appear behind the
// links while the station runs; each line is opened, logged once as working,
// and carries frames: a key press comes in on the event line, a light-on
// goes out on the send line.
TEST(GoneModule, LinesMissingAtStartAreOpenedWhenTheyAppear) {
  REQUIRE_RIG();
  TagRig rig;
  ts_test::TempDir links;
  const std::string send = links.file("ttyS0"), data = links.file("ttyS4"),
                    back = links.file("ttysWK0");
  ASSERT_TRUE(rig.start({{"uart_send", send}, {"uart_recv_data", data}, {"uart_recv_back", back}},
                        {"--events", "back"}))
      << rig.why();
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig.station.count("read_data_until_time:seclect error\n") == 3; }, 10s))
      << rig.station.output();
  EXPECT_EQ(rig.station.count("uart_open FATAL\n"), 3);
  // Their readers go on trying: more acknowledgement time-outs, no more lines.
  const int timeouts = rig.station.count("uart_data_receive_ack, failed, time out");
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig.station.count("uart_data_receive_ack, failed, time out") >= timeouts + 2; },
      15s));
  EXPECT_EQ(rig.station.count("read_data_until_time:seclect error\n"), 3);

  ASSERT_TRUE(relink(rig.vradio.send_path(), send));
  ASSERT_TRUE(relink(rig.vradio.data_path(), data));
  ASSERT_TRUE(relink(rig.vradio.back_path(), back));
  for (const std::string &line : {send, data, back})
    ASSERT_TRUE(rig.station.wait_for("read_data_until_time:" + line + " works again\n", 10s))
        << rig.station.output();
  EXPECT_TRUE(holds_file(rig.station.pid(), rig.vradio.send_path()));
  ASSERT_TRUE(rig.vradio.command("press 00A1B2C3"));
  ASSERT_TRUE(rig.station.wait_for("key down tag:00a1b2c3", 10s)) << rig.station.output();
  const uint64_t after = rig.vradio.last_seq();
  ASSERT_TRUE(rig.publish(command("L", "3015", light_on("00a1b2c3"))));
  ASSERT_TRUE(rig.vradio.wait_frame("rx", "send", "payload", "ok", "", 10s, nullptr, after))
      << rig.station.output();
  for (const std::string &line : {send, data, back})
    EXPECT_EQ(rig.station.count("read_data_until_time:" + line + " works again\n"), 1) << line;
  EXPECT_EQ(rig.station.count("read_data_until_time:seclect error\n"), 3);
}
