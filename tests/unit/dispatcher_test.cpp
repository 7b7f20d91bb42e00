// Cloud command dispatcher: envelope, tag commands, search window, refusals
// and malformed input, and the frames a message leads to (head frame, then
// the payload frame on the module's ready word), held against the reference
// reader of test support. Frames are read from a socket pair standing in
// for uartSend; replies are seen through the dispatch outcome.
#include "cloud/dispatcher.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/day.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/tag_command.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"
#include "support/dispatcher_names.h"
#include "support_common.h"
#include "tests/support/dispatch_reference.h"
#include "unit/support/line_pair.h"
#include "unit/support/station_reset.h"

namespace {}  // namespace

using ts_test::hex_bytes;
using ts_test::hex_text;

namespace {

constexpr char kHeadLightOn1[] = "23 23 05 41 00 00 0E 00 03 00 01";
constexpr char kHeadLabel[] = "23 23 05 42 00 00 10 00 03 00 01";
constexpr char kHeadRule[] = "23 23 05 43 00 00 14 00 03 00 01";

// An envelope whose "msg" is the given body text, as the cloud sends it.
std::string envelope_raw(const std::string &id, const std::string &body) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "messageId", json_object_new_string(id.c_str()));
  json_object_object_add(o, "deviceId", json_object_new_string("SN0001"));
  json_object_object_add(o, "timestamp", json_object_new_int64(1700000000123LL));
  json_object_object_add(o, "msg", json_object_new_string(body.c_str()));
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}

// A command with msg_type and the data object given as JSON text.
std::string command(const std::string &id, const std::string &type, const std::string &data) {
  return envelope_raw(id, "{\"msgType\":\"" + type + "\",\"data\":" + data + "}");
}

int64_t g_now_s = 1700000000;
void test_clock(struct timeval *tv) {
  tv->tv_sec = static_cast<time_t>(g_now_s);
  tv->tv_usec = 0;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ts_test::station_state_reset();
    station_serial_set("SN0001");
    uart_line_set_for_tests(LINE_SEND, line.port());
  }
  void TearDown() override {
    uart_line_set_for_tests(LINE_SEND, uart_port{-1, 0, {}});
    station_set_clock(nullptr);
  }
  // Dispatches and returns the head frames written.
  std::string run(const std::string &payload, int expect_rc = 0) {
    EXPECT_EQ(dispatch_message(payload.c_str(), &out), expect_rc) << payload;
    return hex_text(line.drain(60));
  }
  // Opens the gate again as the module's closing word would.
  void close_sequence() {
    transmit_flag_set_for_tests(&transmit_flags::gate_open, 1);
    transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_NONE);
  }
  ts_test::LinePair line;
  dispatch_outcome out{};
};

TEST_F(Dispatcher, LightOnOneTag) {
  std::string frames = run(command("m1", "3015",
                                   R"({"scene":"1","lights":[{"sn":"00a1b2c3"}],"color":"1",)"
                                   R"("sound":"2","flash":"1","flashInterval":"500",)"
                                   R"("lightDuration":"10"})"));
  EXPECT_EQ(frames, kHeadLightOn1);
  EXPECT_STREQ(out.reply, "ok");
  EXPECT_EQ(out.success, 1);
  EXPECT_STREQ(mqtt_parm.message_id, "m1");
  EXPECT_STREQ(mqtt_parm.device_id, "SN0001");
  EXPECT_EQ(mqtt_parm.timestamp, 2147483647) << "13-digit time clamps to 32 bits";
  EXPECT_STREQ(mqtt_parm.msg_type, "3015");
  EXPECT_STREQ(lightsn1, "00a1b2c3");
  EXPECT_STREQ(mqtt_parm.color, "1");
  EXPECT_STREQ(mqtt_parm.flash_interval, "500");
  EXPECT_EQ(lightsn_num.load(), 1);
  EXPECT_EQ(transmit_flags_get().gate_open, 0);
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_LIGHT_ON);
}

struct LightOnCase {
  const char *name;
  uint8_t enabled;
  const char *lights;  // JSON of the "lights" member, null: no member
  const char *reply;
  int32_t count;
  const char *slots[5];
  const char *sn;
  const char *head;  // null: no frame
};

TEST_F(Dispatcher, LightOnCases) {
  const char *seven = R"([{"sn":"00000001"},{"sn":"00000002"},{"sn":"00000003"},)"
                      R"({"sn":"00000004"},{"sn":"00000005"},{"sn":"00000006"},{"sn":"00000007"}])";
  const LightOnCase cases[] = {
      {"seven entries",
       1,
       seven,
       "ok",
       7,
       {"00000001", "00000002", "00000003", "00000004", "00000005"},
       "00000007",
       "23 23 05 41 00 00 00 00 03 00 07"},
      {"two after five keep slots 3-5",
       1,
       R"([{"sn":"a"},{"sn":"b"}])",
       "ok",
       2,
       {"a", "b", "33333333", "44444444", "55555555"},
       "b",
       "23 23 05 41 00 00 12 00 03 00 02"},
      {"empty lights",
       1,
       "[]",
       "light disabled or sn is null",
       0,
       {"11111111", "22222222", "33333333", "44444444", "55555555"},
       "old",
       nullptr},
      {"no lights member",
       1,
       nullptr,
       "light disabled or sn is null",
       0,
       {"11111111", "22222222", "33333333", "44444444", "55555555"},
       "old",
       nullptr},
      {"lights not an array",
       1,
       R"({"sn":"00a1b2c3"})",
       "light disabled or sn is null",
       0,
       {"11111111", "22222222", "33333333", "44444444", "55555555"},
       "old",
       nullptr},
      {"light disabled still rewrites the slots",
       0,
       R"([{"sn":"00a1b2c3"}])",
       "light disabled or sn is null",
       1,
       {"00a1b2c3", "22222222", "33333333", "44444444", "55555555"},
       "00a1b2c3",
       nullptr},
      {"12-character sn keeps 8",
       1,
       R"([{"sn":"00a1b2c3d4e5"}])",
       "ok",
       1,
       {"00a1b2c3", "22222222", "33333333", "44444444", "55555555"},
       "00a1b2c3d4e5",
       kHeadLightOn1},
      {"entry without sn",
       1,
       R"([{"id":"x"},{"sn":"b"}])",
       "ok",
       2,
       {"", "b", "33333333", "44444444", "55555555"},
       "b",
       "23 23 05 41 00 00 12 00 03 00 02"},
      {"entry not an object",
       1,
       R"([5,"abc"])",
       "ok",
       2,
       {"", "", "33333333", "44444444", "55555555"},
       "",
       "23 23 05 41 00 00 12 00 03 00 02"},
      {"sn too long for its field",
       1,
       R"([{"sn":"0123456789012345678901234567890123456789"}])",
       "ok",
       1,
       {"", "22222222", "33333333", "44444444", "55555555"},
       "",
       kHeadLightOn1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::station_state_reset();
    const char *old[] = {"11111111", "22222222", "33333333", "44444444", "55555555"};
    char *slots[] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
    for (int i = 0; i < 5; ++i)
      (void)snprintf(slots[i], 9, "%s", old[i]);
    (void)snprintf(mqtt_parm.sn, sizeof mqtt_parm.sn, "old");
    dispatcher_set_light_enable(c.enabled);
    std::string data = c.lights == nullptr
                           ? std::string(R"({"color":"1"})")
                           : std::string(R"({"color":"1","lights":)") + c.lights + "}";
    std::string frames = run(command("id", "3015", data));
    EXPECT_STREQ(out.reply, c.reply);
    EXPECT_EQ(mqtt_parm.lights_count, c.count);
    EXPECT_EQ(lightsn_num.load(), c.count);
    for (int i = 0; i < 5; ++i)
      EXPECT_STREQ(slots[i], c.slots[i]) << "slot " << i + 1;
    // The refusals leave sn to the message: absent entries do not touch it.
    if (c.count > 0) {
      EXPECT_STREQ(mqtt_parm.sn, c.sn);
    }
    if (c.head != nullptr) {
      EXPECT_EQ(frames, c.head);
      EXPECT_EQ(transmit_flags_get().gate_open, 0);
      EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_LIGHT_ON);
    } else {
      EXPECT_EQ(frames, "");
      EXPECT_EQ(transmit_flags_get().gate_open, 1);
      EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
    }
  }
}

TEST_F(Dispatcher, LabelUpdate) {
  dispatcher_set_light_enable(0);  // not consulted
  std::string frames = run(
      command("L1", "3022", R"({"sn":"00a1b2c3","label1":"7","label2":"1234","label3":"5678"})"));
  EXPECT_EQ(frames, kHeadLabel);
  EXPECT_STREQ(out.reply, "ok");
  EXPECT_STREQ(mqtt_parm.sn, "00a1b2c3");
  EXPECT_STREQ(mqtt_parm.label2, "1234");
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_LABEL);
  close_sequence();

  // After a light-on, a label update without sn is refused: sn comes from
  // the message alone.
  dispatcher_set_light_enable(1);
  run(command("L2", "3015", R"({"lights":[{"sn":"00a1b2c3"}]})"));
  close_sequence();
  frames = run(command("L3", "3022", R"({"label1":"9"})"));
  EXPECT_EQ(frames, "");
  EXPECT_STREQ(out.reply, "sn is empty");
  EXPECT_EQ(out.success, 0);
  EXPECT_STREQ(mqtt_parm.sn, "");
  EXPECT_STREQ(mqtt_parm.label1, "9");
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
}

TEST_F(Dispatcher, LightOnByRule) {
  dispatcher_set_light_enable(0);  // not consulted
  std::string frames =
      run(command("R1", "3023",
                  R"({"labelConfig":{"label1":"1","label2":"a0","label3":"ff","label1Rule":"1",)"
                  R"("label2Rule":"2","label3Rule":"3"},"color":"2","lightDuration":"10"})"));
  EXPECT_EQ(frames, kHeadRule);
  EXPECT_STREQ(out.reply, "ok");
  EXPECT_STREQ(mqtt_parm.label2, "a0");
  EXPECT_STREQ(mqtt_parm.label2_rule, "2");
  EXPECT_STREQ(mqtt_parm.color, "2");
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_RULE);
  close_sequence();

  // A labelConfig without label2_rule keeps the earlier rule.
  frames = run(command("R2", "3023", R"({"labelConfig":{"label1Rule":"5"}})"));
  EXPECT_EQ(frames, kHeadRule);
  EXPECT_STREQ(mqtt_parm.label1_rule, "5");
  EXPECT_STREQ(mqtt_parm.label2_rule, "2");
  close_sequence();

  frames = run(command("R3", "3023", R"({"color":"3"})"));
  EXPECT_EQ(frames, "");
  EXPECT_STREQ(out.reply, "labelconfig is empty");
  EXPECT_STREQ(mqtt_parm.message_id, "R3");
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
}

TEST_F(Dispatcher, BroadcastLightOn) {
  (void)snprintf(mqtt_parm.label1, sizeof mqtt_parm.label1, "9");
  (void)snprintf(mqtt_parm.label2, sizeof mqtt_parm.label2, "beef");
  (void)snprintf(lightsn2, sizeof lightsn2, "00a1b2c3");
  dispatcher_set_light_enable(0);
  std::string data = R"({"color":"1","sound":"2","flash":"1","flashInterval":"1f4",)"
                     R"("lightDuration":"10"})";
  EXPECT_EQ(run(command("B1", "3027", data)), "");
  EXPECT_STREQ(out.reply, "light disabled");
  EXPECT_EQ(out.success, 0);
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  EXPECT_STREQ(lightsn2, "00a1b2c3");

  dispatcher_set_light_enable(1);
  std::string frames = run(command("B2", "3027", data));
  EXPECT_EQ(frames, std::string(kHeadRule) + " " + kHeadRule);
  EXPECT_EQ(out.frames, 2);
  EXPECT_STREQ(out.reply, "ok");
  for (const char *slot : {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5}) {
    EXPECT_STREQ(slot, "");
  }
  EXPECT_STREQ(mqtt_parm.label1_rule, "04");
  EXPECT_STREQ(mqtt_parm.label2_rule, "04");
  EXPECT_STREQ(mqtt_parm.label3_rule, "03");
  EXPECT_STREQ(mqtt_parm.label3, "386cd300");
  EXPECT_STREQ(mqtt_parm.label1, "9");
  EXPECT_STREQ(mqtt_parm.label2, "beef");
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_BROADCAST);
  EXPECT_EQ(transmit_flags_get().gate_open, 0);
}

// command_fields: a "3027" with flash_interval "1f4", then a "3015" that
// leaves the field out. Kept (the default): the light-on reads the text the
// broadcast left, in its own base, decimal "1f4" = 1. Fresh: the field is
// empty again, as at start, and reads 0; the fields the "3015" gives are
// read as given in both.
TEST_F(Dispatcher, ALightFieldLeftOutKeepsOrLosesTheEarlierTextBySetting) {
  struct fields_case {
    command_fields_kind setting;
    const char *interval_text;
    uint16_t interval;
  };
  const fields_case cases[] = {
      {COMMAND_FIELDS_KEPT, "1f4", 1},
      {COMMAND_FIELDS_FRESH, "", 0},
  };
  for (const fields_case &c : cases) {
    SCOPED_TRACE(c.setting);
    ts_test::station_state_reset();
    g_settings.command_fields = c.setting;
    EXPECT_NE(run(command("B1", "3027",
                          R"({"color":"1","sound":"1","flash":"1","flashInterval":"1f4",)"
                          R"("lightDuration":"a"})")),
              "");
    EXPECT_STREQ(mqtt_parm.flash_interval, "1f4");
    close_sequence();
    EXPECT_EQ(run(command("L1", "3015",
                          R"({"scene":"1","lights":[{"sn":"00a1b2c3"}],"color":"2",)"
                          R"("sound":"1","flash":"1","lightDuration":"10"})")),
              kHeadLightOn1);
    EXPECT_STREQ(mqtt_parm.flash_interval, c.interval_text);
    tag_command cmd{};
    ASSERT_EQ(tag_command_from_texts(*dispatcher_state(), TAG_CMD_LIGHT_ON, &cmd), 0);
    EXPECT_EQ(cmd.flash_interval, c.interval);
    EXPECT_EQ(cmd.light_duration, 10);
    EXPECT_EQ(cmd.colour, colour_byte("2", "1", "1"));
  }
  g_settings.command_fields = COMMAND_FIELDS_KEPT;
}

TEST_F(Dispatcher, SearchWindowAnswersEverythingBusy) {
  station_set_clock(test_clock);
  transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_LABEL);
  EXPECT_EQ(run(command("S1", "5005", R"({"scene":"1","timeout":"60"})")), "");
  EXPECT_STREQ(out.reply, "") << "5005 is answered by the search report";
  EXPECT_EQ(tag_search_get().window_s, 60);
  EXPECT_EQ(tag_search_get().window_start_s, static_cast<int32_t>(g_now_s));
  EXPECT_EQ(tag_search_get().window_open, 1);
  EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);

  const std::string during[] = {
      command("X1", "3015", R"({"lights":[{"sn":"1"}]})"),
      command("X2", "5005", R"({"timeout":"600"})"), command("X3", "1001", "{}"),
      envelope_raw("X4", "not json"),  // busy before the body is read
  };
  for (const auto &payload : during) {
    EXPECT_EQ(run(payload), "");
    EXPECT_STREQ(out.reply, "search busy");
    EXPECT_EQ(out.success, 0);
  }
  EXPECT_STREQ(mqtt_parm.message_id, "S1");
  EXPECT_EQ(tag_search_get().window_s, 60) << "a second search does not restart the window";
  EXPECT_EQ(transmit_flags_get().gate_open, 1);
  // A payload that is not JSON is dropped, during a search too.
  EXPECT_EQ(run("not json", -1), "");
  EXPECT_STREQ(out.reply, "");
}

// The timeout reads like atoi and is then held to 0..3600 s: a "5005" with a
// timeout of 2147483647, or -2147483648 (whose timeout - 20 overflowed), kept
// the window open, and every command answered "search busy", for 68 years.
TEST_F(Dispatcher, SearchTimeoutReadsLikeAtoiWithinOneHour) {
  const struct {
    const char *timeout;
    int32_t seconds;
    const char *cut;  // the log line when the value was cut, else ""
  } cases[] = {
      {"60", 60, ""},
      {"  42s", 42, ""},
      {"abc", 0, ""},
      {"", 0, ""},
      {"3600", 3600, ""},
      {"3601", 3600, "search timeout 3601 cut to 3600 s"},
      {"2147483647", 3600, "search timeout 2147483647 cut to 3600 s"},
      {"99999999999", 3600, "search timeout 2147483647 cut to 3600 s"},
      {"-5", 0, "search timeout -5 cut to 0 s"},
      {"-2147483648", 0, "search timeout -2147483648 cut to 0 s"},
  };
  for (const auto &c : cases) {
    ts_test::station_state_reset();
    testing::internal::CaptureStdout();
    run(command("S", "5005", std::string(R"({"timeout":")") + c.timeout + "\"}"));
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tag_search_get().window_s, c.seconds) << c.timeout;
    if (c.cut[0] != '\0') {
      EXPECT_NE(logged.find(c.cut), std::string::npos) << c.timeout;
    } else {
      EXPECT_EQ(logged.find("cut to"), std::string::npos) << c.timeout;
    }
  }
  EXPECT_EQ(search_timeout_bound(INT32_MIN), 0);
  EXPECT_EQ(search_timeout_bound(INT32_MAX), 3600);
}

// A head frame that cannot be written (uartSend failed to open) held the gate
// shut for ever: no later message was taken. Now the sequence ends at once.
TEST_F(Dispatcher, UnwrittenHeadFrameReopensTheGate) {
  dispatcher_set_light_enable(1);
  const struct {
    const char *type;
    const char *data;
  } cases[] = {
      {"3015", R"({"lights":[{"sn":"00a1b2c3"}],"color":"1"})"},
      {"3022", R"({"sn":"00a1b2c3","label1":"1"})"},
      {"3023", R"({"labelConfig":{"label1Rule":"1"}})"},
      {"3027", R"({"color":"2"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    uart_line_set_for_tests(LINE_SEND, uart_port{-1, 0, {}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch_message(command("H", c.type, c.data).c_str(), &out), 0);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(out.reply, "ok");
    EXPECT_EQ(out.frames, 1) << "a broadcast sends no second head after a failed first";
    EXPECT_NE(logged.find("head frame not written, gate reopened"), std::string::npos);
    EXPECT_EQ(transmit_flags_get().gate_open, 1);
    EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
    // The next command is taken and its head frame goes out.
    uart_line_set_for_tests(LINE_SEND, line.port());
    EXPECT_EQ(run(command("N", "3015", R"({"lights":[{"sn":"00a1b2c3"}]})")), kHeadLightOn1);
    EXPECT_EQ(transmit_flags_get().gate_open, 0);
    close_sequence();
  }
}

struct BadInput {
  const char *name;
  std::string payload;
  int rc;
  const char *reply;  // "" when none
};

// Every case follows an accepted broadcast, so mqtt_parm holds a full set of
// earlier values; none of them may reach a frame.
TEST_F(Dispatcher, MalformedInputNeverSendsFramesAndKeepsServing) {
  std::string deep_data(100, '[');
  deep_data += std::string(100, ']');
  std::string deep_payload(200, '{');
  const BadInput cases[] = {
      {"not JSON", "light them all", -1, ""},
      {"empty payload", "", -1, ""},
      {"array payload", "[1,2,3]", -1, ""},
      {"trailing garbage after the envelope", command("T", "3027", "{}") + " {}", -1, ""},
      {"cut-off payload", command("T", "3027", "{}").substr(0, 40), -1, ""},
      {"deep nesting in the envelope", deep_payload, -1, ""},
      {"no msg", R"({"messageId":"T1"})", -1, ""},
      {"msg is a number", R"({"messageId":"T1","msg":3027})", -1, ""},
      {"msg is an object", R"({"messageId":"T1","msg":{"msgType":"3027","data":{}}})", -1, ""},
      {"msg is not JSON", envelope_raw("T1", "msgType 3027"), -1, ""},
      {"msg without msgType is not run as the earlier type", envelope_raw("T1", R"({"data":{}})"),
       -1, ""},
      {"msgType is a number", envelope_raw("T1", R"({"msgType":3027,"data":{}})"), -1, ""},
      {"empty msgType", command("T1", "", "{}"), -1, ""},
      {"unknown msgType", command("T1", "3099", "{}"), -1, ""},
      {"msgType too long", command("T1", std::string(40, '3'), "{}"), -1, ""},
      {"deep nesting in msg", envelope_raw("T1", R"({"msgType":"3027","data":)" + deep_data + "}"),
       -1, ""},
      {"3027 data is a string", command("T1", "3027", R"("color 1")"), -1, ""},
      {"3027 data is a number", command("T1", "3027", "12"), -1, ""},
      {"3027 data is an array", command("T1", "3027", "[]"), -1, ""},
      {"3027 escapes break the data text",
       command("T1", "3027", R"({"color":"2\"}, {\"x\":\"y","sound":"3"})"), -1, ""},
      {"3023 labelConfig is a string", command("T1", "3023", R"({"labelConfig":"label1=1"})"), 0,
       "labelconfig is empty"},
      {"3023 labelConfig is a number", command("T1", "3023", R"({"labelConfig":123})"), 0,
       "labelconfig is empty"},
      {"3023 escapes break the labelConfig text",
       command("T1", "3023", R"({"labelConfig":{"label1":"a\"b","label1Rule":"1"}})"), 0,
       "labelconfig is empty"},
      {"3023 escapes break the data text",
       command("T1", "3023", R"({"labelConfig":{"label1Rule":"1"},"color":"x\"y"})"), 0,
       "labelconfig is empty"},
      {"3015 escapes break the data text",
       command("T1", "3015", R"({"lights":[{"sn":"1"}],"color":"x\"}, {\"y\":\"z"})"), 0,
       "light disabled or sn is null"},
      {"3022 escapes break the data text",
       command("T1", "3022", R"({"sn":"00a1b2c3","label1":"\"}"})"), 0, "sn is empty"},
      {"3015 with a huge lights array beyond the block",
       command("T1", "3015", R"({"lights":[)" + std::string(2000, '1') + "]}"), -1, ""},
  };
  std::string broadcast = command("B", "3027",
                                  R"({"color":"6","sound":"3","flash":"3","flashInterval":"9",)"
                                  R"("lightDuration":"9"})");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::station_state_reset();
    run(broadcast);
    ASSERT_EQ(out.frames, 2);
    close_sequence();
    std::string frames = run(c.payload, c.rc);
    EXPECT_EQ(frames, "");
    EXPECT_EQ(out.frames, 0);
    EXPECT_STREQ(out.reply, c.reply);
    EXPECT_EQ(transmit_flags_get().gate_open, 1);
    EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
  }
  // The dispatcher still serves a valid command afterwards.
  ts_test::station_state_reset();
  EXPECT_EQ(run(command("ok", "3015", R"({"lights":[{"sn":"00a1b2c3"}]})")), kHeadLightOn1);
  EXPECT_STREQ(out.reply, "ok");
}

TEST_F(Dispatcher, StrictObjectCheck) {
  const struct {
    const char *text;
    bool object;
  } cases[] = {{"{}", true},
               {" { \"a\": 1 }\n", true},
               {"{\"a\":1} x", false},
               {"{\"a\":1}{}", false},
               {"[]", false},
               {"\"s\"", false},
               {"", false},
               {"{", false},
               {"{ \"a\": \"b\"c\" }", false}};
  for (const auto &c : cases)
    EXPECT_EQ(text_is_json_object(c.text), c.object) << c.text;
}

// What one handling left behind, for comparing the two reading forms.
struct Handling {
  int rc;
  dispatch_outcome out;
  std::string frames;
  std::string payload;  // what a ready word after the handling sent
  std::string log;
  mqtt_parm_t parm;
  std::string slots;
  int32_t count;
  int flags;
};

void fixed_clock(struct timeval *tv) {
  tv->tv_sec = 1700000000;
  tv->tv_usec = 0;
}

// The module's ready word on the station's path: the link sends the payload
// of the command it was handed.
void station_ready(uart_port *port) {
  transmit_handle_ack(port, 0x2323);
}

// The frames of a message from the cloud to the module: the head frame the
// dispatcher's hand-off sends, and the payload frame the link sends on the
// ready word, byte for byte with the CRC. Each case plays its earlier
// messages first (each answered by a ready word and a closing word), so a
// key the last message lacks reads what an earlier one left: the typed
// command is read from the accumulated texts, as the payload used to be.
// Every case runs on the station's path and on the reference path (texts
// read by the text forms, payload built from the texts at the ready word);
// both must give the table's bytes.
TEST_F(Dispatcher, MessagesGiveTheseHeadAndPayloadFrames) {
  const char *light1 = "23 23 05 41 00 00 0E 00 03 00 01";
  const std::string rule = kHeadRule;
  const struct {
    const char *name;
    std::vector<std::string> earlier;
    std::string message;
    std::string heads;
    const char *payload;
  } cases[] = {
      {"light-on: interval 65535 and duration 65536 at the 16-bit edge",
       {},
       command("A", "3015",
               R"({"lights":[{"sn":"00a1b2c3"}],"color":"1","sound":"2","flash":"1",)"
               R"("flashInterval":"65535","lightDuration":"65536"})"),
       light1,
       "00 00 0B 64 FF FF 00 00 00 A1 B2 C3 B5 9C"},
      {"light-on: five tags, a long sn cut to eight, 70000 and -1 cut to 16 bits",
       {},
       command("B", "3015",
               R"({"lights":[{"sn":"00000001"},{"sn":"00000002"},{"sn":"00000003"},)"
               R"({"sn":"00000004"},{"sn":"00a1b2c3d4e5"}],"color":"8","sound":"5","flash":"7",)"
               R"("flashInterval":"70000","lightDuration":"-1"})"),
       "23 23 05 41 00 00 1E 00 03 00 05",
       "00 00 1B D0 11 70 FF FF 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 A1 B2 C3 46 "
       "AD"},
      {"light-on: numbers read as strings lose their end digits, a one-digit number empties "
       "its field (colour code 0), a missing key keeps the earlier text (flash 2)",
       {command("c0", "3015",
                R"({"lights":[{"sn":"1"}],"color":"6","sound":"3","flash":"2",)"
                R"("flashInterval":"9","lightDuration":"9"})")},
       command("C", "3015",
               R"({"lights":[{"sn":12345678}],"color":1,"sound":123,"flashInterval":15001,)"
               R"("lightDuration":1100})"),
       light1,
       "00 00 0B A0 01 F4 00 0A 00 23 45 67 3D 07"},
      {"rule: labels at their 8/16/32-bit edges, rule 256 cut to 0, hexadecimal interval",
       {},
       command("D", "3023",
               R"({"labelConfig":{"label1":"255","label2":"ffff","label3":"ffffffff",)"
               R"("label1Rule":"256","label2Rule":"1","label3Rule":"2"},"color":"2","sound":"0",)"
               R"("flash":"0","flashInterval":"ffff","lightDuration":"10000"})"),
       rule,
       "00 00 11 FF FF FF FF FF FF FF 00 01 02 06 FF FF 00 00 CF B7"},
      {"rule: labels of an earlier label update, light fields of an earlier light-on",
       {command("e0", "3022", R"({"sn":"1","label1":"7","label2":"1234","label3":"5678"})"),
        command("e1", "3015",
                R"({"lights":[{"sn":"1"}],"color":"3","sound":"1","flash":"1",)"
                R"("flashInterval":"500","lightDuration":"10"})")},
       command("E", "3023", R"({"labelConfig":{"label1Rule":"1"}})"),
       rule,
       "00 00 11 07 12 34 00 00 56 78 01 00 00 51 05 00 00 10 BC 2E"},
      {"rule: numbers in labelConfig read as strings",
       {},
       command("I", "3023",
               R"({"labelConfig":{"label1":12,"label2":"a0","label3":123456,"label1Rule":"1",)"
               R"("label2Rule":"2","label3Rule":"3"}})"),
       rule,
       "00 00 11 00 00 A0 00 00 23 45 01 02 03 00 00 00 00 00 5A E1"},
      {"broadcast: the fixed rule, label1 and label2 of an earlier label update",
       {command("f0", "3022", R"({"sn":"1","label1":"9","label2":"beef","label3":"1"})")},
       command("F", "3027",
               R"({"color":"1","sound":"2","flash":"1","flashInterval":"1f4",)"
               R"("lightDuration":"10"})"),
       rule + " " + rule,
       "00 00 11 09 BE EF 38 6C D3 00 04 04 03 64 01 F4 00 10 CA 58"},
      {"label: a ten-digit sn wraps to 32 bits, 256 and 10000 cut, a 0x prefix",
       {},
       command("G", "3022",
               R"({"sn":"00a1b2c3d4","label1":"256","label2":"10000","label3":"0x1F"})"),
       kHeadLabel,
       "00 00 0D A1 B2 C3 D4 00 00 00 00 00 00 1F 6E CC"},
      {"label: only sn, the labels of the earlier label update",
       {command("h0", "3022", R"({"sn":"2","label1":"7","label2":"1234","label3":"5678"})")},
       command("H", "3022", R"({"sn":"00a1b2c3"})"),
       kHeadLabel,
       "00 00 0D 00 A1 B2 C3 07 12 34 00 00 56 78 BF 68"},
  };
  const struct {
    const char *name;
    int (*dispatch)(const char *, dispatch_outcome *);
    void (*ready)(uart_port *);
  } paths[] = {{"station", dispatch_message, station_ready},
               {"reference", dispatch_message_text_form, dispatch_reference_ready}};
  for (const auto &c : cases) {
    for (const auto &p : paths) {
      SCOPED_TRACE(std::string(c.name) + ", " + p.name);
      ts_test::station_state_reset();
      station_serial_set("SN0001");
      for (const auto &m : c.earlier) {
        ASSERT_EQ(p.dispatch(m.c_str(), &out), 0);
        ASSERT_EQ(out.frames, 1) << m;
        p.ready(uart_line_port(LINE_SEND));
        (void)line.drain(20);
        close_sequence();
      }
      ASSERT_EQ(p.dispatch(c.message.c_str(), &out), 0);
      EXPECT_STREQ(out.reply, "ok");
      EXPECT_EQ(hex_text(line.drain(20)), c.heads);
      p.ready(uart_line_port(LINE_SEND));
      EXPECT_EQ(hex_text(line.drain(20)), c.payload);
      EXPECT_EQ(transmit_flags_get().pending, TAG_CMD_NONE);
    }
  }
}

// The tree form (each text parsed once) against the text form (every field
// parsed again) on messages where the two could part: escapes that the
// data text decodes into other members or into nothing, cuts at 128 and
// 1024 bytes, entries that are not objects, lenient parses of a wrapped
// entry, null and non-string members, duplicate keys. Every case starts
// from marked earlier values, so a field that one form leaves alone and the
// other rewrites shows. The differential fuzz target does the same on
// generated messages.
TEST_F(Dispatcher, TreeFormReadsEveryMessageAsTheTextForm) {
  std::string many;
  for (int i = 0; i < 30; ++i)
    many += std::string(i ? "," : "") + R"({"sn":"0000000)" + std::to_string(i % 10) + R"("})";
  const struct {
    const char *name;
    std::string payload;
  } cases[] = {
      {"plain light-on", command("A", "3015", R"({"scene":"1","lights":[{"sn":"00a1b2c3"}]})")},
      {"escaped quote makes new members",
       command("A", "3022", R"({"label1":"a\", \"sn\": \"0000BEEF","label2":"2"})")},
      {"backslash pair becomes an escape", command("A", "3015", R"({"scene":"x\\n","lights":[]})")},
      {"slash and unicode", command("A", "3015", R"({"scene":"a/b","lights":[{"sn":"\u00e9/"}]})")},
      {"nul in a value", command("A", "3022", R"({"label1":"a\u0000b","sn":"1"})")},
      {"odd entries",
       command("A", "3015",
               R"({"lights":["'sn':'00000001'",{"sn":"A/B"},7,null,[1,2],{"sn":12345678},)"
               R"({"sn":")" +
                   std::string(130, 'x') + R"("}],"color":"1"})")},
      {"entry cut at the wrap",
       command("A", "3015", R"({"lights":[{"sn":"1","pad":")" + std::string(105, 'p') + R"("}]})")},
      {"quote inside an entry", command("A", "3015", R"({"lights":[{"sn":"a\"b"}]})")},
      {"labelConfig with an escaped quote",
       command("A", "3023",
               R"({"labelConfig":{"label1":"1\", \"label1Rule\": \"9"},"color":"1"})")},
      {"labelConfig empty", command("A", "3023", R"({"labelConfig":{}})")},
      {"labelConfig a string", command("A", "3023", R"({"labelConfig":"'label1':'3'"})")},
      {"labelConfig with a slash", command("A", "3023", R"({"labelConfig":{"label1":"1/2"}})")},
      {"numbers read as strings", command("A", "5005", R"({"scene":1234,"timeout":60.5})")},
      {"null and true members", command("A", "3022", R"({"label1":null,"label2":true,"sn":null})")},
      {"data null", command("A", "3015", "null")},
      {"data a string", command("A", "3015", R"("{\"lights\":[]}")")},
      {"data not an object for 3027", command("A", "3027", "[1]")},
      {"duplicate keys", command("A", "3022", R"({"sn":"1","sn":"2","label1":"a"})")},
      {"single-quoted body", envelope_raw("A", "{'msgType':'3022','data':{'sn':'1'}}")},
      {"data text over 1023 bytes", command("A", "3015", "{\"lights\":[" + many + "]}")},
      {"station command", command("A", "1001", "{}")},
      {"unknown type", command("A", "4444", R"({"x":"y"})")},
  };
  char old_cwd[4096] = {};
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ts_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  station_set_clock(fixed_clock);
  char day[16] = {};
  day_string(day, sizeof day);
  const std::string log_file = dir.file(std::string("Log.") + day);
  auto handle = [&](int (*form)(const char *, dispatch_outcome *), void (*ready)(uart_port *),
                    const std::string &payload, bool search_open) {
    ts_test::station_state_reset();
    station_serial_set("SN0001");
    for (char *field : {mqtt_parm.scene, mqtt_parm.sn, mqtt_parm.label1, mqtt_parm.label1_rule,
                        mqtt_parm.color, mqtt_parm.lights, mqtt_parm.timeout})
      (void)snprintf(field, 9, "earlier");
    for (char *slot : {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5})
      (void)snprintf(slot, 9, "oldslot");
    tag_search_set_for_tests(&tag_search_state::window_open, search_open ? 1 : 0);
    size_t before = ts_test::read_file(log_file).size();
    Handling h{};
    h.rc = form(payload.c_str(), &h.out);
    h.frames = hex_text(line.drain(5));  // written before the call returned
    ready(uart_line_port(LINE_SEND));
    h.payload = hex_text(line.drain(5));
    h.log = ts_test::read_file(log_file).substr(before);
    h.parm = mqtt_parm;
    for (const char *slot : {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5})
      h.slots += std::string(slot, 9);
    h.count = lightsn_num.load();
    h.flags = transmit_flags_get().gate_open | transmit_flags_get().pending << 1 |
              tag_search_get().window_open << 4;
    close_sequence();
    return h;
  };
  for (const auto &c : cases) {
    for (bool search_open : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (search_open ? ", search open" : ""));
      Handling text =
          handle(dispatch_message_text_form, dispatch_reference_ready, c.payload, search_open);
      Handling tree = handle(dispatch_message, station_ready, c.payload, search_open);
      EXPECT_EQ(tree.rc, text.rc);
      EXPECT_STREQ(tree.out.reply, text.out.reply);
      EXPECT_STREQ(tree.out.reply_id, text.out.reply_id);
      EXPECT_EQ(tree.out.success, text.out.success);
      EXPECT_EQ(tree.out.frames, text.out.frames);
      EXPECT_EQ(tree.frames, text.frames);
      EXPECT_EQ(tree.payload, text.payload);
      EXPECT_EQ(tree.log, text.log);
      EXPECT_EQ(memcmp(&tree.parm, &text.parm, sizeof tree.parm), 0);
      EXPECT_EQ(tree.slots, text.slots);
      EXPECT_EQ(tree.count, text.count);
      EXPECT_EQ(tree.flags, text.flags);
    }
  }
  ASSERT_EQ(chdir(old_cwd), 0);
}

// Message ids are echoed whole up to 127 bytes (a cloud that sends longer
// ids than 31 characters got "messageId": "" back and lost the reply). A
// longer id is refused with a reply that says so, carrying the id's first
// 127 bytes (never a part of a UTF-8 sequence), and the command is not run.
// Both reading forms; the search window's own id is never overwritten.
TEST_F(Dispatcher, MessageIdsAreEchoedWholeUpTo127Bytes) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char *name;
    std::string id;
    bool search_open;
    const char *reply;
    std::string echoed;  // the id the reply carries
  };
  const Case cases[] = {
      {"31", std::string(31, 'a'), false, "ok", std::string(31, 'a')},
      {"32", std::string(32, 'b'), false, "ok", std::string(32, 'b')},
      {"127", std::string(127, 'c'), false, "ok", std::string(127, 'c')},
      {"127 ending in a two-byte character", std::string(125, 'd') + e_acute, false, "ok",
       std::string(125, 'd') + e_acute},
      {"128", std::string(128, 'e'), false, "messageId too long", std::string(127, 'e')},
      {"200", std::string(200, 'f'), false, "messageId too long", std::string(127, 'f')},
      {"cut inside a two-byte character", std::string(126, 'g') + e_acute + "gg", false,
       "messageId too long", std::string(126, 'g')},
      {"127 while a search is open", std::string(127, 'h'), true, "search busy",
       std::string(127, 'h')},
      {"200 while a search is open", std::string(200, 'i'), true, "messageId too long",
       std::string(127, 'i')},
  };
  for (auto form : {dispatch_message, dispatch_message_text_form}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (form == dispatch_message ? " (tree)" : " (text)"));
      close_sequence();
      (void)snprintf(mqtt_parm.message_id, sizeof mqtt_parm.message_id, "before");
      tag_search_set_for_tests(&tag_search_state::window_open, c.search_open ? 1 : 0);
      dispatch_outcome o{};
      EXPECT_EQ(form(command(c.id, "3022", R"({"sn":"00a1b2c4","label1":"7"})").c_str(), &o), 0);
      const std::string frames = hex_text(line.drain(60));
      EXPECT_STREQ(o.reply, c.reply);
      EXPECT_EQ(std::string(o.reply_id), c.echoed);
      const bool ran = strcmp(c.reply, "ok") == 0;
      EXPECT_EQ(o.success, ran ? 1 : 0);
      EXPECT_EQ(frames, ran ? kHeadLabel : "");
      EXPECT_EQ(std::string(mqtt_parm.message_id), ran ? c.id : "before");
    }
  }
  tag_search_set_for_tests(&tag_search_state::window_open, 0);
}

}  // namespace
