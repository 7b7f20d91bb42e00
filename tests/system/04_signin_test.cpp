// Sign-in of the real station binary: the raw password from the HTTPS device
// service (stored owner-only, asked for once), the derived MQTT password that
// the broker checks, and a device service that fails in every way a start-up
// can meet. No secret may reach the console or a log file in any case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "base/board.h"
#include "cloud/md5.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"
#include "system/harness/devservice_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr char kRaw[] = "RAW-pw-from-the-device-service-7f3a";
constexpr char kReportTopic[] = "iot/10045/message/report";
constexpr char kCommandTopic[] = "iot/10045/SN0001/message/adviceDevice";

ts_test::DevServiceOptions service_options(const ts_test::CloudStationConfig &c) {
  ts_test::DevServiceOptions o;
  o.app_key = c.app_key;
  o.app_secret = c.app_secret;
  o.serial = c.serial;
  o.old_password = c.old_password;
  o.password = kRaw;
  return o;
}

// The signing-in broker and the station of the harness's rig, with a
// device service that hands out kRaw and no password stored at first.
struct Rig : ts_test::StoredPasswordRig {
  ts_test::DevService service{tmp.file("service")};

  Rig() : StoredPasswordRig(kRaw) {
    config.store_password = false;
    config.stored_password.clear();
    config.device_service_url = service.url();
    config.ca_bundle = service.ca_bundle();
  }
};

bool is_station_report(const ts_test::CloudMessage &m, std::string *message_id) {
  std::smatch match;
  static const std::regex re(
      R"re(^\{ "deviceId": "SN0001", "messageId": "([0-9]{19})", "productId": "10045", "timestamp": "[0-9]{13}", "msg": \{ "data": \{ "ip": "[0-9.]*", "baseVersion": "1\.1\.12", "status": "1", "duration": "[0-9]{1,10}" \}, "msgType": "9008" \} \}$)re");
  if (m.topic != kReportTopic || m.qos != 2 || !std::regex_match(m.payload, match, re)) {
    return false;
  }
  *message_id = match[1];
  return true;
}

TEST(SignIn, FirstStartFetchesAndStoresTheRawPasswordSecondStartReusesIt) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.service.start(service_options(rig.config)));
  ts_test::CloudSubscriber reports;
  ASSERT_TRUE(reports.start(rig.broker.port(), kReportTopic, rig.tmp.path()));

  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(reports.wait_count(1, 30s)) << rig.station.output();
  std::string first_id;
  EXPECT_TRUE(is_station_report(reports.messages()[0], &first_id)) << reports.messages()[0].payload;

  const std::string stored = rig.station.workdir() + "/mqttRawPassword";
  EXPECT_EQ(ts_test::read_file(stored), kRaw);
  struct stat st {};
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.service.requests(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rig.broker.wait_log(std::string(kCommandTopic) + " (QoS 2)", 1, 5s));
  auto auth = rig.broker.auth_records();
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth.back().rfind("accept SN0001 SN0001|signmethod=hmacsha1|timestamp=", 0), 0u)
      << auth.back();
  EXPECT_EQ(rig.station.threads_named("led_blink"), 1);

  // Second start: the stored password, no request to the service.
  rig.station.stop();
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(reports.wait_count(2, 30s)) << rig.station.output();
  std::string second_id;
  EXPECT_TRUE(is_station_report(reports.messages()[1], &second_id));
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(rig.service.requests().size(), 1u);
  EXPECT_EQ(ts_test::count_occurrences(rig.station.output(), "send_request:"), 1);
  EXPECT_EQ(rig.secrets_found(), "");
}

TEST(SignIn, SlowServiceIsWaitedFor) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  auto o = service_options(rig.config);
  o.mode = "slow";
  o.delay_s = 4;
  ASSERT_TRUE(rig.service.start(o));
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 30s)) << rig.station.output();
  EXPECT_EQ(ts_test::read_file(rig.station.workdir() + "/mqttRawPassword"), kRaw);
  EXPECT_EQ(rig.secrets_found(), "");
}

// A device service that yields no raw password: the station stores nothing,
// goes on with its start-up and says that it has no password. It used to
// sign in with the password derived from an empty raw password, which the
// broker refused five times before the reboot; now it does not sign in at
// all until it has a password.
struct BadService {
  const char *name;
  const char *mode;      // devservice mode; "down": not started
  bool trusted_cert;     // false: the service shows an untrusted certificate
  bool wrong_key;        // the station holds another application key
  const char *verdicts;  // requests the service saw, comma-separated
};

class BadDeviceService : public ::testing::TestWithParam<BadService> {};

TEST_P(BadDeviceService, NoPasswordIsStoredAndStartUpGoesOnWithoutASignIn) {
  const BadService &c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  auto o = service_options(rig.config);
  o.mode = c.mode;
  o.trusted_cert = c.trusted_cert;
  if (std::string(c.mode) != "down") {
    ASSERT_TRUE(rig.service.start(o));
  }
  if (c.wrong_key)
    rig.config.app_key = "AK-some-other-key";
  ASSERT_TRUE(rig.station.start(rig.config));
  const std::string line = "no raw MQTT password: no file mqttRawPassword in " +
                           rig.station.workdir() +
                           " and the device service gave none; it is asked again every 60 s, "
                           "and the station signs in once it has one";
  ASSERT_TRUE(rig.station.wait_output(line, 1, 30s)) << rig.station.output();
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_FALSE(ts_test::file_exists(rig.station.workdir() + "/mqttRawPassword"));
  std::string seen;
  for (const auto &v : rig.service.requests())
    seen += (seen.empty() ? "" : ",") + v;
  EXPECT_EQ(seen, c.verdicts);
  EXPECT_EQ(rig.station.output().find("clientId:"), std::string::npos) << rig.station.output();
  EXPECT_TRUE(rig.broker.auth_records().empty());
  EXPECT_EQ(rig.secrets_found(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDeviceService,
    ::testing::Values(BadService{"down", "down", true, false, ""},
                      BadService{"closes", "close", true, false, "ok"},
                      BadService{"garbage", "garbage", true, false, "ok"},
                      BadService{"huge_line", "huge", true, false, "ok"},
                      BadService{"answer_over_lines", "multiline", true, false, "ok"},
                      BadService{"result_not_object", "result_string", true, false, "ok"},
                      BadService{"password_64_chars", "long_password", true, false, "ok"},
                      // Hostile answers that used to be stored for good.
                      BadService{"password_a_number", "number_password", true, false, "ok"},
                      BadService{"http_500_with_password", "error_password", true, false, "ok"},
                      BadService{"password_null", "null_password", true, false, "ok"},
                      BadService{"password_text_null", "null_text", true, false, "ok"},
                      BadService{"password_an_object", "object_password", true, false, "ok"},
                      BadService{"password_escaped_newline", "escaped_newline", true, false, "ok"},
                      BadService{"password_raw_newline", "raw_newline", true, false, "ok"},
                      BadService{"untrusted_tls", "ok", false, false, ""},
                      BadService{"wrong_app_key", "ok", true, true, "bad-key"}),
    [](const ::testing::TestParamInfo<BadService> &i) { return std::string(i.param.name); });

// A stored raw password that the broker no longer takes (the service issued
// a new one, or a bad answer was stored) gave five refused sign-ins and a
// reboot on every start, for ever: the service was never asked again. Now
// the fifth refusal in a row asks the service; its new password is stored,
// the refused one kept aside, and the next attempt signs in with the new one,
// in the same process: no reboot.
TEST(SignIn, PasswordRefusedFiveTimesIsReplacedByTheServicesNewOneWithoutAReboot) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.service.start(service_options(rig.config)));
  rig.config.store_password = true;
  rig.config.stored_password = "RAW-stale-password-0000";
  ASSERT_TRUE(rig.station.start(rig.config));
  // Attempts at 0, 1, 3, 7 and 15 s are refused; the fifth refusal asks the
  // service; the attempt at 31 s uses the new password.
  ASSERT_TRUE(rig.station.wait_output("set aside as mqttRawPassword.refused", 1, 30s))
      << rig.station.output();
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 60s)) << rig.station.output();
  const std::string out = rig.station.output();
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
  EXPECT_EQ(ts_test::count_occurrences(out, "mqtt: signing in with the renewed raw password"), 1);
  EXPECT_EQ(out.find("failure_times = 5"), std::string::npos) << out;
  const std::string stored = rig.station.workdir() + "/mqttRawPassword";
  EXPECT_EQ(ts_test::read_file(stored), kRaw);
  EXPECT_EQ(ts_test::read_file(stored + ".refused"), "RAW-stale-password-0000");
  EXPECT_EQ(ts_test::count_occurrences(out,
                                       "stored raw password refused by the broker 5 times, set "
                                       "aside as mqttRawPassword.refused"),
            1);
  EXPECT_EQ(rig.service.requests(), std::vector<std::string>{"ok"});
  auto auth = rig.broker.auth_records();
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth.back().rfind("accept SN0001 ", 0), 0u) << auth.back();

  // The next start signs in with the stored new password, no request.
  rig.config.store_password = false;
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 2, 30s)) << rig.station.output();
  EXPECT_EQ(rig.service.requests().size(), 1u);
  const std::string all = rig.station.everything();
  EXPECT_EQ(rig.secrets_found(), "");
  EXPECT_EQ(all.find("RAW-stale-password-0000"), std::string::npos);
}

// The broker's sign-in is out for a while and the device service hands out
// another password, a wrong one. The good one used to be set aside and never
// tried again: the wrong one was refused on and on, the service gave the
// same again, and the station was not connected minutes after the broker
// was mended. Now the new password, refused too, gives way to the one set
// aside at its first refusal; the two alternate while the broker refuses
// them, and the service is not asked again at once.
TEST(SignIn, ANewPasswordRefusedTooGivesWayToTheOneSetAside) {
  constexpr char kWrong[] = "RAW-wrong-one-from-the-service-11";
  Rig rig;
  // The broker expects another password for now: every sign-in refused.
  ASSERT_TRUE(rig.broker.start(ts_test::signin_options(rig.config.serial, "RAW-broker-is-out")));
  auto o = service_options(rig.config);
  o.password = kWrong;
  ASSERT_TRUE(rig.service.start(o));
  rig.config.store_password = true;
  rig.config.stored_password = kRaw;
  ASSERT_TRUE(rig.station.start(rig.config));
  // Five refusals of the good one: the service's wrong one is stored.
  ASSERT_TRUE(rig.station.wait_output("set aside as mqttRawPassword.refused", 1, 60s))
      << rig.station.output();
  const std::string stored = rig.station.workdir() + "/mqttRawPassword";
  EXPECT_EQ(ts_test::read_file(stored), kWrong);
  EXPECT_EQ(ts_test::read_file(stored + ".refused"), kRaw);
  // Its first refusal: back to the good one, without asking the service.
  ASSERT_TRUE(rig.station.wait_output("going back to the one set aside", 1, 60s))
      << rig.station.output();
  EXPECT_EQ(ts_test::count_occurrences(
                rig.station.output(),
                "raw password refused by the broker 1 time and the device service was asked "),
            1)
      << rig.station.output();
  EXPECT_EQ(rig.service.requests(), std::vector<std::string>{"ok"});
  EXPECT_EQ(ts_test::read_file(stored), kRaw);
  EXPECT_EQ(ts_test::read_file(stored + ".refused"), kWrong);

  // The broker is mended: the next attempt signs in with the good one.
  rig.broker.stop();
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 120s)) << rig.station.output();
  EXPECT_TRUE(rig.broker.wait_log(std::string(kCommandTopic) + " (QoS 2)", 1, 10s));
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
  auto auth = rig.broker.auth_records();
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth.back().rfind("accept SN0001 ", 0), 0u) << auth.back();
  EXPECT_EQ(rig.service.requests().size(), 1u);
  EXPECT_EQ(ts_test::read_file(stored), kRaw);

  // The next start keeps the good one.
  rig.config.store_password = false;
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 2, 30s)) << rig.station.output();
  EXPECT_EQ(rig.service.requests().size(), 1u);
  const std::string all = rig.station.everything();
  EXPECT_EQ(rig.secrets_found(), "");
  EXPECT_EQ(all.find(kWrong), std::string::npos);
}

// The broker refuses the good stored password for a while (its sign-in back
// end is out) and the device service cannot hand out another one (down, or
// refusing the station). The stored password used to be set aside all the
// same: after the reboot the station had nothing to sign in with and
// rebooted again and again, also once the broker was mended. Now it is kept:
// the five-failure rule reboots once, and the start after that signs in with
// it as soon as the broker takes it again.
struct NoNewPassword {
  const char *name;
  bool service_up;       // false: nothing listens at the service's address
  const char *verdicts;  // requests the service saw
};

class StoredPasswordKept : public ::testing::TestWithParam<NoNewPassword> {};

TEST_P(StoredPasswordKept, WhileTheServiceGivesNoNewOneAndSignsInOnceTheBrokerTakesIt) {
  const NoNewPassword &c = GetParam();
  Rig rig;
  // The broker expects another password for now: every sign-in refused.
  ASSERT_TRUE(rig.broker.start(ts_test::signin_options(rig.config.serial, "RAW-broker-is-out")));
  if (c.service_up) {
    ASSERT_TRUE(rig.service.start(service_options(rig.config)));
    rig.config.app_key = "AK-some-other-key";  // the service refuses the station
  }
  rig.config.store_password = true;
  rig.config.stored_password = kRaw;
  ASSERT_TRUE(rig.station.start(rig.config));
  int status = -1;
  // Five refusals, the renewal that finds nothing, the reboot of the rule.
  ASSERT_TRUE(rig.station.process().wait_exit(90s, &status)) << rig.station.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  const std::string stored = rig.station.workdir() + "/mqttRawPassword";
  EXPECT_EQ(ts_test::read_file(stored), kRaw);
  EXPECT_FALSE(ts_test::file_exists(stored + ".refused"));
  EXPECT_EQ(ts_test::count_occurrences(rig.station.output(),
                                       "stored raw password refused by the broker 5 times and "
                                       "kept: the device service gave no new one; it is used "
                                       "again"),
            1)
      << rig.station.output();
  std::string seen;
  for (const auto &v : rig.service.requests())
    seen += (seen.empty() ? "" : ",") + v;
  EXPECT_EQ(seen, c.verdicts);

  // The broker is mended; the board has rebooted and the station starts
  // again with what it kept.
  rig.broker.stop();
  ASSERT_TRUE(rig.start_broker());
  rig.config.store_password = false;
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 30s)) << rig.station.output();
  EXPECT_TRUE(rig.broker.wait_log(std::string(kCommandTopic) + " (QoS 2)", 1, 10s));
  EXPECT_TRUE(rig.station.process().running());
  EXPECT_EQ(ts_test::count_occurrences(rig.station.board_log(), "reboot\n"), 1);
  EXPECT_EQ(ts_test::read_file(stored), kRaw);
  auto auth = rig.broker.auth_records();
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth.back().rfind("accept SN0001 ", 0), 0u) << auth.back();
  EXPECT_EQ(rig.secrets_found(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredPasswordKept,
                         ::testing::Values(NoNewPassword{"service_down", false, ""},
                                           NoNewPassword{"service_refuses", true, "bad-key"}),
                         [](const ::testing::TestParamInfo<NoNewPassword> &i) {
                           return std::string(i.param.name);
                         });

// ---- What a signed-in station may do at the test broker (tools/mosq_auth) ----
//
// The plugin used to check the sign-in only: a station read every other
// station's commands, sent commands to another station and set another
// station's retained availability. Now it has the rules of tools/rmq_auth:
// its own command topic to read, its own availability and the shared reply
// and report topics of its own product to write.

// A station-like client of SN0001 or SN0002 (mosquitto_pub / mosquitto_sub
// with the cloud's sign-in).
struct StationClient {
  std::string user;
  std::string raw;
  std::vector<std::string> sign_in(int port, const std::string &stamp) const {
    const std::string id = user + "|signmethod=hmacsha1|timestamp=" + stamp;
    char password[32];
    EXPECT_EQ(hmacsha1(raw.c_str(), id.c_str(), password, sizeof password), 28);
    return {"-h", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password, "-i", id};
  }
};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct RulesRig {
  ts_test::TempDir tmp;
  ts_test::Broker broker{tmp.file("broker")};
  ts_test::CloudSubscriber cloud;
  StationClient one{"SN0001", "raw-of-one-4f2a"};
  StationClient two{"SN0002", "raw-of-two-9c1b"};
  bool start() {
    ts_test::BrokerOptions o;
    o.auth = true;
    o.devices[one.user] = one.raw;
    o.devices[two.user] = two.raw;
    return broker.start(o) && cloud.start(broker.port(), "#", tmp.path());
  }
  // One QoS 1 publish by `who`; the broker acknowledges a refused one too.
  bool publish(const StationClient &who, const std::string &topic, const std::string &payload,
               bool retain = false) {
    std::vector<std::string> argv =
        with({"/usr/bin/mosquitto_pub"}, who.sign_in(broker.port(), "1798000000001"));
    argv = with(argv, {"-q", "1", "-t", topic, "-m", payload});
    if (retain)
      argv.push_back("-r");
    ts_test::Child c;
    int status = -1;
    return c.start(argv, {}, "") && c.wait_exit(10s, &status) && status == 0;
  }
  int refusals(const std::string &line) const {
    int n = 0;
    for (const auto &r : broker.auth_records())
      n += r == line ? 1 : 0;
    return n;
  }
};

TEST(StationTopicRules, AStationWritesItsOwnAvailabilityAndItsProductsSharedTopicsOnly) {
  RulesRig rig;
  ASSERT_TRUE(rig.start());
  const struct {
    const char *topic;
    bool passes;
  } cases[] = {
      {"iot/10045/adviceDevice/reply", true},
      {"iot/10045/message/report", true},
      {"iot/10045/SN0001/availability", true},
      {"iot/10045/SN0002/availability", false},          // another station's availability
      {"iot/10045/SN0002/message/adviceDevice", false},  // a command to another station
      {"iot/10045/SN0001/message/adviceDevice", false},  // a command to itself
      {"iot/20000/adviceDevice/reply", false},           // another product's topics
      {"iot/20000/message/report", false},
      {"iot/20000/SN0001/availability", false},
      {"iot/10045/message/report/x", false},
      {"x", false},
  };
  std::set<std::string> expected;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.topic);
    ASSERT_TRUE(rig.publish(rig.one, c.topic, std::string("probe ") + c.topic, true));
    if (c.passes) {
      expected.insert(c.topic);
    } else {
      EXPECT_EQ(rig.refusals(std::string("refuse-topic SN0001 write ") + c.topic), 1);
    }
  }
  // Whatever the broker passed on has reached the cloud before this last one.
  ASSERT_TRUE(rig.publish(rig.two, "iot/10045/message/report", "end"));
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        auto m = rig.cloud.messages();
        return !m.empty() && m.back().payload == "end";
      },
      10s));
  std::set<std::string> passed;
  for (const auto &m : rig.cloud.messages())
    if (m.payload != "end")
      passed.insert(m.topic);
  EXPECT_EQ(passed, expected);

  // Nothing retained on another station's topics either: a new cloud client
  // sees only SN0001's own availability.
  ts_test::CloudSubscriber late;
  ASSERT_TRUE(late.start(rig.broker.port(), "iot/10045/+/availability", rig.tmp.path()));
  ASSERT_TRUE(rig.publish(rig.two, "iot/10045/SN0002/availability", "two-online", true));
  ASSERT_TRUE(late.wait_count(2, 10s));
  auto m = late.messages();
  EXPECT_EQ(m[0].topic + " " + m[0].payload,
            "iot/10045/SN0001/availability probe iot/10045/SN0001/availability");
  EXPECT_EQ(m[1].topic + " " + m[1].payload, "iot/10045/SN0002/availability two-online");
}

TEST(StationTopicRules, AStationReadsItsOwnCommandTopicOnly) {
  RulesRig rig;
  ASSERT_TRUE(rig.start());
  const struct {
    const char *filter;
    bool granted;
  } cases[] = {
      {"iot/10045/SN0002/message/adviceDevice", false},  // another station's commands
      {"iot/10045/+/message/adviceDevice", false},       // every station's commands
      {"iot/10045/#", false},
      {"#", false},
      {"iot/10045/message/report", false},  // the other stations' reports
      {"iot/10045/adviceDevice/reply", false},
      {"iot/20000/SN0001/message/adviceDevice", false},  // another product
      {"iot/10045/SN0001/message/adviceDevice", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string out = rig.tmp.file(std::string("sub-") + std::to_string(&c - cases));
    ts_test::Child sub;
    ASSERT_TRUE(sub.start(with(with({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub"},
                                    rig.one.sign_in(rig.broker.port(), "1798000000002")),
                               {"-d", "-q", "1", "-t", c.filter, "-C", "1"}),
                          {}, out));
    ASSERT_TRUE(ts_test::wait_until(
        [&] { return ts_test::read_file(out).find("Subscribed (mid: 1): ") != std::string::npos; },
        10s))
        << ts_test::read_file(out);
    int status = -1;
    if (!c.granted) {
      EXPECT_NE(ts_test::read_file(out).find("Subscribed (mid: 1): 128"), std::string::npos);
      EXPECT_TRUE(sub.wait_exit(10s, &status));  // "All subscription requests were denied."
      EXPECT_EQ(rig.refusals(std::string("refuse-topic SN0001 subscribe ") + c.filter), 1);
      continue;
    }
    EXPECT_NE(ts_test::read_file(out).find("Subscribed (mid: 1): 1"), std::string::npos);
    ASSERT_TRUE(ts_test::cloud_publish(rig.broker.port(), c.filter, "command for one", 1));
    ASSERT_TRUE(sub.wait_exit(10s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(ts_test::read_file(out).find("\ncommand for one\n"), std::string::npos)
        << ts_test::read_file(out);
  }
  for (const auto &r : rig.broker.auth_records())
    EXPECT_EQ(r.find("raw-of-"), std::string::npos) << r;
}

// A will is a publish too: a station's will on its own availability reaches
// the cloud, one on another station's availability never does.
TEST(StationTopicRules, AStationsWillOnlyOnItsOwnAvailability) {
  RulesRig rig;
  ASSERT_TRUE(rig.start());
  const struct {
    const char *topic;
    bool passes;
  } cases[] = {
      {"iot/10045/SN0002/availability", false},
      {"iot/10045/SN0001/availability", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string out = rig.tmp.file(std::string("will-") + std::to_string(&c - cases));
    ts_test::Child sub;
    ASSERT_TRUE(sub.start(with(with({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub"},
                                    rig.one.sign_in(rig.broker.port(), "1798000000003")),
                               {"-d", "-q", "1", "-t", "iot/10045/SN0001/message/adviceDevice",
                                "--will-topic", c.topic, "--will-payload",
                                std::string("will of one on ") + c.topic, "--will-qos", "1"}),
                          {}, out));
    // Connected (or refused at once): then gone without a DISCONNECT.
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          const std::string o = ts_test::read_file(out);
          return o.find("Subscribed (mid: 1): ") != std::string::npos || !sub.running();
        },
        10s))
        << ts_test::read_file(out);
    sub.kill_now(9);
    const std::string end = std::string("end after ") + c.topic;
    ASSERT_TRUE(rig.publish(rig.two, "iot/10045/message/report", end));
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          for (const auto &m : rig.cloud.messages())
            if (m.payload == end)
              return true;
          return false;
        },
        10s));
    if (c.passes) {
      // The broker publishes the will when it sees the socket close, which
      // may come after the last message: wait for it.
      EXPECT_TRUE(ts_test::wait_until(
          [&] {
            for (const auto &m : rig.cloud.messages())
              if (m.topic == c.topic && m.payload == std::string("will of one on ") + c.topic)
                return true;
            return false;
          },
          10s));
    } else {
      EXPECT_TRUE(ts_test::wait_until(
          [&] { return rig.refusals(std::string("refuse-topic SN0001 write ") + c.topic) == 1; },
          10s));
      for (const auto &m : rig.cloud.messages())
        EXPECT_NE(m.topic, c.topic) << m.payload;
    }
  }
}

// A station's product: the third word of its line in the devices file, or
// the plugin's product option; the shared topics of any other product stay
// closed to it.
TEST(StationTopicRules, AStationsProductIsItsDevicesFileLineOrTheProductOption) {
  ts_test::TempDir tmp;
  ts_test::Broker broker(tmp.file("broker"));
  ASSERT_TRUE(ts_test::write_file(tmp.file("devices"),
                                  "# serial raw [product]\nSN0003 raw-of-three 20000\n"
                                  "SN0004 raw-of-four\n"));
  ts_test::BrokerOptions o;
  o.auth = true;
  o.extra_conf = "plugin_opt_devices_file " + tmp.file("devices") + "\nplugin_opt_product 30000\n";
  ASSERT_TRUE(broker.start(o)) << broker.log();
  ts_test::CloudSubscriber cloud;
  ASSERT_TRUE(cloud.start(broker.port(), "#", tmp.path()));
  const StationClient three{"SN0003", "raw-of-three"};
  const StationClient four{"SN0004", "raw-of-four"};
  const struct {
    const StationClient *who;
    const char *topic;
    bool passes;
  } cases[] = {
      {&three, "iot/20000/message/report", true},
      {&three, "iot/30000/message/report", false},
      {&three, "iot/10045/message/report", false},
      {&four, "iot/30000/adviceDevice/reply", true},
      {&four, "iot/20000/adviceDevice/reply", false},
      {&four, "iot/10045/adviceDevice/reply", false},
  };
  std::set<std::string> expected;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.who->user + " " + c.topic);
    std::vector<std::string> argv =
        with({"/usr/bin/mosquitto_pub"}, c.who->sign_in(broker.port(), "1798000000004"));
    argv = with(argv, {"-q", "1", "-t", c.topic, "-m", c.who->user + " on " + c.topic});
    ts_test::Child pub;
    int status = -1;
    ASSERT_TRUE(pub.start(argv, {}, "") && pub.wait_exit(10s, &status) && status == 0);
    if (c.passes)
      expected.insert(c.who->user + " on " + c.topic);
  }
  ASSERT_TRUE(ts_test::cloud_publish(broker.port(), "iot/end", "end", 1));
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        auto m = cloud.messages();
        return !m.empty() && m.back().payload == "end";
      },
      10s));
  std::set<std::string> passed;
  for (const auto &m : cloud.messages())
    if (m.payload != "end")
      passed.insert(m.payload);
  EXPECT_EQ(passed, expected);
}

TEST(SignIn, ServiceThatNeverAnswersHoldsStartUpOnlyUntilTheTimeLimit) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  auto o = service_options(rig.config);
  o.mode = "hang";
  ASSERT_TRUE(rig.service.start(o));
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.station.wait_output("send_request:", 1, 10s));
  // curl's --max-time of 60 s ends the request; start-up then goes on.
  ASSERT_TRUE(rig.station.wait_output("net ok", 1, 80s)) << rig.station.output();
  ASSERT_TRUE(rig.station.wait_output("no raw MQTT password:", 1, 10s)) << rig.station.output();
  EXPECT_FALSE(ts_test::file_exists(rig.station.workdir() + "/mqttRawPassword"));
  EXPECT_EQ(rig.secrets_found(), "");
}

// No password file and no device service set: curl used to be run with an
// empty URL (its own "(3) URL ... missing" on the console), the station
// signed in with an empty password, was refused five times and rebooted, on
// every start; a renewal even said that a stored password was kept. Now one
// line names the file and the missing settings, no request and no sign-in is
// made, and the station signs in once a technician provides the file.
TEST(SignIn, NoPasswordAndNoDeviceServiceIsNamedOnceAndTheFileIsWaitedFor) {
  const struct {
    const char *name;
    bool keys;  // app_key and app_secret set
    const char *missing;
  } cases[] = {
      {"no settings at all", false, "device_service_url, app_key, app_secret"},
      {"no URL", true, "device_service_url"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.start_broker());
    rig.config.device_service_url = "";
    rig.config.extra_settings = "control_socket = " + rig.tmp.file("control") + "\n";
    if (!c.keys) {
      rig.config.app_key = "";
      rig.config.app_secret = "";
    }
    ASSERT_TRUE(rig.station.start(rig.config));
    const std::string line = "no raw MQTT password: no file mqttRawPassword in " +
                             rig.station.workdir() + " and no device service to ask for one (" +
                             c.missing + " not set); the station signs in once the file is there";
    ASSERT_TRUE(rig.station.wait_output(line, 1, 30s)) << rig.station.output();
    ASSERT_TRUE(rig.station.wait_output("net ok", 1, 10s)) << rig.station.output();
    // tagstationctl says what the station waits for, once start-up has
    // reached the sign-in (the clock wait comes first).
    const std::string page_file = rig.tmp.file("status.out");
    const std::string waited =
        "\n  waiting for   the MQTT password: mqttRawPassword or the device service\n";
    EXPECT_TRUE(ts_test::wait_until(
        [&] {
          ts_test::Child ctl;
          int status = -1;
          return ctl.start({std::string(TAGSTATION_BINARY_DIR) + "/tagstationctl", "-s",
                            rig.tmp.file("control"), "status"},
                           {}, page_file) &&
                 ctl.wait_exit(15s, &status) &&
                 ts_test::read_file(page_file).find(waited) != std::string::npos;
        },
        20s))
        << ts_test::read_file(page_file);
    const std::string before = rig.station.output();
    EXPECT_EQ(before.find("send_request:"), std::string::npos) << before;
    EXPECT_EQ(before.find("URL"), std::string::npos) << before;
    EXPECT_EQ(before.find("clientId:"), std::string::npos) << before;
    EXPECT_TRUE(rig.broker.auth_records().empty());

    // A technician provides the file: the station signs in with it.
    ASSERT_TRUE(ts_test::write_file(rig.station.workdir() + "/mqttRawPassword", kRaw));
    ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 30s)) << rig.station.output();
    const std::string out = rig.station.output();
    EXPECT_EQ(ts_test::count_occurrences(out, "no raw MQTT password:"), 1) << out;
    EXPECT_EQ(ts_test::count_occurrences(out, "saved mqttRawPassword loaded"), 1) << out;
    EXPECT_EQ(out.find("kept"), std::string::npos) << out;
    EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
    auto auth = rig.broker.auth_records();
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].rfind("accept SN0001 ", 0), 0u) << auth[0];
    EXPECT_EQ(rig.secrets_found(), "");
  }
}

// The device service is down at the first start: the station used to sign
// in with an empty password and reboot after five refusals (which asked the
// service again at the next start). Now it does not sign in; it asks the
// service again a minute later and signs in with what it hands out.
TEST(SignIn, ServiceDownAtTheFirstStartIsAskedAgainAMinuteLater) {
  Rig rig;
  ASSERT_TRUE(rig.start_broker());
  ASSERT_TRUE(rig.station.start(rig.config));
  ASSERT_TRUE(rig.station.wait_output("no raw MQTT password:", 1, 30s)) << rig.station.output();
  EXPECT_EQ(ts_test::count_occurrences(rig.station.output(), "send_request:"), 1);
  ASSERT_TRUE(rig.service.start(service_options(rig.config)));
  ASSERT_TRUE(rig.station.wait_output("mqtt_utils_connected", 1, 90s)) << rig.station.output();
  EXPECT_EQ(ts_test::count_occurrences(rig.station.output(), "send_request:"), 2);
  EXPECT_EQ(rig.service.requests(), std::vector<std::string>{"ok"});
  EXPECT_EQ(ts_test::read_file(rig.station.workdir() + "/mqttRawPassword"), kRaw);
  EXPECT_TRUE(rig.broker.auth_records().size() == 1u);
  EXPECT_EQ(rig.station.board_log().find("reboot"), std::string::npos);
  EXPECT_EQ(rig.secrets_found(), "");
}

}  // namespace
