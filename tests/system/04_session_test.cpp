// The MQTT session of the real station binary over connection trouble:
// reconnection after a broker restart (subscribe again, one more station
// report that really reaches the broker, still one blink thread), the failure
// count reset by a success, and the reboot at the fifth failure in a row for a
// broker that refuses the sign-in, a broker that is absent and a broker name
// that does not resolve.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "base/board.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"

using namespace std::chrono_literals;

namespace {

constexpr char kRaw[] = "RAW-stored-password-b41c";
constexpr char kReportTopic[] = "iot/10045/message/report";
constexpr char kSubscribed[] = "iot/10045/SN0001/message/adviceDevice (QoS 2)";

struct Rig : ts_test::StoredPasswordRig {
  Rig() : StoredPasswordRig(kRaw) {}
  // Station reports that reached the broker, from the broker's own log.
  int reports_at_broker() const {
    std::istringstream in(broker.log());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("Received PUBLISH from SN0001|") != std::string::npos &&
          line.find("'" + std::string(kReportTopic) + "'") != std::string::npos) {
        n++;
      }
    }
    return n;
  }
};

std::string message_id(const std::string &payload) {
  std::smatch m;
  static const std::regex re(R"re("messageId": "([0-9]{19})")re");
  return std::regex_search(payload, m, re) ? std::string(m[1]) : "";
}

TEST(Session, BrokerRestartGivesResubscriptionAndOneMoreReport) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  ts_test::CloudSubscriber before;
  ASSERT_TRUE(before.start(rig.broker.port(), kReportTopic, rig.tmp.path()));
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(before.wait_count(1, 30s)) << rig.station.output();
  ASSERT_TRUE(rig.broker.wait_log(kSubscribed, 1, 5s));

  for (int round = 2; round <= 3; round++) {
    ASSERT_TRUE(rig.broker.restart()) << round;
    // A fresh cloud subscriber is back well before the station's first retry (1 s).
    ts_test::CloudSubscriber after;
    ASSERT_TRUE(after.start(rig.broker.port(), kReportTopic, rig.tmp.path()));
    ASSERT_TRUE(after.wait_count(1, 30s)) << round << rig.station.output();
    EXPECT_EQ(message_id(after.messages()[0].payload).size(), 19u);
    EXPECT_NE(message_id(after.messages()[0].payload), message_id(before.messages()[0].payload));
    EXPECT_TRUE(rig.broker.wait_log(kSubscribed, round, 5s)) << round;
    EXPECT_EQ(rig.reports_at_broker(), round);
    EXPECT_EQ(rig.station.threads_named("led_blink"), 1) << round;
  }
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
  EXPECT_EQ(rig.secrets_found(), "");
}

// A subscription the broker refused (SUBACK 0x80) left the station
// connected and deaf for as long as the connection lasted: it never tried
// again. Now it tries again 60 s after each refusal (this test waits for the
// one retry).
TEST(Session, RefusedSubscriptionIsTriedAgainAfterSixtySeconds) {
  Rig rig;
  const std::string refuse = rig.tmp.file("refuse-subscribe");
  ASSERT_TRUE(ts_test::write_file(refuse, "on"));
  auto options = ts_test::signin_options(rig.config.serial, kRaw);
  options.refuse_subscribe_file = refuse;
  ASSERT_TRUE(rig.broker.start(options));
  ts_test::CloudSubscriber replies;
  ASSERT_TRUE(replies.start(rig.broker.port(), "iot/10045/adviceDevice/reply", rig.tmp.path()));
  ASSERT_TRUE(rig.station.start(rig.config));
  const std::string refusal =
      "mqtt: subscription to iot/10045/SN0001/message/adviceDevice refused, trying again in 60 s";
  ASSERT_TRUE(rig.station.wait_output(refusal, 1, 30s)) << rig.station.output();
  const auto refused_at = std::chrono::steady_clock::now();
  const std::string topic = "iot/10045/SN0001/message/adviceDevice";
  const std::string enable =
      R"({"messageId":"E1","deviceId":"SN0001","timestamp":1,"msg":"{\"msgType\":\"1002\",\"data\":{}}"})";
  ASSERT_TRUE(ts_test::cloud_publish(rig.broker.port(), topic, enable));
  // The broker takes subscriptions again; the station is deaf until its retry.
  ASSERT_EQ(std::remove(refuse.c_str()), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(replies.messages().size(), 0u) << "not subscribed: the command is not heard";
  ASSERT_TRUE(rig.station.wait_output(
      "mqtt: subscribing to iot/10045/SN0001/message/adviceDevice again", 1, 75s))
      << rig.station.output();
  EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 58s);
  ASSERT_TRUE(rig.broker.wait_log(kSubscribed, 2, 5s)) << rig.broker.log();
  ASSERT_TRUE(ts_test::cloud_publish(rig.broker.port(), topic,
                                     std::string(enable).replace(enable.find("E1"), 2, "E2")));
  ASSERT_TRUE(replies.wait_count(1, 10s)) << rig.station.output();
  EXPECT_NE(replies.messages()[0].payload.find("\"messageId\": \"E2\""), std::string::npos)
      << replies.messages()[0].payload;
  EXPECT_EQ(ts_test::count_occurrences(rig.station.output(), refusal), 1);
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(rig.secrets_found(), "");
}

TEST(Session, FourFailuresThenASuccessResetTheCount) {
  Rig rig;  // broker absent at first
  ASSERT_TRUE(rig.station.start(rig.config));
  // A silent retry failure is counted when the library starts the next
  // attempt: "= 3" is logged as attempt 4 starts (and fails at once), so a
  // broker that comes up now is met by attempt 5.
  ASSERT_TRUE(rig.station.wait_output("mqtt net failure_times = 3\n", 1, 30s))
      << rig.station.output();
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 40s)) << rig.station.output();
  const std::string out = rig.station.output();
  EXPECT_LT(out.find("mqtt net failure_times = 4\n"), out.find("mqtt_utils_connected"));
  EXPECT_EQ(out.find("failure_times = 5"), std::string::npos);
  // The next loss counts from 1 again.
  rig.broker.stop();
  ASSERT_TRUE(rig.station.wait_output("mqtt net failure_times = 1\n", 2, 10s));
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
}

struct FailureCase {
  const char *name;
  bool broker_up;
  const char *broker_expects;  // raw password the broker checks against
  const char *mqtt_host;
};

class FiveFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FiveFailures, RebootOnceAtTheFifth) {
  const FailureCase &c = GetParam();
  Rig rig;
  rig.config.mqtt_host = c.mqtt_host;
  if (c.broker_up) {
    ASSERT_TRUE(rig.start_broker(c.broker_expects));
  }
  ASSERT_TRUE(rig.station.start(rig.config));
  int status = -1;
  // The library retries after 1, 2, 4, 8 s and more; the fifth failed attempt
  // is counted when the sixth starts.
  ASSERT_TRUE(rig.station.process().wait_exit(90s, &status)) << rig.station.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  const std::string board = rig.station.board_log();
  EXPECT_EQ(ts_test::count_occurrences(board, "reboot\n"), 1) << board;
  for (int n = 1; n <= 5; n++) {
    EXPECT_EQ(ts_test::count_occurrences(rig.station.output(),
                                         "mqtt net failure_times = " + std::to_string(n) + "\n"),
              1)
        << n;
  }
  EXPECT_EQ(rig.station.output().find("mqtt_utils_connected"), std::string::npos);
  if (c.broker_up) {
    auto auth = rig.broker.auth_records();
    EXPECT_GE(auth.size(), 5u);
    for (const auto &a : auth)
      EXPECT_EQ(a, "refuse SN0001 bad-password");
  }
  EXPECT_EQ(rig.secrets_found(), "");
}

const char kOtherRaw[] = "RAW-the-cloud-holds-another-one";

INSTANTIATE_TEST_SUITE_P(
    Cases, FiveFailures,
    ::testing::Values(FailureCase{"broker_refuses_sign_in", true, kOtherRaw, "127.0.0.1"},
                      FailureCase{"broker_absent", false, kRaw, "127.0.0.1"},
                      // Rejected by the resolver itself, no query leaves the machine.
                      FailureCase{"host_does_not_resolve", false, kRaw, "no..such..host"}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

}  // namespace
