// Uplink messages byte for byte as the cloud receives them, and command
// messages from the broker into the cloud message queue. The session runs
// in this test process (thread_mqtt against a real broker); a cloud
// subscriber captures what the station publishes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "base/queue.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_messages.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"

using namespace std::chrono_literals;

namespace {

constexpr char kReportTopic[] = "iot/10045/message/report";
constexpr char kReplyTopic[] = "iot/10045/adviceDevice/reply";
constexpr char kCommandTopic[] = "iot/10045/SN0001/message/adviceDevice";

// One session per test process: broker, working folder, thread_mqtt.
class Uplink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new ts_test::TempDir();
    broker_ = new ts_test::Broker(tmp_->file("broker"));
    ASSERT_TRUE(broker_->start());
    settings_defaults();
    g_settings.board = BOARD_SIM;
    snprintf(g_settings.board_sim_dir, sizeof g_settings.board_sim_dir, "%s", tmp_->path().c_str());
    ASSERT_EQ(chdir(tmp_->path().c_str()), 0);
    station_serial_set("SN0001");
    snprintf(g_settings.product_id, sizeof g_settings.product_id, "10045");
    station_raw_password_set("raw");
    snprintf(g_settings.mqtt_host, sizeof g_settings.mqtt_host, "127.0.0.1");
    g_settings.mqtt_port = broker_->port();
    reports_ = new ts_test::CloudSubscriber();
    ASSERT_TRUE(reports_->start(broker_->port(), "iot/10045/#", tmp_->path(), false));
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, thread_mqtt, nullptr), 0);
    ASSERT_EQ(pthread_detach(t), 0);
    // The report after the connection shows the session is up.
    ASSERT_TRUE(reports_->wait_count(1, 20s));
  }
  // The session threads live on until the process ends (the lost broker is
  // only counted); broker and subscriber processes are stopped here.
  static void TearDownTestSuite() {
    delete reports_;
    delete broker_;
    EXPECT_EQ(chdir("/"), 0);
    delete tmp_;
  }
  static std::vector<ts_test::CloudMessage> wait_for(size_t n) {
    EXPECT_TRUE(reports_->wait_count(n, 10s));
    return reports_->messages();
  }
  static std::string log() {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(tmp_->path())) {
      if (e.path().filename().string().rfind("Log.", 0) == 0)
        all += ts_test::read_file(e.path());
    }
    return all;
  }
  static ts_test::TempDir *tmp_;
  static ts_test::Broker *broker_;
  static ts_test::CloudSubscriber *reports_;
};

ts_test::TempDir *Uplink::tmp_;
ts_test::Broker *Uplink::broker_;
ts_test::CloudSubscriber *Uplink::reports_;

// Replaces the 13-digit "timestamp" value by T after checking it.
std::string without_timestamp(const std::string &payload) {
  static const std::regex re(R"re("timestamp": "[0-9]{13}")re");
  EXPECT_TRUE(std::regex_search(payload, re)) << payload;
  return std::regex_replace(payload, re, "\"timestamp\": \"T\"");
}

TEST_F(Uplink, StationReportAfterConnection) {
  auto m = reports_->messages()[0];
  EXPECT_EQ(m.topic, kReportTopic);
  EXPECT_EQ(m.qos, 2);
  static const std::regex re(
      R"re(^\{ "deviceId": "SN0001", "messageId": "[0-9]{19}", "productId": "10045", "timestamp": "T", "msg": \{ "data": \{ "ip": "[0-9.]*", "baseVersion": "1\.1\.12", "status": "1", "duration": "" \}, "msgType": "9008" \} \}$)re");
  // No start-up time record in this folder: "duration" is empty.
  EXPECT_TRUE(std::regex_match(without_timestamp(m.payload), re)) << m.payload;
}

TEST_F(Uplink, MessageBodiesByteForByte) {
  size_t seen = reports_->messages().size();
  struct Case {
    const char *name;
    std::function<void()> send;
    const char *topic;
    const char *body;
  } cases[] = {
      {"reply ok", [] { mqtt_service_reply("SN0001", "m-1", "ok", 1, "10045"); }, kReplyTopic,
       R"({ "deviceId": "SN0001", "messageId": "m-1", "msg": "ok", "success": true, "productId": "10045" })"},
      {"reply refused, text unchanged",
       [] { mqtt_service_reply("SN0001", "m-2", "light disabled or sn is null", 0, "10045"); },
       kReplyTopic,
       R"({ "deviceId": "SN0001", "messageId": "m-2", "msg": "light disabled or sn is null", "success": false, "productId": "10045" })"},
      {"reply text escaped by json-c",
       [] { mqtt_service_reply("SN0001", "m/3", "a \"b\"", 0, "10045"); }, kReplyTopic,
       R"({ "deviceId": "SN0001", "messageId": "m\/3", "msg": "a \"b\"", "success": false, "productId": "10045" })"},
      {"tag report, one tag",
       [] {
         json_object *lights = json_object_new_array();
         json_object *tag = json_object_new_object();
         char sn[16];
         snprintf(sn, sizeof sn, "%08X", 0x0A1B2C3Du);
         json_object_object_add(tag, "sn", json_object_new_string(sn));
         json_object_object_add(tag, "battery", json_object_new_string("30"));
         json_object_array_add(lights, tag);
         mqtt_server_light_status_report("SN0001", "m-4", "2", lights);
       },
       kReportTopic,
       R"({ "deviceId": "SN0001", "messageId": "m-4", "productId": "10045", "timestamp": "T", "msg": { "data": { "scene": "2", "lights": [ { "sn": "0A1B2C3D", "battery": "30" } ] }, "msgType": "9007" } })"},
      {"tag report, no tags",
       [] { mqtt_server_light_status_report("SN0001", "m-5", "1", json_object_new_array()); },
       kReportTopic,
       R"({ "deviceId": "SN0001", "messageId": "m-5", "productId": "10045", "timestamp": "T", "msg": { "data": { "scene": "1", "lights": [ ] }, "msgType": "9007" } })"},
      {"station report, product id from the session",
       [] {
         mqtt_server_station_status_report("m-6", "99999", "SN0001", "192.168.1.20", "1.1.12", "1",
                                           "3600");
       },
       kReportTopic,
       R"({ "deviceId": "SN0001", "messageId": "m-6", "productId": "10045", "timestamp": "T", "msg": { "data": { "ip": "192.168.1.20", "baseVersion": "1.1.12", "status": "1", "duration": "3600" }, "msgType": "9008" } })"},
  };
  for (const auto &c : cases) {
    c.send();
    auto all = wait_for(++seen);
    ASSERT_EQ(all.size(), seen) << c.name;
    const auto &m = all.back();
    EXPECT_EQ(m.topic, c.topic) << c.name;
    EXPECT_EQ(m.qos, 2) << c.name;
    std::string got =
        std::string(c.topic) == kReportTopic ? without_timestamp(m.payload) : m.payload;
    EXPECT_EQ(got, c.body) << c.name;
  }
}

TEST_F(Uplink, CommandsReachTheQueue) {
  struct Case {
    const char *name;
    std::string payload;
    std::string queued;
  } cases[] = {
      {"command", R"({"msgType":"5003","messageId":"1"})", R"({"msgType":"5003","messageId":"1"})"},
      {"long payload cut to 1023", std::string(3000, 'x'), std::string(1023, 'x')},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(ts_test::cloud_publish(broker_->port(), kCommandTopic, c.payload, 2, false));
    char block[1024];
    ASSERT_EQ(queue_message_get(block), 0) << c.name;
    EXPECT_EQ(std::string(block, strnlen(block, sizeof block)), c.queued) << c.name;
  }
}

// Takes the next block from the cloud message queue within `limit`; a
// waiting take that times out stays parked on its own thread.
bool take_within(std::chrono::milliseconds limit, std::string *out) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto text = std::make_shared<std::string>();
  std::thread([done, text] {
    char block[1024];
    if (queue_message_get(block) == 0)
      *text = std::string(block, strnlen(block, sizeof block));
    done->store(true);
  }).detach();
  if (!ts_test::wait_until([&] { return done->load(); }, limit))
    return false;
  *out = *text;
  return true;
}

// Like take_within, but a take that timed out is resumed by the next call
// instead of leaving a second taker behind.
bool take_within_keep(std::chrono::milliseconds limit, std::string *out) {
  static std::shared_ptr<std::atomic<bool>> done;
  static std::shared_ptr<std::string> text;
  if (!done) {
    done = std::make_shared<std::atomic<bool>>(false);
    text = std::make_shared<std::string>();
    std::thread([d = done, t = text] {
      char block[1024];
      if (queue_message_get(block) == 0)
        *t = std::string(block, strnlen(block, sizeof block));
      d->store(true);
    }).detach();
  }
  if (!ts_test::wait_until([&] { return done->load(); }, limit))
    return false;
  *out = *text;
  done.reset();
  return true;
}

// A full queue holds the library's delivering thread in the arrival callback
// (the dispatcher is behind). The held command must not be lost and the
// session must be back once the queue drains.
TEST_F(Uplink, FullQueueHoldsDeliveryWithoutLosingTheCommand) {
  char block[1024];
  memset(block, 0, sizeof block);
  snprintf(block, sizeof block, "filler");
  int filled = 0;
  while (queue_message_try_put(block) == 0)
    filled++;
  ASSERT_EQ(filled, 9999);
  ASSERT_TRUE(ts_test::cloud_publish(broker_->port(), kCommandTopic, "held", 2, false));
  // Longer than 1.5 keep-alive intervals: the broker may give up on the
  // silent client meanwhile.
  std::this_thread::sleep_for(50s);
  const int connects_before = ts_test::count_occurrences(log(), "mqtt_utils_connected");
  for (int i = 0; i < filled; i++)
    ASSERT_EQ(queue_message_get(block), 0);
  std::string got;
  ASSERT_TRUE(take_within(5s, &got));
  EXPECT_EQ(got, "held");
  // Delivery works again (after a reconnection if the broker dropped us):
  // one taker waits while "after" is offered every two seconds.
  std::string after;
  bool back = false;
  for (int i = 0; i < 20 && !back; i++) {
    ASSERT_TRUE(ts_test::cloud_publish(broker_->port(), kCommandTopic, "after", 2, false));
    back = take_within_keep(2s, &after);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(after, "after");
  std::cerr << "broker dropped the held client: "
            << (broker_->log().find("exceeded timeout") != std::string::npos ? "yes" : "no")
            << ", reconnections: "
            << ts_test::count_occurrences(log(), "mqtt_utils_connected") - connects_before << "\n";
}

// Last in its own process: takes the broker away.
TEST_F(Uplink, PublishWhileDisconnectedIsRefusedAndDropped) {
  broker_->stop();
  ASSERT_TRUE(ts_test::wait_until(
      [] { return log().find("mqtt net failure_times = 1\n") != std::string::npos; }, 10s));
  const std::string body = "{ }";
  EXPECT_NE(mqtt_utils_publish(mqtt_utils_conf(), kReportTopic, 2, body.c_str(), 3), 0);
  EXPECT_NE(log().find("mqtt: failed to start publish, return code "), std::string::npos);
  mqtt_service_reply("SN0001", "m-7", "ok", 1, "10045");  // dropped, no crash
}

}  // namespace
