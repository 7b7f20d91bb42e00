// MQTT session pieces that need no broker: the command-topic filter and the
// 1023-byte cut into the cloud message queue, the failure count across the
// library's callbacks (including its silent automatic retries) with the
// reboot at the fifth failure, and uplink messages before the session exists.
#include "cloud/mqtt_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/board.h"
#include "base/pause.h"
#include "base/queue.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/md5.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/uplink_messages.h"
#include "support_common.h"

namespace {

// A simulated board and a working folder for the log.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_defaults();
    g_settings.board = BOARD_SIM;
    snprintf(g_settings.board_sim_dir, sizeof g_settings.board_sim_dir, "%s", tmp_.path().c_str());
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
    mqtt_utils_set_command_topic_for_tests("iot/10045/SN0001/message/adviceDevice");
    mqtt_connect_failures_reset_for_tests();
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_), 0);
  }
  std::string board_log() const {
    return ts_test::read_file(tmp_.file("board.log"));
  }
  std::string log() const {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().rfind("Log.", 0) == 0)
        all += ts_test::read_file(e.path());
    }
    return all;
  }
  ts_test::TempDir tmp_;
  char old_cwd_[4096];
};

// The library's allocator keeps its records only once a client exists (as
// in the station, where the session is created before any message comes);
// without one, every MQTTAsync_malloc leaks its record. One client, kept for
// the whole run.
void paho_heap_ready() {
  static MQTTAsync client = [] {
    MQTTAsync c = nullptr;
    (void)MQTTAsync_create(&c, "tcp://127.0.0.1:1", "unit-test-heap", MQTTCLIENT_PERSISTENCE_NONE,
                           nullptr);
    return c;
  }();
  (void)client;
}

// Hands a message to the arrival callback the way the library does: topic
// and message allocated by the library's allocator, released by the callback.
int deliver(const std::string &topic, const std::string &payload) {
  paho_heap_ready();
  char *t = static_cast<char *>(MQTTAsync_malloc(topic.size() + 1));
  memcpy(t, topic.c_str(), topic.size() + 1);
  auto *m = static_cast<MQTTAsync_message *>(MQTTAsync_malloc(sizeof(MQTTAsync_message)));
  MQTTAsync_message init = MQTTAsync_message_initializer;
  *m = init;
  m->payloadlen = static_cast<int>(payload.size());
  m->payload = MQTTAsync_malloc(payload.size() + 1);
  memcpy(m->payload, payload.data(), payload.size());
  return mqtt_utils_message_arrived(nullptr, t, 0, m);
}

TEST_F(SessionTest, OnlyCommandTopicMessagesReachTheQueueCutTo1023Bytes) {
  // The library's allocator works once the library is initialised, which
  // creating a client does (as mqtt_utils_init does in the station).
  MQTTAsync client = nullptr;
  ASSERT_EQ(
      MQTTAsync_create(&client, "tcp://127.0.0.1:1", "unit", MQTTCLIENT_PERSISTENCE_NONE, nullptr),
      MQTTASYNC_SUCCESS);
  struct Case {
    const char *name;
    std::string topic;
    size_t size;
    bool queued;
  } cases[] = {
      {"short command", mqtt_utils_command_topic(), 40, true},
      {"empty payload", mqtt_utils_command_topic(), 0, true},
      {"exactly 1023", mqtt_utils_command_topic(), 1023, true},
      {"1024 cut", mqtt_utils_command_topic(), 1024, true},
      {"5000 cut", mqtt_utils_command_topic(), 5000, true},
      {"other station", "iot/10045/SN0002/message/adviceDevice", 10, false},
      {"prefix of the topic", "iot/10045/SN0001/message", 10, false},
      {"case differs", "iot/10045/sn0001/message/adviceDevice", 10, false},
      {"longer topic", std::string(mqtt_utils_command_topic()) + "/x", 10, false},
  };
  for (const auto &c : cases) {
    std::string payload(c.size, 'a');
    for (size_t i = 0; i < payload.size(); i++)
      payload[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(deliver(c.topic, payload), 1) << c.name;
    // A marker message behind it shows whether the case was queued.
    ASSERT_EQ(deliver(mqtt_utils_command_topic(), "marker"), 1);
    char block[1024];
    ASSERT_EQ(queue_message_get(block), 0);
    if (c.queued) {
      size_t want = std::min<size_t>(c.size, 1023);
      EXPECT_EQ(std::string(block, want), payload.substr(0, want)) << c.name;
      for (size_t i = want; i < sizeof block; i++)
        ASSERT_EQ(block[i], '\0') << c.name;
      ASSERT_EQ(queue_message_get(block), 0);
    }
    EXPECT_STREQ(block, "marker") << c.name;
  }
  MQTTAsync_destroy(&client);
}

// One library event and the failure count after it.
struct Event {
  enum Kind { kConnectFailure, kRetry, kTick, kConnected, kLost } kind;
  uint32_t count_after;
};

// The library's retry timer ticks (the update-connect-options callback);
// with a new TCP connection after it (its protocol trace line) or not, as
// while the attempt before still waits for its connection.
int retry_tick() {
  return mqtt_utils_update_connect_options(nullptr, nullptr);
}
int retry() {
  const int rc = retry_tick();
  char line[] = "20261225 120642.587 Connecting to serverURI 127.0.0.1:1883 with MQTT version 4";
  mqtt_utils_trace_callback(MQTTASYNC_TRACE_PROTOCOL, line);
  return rc;
}

TEST_F(SessionTest, EveryFailedAttemptCountsOnce) {
  struct Case {
    const char *name;
    std::vector<Event> events;
  } cases[] = {
      {"first attempt fails, retries fail silently",
       {{Event::kConnectFailure, 1},
        {Event::kRetry, 1},
        {Event::kRetry, 2},
        {Event::kRetry, 3},
        {Event::kRetry, 4}}},
      {"retries reported by the failure callback too",
       {{Event::kConnectFailure, 1},
        {Event::kRetry, 1},
        {Event::kConnectFailure, 2},
        {Event::kRetry, 2},
        {Event::kConnectFailure, 3}}},
      {"four failures then a success reset the count",
       {{Event::kConnectFailure, 1},
        {Event::kRetry, 1},
        {Event::kRetry, 2},
        {Event::kRetry, 3},
        {Event::kRetry, 4},
        {Event::kConnected, 0},
        {Event::kLost, 1},
        {Event::kRetry, 1},
        {Event::kRetry, 2}}},
      {"retry ticks while an attempt waits for its connection count nothing",
       {{Event::kConnected, 0},
        {Event::kLost, 1},
        {Event::kRetry, 1},
        {Event::kTick, 1},
        {Event::kTick, 1},
        {Event::kTick, 1},
        {Event::kRetry, 2},
        {Event::kTick, 2},
        {Event::kRetry, 3}}},
      {"loss, reconnect, loss",
       {{Event::kConnected, 0},
        {Event::kLost, 1},
        {Event::kRetry, 1},
        {Event::kConnected, 0},
        {Event::kLost, 1}}},
  };
  for (const auto &c : cases) {
    mqtt_connect_failures_reset_for_tests();
    mqtt_utils_connected(nullptr, nullptr);  // a clean start for the case
    for (size_t i = 0; i < c.events.size(); i++) {
      switch (c.events[i].kind) {
        case Event::kConnectFailure:
          mqtt_utils_on_connect_failure(nullptr, nullptr);
          break;
        case Event::kRetry:
          EXPECT_EQ(retry(), 0);
          break;
        case Event::kTick:
          EXPECT_EQ(retry_tick(), 0);
          break;
        case Event::kConnected:
          mqtt_utils_connected(nullptr, const_cast<char *>("automatic reconnect"));
          break;
        case Event::kLost:
          mqtt_utils_connection_lost(nullptr, nullptr);
          break;
      }
      EXPECT_EQ(mqtt_connect_failures(), c.events[i].count_after) << c.name << " step " << i;
    }
  }
  EXPECT_EQ(board_log().find("reboot"), std::string::npos);
  EXPECT_NE(log().find("mqtt net failure_times = 4\n"), std::string::npos);
}

TEST_F(SessionTest, FifthFailureInARowReboots) {
  EXPECT_EXIT(
      {
        mqtt_utils_connected(nullptr, nullptr);
        mqtt_utils_on_connect_failure(nullptr, nullptr);
        for (int i = 0; i < 5; i++)
          (void)retry();
        _exit(0);  // not reached: attempts 2 to 5 fail silently, the fifth reboots
      },
      ::testing::ExitedWithCode(kSimRebootExitStatus), "");
  const std::string board = board_log();
  size_t first = board.find("reboot\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(board.find("reboot\n", first + 1), std::string::npos);
  // Each failure drove the LED output to 0 first.
  size_t leds = 0;
  for (size_t p = board.find("echo 0 > /sys/class/gpio/gpio113/value"); p != std::string::npos;
       p = board.find("echo 0 > /sys/class/gpio/gpio113/value", p + 1)) {
    leds++;
  }
  EXPECT_EQ(leds, 5u);
  EXPECT_NE(log().find("mqtt net failure_times = 5\n"), std::string::npos);
}

// CONNACK return codes as the library's protocol trace shows them.
TEST(ConnackTrace, CodeIsReadFromReceivedConnackLinesOnly) {
  const struct {
    const char *line;
    int code;
  } cases[] = {
      {"19700101 000000.000 3 SN0001|signmethod=hmacsha1|timestamp=1 <- CONNACK rc: 5", 5},
      {"20261222 071500.123 3 cid <- CONNACK rc: 4", 4},
      {"20261222 071500.123 3 cid <- CONNACK rc: 0", 0},
      {"20261222 071500.123 3 cid -> CONNECT version 4 clean: 1 (0)", -1},
      {"20261222 071500.123 3 cid <- CONNACK rc: ", -1},
      {"20261222 071500.123 3 cid <- SUBACK msgid: 1", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mqtt_connack_code_from_trace(c.line), c.code) << (c.line ? c.line : "(null)");
}

// The library's trace of a PUBLISH shows its payload: marks in it count for
// nothing (a cloud message naming connections would count failures).
TEST_F(SessionTest, MarksInAPublishedPayloadCountNothing) {
  mqtt_connect_failures_reset_for_tests();
  mqtt_utils_connected(nullptr, nullptr);
  char line[] =
      "20261225 121737.959 7 cid <- PUBLISH msgid: 1 qos: 2 retained: 0 payload len(90): "
      "Connecting to serverURI x:1 <- CONNACK rc: 5 -> PUBREL msgid: 3 (0)";
  for (int i = 0; i < 6; i++)
    mqtt_utils_trace_callback(MQTTASYNC_TRACE_PROTOCOL, line);
  EXPECT_EQ(mqtt_connect_failures(), 0u);
  EXPECT_EQ(board_log().find("reboot"), std::string::npos);
}

// Packet ids of sent PUBRELs as the library's protocol trace shows them.
TEST(PubrelTrace, IdIsReadFromSentPubrelLinesOnly) {
  const struct {
    const char *line;
    int id;
  } cases[] = {
      {"19691231 190000.000 7 TS0001|signmethod=hmacsha1|timestamp=1 -> PUBREL msgid: 2 (0)", 2},
      {"20261225 121737.959 7 cid -> PUBREL msgid: 65535 (0)", 65535},
      {"20261225 121737.959 7 cid -> PUBREL msgid: 65536 (0)", -1},
      {"20261225 121737.959 7 cid -> PUBREL msgid: 0 (0)", -1},
      {"20261225 121737.959 7 cid <- PUBREL msgid 3", -1},
      {"20261225 121737.959 7 cid <- PUBREC msgid: 4", -1},
      {"20261225 121737.959 7 cid -> PUBREC msgid: 1 (0)", -1},
      {"20261225 121737.959 7 cid -> PUBREL msgid: ", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mqtt_pubrel_id_from_trace(c.line), c.id) << (c.line ? c.line : "(null)");
}

// A stored raw password that the broker refused as not authorised stayed for
// good: five refusals and a reboot on every start. At the fifth refusal in a
// row (CONNACK 4 or 5) a renewal is asked for; the stored file is set aside
// only for a new password from the device service. Without one (none here)
// the file stays where it is, for the next attempts and the next start.
TEST_F(SessionTest, FiveRefusedSignInsInARowAskForARenewal) {
  const struct {
    const char *name;
    std::vector<int> codes;  // CONNACK code per attempt, -1: no CONNACK (TCP failure)
    bool renewal;
  } cases[] = {
      {"five times not authorised", {5, 5, 5, 5, 5}, true},
      {"bad user name or password", {4, 4, 5, 4, 4}, true},
      {"a network failure in between", {5, 5, -1, 5, 5}, false},
      {"another refusal in between", {5, 5, 5, 2, 5}, false},
  };
  const std::string kept = "stored raw password refused by the broker 5 times and kept: ";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ts_test::write_file(tmp_.file("mqttRawPassword"), "RAW-stored-secret"));
    const int kept_before = ts_test::count_occurrences(log(), kept);
    EXPECT_EXIT(
        {
          mqtt_utils_connected(nullptr, nullptr);
          char line[128];
          for (size_t i = 0; i < c.codes.size(); i++) {
            if (c.codes[i] >= 0) {
              (void)snprintf(line, sizeof line, "20261222 071500.123 3 cid <- CONNACK rc: %d",
                             c.codes[i]);
              mqtt_utils_trace_callback(MQTTASYNC_TRACE_PROTOCOL, line);
            }
            if (i == 0) {
              MQTTAsync_failureData d{};
              d.code = c.codes[0] >= 0 ? c.codes[0] : MQTTASYNC_FAILURE;
              mqtt_utils_on_connect_failure(nullptr, &d);
            }
            // What the parked "mqtt" thread does once a second.
            (void)credentials_renewal_check();
            (void)retry();
          }
          _exit(0);  // not reached: the fifth failure reboots
        },
        ::testing::ExitedWithCode(kSimRebootExitStatus), "");
    EXPECT_EQ(ts_test::read_file(tmp_.file("mqttRawPassword")), "RAW-stored-secret");
    EXPECT_FALSE(ts_test::file_exists(tmp_.file("mqttRawPassword.refused")));
    EXPECT_EQ(ts_test::count_occurrences(log(), kept) - kept_before, c.renewal ? 1 : 0);
  }
  EXPECT_EQ(log().find("RAW-stored-secret"), std::string::npos);
}

// mqtt_reboot_failures: the failure count reboots at that number, or never
// with 0 (the count goes on, logged).
TEST_F(SessionTest, RebootAfterTheConfiguredNumberOfFailures) {
  const struct {
    int32_t setting;
    int failures;  // failures in a row fed in
    bool reboots;
  } cases[] = {
      {2, 1, false}, {2, 2, true}, {1, 1, true}, {0, 12, false}, {7, 6, false}, {7, 7, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + " / " + std::to_string(c.failures));
    (void)std::remove(tmp_.file("board.log").c_str());
    g_settings.mqtt_reboot_failures = c.setting;
    EXPECT_EXIT(
        {
          mqtt_utils_connected(nullptr, nullptr);
          // The first attempt is counted by its callback; each retry
          // counts the silent failure of the attempt before it.
          mqtt_utils_on_connect_failure(nullptr, nullptr);
          for (int i = 1; i <= c.failures; i++)
            (void)retry();
          _exit(0);
        },
        ::testing::ExitedWithCode(c.reboots ? kSimRebootExitStatus : 0), "");
    EXPECT_EQ(board_log().find("reboot") != std::string::npos, c.reboots) << board_log();
  }
  g_settings.mqtt_reboot_failures = 5;
  EXPECT_NE(log().find("mqtt net failure_times = 12\n"), std::string::npos);
}

// A subscription the broker refused (SUBACK 0x80) was never tried again:
// the station stayed connected and deaf. Now it is tried again every 60 s
// while the connection lasts, and not after the connection was lost.
TEST_F(SessionTest, RefusedSubscriptionIsTriedAgainEverySixtySecondsWhileConnected) {
  mqtt_utils_connected(nullptr, nullptr);  // no client here: the request fails, a refusal too
  MQTTAsync_failureData refused{};
  refused.code = 0x80;
  int64_t t0 = monotonic_ms();
  mqtt_utils_on_subscribe_failure(nullptr, &refused);
  const std::string refusal =
      "mqtt: subscription to iot/10045/SN0001/message/adviceDevice refused, trying again in 60 s";
  const std::string again = "mqtt: subscribing to iot/10045/SN0001/message/adviceDevice again";
  EXPECT_NE(log().find(refusal), std::string::npos);
  mqtt_utils_subscription_check(t0 + 59000);
  EXPECT_EQ(ts_test::count_occurrences(log(), again), 0) << "not before 60 s";
  mqtt_utils_subscription_check(t0 + 61000);
  EXPECT_EQ(ts_test::count_occurrences(log(), again), 1);
  // The retry's request failed (no client), which counts as the next
  // refusal: the one after it comes 60 s later again.
  EXPECT_EQ(ts_test::count_occurrences(log(), refusal), 3);
  int64_t t1 = monotonic_ms();
  mqtt_utils_subscription_check(t1 + 59000);
  EXPECT_EQ(ts_test::count_occurrences(log(), again), 1) << "one retry per 60 s";
  mqtt_utils_subscription_check(t1 + 60000);
  EXPECT_EQ(ts_test::count_occurrences(log(), again), 2);

  // Once the connection is lost nothing is retried (the reconnection
  // subscribes afresh).
  mqtt_utils_connection_lost(nullptr, nullptr);
  mqtt_utils_on_subscribe_failure(nullptr, &refused);
  mqtt_utils_subscription_check(monotonic_ms() + 120000);
  EXPECT_EQ(ts_test::count_occurrences(log(), again), 2);
}

TEST_F(SessionTest, NullCounterOnlyDrivesTheLed) {
  mqtt_net_failure(nullptr);
  EXPECT_EQ(board_log(), "echo 0 > /sys/class/gpio/gpio113/value\n");
}

TEST_F(SessionTest, UplinkBeforeTheSessionIsDroppedWithoutHarm) {
  ASSERT_EQ(mqtt_utils_conf(), nullptr);
  json_object *lights = json_object_new_array();
  json_object *tag = json_object_new_object();
  json_object_object_add(tag, "sn", json_object_new_string("0A1B2C3D"));
  json_object_array_add(lights, tag);
  EXPECT_EQ(mqtt_server_light_status_report("SN0001", "1", "2", lights), -1);  // lights released
  EXPECT_EQ(mqtt_server_light_status_report("SN0001", "1", "2", nullptr), -1);
  EXPECT_EQ(mqtt_server_station_status_report("1", "10045", "SN0001", "", "1.1.12", "1", ""), -1);
  mqtt_service_reply("SN0001", "1", "ok", 1, "10045");
  EXPECT_EQ(mqtt_station_info_report("1234567890123456789"), -1);
  const std::string l = log();
  EXPECT_NE(l.find("mqtt_server_light_status_report\n"), std::string::npos);
  EXPECT_NE(l.find("mqtt_service_reply\n"), std::string::npos);
  EXPECT_NE(l.find("local_ip:"), std::string::npos);
}

}  // namespace

// The resolution the session's look at the broker names uses (getaddrinfo,
// as the library at each connection): an address stays itself, a name from
// the hosts file resolves, an unknown name and bad arguments are told apart,
// and nothing is logged.
TEST(BrokerNames, ResolveIpv4TellsNamesThatDoNotResolve) {
  struct Case {
    const char *name;
    size_t size;
    int rc;
    const char *out;  // null: not checked
  };
  const Case cases[] = {
      {"127.0.0.1", 16, 0, "127.0.0.1"},
      {"10.213.0.1", 16, 0, "10.213.0.1"},
      {"localhost", 16, 0, "127.0.0.1"},
      {"no-such-broker.invalid", 16, -2, nullptr},
      {"", 16, -2, nullptr},
      {"127.0.0.1", 15, -1, nullptr},
      {nullptr, 16, -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    char out[64] = {};
    EXPECT_EQ(resolve_ipv4(c.name, out, c.size), c.rc);
    if (c.out != nullptr) {
      EXPECT_STREQ(out, c.out);
    }
  }
  EXPECT_EQ(resolve_ipv4("127.0.0.1", nullptr, 16), -1);
}

// The start-up's resolution names the host that did not resolve, after the
// fixed text.
TEST_F(SessionTest, GethostbynameErrorNamesTheHost) {
  char out[16] = {};
  EXPECT_EQ(get_ip_by_domain("no-such-broker.invalid", out, sizeof out), -2);
  EXPECT_NE(log().find("gethostbyname error: \"no-such-broker.invalid\" does not resolve\n"),
            std::string::npos)
      << log();
}
