// A whole tag command path for system tests: mosquitto on loopback, the
// virtual radio module on three pseudo-terminals, and the real station
// wired to both, with the cloud side subscribed to the reply and report
// topics.
//
//   ts_sys::TagRig rig;
//   ASSERT_TRUE(rig.start()) << rig.why();
//   rig.publish(ts_sys::command("m1", "3015", R"({"lights":[{"sn":"00a1b2c3"}]})"));
//   ts_sys::Reply r;
//   ASSERT_TRUE(rig.wait_reply("m1", &r));
//
// start() skips nothing by itself: tests begin with REQUIRE_RIG(), which
// skips when the station's reachability probe cannot work on this machine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/rig_description.h"
#include "system/harness/vradio_fixture.h"

namespace ts_sys {

using namespace std::chrono_literals;

// The station binary on a simulated board in a fresh temporary folder: a
// settings file (loopback probe, simulated board, the broker on loopback),
// the provisioning files savedDevSn "TS0001" and mqttRawPassword, and a
// time zone whose midnight is hours away. Output goes to a file. (Named
// apart from station_harness.h's Station: both live in system_harness.)
class RigStation {
 public:
  // The station's folder: a new one in base (the bench's --workbase).
  explicit RigStation(const std::string &base = "/tmp");
  // A value of the rig description (scripts/lib/rig.table) the common
  // settings are written from: "lines" (the module's folder), "probe",
  // "mqtt_host", "mqtt_port", ... (see rig_description.h).
  void place(const std::string &name, const std::string &value) {
    places_[name] = value;
  }
  // A setting of this station's own, over the common ones.
  void set(const std::string &key, const std::string &value) {
    settings_[key] = value;
    dropped_.erase(key);
  }
  // Leaves a key out of the settings file.
  void drop(const std::string &key) {
    settings_.erase(key);
    dropped_.insert(key);
  }
  // Environment for the station process (TZ is a zone where it is about noon).
  void env(const std::string &key, const std::string &value) {
    env_[key] = value;
  }
  // A command the station runs under (e.g. {"ip", "netns", "exec", ns} to
  // put it in a namespace of tools/netrig); empty: none.
  void wrap(const std::vector<std::string> &prefix) {
    wrap_ = prefix;
  }
  bool start();
  // Sends sig to the station's process group and waits up to limit for it
  // to end (a wrapped station, e.g. under a profiler, may want SIGTERM).
  bool stop(int sig, std::chrono::milliseconds limit);
  std::string output() const;
  bool wait_for(const std::string &text, std::chrono::milliseconds limit = 10s) const;
  int count(const std::string &text) const;
  bool running() {
    return child_.running();
  }
  pid_t pid() const {
    return child_.pid();
  }
  std::string work_file(const std::string &name) const {
    return work_ + "/" + name;
  }
  const std::string &work_dir() const {
    return work_;
  }

 private:
  ts_test::TempDir dir_;
  std::string work_, board_;
  ts_test::rig_values places_;
  std::map<std::string, std::string> settings_;
  std::set<std::string> dropped_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> wrap_;
  ts_test::Child child_;
};

constexpr const char *kStationSn = "TS0001";
constexpr const char *kCommandTopic = "iot/10045/TS0001/message/adviceDevice";
constexpr const char *kReplyTopic = "iot/10045/adviceDevice/reply";
constexpr const char *kReportTopic = "iot/10045/message/report";

// A command reply as the cloud sees it.
struct Reply {
  std::string device_id, message_id, msg, product_id;
  bool success = false;
  std::string raw;
};

// A tag status report ("9007").
struct TagReport {
  std::string message_id, scene;
  std::vector<std::pair<std::string, std::string>> lights;  // sn, battery (as sent)
  bool strings = true;  // every sn and battery was a JSON string
  std::string raw;
};

// The envelope the cloud sends: "msg" is the body text as a JSON string.
std::string envelope(const std::string &id, const std::string &body);
// A command with the given type and data object (JSON text).
std::string command(const std::string &id, const std::string &type, const std::string &data);

// False (with the reason) when the station's reachability probe cannot get
// an answer from 127.0.0.1 on this machine.
bool rig_usable(std::string *why);

// Tag command data (JSON text) the command tests share: a light-on for one
// tag in colour 1 for `duration` seconds, a label update for tag 00a1b2c4
// and a rule broadcast in colour 2.
std::string light_on_data(const std::string &sn, const std::string &duration);
constexpr const char *kLabelData =
    R"({"sn":"00a1b2c4","label1":"7","label2":"1234","label3":"5678"})";
constexpr const char *kRuleData = R"({"labelConfig":{"label1Rule":"1"},"color":"2"})";

}  // namespace ts_sys

// In a GoogleTest body or SetUp(): skips the test (with the reason) unless
// ts_sys::rig_usable() holds.
#define REQUIRE_RIG()               \
  do {                              \
    std::string why_;               \
    if (!ts_sys::rig_usable(&why_)) \
      GTEST_SKIP() << why_;         \
  } while (0)

namespace ts_sys {

class TagRig {
 public:
  TagRig();
  ~TagRig();
  TagRig(const TagRig &) = delete;
  TagRig &operator=(const TagRig &) = delete;

  // Starts broker, vradio (with vradio_args), the cloud subscribers and the
  // station (settings added or replaced by `settings`; `prepare` may write
  // files into the station's working folder first), and waits until the
  // station has subscribed to its command topic.
  bool start(const std::map<std::string, std::string> &settings = {},
             const std::vector<std::string> &vradio_args = {"--unit-ms", "50"},
             const std::function<void(RigStation &)> &prepare = {});
  const std::string &why() const {
    return why_;
  }

  bool publish(const std::string &payload);
  // All replies so far, in arrival order.
  std::vector<Reply> replies() const;
  // Waits for the reply with this message_id (the first one).
  bool wait_reply(const std::string &id, Reply *out, std::chrono::milliseconds limit = 10s) const;
  // Tag status reports so far (station status reports are left out).
  std::vector<TagReport> tag_reports() const;
  bool wait_tag_reports(size_t count, std::chrono::milliseconds limit) const;

  // The broker (after start()), e.g. for a restart.
  ts_test::Broker &broker() {
    return *broker_;
  }

  int broker_port() const {
    return broker_->port();
  }

  // Head frames the module received after seq `after`.
  std::vector<ts_test::VradioFrame> heads(uint64_t after = 0) const;

  ts_test::Vradio vradio;
  RigStation station;
  // Options of the broker that start() starts (set before start()).
  ts_test::BrokerOptions broker_options;

 private:
  ts_test::TempDir tmp_;
  std::unique_ptr<ts_test::Broker> broker_;
  ts_test::CloudSubscriber replies_;
  ts_test::CloudSubscriber reports_;
  std::string why_;
};

// Sends `count` light-ons ("F0", "F1", ...) one after the other; true when
// each was answered "ok" and the module got exactly one head and one good
// payload for each (else *why says what was missing).
bool light_ons_carried_out(TagRig &rig, int count, std::string *why);

}  // namespace ts_sys
