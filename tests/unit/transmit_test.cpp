// Command transmit sequencing: the tag command hand-off, payload frames on
// the ready word, closing words, the update count and the module gate.
#include "link/transmit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/tag_command.h"
#include "link/read_utils.h"
#include "link/serial_frames.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "support/dispatcher_names.h"
#include "support_common.h"
#include "unit/support/line_pair.h"
#include "unit/support/link_pty.h"
#include "unit/support/station_reset.h"
#include "unit/support/tag_command_with.h"

namespace {}  // namespace

using ts_test::hex_bytes;
using ts_test::hex_text;

namespace {

using ts_test::tag_command_with;

void set_text(char *dst, size_t n, const char *text) {
  (void)snprintf(dst, n, "%s", text);
}
// Takes the size from the array member itself, so a text too long for its field is cut by
// snprintf. This works for arrays, not for pointers.
#define SET(field, text) set_text(mqtt_parm.field, sizeof mqtt_parm.field, text)

class Transmit : public ::testing::Test {
 protected:
  void SetUp() override {
    ts_test::station_state_reset();
    settings_defaults();
    g_settings.board = BOARD_SIM;
    set_text(g_settings.board_sim_dir, sizeof g_settings.board_sim_dir, dir.path().c_str());
    port = line.port();
    uart_line_set_for_tests(LINE_SEND, port);  // head frames go out on the same line
  }
  void TearDown() override {
    uart_line_set_for_tests(LINE_SEND, uart_port{-1, 0, {}});
  }
  // Hands the command of `kind`, read from the texts of mqtt_parm and the
  // slots, to the link as the dispatcher does, and takes its head frame off
  // the line.
  void hand_over(uint8_t kind) {
    tag_command cmd{};
    ASSERT_EQ(tag_command_from_texts(*dispatcher_state(), kind, &cmd), 0);
    ASSERT_EQ(transmit_tag_command(&cmd), 1);
    ASSERT_EQ(line.drain().size(), 11u) << "one head frame";
  }
  ts_test::TempDir dir;
  ts_test::LinePair line;
  uart_port port{};
};

struct PayloadCase {
  const char *name;
  uint8_t kind;
  void (*setup)();
  const char *frame;
};

TEST_F(Transmit, ReadyWordSendsThePendingPayloadFrame) {
  const PayloadCase cases[] = {
      {"light-on", TAG_CMD_LIGHT_ON,
       [] {
         SET(color, "1");
         SET(sound, "2");
         SET(flash, "1");
         SET(flash_interval, "500");
         SET(light_duration, "10");
         set_text(lightsn1, sizeof lightsn1, "00a1b2c3");
         lightsn_num.store(1);
       },
       "00 00 0B 64 01 F4 00 0A 00 A1 B2 C3 6B 81"},
      {"rule after a broadcast", TAG_CMD_RULE,
       [] {
         SET(label3, "386cd300");
         SET(label1_rule, "04");
         SET(label2_rule, "04");
         SET(label3_rule, "03");
         SET(color, "1");
         SET(sound, "2");
         SET(flash, "1");
         SET(flash_interval, "1f4");
         SET(light_duration, "10");
       },
       "00 00 11 00 00 00 38 6C D3 00 04 04 03 64 01 F4 00 10 AC E1"},
      {"label", TAG_CMD_LABEL,
       [] {
         SET(sn, "00a1b2c3");
         SET(label1, "7");
         SET(label2, "1234");
         SET(label3, "5678");
       },
       "00 00 0D 00 A1 B2 C3 07 12 34 00 00 56 78 BF 68"},
      {"light-on with two tags, slots past the count not sent", TAG_CMD_LIGHT_ON,
       [] {
         SET(color, "3");
         SET(flash_interval, "1");
         SET(light_duration, "2");
         set_text(lightsn1, sizeof lightsn1, "1");
         set_text(lightsn2, sizeof lightsn2, "FFFFFFFF");
         set_text(lightsn3, sizeof lightsn3, "33333333");
         lightsn_num.store(2);
       },
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::station_state_reset();
    c.setup();
    hand_over(c.kind);
    EXPECT_EQ(transmit_flags_get().pending, c.kind);
    EXPECT_EQ(transmit_flags_get().gate_open, 0);
    transmit_handle_ack(&port, 0x2323);
    std::vector<uint8_t> got = line.drain();
    if (c.frame != nullptr) {
      EXPECT_EQ(hex_text(got), hex_text(hex_bytes(c.frame)));
    } else {
      ASSERT_EQ(got.size(), 18u);
      EXPECT_EQ(hex_text(std::vector<uint8_t>(got.begin(), got.begin() + 16)),
                "00 00 0F 01 00 01 00 02 00 00 00 01 FF FF FF FF");
    }
    EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
    EXPECT_EQ(transmit_flags_get().gate_open, 0) << "the ready word does not open the gate";
    // A second ready word after the payload sends nothing.
    transmit_handle_ack(&port, 0x2323);
    EXPECT_TRUE(line.drain(50).empty());
  }
}

TEST_F(Transmit, LightOnDurationReadsDecimalInLightOnAndHexadecimalInRule) {
  SET(light_duration, "10");
  SET(flash_interval, "10");
  set_text(lightsn1, sizeof lightsn1, "1");
  lightsn_num.store(1);
  hand_over(TAG_CMD_LIGHT_ON);
  transmit_handle_ack(&port, 0x2323);
  std::vector<uint8_t> on = line.drain();
  ASSERT_EQ(on.size(), 14u);
  EXPECT_EQ(on[4] << 8 | on[5], 10);
  EXPECT_EQ(on[6] << 8 | on[7], 10);
  module_gate_open();  // the module's closing word
  hand_over(TAG_CMD_RULE);
  transmit_handle_ack(&port, 0x2323);
  std::vector<uint8_t> rule = line.drain();
  ASSERT_EQ(rule.size(), 20u);
  EXPECT_EQ(rule[14] << 8 | rule[15], 16);
  EXPECT_EQ(rule[16] << 8 | rule[17], 16);
}

TEST_F(Transmit, TagCountOutsideOneToFiveSendsNothingButClearsThePendingKind) {
  for (int count : {0, 6, 7}) {
    set_text(lightsn1, sizeof lightsn1, "00a1b2c3");
    lightsn_num.store(count);
    module_gate_open();  // the previous sequence's closing word
    hand_over(TAG_CMD_LIGHT_ON);
    transmit_handle_ack(&port, 0x2323);
    EXPECT_TRUE(line.drain(50).empty()) << count;
    EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
    EXPECT_EQ(transmit_flags_get().gate_open, 0) << "gate stays closed until a closing word";
  }
}

// The commands of the hand-off tests, each field they use set, the rest 0.
void light_on_fields(tag_command &c, int32_t count) {
  c.kind = TAG_CMD_LIGHT_ON;
  c.colour = 0x64;
  c.flash_interval = 500;
  c.light_duration = 10;
  c.lightsn_num = count;
  c.lightsn[0] = 0x00a1b2c3;
}
void label_fields(tag_command &c) {
  c.kind = TAG_CMD_LABEL;
  c.label1 = 7;
  c.label2 = 0x1234;
  c.label3 = 0x5678;
  c.sn = 0x00a1b2c3;
}
void rule_fields(tag_command &c, uint8_t kind) {
  c.kind = kind;
  c.colour = 0x54;
  c.flash_interval = 0x1f4;
  c.light_duration = 0x10;
  c.label3 = 0x386cd300;
  c.label1_rule = 4;
  c.label2_rule = 4;
  c.label3_rule = 3;
}

// The one hand-off call: each kind takes the gate, becomes the one pending
// kind (whatever was pending before) and writes its head frames; the link keeps its
// own copy, so what the caller does with its record afterwards does not
// reach the payload.
TEST_F(Transmit, TagCommandTakesTheGateBecomesThePendingKindAndSendsItsHead) {
  const char *rule_head = "23 23 05 43 00 00 14 00 03 00 01";
  const struct {
    const char *name;
    tag_command cmd;
    int heads;
    std::string frames;
    const char *payload;
  } cases[] = {
      {"light-on, two tags", tag_command_with([](tag_command &c) {
         light_on_fields(c, 2);
         c.lightsn[1] = 0x00a1b2c4;
       }),
       1, "23 23 05 41 00 00 12 00 03 00 02", "00 00 0F 64 01 F4 00 0A 00 A1 B2 C3 00 A1 B2 C4"},
      {"light-on, 65537 entries: the head carries the low 16 bits",
       tag_command_with([](tag_command &c) { light_on_fields(c, 65537); }), 1,
       "23 23 05 41 00 00 0E 00 03 00 01", ""},
      {"label", tag_command_with(label_fields), 1, "23 23 05 42 00 00 10 00 03 00 01",
       "00 00 0D 00 A1 B2 C3 07 12 34 00 00 56 78"},
      {"rule", tag_command_with([](tag_command &c) { rule_fields(c, TAG_CMD_RULE); }), 1, rule_head,
       "00 00 11 00 00 00 38 6C D3 00 04 04 03 54 01 F4 00 10"},
      {"broadcast: two rule heads",
       tag_command_with([](tag_command &c) { rule_fields(c, TAG_CMD_BROADCAST); }), 2,
       std::string(rule_head) + " " + rule_head,
       "00 00 11 00 00 00 38 6C D3 00 04 04 03 54 01 F4 00 10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::station_state_reset();
    // Left over from another kind: replaced.
    transmit_flag_set_for_tests(&transmit_flags::pending,
                                static_cast<uint8_t>(c.cmd.kind % (TAG_CMD_COUNT - 1) + 1));
    tag_command cmd = c.cmd;
    EXPECT_EQ(transmit_tag_command(&cmd), c.heads);
    EXPECT_EQ(hex_text(line.drain()), c.frames);
    EXPECT_EQ(transmit_flags_get().gate_open, 0);
    EXPECT_EQ(transmit_flags_get().pending, c.cmd.kind);
    memset(&cmd, 0xEE, sizeof cmd);  // the caller's record is not the link's
    transmit_handle_ack(&port, 0x2323);
    std::vector<uint8_t> got = line.drain(50);
    if (c.payload[0] == '\0') {
      EXPECT_TRUE(got.empty()) << "no payload outside 1..5 tags";
    } else {
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(hex_text(std::vector<uint8_t>(got.begin(), got.end() - 2)), c.payload);
    }
    EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
  }
}

TEST_F(Transmit, TagCommandRefusesANullRecordAndAnUnknownKind) {
  tag_command cmd{};
  EXPECT_EQ(transmit_tag_command(nullptr), -1);
  for (uint8_t kind : {0, int{TAG_CMD_COUNT}}) {
    cmd.kind = kind;
    EXPECT_EQ(transmit_tag_command(&cmd), -1);
  }
  EXPECT_EQ(transmit_flags_get().gate_open, 1) << "gate untouched";
  EXPECT_TRUE(line.drain(50).empty());
}

// "5005" drops a pending command: the ready word that comes later sends
// nothing, the gate is left as it is.
TEST_F(Transmit, ClearPendingDropsThePayload) {
  tag_command cmd = tag_command_with(label_fields);
  ASSERT_EQ(transmit_tag_command(&cmd), 1);
  (void)line.drain();
  transmit_clear_pending();
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
  EXPECT_EQ(transmit_flags_get().gate_open, 0);
  transmit_handle_ack(&port, 0x2323);
  EXPECT_TRUE(line.drain(50).empty());
}

TEST_F(Transmit, ReadyWordWithNothingPendingSendsNothing) {
  transmit_handle_ack(&port, 0x2323);
  EXPECT_TRUE(line.drain(50).empty());
}

TEST_F(Transmit, ClosingWordsOpenTheGate) {
  const struct {
    uint16_t word;
    uint8_t gate_after;
  } cases[] = {{0x4646, 1}, {0x5454, 1}, {0x4F4F, 1}, {0x4848, 0}, {0x2424, 0}, {0x4141, 0}};
  for (const auto &c : cases) {
    transmit_flag_set_for_tests(&transmit_flags::gate_open, 0);
    transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_LIGHT_ON);
    transmit_handle_ack(&port, c.word);
    EXPECT_EQ(transmit_flags_get().gate_open, c.gate_after) << std::hex << c.word;
    EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_LIGHT_ON)
        << "closing words leave the pending kind";
    EXPECT_EQ(transmit_flags_get().ota_acks, 0);
  }
  EXPECT_TRUE(line.drain(50).empty());
}

TEST_F(Transmit, RrReadsTheVersionFrameThenOpensTheGate) {
  transmit_flag_set_for_tests(&transmit_flags::gate_open, 0);
  line.send({0x01, 0x02, 0x03, 0x04, 0x24});
  transmit_handle_ack(&port, 0x5252);
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  // Exactly the four version bytes were taken from the line.
  char rest = 0;
  EXPECT_EQ(read(port.fd, &rest, 1), 1);
  EXPECT_EQ(rest, 0x24);
}

TEST_F(Transmit, SecondOoInUpdateModeEndsTheUpdate) {
  transmit_flag_set_for_tests(&transmit_flags::ota_mode, 1);
  transmit_flag_set_for_tests(&transmit_flags::gate_open, 0);
  transmit_handle_ack(&port, 0x4F4F);
  EXPECT_EQ(transmit_flags_get().ota_acks, 1);
  EXPECT_EQ(transmit_flags_get().ota_mode, 1);
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  EXPECT_EQ(ts_test::read_file(dir.file("board.log")).find("gpio113"), std::string::npos);
  transmit_flag_set_for_tests(&transmit_flags::gate_open, 0);
  transmit_handle_ack(&port, 0x4F4F);
  EXPECT_EQ(transmit_flags_get().ota_acks, 0);
  EXPECT_EQ(transmit_flags_get().ota_confirmed, 1);
  EXPECT_EQ(transmit_flags_get().ota_mode, 0);
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  EXPECT_NE(
      ts_test::read_file(dir.file("board.log")).find("echo 1 > /sys/class/gpio/gpio113/value"),
      std::string::npos);
  // Update mode off: OO only opens the gate.
  transmit_handle_ack(&port, 0x4F4F);
  EXPECT_EQ(transmit_flags_get().ota_acks, 0);
}

TEST_F(Transmit, GateIsTakenByOneCallerOnly) {
  EXPECT_TRUE(module_gate_try_take());
  EXPECT_EQ(transmit_flags_get().gate_open, 0);
  EXPECT_FALSE(module_gate_try_take());
  std::atomic<bool> taken{false};
  std::atomic<pid_t> waiter_id{0};
  std::thread waiter([&] {
    waiter_id.store(ts_test::this_thread_id());
    module_gate_take();
    taken.store(true);
  });
  // The waiter can only get through once the gate is opened: it has tried,
  // paused, woken to try again and paused again, and is still waiting.
  EXPECT_TRUE(ts_test::wait_until([&] { return waiter_id.load() != 0; }, std::chrono::seconds(30)));
  const pid_t waiter_tid = waiter_id.load();
  EXPECT_TRUE(ts_test::wait_thread_asleep(waiter_tid, std::chrono::seconds(30)));
  EXPECT_TRUE(ts_test::wait_thread_asleep(waiter_tid, std::chrono::seconds(30),
                                          ts_test::thread_waits(waiter_tid)));
  EXPECT_FALSE(taken.load());
  module_gate_open();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(transmit_flags_get().gate_open, 0);
}

TEST_F(Transmit, GateTimeOut) {
  const struct {
    const char *name;
    int32_t limit_s;
    uint8_t ota;
    int64_t after_ms;  // since the take
    int reopened;
  } cases[] = {
      {"no time-out by default", 0, 0, 3600 * 1000, 0},
      {"before the limit", 2, 0, 1999, 0},
      {"at the limit", 2, 0, 2000, 1},
      {"never in update mode", 2, 1, 60000, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::station_state_reset();
    g_settings.gate_timeout_s = c.limit_s;
    transmit_flag_set_for_tests(&transmit_flags::ota_mode, c.ota);
    int64_t before = monotonic_ms();
    ASSERT_TRUE(module_gate_try_take());
    int64_t after = monotonic_ms();
    transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_LABEL);
    // The take happened between `before` and `after`.
    int64_t now = c.reopened ? after + c.after_ms : before + c.after_ms;
    EXPECT_EQ(transmit_check_gate_timeout(now), c.reopened);
    EXPECT_EQ(transmit_flags_get().gate_open, c.reopened);
    EXPECT_EQ(transmit_flags_get().pending, c.reopened ? TAG_CMD_NONE : TAG_CMD_LABEL);
  }
  // An open gate never times out.
  ts_test::station_state_reset();
  g_settings.gate_timeout_s = 1;
  EXPECT_EQ(transmit_check_gate_timeout(monotonic_ms() + 100000), 0);
}

// Fault guarded against: the module vanished while a tag command held the
// gate, and with gate_timeout_s 0 the gate never reopened although the module
// came back: the closing word of a head frame sent before the line failed can
// no longer come, and the station answered no command again. The send line
// is a real terminal behind a link; its module side goes away and a new one
// appears behind the link, while the acknowledgement reader (a thread that
// holds its log lines, as "uart_ack" does) reads on. The gate held from
// before the failure is reopened when the line works again, logged and
// counted, and the line's "works again" is written when it happens, not when
// the next word comes. A holding begun during the failure, an open gate and
// tag firmware update mode are left alone.
TEST(SendLineReturn, GateHeldFromBeforeTheFailureReopensWhenTheLineComesBack) {
  enum class held { before_failure, during_failure, not_held, update_mode };
  const struct {
    const char *name;
    held gate;
    bool reopened;
  } cases[] = {
      {"a light-on whose head went out before the failure", held::before_failure, true},
      {"a holding begun while the line failed", held::during_failure, false},
      {"gate open when the line failed", held::not_held, false},
      {"tag firmware update mode", held::update_mode, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::WorkDir work;
    ts_test::station_state_reset();
    settings_defaults();
    counters_reset();
    auto first = std::make_unique<ts_test::LinkPty>();
    ASSERT_TRUE(first->ok());
    const std::string link = work.dir().file("ttyS0");
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    uart_port port{-1, 0, {}};
    ASSERT_GE(uart_open(&port, link.c_str()), 0);
    ASSERT_GE(uart_init(&port, 115200, 8, 1, 'N', 0), 0);
    counters_name_line(port.fd, LINE_SEND);
    uart_line_set_for_tests(LINE_SEND, port);
    uart_line_watch(transmit_send_line_changed);

    if (c.gate == held::update_mode)
      transmit_ota_begin();
    if (c.gate == held::before_failure || c.gate == held::update_mode) {
      tag_command cmd{};
      cmd.kind = TAG_CMD_LIGHT_ON;
      cmd.lightsn_num = 1;
      cmd.lightsn[0] = 0x00A1B2C3;
      ASSERT_EQ(transmit_tag_command(&cmd), 1);
      EXPECT_EQ(first->take().size(), 11u) << "the head frame reached the module";
    }
    first->close_master();
    first.reset();
    uint16_t word = 0;
    EXPECT_EQ(uart_data_receive_ack(&port, &word), -1);
    if (c.gate == held::during_failure) {
      ASSERT_TRUE(module_gate_try_take());
    }
    const transmit_flags at_failure = transmit_flags_get();
    EXPECT_EQ(at_failure.gate_open, c.gate == held::not_held ? 1 : 0);

    ts_test::LinkPty second;
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
    int rc = 0;
    std::thread reader([&] {
      log_hold_begin();
      rc = uart_data_receive_ack(&port, &word);
      log_hold_end();
    });
    const std::string again = "] read_data_until_time:" + link + " works again\n";
    const bool written = ts_test::wait_until(
        [&] { return work.log().find(again) != std::string::npos; }, std::chrono::seconds(10));
    EXPECT_TRUE(written) << "works again held back while the reader waits";
    // The module that is back closes nothing it never saw: the reader only
    // ends with the next word.
    EXPECT_TRUE(second.put_now(ts_test::bytes_of("24 24 24 24 24 24 46 46")));
    reader.join();
    EXPECT_EQ(rc, 8);
    const std::string log = work.log();
    const std::string reopened = "] send line back after a failure, gate reopened\n";
    EXPECT_EQ(ts_test::count_occurrences(log, reopened), c.reopened ? 1 : 0) << log;
    EXPECT_EQ(counter_get(g_counters.gate_line_returns), c.reopened ? 1u : 0u);
    const transmit_flags now = transmit_flags_get();
    EXPECT_EQ(now.gate_open, c.reopened || c.gate == held::not_held ? 1 : 0);
    if (c.reopened) {
      EXPECT_EQ(now.pending, TAG_CMD_NONE) << "the lost command's payload is never sent";
    }
    if (written && c.reopened) {
      EXPECT_LT(log.find(again), log.find(reopened));
    }

    uart_line_watch(nullptr);
    uart_line_set_for_tests(LINE_SEND, uart_port{-1, 0, {}});
    (void)close(port.fd);
  }
}

}  // namespace
