// The station binary set up for cloud tests: a settings file pointing at a
// test broker and device service, the simulated board, a provisioned serial
// number, optionally a stored raw password, a time zone whose midnight is
// hours away. The process is stopped on destruction whatever happened.
//
//   ts_test::CloudStation st(tmp.file("station"));
//   ts_test::CloudStationConfig c;
//   c.mqtt_port = broker.port();
//   c.stored_password = "raw";  // or device_service_url + ca_bundle
//   ASSERT_TRUE(st.start(c));
//   st.wait_output("mqtt_utils_connected", 1, 20s);
//   EXPECT_EQ(ts_test::secrets_in(st.everything(), secrets), "");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"

namespace ts_test {

struct CloudStationConfig {
  std::string serial = "SN0001";
  std::string product_id = "10045";
  std::string mqtt_host = "127.0.0.1";
  int mqtt_port = 1883;
  std::string device_service_url;  // empty: the setting is left out
  std::string ca_bundle;           // CURL_CA_BUNDLE for the station's curl
  std::string app_key = "AK-test-application-key";
  std::string app_secret = "AS-test-application-secret-0123456";
  std::string old_password = "24680";
  bool store_password = false;  // write stored_password to mqttRawPassword first
  std::string stored_password;
  std::string extra_settings;  // "key = value" lines appended to the settings file
};

class CloudStation {
 public:
  explicit CloudStation(const std::string &dir);
  ~CloudStation();
  CloudStation(const CloudStation &) = delete;
  CloudStation &operator=(const CloudStation &) = delete;

  // Writes the files and starts the binary in dir()/work. A second start
  // keeps the working folder (files the first run left stay).
  bool start(const CloudStationConfig &config);
  // SIGKILL to the station's process group.
  void stop();
  Child &process() {
    return *child_;
  }

  std::string workdir() const {
    return dir_ + "/work";
  }
  std::string output() const;     // standard output and error of every run
  std::string logs() const;       // all daily log files
  std::string board_log() const;  // simulated board commands
  std::string everything() const {
    return output() + logs() + board_log();
  }
  // Waits until the output holds `text` at least `count` times.
  bool wait_output(const std::string &text, int count, std::chrono::milliseconds limit) const;
  // Number of the station's threads named `name` right now.
  int threads_named(const std::string &name) const;

 private:
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// A signing-in broker and a station that signs in with a stored raw
// password, in one temporary folder. The broker starts only on
// start_broker(), so tests can leave it absent at first.
struct StoredPasswordRig {
  explicit StoredPasswordRig(const std::string &raw);
  // Starts the broker, admitting the station with `expected_raw` (the stored
  // password unless a test wants the sign-in refused).
  bool start_broker() {
    return start_broker(raw);
  }
  bool start_broker(const std::string &expected_raw);
  // The names of the sign-in secrets found in everything the station wrote.
  std::string secrets_found() const;

  std::string raw;
  TempDir tmp;
  Broker broker{tmp.file("broker")};
  CloudStation station{tmp.file("station")};
  CloudStationConfig config;
};

// A POSIX TZ value whose local time is about noon now, so the nightly reboot
// at 00:00:10 is hours away.
std::string far_from_midnight_tz();

// The names of the secrets (name, value) that occur in text, comma-separated;
// empty when none does. Empty values are skipped.
std::string secrets_in(const std::string &text,
                       const std::vector<std::pair<std::string, std::string>> &secrets);

// The secrets of a sign-in: raw password, application key and secret, the
// request digest, and the MQTT password derived for every client identifier
// logged in text ("clientId:<id>").
std::vector<std::pair<std::string, std::string>> signin_secrets(const CloudStationConfig &config,
                                                                const std::string &raw_password,
                                                                const std::string &text);

}  // namespace ts_test
