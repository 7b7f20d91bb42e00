// Broker faults with the real station binary and a real mosquitto: the broker
// killed and restarted many times during command traffic, each outage shorter
// than the five-failure window, and one outage longer than it; the number of
// failures that reboot (mqtt_reboot_failures) small, and 0 (never).
//
// Rounds: TAGSTATION_FAULT_ROUNDS (default 20).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/board.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"

using namespace std::chrono_literals;

namespace {

constexpr char kRaw[] = "RAW-fault-test-password-7d2e";
constexpr char kReplyTopic[] = "iot/10045/adviceDevice/reply";
constexpr char kCommandTopic[] = "iot/10045/SN0001/message/adviceDevice";
constexpr char kSubscribed[] = "iot/10045/SN0001/message/adviceDevice (QoS 2)";

int rounds() {
  return ts_test::env_count("TAGSTATION_FAULT_ROUNDS", 20);
}

// A "3022" without "sn": answered at once with "sn is empty", and it never
// takes the module gate, so no radio module is needed to see every answer.
std::string command(const std::string &id) {
  return "{\"messageId\":\"" + id +
         "\",\"deviceId\":\"SN0001\",\"timestamp\":1,\"msg\":\"{\\\"msgType\\\":\\\"3022\\\","
         "\\\"data\\\":{\\\"label1\\\":\\\"1\\\"}}\"}";
}

struct Rig : ts_test::StoredPasswordRig {
  Rig() : StoredPasswordRig(kRaw) {}
};

// How many of the replies carry the id.
int replies_for(const ts_test::CloudSubscriber &sub, const std::string &id) {
  int n = 0;
  for (const auto &m : sub.messages())
    n += m.payload.find("\"messageId\": \"" + id + "\"") != std::string::npos ? 1 : 0;
  return n;
}

TEST(BrokerFaults, RestartedManyTimesDuringTrafficEveryCommandIsAnswered) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.broker.wait_log(kSubscribed, 1, 30s)) << rig.station.output();
  const int n = rounds();
  constexpr int kPerRound = 3;
  for (int round = 1; round <= n; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ts_test::CloudSubscriber replies;
    ASSERT_TRUE(replies.start(rig.broker.port(), kReplyTopic, rig.tmp.path()));
    std::vector<std::string> ids;
    for (int k = 0; k < kPerRound; k++) {
      ids.push_back("9000000000" + std::to_string(100000 + round * 10 + k));
      ASSERT_TRUE(ts_test::cloud_publish(rig.broker.port(), kCommandTopic, command(ids.back())));
    }
    ASSERT_TRUE(replies.wait_count(kPerRound, 20s)) << rig.station.output();
    for (const auto &id : ids)
      EXPECT_EQ(replies_for(replies, id), 1) << id;
    replies.stop();
    // The outage: the loss and the first retry (after 1 s) fail; the retry
    // after 2 more seconds meets the broker again. Far from five failures.
    rig.broker.stop();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(rig.start_broker());
    ASSERT_TRUE(rig.broker.wait_log(kSubscribed, round + 1, 30s)) << rig.station.output();
    ASSERT_TRUE(rig.station.process().running());
  }
  const std::string out = rig.station.output();
  EXPECT_EQ(out.find("failure_times = 5"), std::string::npos);
  EXPECT_GE(ts_test::count_occurrences(out, "mqtt_utils_connected"), n + 1);
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
  EXPECT_EQ(rig.station.threads_named("led_blink"), 1);
}

// A broker that stays away reboots the station after the configured number
// of failures in a row, exactly once: by default (five: the loss, then
// retries after 1, 2, 4 and 8 s) and with mqtt_reboot_failures = 2 (the loss
// and the first failed retry).
TEST(BrokerFaults, AnOutageRebootsAfterTheConfiguredNumberOfFailures) {
  struct Case {
    const char *settings;  // extra settings lines
    int failures;          // the failure that reboots
    std::chrono::seconds limit;
  } cases[] = {
      {"", 5, 90s},
      {"mqtt_reboot_failures = 2\n", 2, 30s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failures);
    Rig rig;
    rig.config.extra_settings = c.settings;
    ASSERT_TRUE(rig.start_broker());
    ASSERT_TRUE(rig.station.start(rig.config));
    ASSERT_TRUE(rig.broker.wait_log(kSubscribed, 1, 30s)) << rig.station.output();
    rig.broker.stop();
    int status = -1;
    ASSERT_TRUE(rig.station.process().wait_exit(c.limit, &status)) << rig.station.output();
    EXPECT_EQ(status, kSimRebootExitStatus);
    EXPECT_EQ(ts_test::count_occurrences(rig.station.board_log(), "reboot\n"), 1);
    const std::string out = rig.station.output();
    const std::string last = "mqtt net failure_times = " + std::to_string(c.failures);
    EXPECT_EQ(ts_test::count_occurrences(out, last + "\n"), 1);
    EXPECT_EQ(out.find("mqtt net failure_times = " + std::to_string(c.failures + 1)),
              std::string::npos);
  }
}

// mqtt_reboot_failures = 0: an outage of more than five failures does not
// reboot; the station connects again once the broker is back (the library's
// retry interval by then is 60 s).
TEST(BrokerFaults, WithoutTheRebootTheStationWaitsForTheBrokerAndConnects) {
  Rig rig;
  rig.config.extra_settings = "mqtt_reboot_failures = 0\n";
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.broker.wait_log(kSubscribed, 1, 30s)) << rig.station.output();
  rig.broker.stop();
  // Loss, then retries after 1, 2, 4, 8, 16 and 32 s: the sixth failure is
  // counted when the retry after it starts, about 63 s after the loss.
  ASSERT_TRUE(rig.station.wait_output("mqtt net failure_times = 6\n", 1, 100s))
      << rig.station.output();
  EXPECT_TRUE(rig.station.process().running());
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 2, 90s)) << rig.station.output();
  ASSERT_TRUE(rig.broker.wait_log(kSubscribed, 1, 10s)) << rig.broker.log();
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
  EXPECT_EQ(rig.secrets_found(), "");
}

}  // namespace
