// The three renderings of the station's facts, byte for byte: the status
// page, its JSON and the Prometheus text, in a few states (uplink buffer on
// and off, module gate open and held in two modes, drops and the unnamed
// line zero or not, commands listed or none). Every counter holds a value of
// its own, so a value shown in the wrong place or under the wrong label
// changes the text. The only numbers that move by themselves, the uptime
// and the time the gate has been held, are read out, checked for range and
// replaced by a placeholder before the comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>

#include "app/startup.h"
#include "app/status_view.h"
#include "base/counters.h"
#include "base/pause.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_buffer.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "support/station_fixture.h"
#include "support/station_reset.h"

using namespace std::chrono_literals;

namespace {

// The uplink buffer's sender: takes every message, confirms none.
std::atomic<int> g_sends{0};
// Counts the call and returns 0 at once. No confirmation follows, so a message handed over here
// stays unconfirmed until the link goes down; buffer_with_history builds its set-aside message on
// that. The count is atomic because the test polls it while the buffer may be sending from a
// thread of its own.
int count_send(uint64_t, const char *, int, const char *, int, MQTTAsync_token *token) {
  // A caller may pass no token, so the pointer is tested before it is written.
  if (token != nullptr)
    *token = 0;
  // Counted last, after the token is written: buffer_with_history takes the count as the sign that
  // this send has taken place and then drops the link.
  g_sends.fetch_add(1);
  return 0;
}

// apply turns these into flags: GATE_OPEN leaves the flags as clear() left them, GATE_HELD clears
// gate_open, and GATE_OTA clears gate_open and sets ota_mode as well. The goldens show the three
// as "idle", "waits for closing word" and "tag firmware update".
enum gate_state { GATE_OPEN, GATE_HELD, GATE_OTA };

// One row of kCases: the state that apply builds and the three texts expected from it. The rows
// are filled by position, so a new field has to be added at the same place in each row of the
// table.
struct view_case {
  // Goes into SCOPED_TRACE, so a failed comparison names its case.
  const char *what;
  // When false, the uplink part is absent from the goldens altogether, not shown as zeros.
  bool buffer;         // uplink buffer on: one message set aside, 3 waiting, 2 dropped
  gate_state gate;     // open; held for 7 s waiting for a closing word; held by a tag update
  // Also shifts the numbers that come after it: fill_counters takes four values more from its
  // series when this is true, so the queue depths and peaks differ between the cases.
  bool drops;          // some drop reasons counted (others zero)
  // When false, the page leaves the "other" row out, while the JSON and the metrics keep it with
  // zeros.
  bool other_line;     // the unnamed line counted something
  // With drops also true, a "dropped: not JSON" entry is added between the commands and the
  // not_json count becomes 1.
  bool commands;       // a few cloud commands listed
  // When false, the station counts 3 failures in a row and, as apply puts it in STAGE_CLOUD, the
  // page and the JSON say that it waits for the broker.
  bool connected;      // the cloud link up, lights enabled, no search window open
  // In seconds. The page writes 5 as "time-out after 5 s" and 0 as "time-out off"; the JSON gives
  // the bare number.
  int gate_timeout_s;  // 0: off
  // The expected texts hold <version>, <uptime> and <held> marks: with_version fills in the first
  // on the expected side, steady puts the other two into the actual text.
  const char *page;
  const char *json;
  const char *metrics;
};

// Gives every counter and gauge a value of its own (1007, 1014, ... in the
// order of the fields), leaving zero what the case wants zero. The lines'
// counters take a range of their own (3007, 3014, ... for the line in slot
// 0, 3107, ... for slot 1, 3707, ... for "other"), so a line added to the
// table adds its own values to the views and moves no other value.
void fill_counters(const view_case &c) {
  // The bound is inclusive on purpose: the extra pass with v == LINE_COUNT stands for "other",
  // which has no number of its own among the lines.
  for (int v = 0; v <= LINE_COUNT; ++v) {  // the lines the views show, then "other"
    if (v == LINE_COUNT && !c.other_line)
      continue;
    // "other" lives at a fixed slot apart from the lines shown. Its values in the goldens start at
    // 3707, which is 3000 + 100 * 7 + 7.
    const int slot = v < LINE_COUNT ? v : kCounterLineOther;
    line_counters &x = g_counters.line[slot];
    uint64_t value = 3000 + 100 * static_cast<uint64_t>(slot);
    // The order here fixes which field gets which value: for slot 0 frames_read is 3007,
    // refused_preamble 3014, refused_length 3021 and bytes_skipped 3028. Swapping two fields would
    // need the same swap in the goldens.
    for (counter_t *f : {&x.frames_read, &x.refused_preamble, &x.refused_length, &x.bytes_skipped})
      count_add(*f, value += 7);
  }
  // This series starts at 1007 and stays well below 3007 with the fields filled here, so a line's
  // counter cannot be mistaken for a station counter.
  uint64_t n = 1000;
  // Steps first and returns the new value, so the first call gives 1007. The lambda keeps its
  // state in n by reference, which lets the loops below go on with one series.
  auto next = [&n] { return n += 7; };
  // The position in this list decides the value: head_written is 1007, gate_closings, eighth, is
  // 1056, and message_queue.full, the eighteenth and last, is 1126. A field put in the middle
  // moves what follows it by 7 and with it the goldens; uplink_buffered takes its 1112 even when
  // the buffer is off and no view shows it.
  for (counter_t *f :
       {&g_counters.head_written, &g_counters.head_failed, &g_counters.payload_written,
        &g_counters.payload_failed, &g_counters.ota_written, &g_counters.ota_failed,
        &g_counters.ready_words, &g_counters.gate_closings, &g_counters.gate_timeouts,
        &g_counters.cloud_connections, &g_counters.cloud_connection_failures,
        &g_counters.cloud_disconnections, &g_counters.messages_received,
        &g_counters.replies_published, &g_counters.publish_failures, &g_counters.uplink_buffered,
        &g_counters.tag_queue.full, &g_counters.message_queue.full})
    count_add(*f, next());
  // The closing words follow on from 1126: 1133 for FF, 1140 for TT, 1147 for OO and 1154 for RR.
  // The loop runs over the whole array, so a further word would shift the series from here on.
  for (auto &f : g_counters.closing)
    count_add(f, next());
  // Three kinds in the goldens: key 1161, light off 1168, other 1175.
  for (auto &f : g_counters.tag_events)
    count_add(f, next());
  // Two message types in the goldens: 9007 gets 1182 and 9008 gets 1189.
  for (auto &f : g_counters.reports_published)
    count_add(f, next());
  // The four values are 1196, 1203, 1210 and 1217, which make the 4826 dropped of the idle page.
  // Without drops they are not taken from the series, so the queue gauges below start at 1196
  // instead of 1224.
  if (c.drops) {
    // Two reasons stay zero: the page lists only the ones counted.
    for (int r : {DROP_NO_MSG, DROP_UNKNOWN_TYPE, DROP_BAD_DATA, DROP_OTHER_TOPIC})
      count_add(g_counters.messages_dropped[r], next());
  }
  // Gauges are set, not added to, and come last in the series because the drops above may or may
  // not have used up four values.
  for (queue_gauges *q : {&g_counters.tag_queue, &g_counters.message_queue}) {
    // The remainder keeps the depth to two digits at most. With drops the two depths are 1224 % 97
    // = 60 and 1238 % 97 = 74; without them 1196 % 97 = 32 and 1210 % 97 = 46.
    gauge_set(q->depth, static_cast<int64_t>(next() % 97));
    // The peak takes the next value whole, 1231 and 1245 with drops or 1203 and 1217 without, so
    // it is above the depth, as a real peak would be.
    gauge_set(q->peak, static_cast<int64_t>(next()));
  }
  // Together with the start-up stage this decides whether the views name the broker as the thing
  // waited for.
  gauge_set(g_counters.cloud_connected, c.connected ? 1 : 0);
  // 10000 seconds before the clock that apply sets, so the page reads 19:26:40 against a start at
  // 22:13:20. The page labels it "since" while connected and "last up" when not; the JSON gives
  // the same number in both states.
  gauge_set(g_counters.cloud_connected_since, 1699990000);
  // The failures in a row are held apart from the running total cloud_connection_failures: the
  // buffered page shows "failures 1077 (3 in a row)", and a view that mixed up the two would show
  // it.
  mqtt_connect_failures_set_for_tests(c.connected ? 0 : 3);
  // The 37 in "tags heard 37 (of 5000)". It is a plain number set for the views; no tags are put
  // in the table here.
  tag_count_set_for_tests(37);
  // A fixed 23 outside the series, so it shifts none of the values that next() gives.
  count_add(g_counters.gate_line_returns, 23);
}

// Copies into one of the fixed character arrays of g_settings. The size must be that of the whole
// array: snprintf cuts a longer text to fit and still ends it with a zero byte. The text goes
// through "%s", so a percent sign in it is copied as it stands.
void set_text(char *dst, size_t size, const char *text) {
  (void)snprintf(dst, size, "%s", text);
}

// Reads the number after `prefix` (it must occur once), puts it in *value
// and replaces it with "<name>".
bool take_number(std::string &text, const std::string &prefix, const char *name, double *value) {
  // First place where the prefix stands; npos when it is missing, which the next test turns into a
  // failure.
  size_t at = text.find(prefix);
  // The second search starts one character further on, so it would find even an occurrence that
  // overlaps the first. Two matches are refused because the wrong number could then be replaced
  // and the comparison would mislead.
  if (at == std::string::npos || text.find(prefix, at + 1) != std::string::npos)
    return false;
  // The number must follow the prefix directly; spaces that stand between the two have to be part
  // of the prefix.
  size_t from = at + prefix.size();
  size_t to = from;
  // Digits and points only: a minus sign ends the scan at once, so a negative time is reported as
  // no number. The cast is needed because isdigit is undefined for a negative char value.
  while (to < text.size() && (isdigit(static_cast<unsigned char>(text[to])) || text[to] == '.'))
    ++to;
  // No digit after the prefix. Without this test std::stod would be given an empty text and throw.
  if (to == from)
    return false;
  *value = std::stod(text.substr(from, to - from));
  // Only the number goes; the prefix and what follows stay and are still compared. For example
  // "for 7003 ms" becomes "for <held> ms".
  text.replace(from, to - from, std::string("<") + name + ">");
  // Reached only after both *value and the text have been changed; on the false returns above
  // neither has been touched.
  return true;
}

// Gives each test a station with a known identity, broker and time zone. The first test goes
// further and calls apply for each of its cases; the other two set only the few facts they look
// at. What the tests change is global, so TearDown puts it back before the next test.
class ViewTexts : public ts_test::StationFixture {
 protected:
  // The base class goes first, so that what is set below is set on top of its station.
  void SetUp() override {
    StationFixture::SetUp();
    // The page prints calendar times, and the goldens hold them in UTC: 1700000000 has to read
    // 22:13:20 whatever the time zone of the machine.
    set_tz("UTC");
    // Also makes the serial final, which is why the views show it without a further call;
    // SerialShownOnlyOnceFinal takes that back with station_identity_reset.
    station_serial_set("ST0000000042");
    set_text(g_settings.product_id, sizeof g_settings.product_id, "10045");
    set_text(g_settings.mqtt_host, sizeof g_settings.mqtt_host, "broker.example");
    // Shown joined to the host, as in "broker.example:8883".
    g_settings.mqtt_port = 8883;
    // Must stand before buffer_with_history publishes anything, so that messages reach count_send
    // and not an MQTT client.
    uplink_buffer_set_sender(count_send);
  }
  // Undoes SetUp from the inside out: the buffer is stopped in clear() while its sender is still
  // in place, then the sender is taken away, and the base class is torn down last.
  void TearDown() override {
    clear();
    startup_stage_set(STAGE_BOOT);
    uplink_buffer_set_sender(nullptr);
    StationFixture::TearDown();
  }

  // Called before each case and again at the end of each test. The buffer is stopped first, so its
  // work cannot change counters that have just been reset.
  static void clear() {
    // Also reached when no buffer was started, as in the idle case, so stopping must be harmless
    // then.
    uplink_buffer_stop();
    counters_reset();
    // The failures in a row and, below, the tag count have set functions of their own for tests
    // and are put back next to counters_reset.
    mqtt_connect_failures_reset_for_tests();
    tag_count_set_for_tests(0);
    ts_test::station_state_reset();
  }

  // One message set aside after three lost connections, then five kept
  // while the link is down with room for three: 3 waiting, 2 dropped.
  void buffer_with_history(int round_of_cases) {
    // The waits below compare with the sends of this run only, so the count has to start from
    // zero.
    g_sends.store(0);
    // The folder carries the number of the case, so two cases with a buffer would not share stored
    // messages.
    const std::string dir = work_file("uplink" + std::to_string(round_of_cases));
    // Room for 3 messages, the number that makes the five publishes below end as 3 waiting and 2
    // dropped. A failed ASSERT leaves only this function; apply would go on, and the
    // ASSERT_NO_FATAL_FAILURE around it in the test then ends the test.
    ASSERT_EQ(uplink_buffer_start(dir.c_str(), 3), 0);
    const char msg[] = "p";
    // The link has to be up for the message to be sent at all; a message published with the link
    // down would only wait.
    uplink_buffer_link_up();
    ASSERT_EQ(uplink_buffer_publish("t", 1, msg, 1, nullptr), 0);
    // Each round is one send and one lost connection. The message has no confirmation, so it is
    // sent again when the link comes back: the count reaches 1, 2 and 3, and the third loss sets
    // it aside.
    for (int round = 1; round <= 3; ++round) {
      // The link must not go down before the message has been sent in this round, or the loss
      // would not count against it. The wait allows 5 seconds and names the round if it runs out.
      ASSERT_TRUE(ts_test::wait_until([&] { return g_sends.load() >= round; }, 5s)) << round;
      uplink_buffer_link_down();
      // Not after the third round: the link stays down, so the messages published next are kept
      // and not sent.
      if (round < 3)
        uplink_buffer_link_up();
    }
    // Waits until the message has left the queue. If it still took one of the 3 places, the counts
    // checked below would come out differently.
    ASSERT_TRUE(ts_test::wait_until([] { return uplink_buffer_set_aside_total() == 1; }, 5s));
    // With the link down the first three fill the buffer and the other two push it over its limit.
    // Each publish still returns 0: running out of room shows in the dropped total, not in the
    // result of the call.
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(uplink_buffer_publish("t", 1, msg, 1, nullptr), 0);
    // Checks the history here, before any view is read, so a change in the buffer fails at this
    // point and not as a difference in a long golden text.
    ASSERT_EQ(uplink_buffer_buffered(), 3u);
    ASSERT_EQ(uplink_buffer_dropped_total(), 2u);
  }

  // A fresh station in the state the case describes.
  void apply(const view_case &c, int round_of_cases) {
    // The cases run one after the other in a single test, so what the case before left behind, its
    // command list among it, has to go first.
    clear();
    // In this stage the connection alone decides what is waited for: nothing when connected, the
    // broker when not.
    startup_stage_set(STAGE_CLOUD);  // a station past its start-up waits
    // The second argument is in microseconds: 250000 is the .250 that the first command shows.
    set_clock(1700000000, 250000);   // 2023-11-14 22:13:20.250 UTC
    // Has to follow set_clock: it records the start that the goldens show as 22:13:20 on the page
    // and 1700000000 in the JSON.
    status_view_mark_start();
    if (c.buffer)
      buffer_with_history(round_of_cases);
    // Wipes what the buffer's history may have counted, so that uplink_buffered is exactly the
    // 1112 of fill_counters. The 3 waiting, 2 dropped and 1 set aside come from the buffer itself
    // and must outlast this reset.
    counters_reset();
    fill_counters(c);
    g_settings.gate_timeout_s = c.gate_timeout_s;
    // The page shows "enabled" or "disabled". The flag follows the connection only to save the
    // table a column; the two have no other tie here.
    dispatcher_set_light_enable(c.connected ? 1 : 0);
    // The opposite of the line above: the case without a connection is the one with "search window
    // open" on the page and search_open true in the JSON.
    tag_search_set_for_tests(&tag_search_state::window_open,
                             static_cast<uint8_t>(c.connected ? 0 : 1));
    // Comes after counters_reset and fill_counters, since the time of closing is itself a gauge in
    // g_counters.
    if (c.gate != GATE_OPEN) {
      transmit_flag_set_for_tests(&transmit_flags::gate_open, 0);
      // Set back by 7000 ms on the monotonic clock, which set_clock does not hold still. The views
      // then show 7000 ms or a little more, which is why steady checks a range and does not expect
      // one number.
      gauge_set(g_counters.gate_closed_at_ms, monotonic_ms() - 7000);
    }
    // Set on top of the closed gate: with both flags in place the views must name the update and
    // not the closing word.
    if (c.gate == GATE_OTA)
      transmit_flag_set_for_tests(&transmit_flags::ota_mode, 1);
    // Builds the list oldest first; the views show it newest first.
    if (c.commands) {
      command_log_begin("3015", "light-on-1");
      // Sent under the id of the command begun just before, so the two make one entry: type 3015
      // with the result "ok".
      command_log_result("light-on-1", "ok");
      // Moves the wall clock to 22:13:23.007, so the next entries have a time of their own and the
      // page has to keep the zeros of the milliseconds.
      set_clock(1700000003, 7000);
      // The quotes and the tab test how each view writes an odd id: the page keeps the quotes and
      // puts "?" for the tab, the JSON escapes both. With no result given in this case, the page
      // says "(no reply)" and the JSON has an empty result.
      command_log_begin("5005", "search \"two\"\tend");  // its reply comes later
      if (c.drops)
        counters_drop(DROP_NOT_JSON, "");  // counted, and an entry of its own
      // 999000 microseconds give .999, the largest milliseconds value, which must not be rounded
      // up to the next second.
      set_clock(1700000004, 999000);
      // A result for an id that was never begun makes an entry without a type: "-" on the page and
      // an empty type in the JSON.
      command_log_result("station-9", "reboot scheduled");
    }
  }
};

// A golden text with its "<version>" marks replaced by the version of this
// build, so raising the version leaves the goldens as they are.
std::string with_version(const char *golden) {
  // A copy, because the golden is constant and its marks are replaced in place.
  std::string text = golden;
  const std::string mark = "<version>";
  // After a replacement the search goes on from the same position, so the version is itself looked
  // through. It must not contain the mark, or the loop would not end.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), kSoftwareVersion);
  // A golden without a mark comes back unchanged, and the comparison then shows the difference.
  return text;
}

// The uptime and the time held, which move on their own, out of the text.
std::string steady(std::string text, bool held) {
  // Both start at -1, a value outside the ranges checked below, so a number that was not found
  // fails those checks too.
  double uptime = -1, held_ms = -1;
  // The first character tells the views apart: the JSON opens with a brace, the metrics with the
  // "#" of a HELP line, the page with "tagstation". An empty text is taken for a page and fails at
  // the missing uptime.
  const bool json = text[0] == '{';
  const bool metrics = text[0] == '#';
  // The metric name also stands in its HELP and TYPE lines, and take_number refuses a prefix that
  // occurs twice. The line break in front leaves only the sample line, which begins with the name.
  const char *up_at = json      ? "\"uptime_s\":"
                      : metrics ? "\ntagstation_uptime_seconds "
                                : "uptime        ";
  // An EXPECT, so the text is still returned after a failure and the comparison in the test shows
  // the whole of it.
  EXPECT_TRUE(take_number(text, up_at, "uptime", &uptime)) << text;
  EXPECT_GE(uptime, 0);
  // An hour is far more than the test needs; the limit catches an uptime taken from the wrong
  // clock, such as seconds since 1970, without failing on a slow machine.
  EXPECT_LT(uptime, 3600);
  // On the page the comma matters: "held, waits for closing word, for 7003 ms" has "for" twice but
  // ", for " once.
  const char *held_at = json      ? "\"held_ms\":"
                        : metrics ? "\ntagstation_gate_held_seconds "
                                  : ", for ";
  // The page has no time held while the gate is open, so there is nothing to take out. The JSON
  // and the metrics give 0 then, and it is replaced as well, so their goldens have <held> in each
  // case.
  if (held || json || metrics) {
    EXPECT_TRUE(take_number(text, held_at, "held", &held_ms)) << text;
    // The metrics count in seconds and the other two views in milliseconds; 7.003 becomes 7003
    // here, so one range serves all three.
    if (metrics)
      held_ms *= 1000;
    if (held) {
      // Not below 7000, because apply set the closing time back by just that much and the clock
      // has only moved on since.
      EXPECT_GE(held_ms, 7000);
      EXPECT_LT(held_ms, 7000 + 3600 * 1000);
    } else {
      // An open gate must give exactly 0, not the time since some earlier closing. The golden
      // cannot show this, as the number has been replaced by then.
      EXPECT_EQ(held_ms, 0);
    }
  }
  // Taken and returned by value: the caller's text changes only when it assigns the result.
  return text;
}

// What the views showed for each case, placeholders aside.
const char kIdlePage[] = R"golden(tagstation <version>
  station       ST0000000042 (product 10045, board sim)
  uptime        <uptime> s (since 2023-11-14 22:13:20)
  lights        enabled

cloud link      connected, broker broker.example:8883
  since          2023-11-14 19:26:40
  connections   1070, failures 1077 (0 in a row), lost 1084
  messages      1091 received, 4826 dropped (no msg 1196, unknown msgType 1203, data not an object 1210, other topic 1217)
  published     1098 replies, 1182 tag reports, 1189 station reports, 1105 failures

module gate     open, idle
  closings      1056, time-outs 1063, line returns 23 (time-out after 5 s)
  words         1049 ready, FF 1133, TT 1140, OO 1147, RR 1154
  frames out    head 1007 (1014 failed), payload 1021 (1028 failed), firmware 1035 (1042 failed)

serial lines    frames read / refused preamble / refused length / bytes skipped
  send          3007 / 3014 / 3021 / 3028
  data          3107 / 3114 / 3121 / 3128
  back          3207 / 3214 / 3221 / 3228
  line failures send 0, data 0, back 0, other 0
  tag events    1161 key presses, 1168 lights off, 1175 other
  tags heard    37 (of 5000)

queues          now / peak / times full
  tag_events     60 / 1231 / 1119
  cloud_messages 74 / 1245 / 1126

last cloud commands (newest first)
  none
)golden";

// One line, closed by the line break in front of the delimiter. With the buffer off there is no
// "uplink" object in "cloud", while reasons and lines that counted nothing are listed with 0,
// unlike on the page.
const char kIdleJson[] =
    R"golden({"station":{"serial":"ST0000000042","product_id":"10045","version":"<version>","board":"sim","waiting_for":"","started":1700000000,"uptime_s":<uptime>,"lights_enabled":true,"search_open":false},"cloud":{"broker":"broker.example:8883","connected":true,"connected_since":1699990000,"connections":1070,"connection_failures":1077,"failures_in_a_row":0,"disconnections":1084,"messages_received":1091,"messages_dropped":{"not_json":0,"no_msg":1196,"no_msgtype":0,"unknown_type":1203,"bad_data":1210,"other_topic":1217},"commands_retained":0,"replies_published":1098,"reports_published":{"9007":1182,"9008":1189},"publish_failures":1105},"link":{"lines":{"send":{"frames_read":3007,"refused_preamble":3014,"refused_length":3021,"bytes_skipped":3028,"failures":0},"data":{"frames_read":3107,"refused_preamble":3114,"refused_length":3121,"bytes_skipped":3128,"failures":0},"back":{"frames_read":3207,"refused_preamble":3214,"refused_length":3221,"bytes_skipped":3228,"failures":0},"other":{"frames_read":0,"refused_preamble":0,"refused_length":0,"bytes_skipped":0,"failures":0}},"frames_written":{"head":1007,"payload":1021,"ota":1035},"frame_write_failures":{"head":1014,"payload":1028,"ota":1042},"ready_words":1049,"closing_words":{"FF":1133,"TT":1140,"OO":1147,"RR":1154},"tag_events":{"key":1161,"light_off":1168,"other":1175}},"gate":{"open":true,"mode":"idle","held_ms":<held>,"closings":1056,"timeouts":1063,"line_returns":23,"timeout_s":5},"queues":{"tag_events":{"depth":60,"peak":1231,"full":1119},"cloud_messages":{"depth":74,"peak":1245,"full":1126}},"tags":{"heard":37,"capacity":5000},"commands":[]}
)golden";

// The text starts right behind the opening delimiter: a line break there would give it another
// first character, and steady would take it for the page. With the buffer off the
// tagstation_uplink_ metrics are missing together with their HELP and TYPE lines.
const char kIdleMetrics[] = R"golden(# HELP tagstation_info Station identity; always 1.
# TYPE tagstation_info gauge
tagstation_info{station="ST0000000042",product="10045",version="<version>"} 1
# HELP tagstation_uptime_seconds Seconds since the station process started.
# TYPE tagstation_uptime_seconds gauge
tagstation_uptime_seconds <uptime>
# HELP tagstation_frames_read_total Whole frames with a good preamble read from a serial line.
# TYPE tagstation_frames_read_total counter
tagstation_frames_read_total{line="send"} 3007
tagstation_frames_read_total{line="data"} 3107
tagstation_frames_read_total{line="back"} 3207
tagstation_frames_read_total{line="other"} 0
# HELP tagstation_bytes_skipped_total Bytes dropped on a serial line while hunting for the next frame preamble.
# TYPE tagstation_bytes_skipped_total counter
tagstation_bytes_skipped_total{line="send"} 3028
tagstation_bytes_skipped_total{line="data"} 3128
tagstation_bytes_skipped_total{line="back"} 3228
tagstation_bytes_skipped_total{line="other"} 0
# HELP tagstation_serial_line_failures_total Times a serial line stopped working (not open, read error, device gone).
# TYPE tagstation_serial_line_failures_total counter
tagstation_serial_line_failures_total{line="send"} 0
tagstation_serial_line_failures_total{line="data"} 0
tagstation_serial_line_failures_total{line="back"} 0
tagstation_serial_line_failures_total{line="other"} 0
# HELP tagstation_frames_refused_total Frames refused on a serial line, by reason (wrong preamble, cut short).
# TYPE tagstation_frames_refused_total counter
tagstation_frames_refused_total{line="send",reason="preamble"} 3014
tagstation_frames_refused_total{line="send",reason="length"} 3021
tagstation_frames_refused_total{line="data",reason="preamble"} 3114
tagstation_frames_refused_total{line="data",reason="length"} 3121
tagstation_frames_refused_total{line="back",reason="preamble"} 3214
tagstation_frames_refused_total{line="back",reason="length"} 3221
tagstation_frames_refused_total{line="other",reason="preamble"} 0
tagstation_frames_refused_total{line="other",reason="length"} 0
# HELP tagstation_frames_written_total Frames written whole to the radio module, by kind.
# TYPE tagstation_frames_written_total counter
tagstation_frames_written_total{kind="head"} 1007
tagstation_frames_written_total{kind="payload"} 1021
tagstation_frames_written_total{kind="ota"} 1035
# HELP tagstation_frame_write_failures_total Frames to the radio module whose write failed or was short, by kind.
# TYPE tagstation_frame_write_failures_total counter
tagstation_frame_write_failures_total{kind="head"} 1014
tagstation_frame_write_failures_total{kind="payload"} 1028
tagstation_frame_write_failures_total{kind="ota"} 1042
# HELP tagstation_ready_words_total Ready words (##) from the radio module.
# TYPE tagstation_ready_words_total counter
tagstation_ready_words_total 1049
# HELP tagstation_closing_words_total Closing words from the radio module, by word.
# TYPE tagstation_closing_words_total counter
tagstation_closing_words_total{word="FF"} 1133
tagstation_closing_words_total{word="TT"} 1140
tagstation_closing_words_total{word="OO"} 1147
tagstation_closing_words_total{word="RR"} 1154
# HELP tagstation_tag_events_total Tag event frames handled, by type.
# TYPE tagstation_tag_events_total counter
tagstation_tag_events_total{type="key"} 1161
tagstation_tag_events_total{type="light_off"} 1168
tagstation_tag_events_total{type="other"} 1175
# HELP tagstation_tags_heard Distinct tags in the table of tags heard.
# TYPE tagstation_tags_heard gauge
tagstation_tags_heard 37
# HELP tagstation_gate_closed 1 while the module gate is held.
# TYPE tagstation_gate_closed gauge
tagstation_gate_closed 0
# HELP tagstation_gate_held_seconds Seconds the module gate has been held now; 0 when open.
# TYPE tagstation_gate_held_seconds gauge
tagstation_gate_held_seconds <held>
# HELP tagstation_gate_closings_total Times a sender took the module gate.
# TYPE tagstation_gate_closings_total counter
tagstation_gate_closings_total 1056
# HELP tagstation_gate_timeouts_total Times the gate time-out reopened the module gate.
# TYPE tagstation_gate_timeouts_total counter
tagstation_gate_timeouts_total 1063
# HELP tagstation_gate_line_returns_total Times the send line came back after a failure and reopened the module gate.
# TYPE tagstation_gate_line_returns_total counter
tagstation_gate_line_returns_total 23
# HELP tagstation_cloud_connected 1 while the MQTT connection is up.
# TYPE tagstation_cloud_connected gauge
tagstation_cloud_connected 1
# HELP tagstation_cloud_connections_total Successful MQTT connections, the first one included.
# TYPE tagstation_cloud_connections_total counter
tagstation_cloud_connections_total 1070
# HELP tagstation_cloud_connection_failures_total MQTT connection failures as the five-failure rule counts them (failed attempts and lost connections).
# TYPE tagstation_cloud_connection_failures_total counter
tagstation_cloud_connection_failures_total 1077
# HELP tagstation_cloud_disconnections_total Established MQTT connections lost.
# TYPE tagstation_cloud_disconnections_total counter
tagstation_cloud_disconnections_total 1084
# HELP tagstation_cloud_messages_received_total Messages received on the command topic.
# TYPE tagstation_cloud_messages_received_total counter
tagstation_cloud_messages_received_total 1091
# HELP tagstation_cloud_messages_dropped_total Cloud messages dropped without a reply, by reason.
# TYPE tagstation_cloud_messages_dropped_total counter
tagstation_cloud_messages_dropped_total{reason="not_json"} 0
tagstation_cloud_messages_dropped_total{reason="no_msg"} 1196
tagstation_cloud_messages_dropped_total{reason="no_msgtype"} 0
tagstation_cloud_messages_dropped_total{reason="unknown_type"} 1203
tagstation_cloud_messages_dropped_total{reason="bad_data"} 1210
tagstation_cloud_messages_dropped_total{reason="other_topic"} 1217
# HELP tagstation_cloud_commands_retained_total Commands delivered with the retain flag, refused and not run.
# TYPE tagstation_cloud_commands_retained_total counter
tagstation_cloud_commands_retained_total 0
# HELP tagstation_cloud_replies_published_total Command replies handed to the MQTT library.
# TYPE tagstation_cloud_replies_published_total counter
tagstation_cloud_replies_published_total 1098
# HELP tagstation_cloud_reports_published_total Reports handed to the MQTT library, by message type (9007 tags, 9008 station).
# TYPE tagstation_cloud_reports_published_total counter
tagstation_cloud_reports_published_total{type="9007"} 1182
tagstation_cloud_reports_published_total{type="9008"} 1189
# HELP tagstation_cloud_publish_failures_total Publishes the MQTT library refused or reported as failed.
# TYPE tagstation_cloud_publish_failures_total counter
tagstation_cloud_publish_failures_total 1105
# HELP tagstation_queue_depth Entries waiting in a queue now.
# TYPE tagstation_queue_depth gauge
tagstation_queue_depth{queue="tag_events"} 60
tagstation_queue_depth{queue="cloud_messages"} 74
# HELP tagstation_queue_peak_depth Highest depth of a queue since start.
# TYPE tagstation_queue_peak_depth gauge
tagstation_queue_peak_depth{queue="tag_events"} 1231
tagstation_queue_peak_depth{queue="cloud_messages"} 1245
# HELP tagstation_queue_full_total Times a producer found a queue full and had to wait.
# TYPE tagstation_queue_full_total counter
tagstation_queue_full_total{queue="tag_events"} 1119
tagstation_queue_full_total{queue="cloud_messages"} 1126
)golden";

// Differs from the idle page in its rows, not only in numbers: "waiting for", "uplink buffer" and
// "other" appear, and "since" becomes "last up". No drop reason was counted, so the brackets after
// "0 dropped" are gone as well.
const char kBufferedPage[] = R"golden(tagstation <version>
  station       ST0000000042 (product 10045, board sim)
  waiting for   no broker connection: mqtt_host broker.example:8883
  uptime        <uptime> s (since 2023-11-14 22:13:20)
  lights        disabled, search window open

cloud link      not connected, broker broker.example:8883
  last up        2023-11-14 19:26:40
  connections   1070, failures 1077 (3 in a row), lost 1084
  messages      1091 received, 0 dropped
  published     1098 replies, 1182 tag reports, 1189 station reports, 1105 failures
  uplink buffer 3 waiting, 1112 kept to wait, 2 dropped, 1 set aside

module gate     held, waits for closing word, for <held> ms
  closings      1056, time-outs 1063, line returns 23 (time-out off)
  words         1049 ready, FF 1133, TT 1140, OO 1147, RR 1154
  frames out    head 1007 (1014 failed), payload 1021 (1028 failed), firmware 1035 (1042 failed)

serial lines    frames read / refused preamble / refused length / bytes skipped
  send          3007 / 3014 / 3021 / 3028
  data          3107 / 3114 / 3121 / 3128
  back          3207 / 3214 / 3221 / 3228
  other         3707 / 3714 / 3721 / 3728
  line failures send 0, data 0, back 0, other 0
  tag events    1161 key presses, 1168 lights off, 1175 other
  tags heard    37 (of 5000)

queues          now / peak / times full
  tag_events     32 / 1203 / 1119
  cloud_messages 46 / 1217 / 1126

last cloud commands (newest first)
  2023-11-14 22:13:24.999  -     station-9             reboot scheduled
  2023-11-14 22:13:23.007  5005  search "two"?end      (no reply)
  2023-11-14 22:13:20.250  3015  light-on-1            ok
)golden";

// The text is raw, so the backslashes in the id "search \"two\"\tend" are characters the view
// itself must write: a backslash before each quote, and a backslash and a t for the tab. Of the
// uplink numbers, 1112 comes from fill_counters and the other three from the buffer's history.
const char kBufferedJson[] =
    R"golden({"station":{"serial":"ST0000000042","product_id":"10045","version":"<version>","board":"sim","waiting_for":"broker","started":1700000000,"uptime_s":<uptime>,"lights_enabled":false,"search_open":true},"cloud":{"broker":"broker.example:8883","connected":false,"connected_since":1699990000,"connections":1070,"connection_failures":1077,"failures_in_a_row":3,"disconnections":1084,"messages_received":1091,"messages_dropped":{"not_json":0,"no_msg":0,"no_msgtype":0,"unknown_type":0,"bad_data":0,"other_topic":0},"commands_retained":0,"replies_published":1098,"reports_published":{"9007":1182,"9008":1189},"publish_failures":1105,"uplink":{"buffered":1112,"dropped":2,"set_aside":1,"depth":3}},"link":{"lines":{"send":{"frames_read":3007,"refused_preamble":3014,"refused_length":3021,"bytes_skipped":3028,"failures":0},"data":{"frames_read":3107,"refused_preamble":3114,"refused_length":3121,"bytes_skipped":3128,"failures":0},"back":{"frames_read":3207,"refused_preamble":3214,"refused_length":3221,"bytes_skipped":3228,"failures":0},"other":{"frames_read":3707,"refused_preamble":3714,"refused_length":3721,"bytes_skipped":3728,"failures":0}},"frames_written":{"head":1007,"payload":1021,"ota":1035},"frame_write_failures":{"head":1014,"payload":1028,"ota":1042},"ready_words":1049,"closing_words":{"FF":1133,"TT":1140,"OO":1147,"RR":1154},"tag_events":{"key":1161,"light_off":1168,"other":1175}},"gate":{"open":false,"mode":"waits for closing word","held_ms":<held>,"closings":1056,"timeouts":1063,"line_returns":23,"timeout_s":0},"queues":{"tag_events":{"depth":32,"peak":1203,"full":1119},"cloud_messages":{"depth":46,"peak":1217,"full":1126}},"tags":{"heard":37,"capacity":5000},"commands":[{"type":"","id":"station-9","result":"reboot scheduled","time_ms":1700000004999},{"type":"5005","id":"search \"two\"\tend","result":"","time_ms":1700000003007},{"type":"3015","id":"light-on-1","result":"ok","time_ms":1700000000250}]}
)golden";

// Adds the four uplink metrics between the publish failures and the queues. The gauge
// tagstation_gate_closed is 1 and tagstation_cloud_connected 0; the cloud counters keep their
// values, since being disconnected clears no total.
const char kBufferedMetrics[] = R"golden(# HELP tagstation_info Station identity; always 1.
# TYPE tagstation_info gauge
tagstation_info{station="ST0000000042",product="10045",version="<version>"} 1
# HELP tagstation_uptime_seconds Seconds since the station process started.
# TYPE tagstation_uptime_seconds gauge
tagstation_uptime_seconds <uptime>
# HELP tagstation_frames_read_total Whole frames with a good preamble read from a serial line.
# TYPE tagstation_frames_read_total counter
tagstation_frames_read_total{line="send"} 3007
tagstation_frames_read_total{line="data"} 3107
tagstation_frames_read_total{line="back"} 3207
tagstation_frames_read_total{line="other"} 3707
# HELP tagstation_bytes_skipped_total Bytes dropped on a serial line while hunting for the next frame preamble.
# TYPE tagstation_bytes_skipped_total counter
tagstation_bytes_skipped_total{line="send"} 3028
tagstation_bytes_skipped_total{line="data"} 3128
tagstation_bytes_skipped_total{line="back"} 3228
tagstation_bytes_skipped_total{line="other"} 3728
# HELP tagstation_serial_line_failures_total Times a serial line stopped working (not open, read error, device gone).
# TYPE tagstation_serial_line_failures_total counter
tagstation_serial_line_failures_total{line="send"} 0
tagstation_serial_line_failures_total{line="data"} 0
tagstation_serial_line_failures_total{line="back"} 0
tagstation_serial_line_failures_total{line="other"} 0
# HELP tagstation_frames_refused_total Frames refused on a serial line, by reason (wrong preamble, cut short).
# TYPE tagstation_frames_refused_total counter
tagstation_frames_refused_total{line="send",reason="preamble"} 3014
tagstation_frames_refused_total{line="send",reason="length"} 3021
tagstation_frames_refused_total{line="data",reason="preamble"} 3114
tagstation_frames_refused_total{line="data",reason="length"} 3121
tagstation_frames_refused_total{line="back",reason="preamble"} 3214
tagstation_frames_refused_total{line="back",reason="length"} 3221
tagstation_frames_refused_total{line="other",reason="preamble"} 3714
tagstation_frames_refused_total{line="other",reason="length"} 3721
# HELP tagstation_frames_written_total Frames written whole to the radio module, by kind.
# TYPE tagstation_frames_written_total counter
tagstation_frames_written_total{kind="head"} 1007
tagstation_frames_written_total{kind="payload"} 1021
tagstation_frames_written_total{kind="ota"} 1035
# HELP tagstation_frame_write_failures_total Frames to the radio module whose write failed or was short, by kind.
# TYPE tagstation_frame_write_failures_total counter
tagstation_frame_write_failures_total{kind="head"} 1014
tagstation_frame_write_failures_total{kind="payload"} 1028
tagstation_frame_write_failures_total{kind="ota"} 1042
# HELP tagstation_ready_words_total Ready words (##) from the radio module.
# TYPE tagstation_ready_words_total counter
tagstation_ready_words_total 1049
# HELP tagstation_closing_words_total Closing words from the radio module, by word.
# TYPE tagstation_closing_words_total counter
tagstation_closing_words_total{word="FF"} 1133
tagstation_closing_words_total{word="TT"} 1140
tagstation_closing_words_total{word="OO"} 1147
tagstation_closing_words_total{word="RR"} 1154
# HELP tagstation_tag_events_total Tag event frames handled, by type.
# TYPE tagstation_tag_events_total counter
tagstation_tag_events_total{type="key"} 1161
tagstation_tag_events_total{type="light_off"} 1168
tagstation_tag_events_total{type="other"} 1175
# HELP tagstation_tags_heard Distinct tags in the table of tags heard.
# TYPE tagstation_tags_heard gauge
tagstation_tags_heard 37
# HELP tagstation_gate_closed 1 while the module gate is held.
# TYPE tagstation_gate_closed gauge
tagstation_gate_closed 1
# HELP tagstation_gate_held_seconds Seconds the module gate has been held now; 0 when open.
# TYPE tagstation_gate_held_seconds gauge
tagstation_gate_held_seconds <held>
# HELP tagstation_gate_closings_total Times a sender took the module gate.
# TYPE tagstation_gate_closings_total counter
tagstation_gate_closings_total 1056
# HELP tagstation_gate_timeouts_total Times the gate time-out reopened the module gate.
# TYPE tagstation_gate_timeouts_total counter
tagstation_gate_timeouts_total 1063
# HELP tagstation_gate_line_returns_total Times the send line came back after a failure and reopened the module gate.
# TYPE tagstation_gate_line_returns_total counter
tagstation_gate_line_returns_total 23
# HELP tagstation_cloud_connected 1 while the MQTT connection is up.
# TYPE tagstation_cloud_connected gauge
tagstation_cloud_connected 0
# HELP tagstation_cloud_connections_total Successful MQTT connections, the first one included.
# TYPE tagstation_cloud_connections_total counter
tagstation_cloud_connections_total 1070
# HELP tagstation_cloud_connection_failures_total MQTT connection failures as the five-failure rule counts them (failed attempts and lost connections).
# TYPE tagstation_cloud_connection_failures_total counter
tagstation_cloud_connection_failures_total 1077
# HELP tagstation_cloud_disconnections_total Established MQTT connections lost.
# TYPE tagstation_cloud_disconnections_total counter
tagstation_cloud_disconnections_total 1084
# HELP tagstation_cloud_messages_received_total Messages received on the command topic.
# TYPE tagstation_cloud_messages_received_total counter
tagstation_cloud_messages_received_total 1091
# HELP tagstation_cloud_messages_dropped_total Cloud messages dropped without a reply, by reason.
# TYPE tagstation_cloud_messages_dropped_total counter
tagstation_cloud_messages_dropped_total{reason="not_json"} 0
tagstation_cloud_messages_dropped_total{reason="no_msg"} 0
tagstation_cloud_messages_dropped_total{reason="no_msgtype"} 0
tagstation_cloud_messages_dropped_total{reason="unknown_type"} 0
tagstation_cloud_messages_dropped_total{reason="bad_data"} 0
tagstation_cloud_messages_dropped_total{reason="other_topic"} 0
# HELP tagstation_cloud_commands_retained_total Commands delivered with the retain flag, refused and not run.
# TYPE tagstation_cloud_commands_retained_total counter
tagstation_cloud_commands_retained_total 0
# HELP tagstation_cloud_replies_published_total Command replies handed to the MQTT library.
# TYPE tagstation_cloud_replies_published_total counter
tagstation_cloud_replies_published_total 1098
# HELP tagstation_cloud_reports_published_total Reports handed to the MQTT library, by message type (9007 tags, 9008 station).
# TYPE tagstation_cloud_reports_published_total counter
tagstation_cloud_reports_published_total{type="9007"} 1182
tagstation_cloud_reports_published_total{type="9008"} 1189
# HELP tagstation_cloud_publish_failures_total Publishes the MQTT library refused or reported as failed.
# TYPE tagstation_cloud_publish_failures_total counter
tagstation_cloud_publish_failures_total 1105
# HELP tagstation_uplink_buffered_total Uplink messages kept in the buffer to wait (link down or older ones waiting).
# TYPE tagstation_uplink_buffered_total counter
tagstation_uplink_buffered_total 1112
# HELP tagstation_uplink_dropped_total Uplink messages the buffer had to give up.
# TYPE tagstation_uplink_dropped_total counter
tagstation_uplink_dropped_total 2
# HELP tagstation_uplink_set_aside_total Uplink messages set aside after the connection was lost 3 times in a row before their confirmation.
# TYPE tagstation_uplink_set_aside_total counter
tagstation_uplink_set_aside_total 1
# HELP tagstation_uplink_buffer_depth Uplink messages in the buffer now.
# TYPE tagstation_uplink_buffer_depth gauge
tagstation_uplink_buffer_depth 3
# HELP tagstation_queue_depth Entries waiting in a queue now.
# TYPE tagstation_queue_depth gauge
tagstation_queue_depth{queue="tag_events"} 32
tagstation_queue_depth{queue="cloud_messages"} 46
# HELP tagstation_queue_peak_depth Highest depth of a queue since start.
# TYPE tagstation_queue_peak_depth gauge
tagstation_queue_peak_depth{queue="tag_events"} 1203
tagstation_queue_peak_depth{queue="cloud_messages"} 1217
# HELP tagstation_queue_full_total Times a producer found a queue full and had to wait.
# TYPE tagstation_queue_full_total counter
tagstation_queue_full_total{queue="tag_events"} 1119
tagstation_queue_full_total{queue="cloud_messages"} 1126
)golden";

// The 4827 dropped are the 4826 of fill_counters and the one not-JSON message that apply adds.
// That message and the 5005 command share the time 22:13:23.007, so their order in the list shows
// that the later entry goes on top, even at equal times.
const char kUpdatingPage[] = R"golden(tagstation <version>
  station       ST0000000042 (product 10045, board sim)
  uptime        <uptime> s (since 2023-11-14 22:13:20)
  lights        enabled

cloud link      connected, broker broker.example:8883
  since          2023-11-14 19:26:40
  connections   1070, failures 1077 (0 in a row), lost 1084
  messages      1091 received, 4827 dropped (not JSON 1, no msg 1196, unknown msgType 1203, data not an object 1210, other topic 1217)
  published     1098 replies, 1182 tag reports, 1189 station reports, 1105 failures

module gate     held, tag firmware update, for <held> ms
  closings      1056, time-outs 1063, line returns 23 (time-out after 12 s)
  words         1049 ready, FF 1133, TT 1140, OO 1147, RR 1154
  frames out    head 1007 (1014 failed), payload 1021 (1028 failed), firmware 1035 (1042 failed)

serial lines    frames read / refused preamble / refused length / bytes skipped
  send          3007 / 3014 / 3021 / 3028
  data          3107 / 3114 / 3121 / 3128
  back          3207 / 3214 / 3221 / 3228
  line failures send 0, data 0, back 0, other 0
  tag events    1161 key presses, 1168 lights off, 1175 other
  tags heard    37 (of 5000)

queues          now / peak / times full
  tag_events     60 / 1231 / 1119
  cloud_messages 74 / 1245 / 1126

last cloud commands (newest first)
  2023-11-14 22:13:24.999  -     station-9             reboot scheduled
  2023-11-14 22:13:23.007  -     -                     dropped: not JSON
  2023-11-14 22:13:23.007  5005  search "two"?end      (no reply)
  2023-11-14 22:13:20.250  3015  light-on-1            ok
)golden";

// The dropped message has an empty type and an empty id, where the page prints "-" for both.
// "open" is false as in the case held for a closing word; only "mode" tells the two apart.
const char kUpdatingJson[] =
    R"golden({"station":{"serial":"ST0000000042","product_id":"10045","version":"<version>","board":"sim","waiting_for":"","started":1700000000,"uptime_s":<uptime>,"lights_enabled":true,"search_open":false},"cloud":{"broker":"broker.example:8883","connected":true,"connected_since":1699990000,"connections":1070,"connection_failures":1077,"failures_in_a_row":0,"disconnections":1084,"messages_received":1091,"messages_dropped":{"not_json":1,"no_msg":1196,"no_msgtype":0,"unknown_type":1203,"bad_data":1210,"other_topic":1217},"commands_retained":0,"replies_published":1098,"reports_published":{"9007":1182,"9008":1189},"publish_failures":1105},"link":{"lines":{"send":{"frames_read":3007,"refused_preamble":3014,"refused_length":3021,"bytes_skipped":3028,"failures":0},"data":{"frames_read":3107,"refused_preamble":3114,"refused_length":3121,"bytes_skipped":3128,"failures":0},"back":{"frames_read":3207,"refused_preamble":3214,"refused_length":3221,"bytes_skipped":3228,"failures":0},"other":{"frames_read":0,"refused_preamble":0,"refused_length":0,"bytes_skipped":0,"failures":0}},"frames_written":{"head":1007,"payload":1021,"ota":1035},"frame_write_failures":{"head":1014,"payload":1028,"ota":1042},"ready_words":1049,"closing_words":{"FF":1133,"TT":1140,"OO":1147,"RR":1154},"tag_events":{"key":1161,"light_off":1168,"other":1175}},"gate":{"open":false,"mode":"tag firmware update","held_ms":<held>,"closings":1056,"timeouts":1063,"line_returns":23,"timeout_s":12},"queues":{"tag_events":{"depth":60,"peak":1231,"full":1119},"cloud_messages":{"depth":74,"peak":1245,"full":1126}},"tags":{"heard":37,"capacity":5000},"commands":[{"type":"","id":"station-9","result":"reboot scheduled","time_ms":1700000004999},{"type":"","id":"","result":"dropped: not JSON","time_ms":1700000003007},{"type":"5005","id":"search \"two\"\tend","result":"","time_ms":1700000003007},{"type":"3015","id":"light-on-1","result":"ok","time_ms":1700000000250}]}
)golden";

// Two samples differ from the idle text: tagstation_gate_closed is 1 and the not_json reason is 1.
// The kind of hold, the time-out of 12 s and the command list appear on the page and in the JSON
// but have no metric.
const char kUpdatingMetrics[] = R"golden(# HELP tagstation_info Station identity; always 1.
# TYPE tagstation_info gauge
tagstation_info{station="ST0000000042",product="10045",version="<version>"} 1
# HELP tagstation_uptime_seconds Seconds since the station process started.
# TYPE tagstation_uptime_seconds gauge
tagstation_uptime_seconds <uptime>
# HELP tagstation_frames_read_total Whole frames with a good preamble read from a serial line.
# TYPE tagstation_frames_read_total counter
tagstation_frames_read_total{line="send"} 3007
tagstation_frames_read_total{line="data"} 3107
tagstation_frames_read_total{line="back"} 3207
tagstation_frames_read_total{line="other"} 0
# HELP tagstation_bytes_skipped_total Bytes dropped on a serial line while hunting for the next frame preamble.
# TYPE tagstation_bytes_skipped_total counter
tagstation_bytes_skipped_total{line="send"} 3028
tagstation_bytes_skipped_total{line="data"} 3128
tagstation_bytes_skipped_total{line="back"} 3228
tagstation_bytes_skipped_total{line="other"} 0
# HELP tagstation_serial_line_failures_total Times a serial line stopped working (not open, read error, device gone).
# TYPE tagstation_serial_line_failures_total counter
tagstation_serial_line_failures_total{line="send"} 0
tagstation_serial_line_failures_total{line="data"} 0
tagstation_serial_line_failures_total{line="back"} 0
tagstation_serial_line_failures_total{line="other"} 0
# HELP tagstation_frames_refused_total Frames refused on a serial line, by reason (wrong preamble, cut short).
# TYPE tagstation_frames_refused_total counter
tagstation_frames_refused_total{line="send",reason="preamble"} 3014
tagstation_frames_refused_total{line="send",reason="length"} 3021
tagstation_frames_refused_total{line="data",reason="preamble"} 3114
tagstation_frames_refused_total{line="data",reason="length"} 3121
tagstation_frames_refused_total{line="back",reason="preamble"} 3214
tagstation_frames_refused_total{line="back",reason="length"} 3221
tagstation_frames_refused_total{line="other",reason="preamble"} 0
tagstation_frames_refused_total{line="other",reason="length"} 0
# HELP tagstation_frames_written_total Frames written whole to the radio module, by kind.
# TYPE tagstation_frames_written_total counter
tagstation_frames_written_total{kind="head"} 1007
tagstation_frames_written_total{kind="payload"} 1021
tagstation_frames_written_total{kind="ota"} 1035
# HELP tagstation_frame_write_failures_total Frames to the radio module whose write failed or was short, by kind.
# TYPE tagstation_frame_write_failures_total counter
tagstation_frame_write_failures_total{kind="head"} 1014
tagstation_frame_write_failures_total{kind="payload"} 1028
tagstation_frame_write_failures_total{kind="ota"} 1042
# HELP tagstation_ready_words_total Ready words (##) from the radio module.
# TYPE tagstation_ready_words_total counter
tagstation_ready_words_total 1049
# HELP tagstation_closing_words_total Closing words from the radio module, by word.
# TYPE tagstation_closing_words_total counter
tagstation_closing_words_total{word="FF"} 1133
tagstation_closing_words_total{word="TT"} 1140
tagstation_closing_words_total{word="OO"} 1147
tagstation_closing_words_total{word="RR"} 1154
# HELP tagstation_tag_events_total Tag event frames handled, by type.
# TYPE tagstation_tag_events_total counter
tagstation_tag_events_total{type="key"} 1161
tagstation_tag_events_total{type="light_off"} 1168
tagstation_tag_events_total{type="other"} 1175
# HELP tagstation_tags_heard Distinct tags in the table of tags heard.
# TYPE tagstation_tags_heard gauge
tagstation_tags_heard 37
# HELP tagstation_gate_closed 1 while the module gate is held.
# TYPE tagstation_gate_closed gauge
tagstation_gate_closed 1
# HELP tagstation_gate_held_seconds Seconds the module gate has been held now; 0 when open.
# TYPE tagstation_gate_held_seconds gauge
tagstation_gate_held_seconds <held>
# HELP tagstation_gate_closings_total Times a sender took the module gate.
# TYPE tagstation_gate_closings_total counter
tagstation_gate_closings_total 1056
# HELP tagstation_gate_timeouts_total Times the gate time-out reopened the module gate.
# TYPE tagstation_gate_timeouts_total counter
tagstation_gate_timeouts_total 1063
# HELP tagstation_gate_line_returns_total Times the send line came back after a failure and reopened the module gate.
# TYPE tagstation_gate_line_returns_total counter
tagstation_gate_line_returns_total 23
# HELP tagstation_cloud_connected 1 while the MQTT connection is up.
# TYPE tagstation_cloud_connected gauge
tagstation_cloud_connected 1
# HELP tagstation_cloud_connections_total Successful MQTT connections, the first one included.
# TYPE tagstation_cloud_connections_total counter
tagstation_cloud_connections_total 1070
# HELP tagstation_cloud_connection_failures_total MQTT connection failures as the five-failure rule counts them (failed attempts and lost connections).
# TYPE tagstation_cloud_connection_failures_total counter
tagstation_cloud_connection_failures_total 1077
# HELP tagstation_cloud_disconnections_total Established MQTT connections lost.
# TYPE tagstation_cloud_disconnections_total counter
tagstation_cloud_disconnections_total 1084
# HELP tagstation_cloud_messages_received_total Messages received on the command topic.
# TYPE tagstation_cloud_messages_received_total counter
tagstation_cloud_messages_received_total 1091
# HELP tagstation_cloud_messages_dropped_total Cloud messages dropped without a reply, by reason.
# TYPE tagstation_cloud_messages_dropped_total counter
tagstation_cloud_messages_dropped_total{reason="not_json"} 1
tagstation_cloud_messages_dropped_total{reason="no_msg"} 1196
tagstation_cloud_messages_dropped_total{reason="no_msgtype"} 0
tagstation_cloud_messages_dropped_total{reason="unknown_type"} 1203
tagstation_cloud_messages_dropped_total{reason="bad_data"} 1210
tagstation_cloud_messages_dropped_total{reason="other_topic"} 1217
# HELP tagstation_cloud_commands_retained_total Commands delivered with the retain flag, refused and not run.
# TYPE tagstation_cloud_commands_retained_total counter
tagstation_cloud_commands_retained_total 0
# HELP tagstation_cloud_replies_published_total Command replies handed to the MQTT library.
# TYPE tagstation_cloud_replies_published_total counter
tagstation_cloud_replies_published_total 1098
# HELP tagstation_cloud_reports_published_total Reports handed to the MQTT library, by message type (9007 tags, 9008 station).
# TYPE tagstation_cloud_reports_published_total counter
tagstation_cloud_reports_published_total{type="9007"} 1182
tagstation_cloud_reports_published_total{type="9008"} 1189
# HELP tagstation_cloud_publish_failures_total Publishes the MQTT library refused or reported as failed.
# TYPE tagstation_cloud_publish_failures_total counter
tagstation_cloud_publish_failures_total 1105
# HELP tagstation_queue_depth Entries waiting in a queue now.
# TYPE tagstation_queue_depth gauge
tagstation_queue_depth{queue="tag_events"} 60
tagstation_queue_depth{queue="cloud_messages"} 74
# HELP tagstation_queue_peak_depth Highest depth of a queue since start.
# TYPE tagstation_queue_peak_depth gauge
tagstation_queue_peak_depth{queue="tag_events"} 1231
tagstation_queue_peak_depth{queue="cloud_messages"} 1245
# HELP tagstation_queue_full_total Times a producer found a queue full and had to wait.
# TYPE tagstation_queue_full_total counter
tagstation_queue_full_total{queue="tag_events"} 1119
tagstation_queue_full_total{queue="cloud_messages"} 1126
)golden";

// Three rows chosen so that each switch of view_case is seen both on and off. The values stand in
// the order of the fields: buffer, gate, drops, other line, commands, connected, time-out, then
// the page, the JSON and the metrics.
const view_case kCases[] = {
    {"idle station, buffer off, gate open, some drops, no commands", false, GATE_OPEN, true, false,
     false, true, 5, kIdlePage, kIdleJson, kIdleMetrics},
    {"buffer on, gate held for a closing word, no drops, other line, commands", true, GATE_HELD,
     false, true, true, false, 0, kBufferedPage, kBufferedJson, kBufferedMetrics},
    {"buffer off, gate held by a tag update, drops, commands", false, GATE_OTA, true, false, true,
     true, 12, kUpdatingPage, kUpdatingJson, kUpdatingMetrics},
};

// Builds each case, renders the three views of that one state, takes out the moving numbers and
// compares the rest. A wanted change in the wording of a view has to be made in the goldens of all
// the cases that show it.
TEST_F(ViewTexts, EveryViewReadsByteForByteAsItShould) {
  // Counts the cases, to give the buffer's folder its name.
  int round = 0;
  for (const view_case &c : kCases) {
    SCOPED_TRACE(c.what);
    // ASSERT inside apply or its helper only leaves the function it stands in; this wrapper passes
    // the failure on and ends the test, so no view is compared against a half-built state.
    ASSERT_NO_FATAL_FAILURE(apply(c, round++));
    // New strings for each case, so nothing of the case before can be left in them.
    std::string page, json, metrics;
    status_view_text(page);
    status_view_json(json);
    metrics_view_text(metrics);
    // True for both ways of holding the gate; steady needs to know only whether a time is running.
    const bool held = c.gate != GATE_OPEN;
    // From here on the text holds marks in place of its moving numbers, as the golden does.
    page = steady(page, held);
    json = steady(json, held);
    metrics = steady(metrics, held);
    // EXPECT and not ASSERT: when one view differs, the other two and the remaining cases are
    // still compared.
    EXPECT_EQ(page, with_version(c.page));
    EXPECT_EQ(json, with_version(c.json));
    EXPECT_EQ(metrics, with_version(c.metrics));
  }
}

// What the station waits for, in the page (a line of its own, only while it
// waits) and in the JSON (a key, "" when nothing): the technician must not
// have to guess from "not connected" alone.
TEST_F(ViewTexts, PageAndJsonSayWhatStartUpWaitsFor) {
  // The page names both probe hosts while it waits for the network, so they must be known texts.
  set_text(g_settings.probe_hosts[0], sizeof g_settings.probe_hosts[0], "192.0.2.1");
  set_text(g_settings.probe_hosts[1], sizeof g_settings.probe_hosts[1], "192.0.2.2");
  char folder[512];
  // The line about the missing serial number names the folder the test runs in, so the expected
  // text can only be put together at run time. A path too long for the array makes getcwd return
  // null and ends the test here.
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  // One stage with the short key for the JSON and the sentence for the page. The line is a
  // std::string, not a pointer, because the serial case joins it from pieces.
  struct Case {
    startup_stage stage;
    bool connected;
    const char *key;
    std::string line;  // "" for no line
  };
  // STAGE_CLOUD stands here twice: without a connection it waits for the broker, with one it waits
  // for nothing, although the stage is the same.
  const Case cases[] = {
      {STAGE_BOOT, false, "start", "start-up: the board, the serial lines and the threads"},
      {STAGE_SERIAL, false, "serial",
       std::string("no serial number: no readable savedDevSn in ") + folder +
           " (qm_test writes it)"},
      {STAGE_PASSWORD, false, "password",
       "the MQTT password: mqttRawPassword or the device service"},
      {STAGE_NETWORK, false, "network",
       "net not ready: probe hosts 192.0.2.1 and 192.0.2.2 do not answer (setting probe_hosts)"},
      {STAGE_CLOCK, false, "clock", "clock not set: the wall clock is before 2025-04-07"},
      {STAGE_CLOUD, false, "broker", "no broker connection: mqtt_host broker.example:8883"},
      {STAGE_CLOUD, true, "", ""},
  };
  for (const Case &c : cases) {
    // Gives the number of the stage and the connection, as two rows have the same stage.
    SCOPED_TRACE(std::to_string(c.stage) + (c.connected ? " connected" : ""));
    startup_stage_set(c.stage);
    // Set on each pass and not only for the last row, so no row depends on the one before it.
    gauge_set(g_counters.cloud_connected, c.connected ? 1 : 0);
    std::string page, json;
    status_view_text(page);
    status_view_json(json);
    // From line break to line break, so the sentence must fill its line: words added at its end
    // would make the search fail.
    const std::string line = "\n  waiting for   " + c.line + "\n";
    if (c.line.empty()) {
      // Searches for the label alone: with nothing to wait for, the whole line must be gone and
      // not just its text.
      EXPECT_EQ(page.find("waiting for"), std::string::npos) << page;
    } else {
      // Right below the station line.
      EXPECT_NE(page.find("(product 10045, board sim)" + line), std::string::npos) << page;
    }
    // The key is closed by its quote and a comma, so a longer key with the same beginning does not
    // match, and the row without a key matches only an empty value. The "board" entry in front
    // fixes the place in the object.
    EXPECT_NE(json.find(std::string("\"board\":\"sim\",\"waiting_for\":\"") + c.key + "\","),
              std::string::npos)
        << json;
  }
  // With mqtt_hosts the line names the list.
  g_settings.mqtt_hosts_count = 2;
  // The same state as the broker row above; only the number of hosts differs, so the change of
  // wording comes from that setting.
  startup_stage_set(STAGE_CLOUD);
  gauge_set(g_counters.cloud_connected, 0);
  std::string page;
  status_view_text(page);
  // The line gives the number of brokers and not their names, so the test sets the count and
  // leaves the list itself alone.
  EXPECT_NE(
      page.find("  waiting for   no broker connection: none of the 2 brokers of mqtt_hosts\n"),
      std::string::npos)
      << page;
  // g_settings is global; the count goes back to 0 so that later tests name the single mqtt_host
  // again. The checks above are EXPECTs, so this line is reached even when they fail.
  g_settings.mqtt_hosts_count = 0;
}

// The views answer while start-up waits for savedDevSn, when main may still
// write stationsn: they show no serial until it is final.
TEST_F(ViewTexts, SerialShownOnlyOnceFinal) {
  // Takes back the final state that station_serial_set gave the serial in SetUp. The serial itself
  // stays stored: after station_identity_publish the same number shows up again without being set
  // anew.
  station_identity_reset();
  std::string page, json, metrics;
  status_view_text(page);
  status_view_json(json);
  metrics_view_text(metrics);
  // Eight spaces: the seven that follow the label and the one before the bracket, with an empty
  // serial between them. The row stays in its place even without a serial.
  EXPECT_NE(page.find("\n  station        (product 10045"), std::string::npos) << page;
  EXPECT_NE(json.find("\"serial\":\"\""), std::string::npos) << json;
  EXPECT_NE(metrics.find("tagstation_info{station=\"\","), std::string::npos) << metrics;
  // Compares the characters, so a null pointer would fail here: while the serial is not final the
  // function must give an empty text.
  EXPECT_STREQ(status_view_serial(), "");
  // From this call on the serial counts as final, and the views may show it.
  station_identity_publish();
  EXPECT_STREQ(status_view_serial(), "ST0000000042");
  // Emptied so that the search below can only find what the second rendering wrote.
  page.clear();
  status_view_text(page);
  EXPECT_NE(page.find("\n  station       ST0000000042 (product 10045"), std::string::npos) << page;
}

}  // namespace
