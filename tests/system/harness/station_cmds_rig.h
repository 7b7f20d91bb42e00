// A station for the station-command tests: a test broker, the cloud side
// (a reply/report subscriber and a publisher of commands), the station
// binary on the simulated board with extra settings and environment, and
// optionally the virtual radio module on its serial lines.
//
//   ts_test::CmdRig rig;
//   rig.settings["package_public_key"] = rig.tmp.file("release.pub");
//   ASSERT_TRUE(rig.start());
//   rig.command("1001", "{}", "m1");
//   ASSERT_TRUE(rig.wait_reply("m1", 20s, &reply));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/vradio_fixture.h"

namespace ts_test {

constexpr const char *kRigSerial = "SN0001";
constexpr const char *kRigCommandTopic = "iot/10045/SN0001/message/adviceDevice";
constexpr const char *kRigReplyTopic = "iot/10045/adviceDevice/reply";
constexpr const char *kRigReportTopic = "iot/10045/message/report";

class CmdRig {
 public:
  CmdRig();
  ~CmdRig();
  CmdRig(const CmdRig &) = delete;
  CmdRig &operator=(const CmdRig &) = delete;

  // Starts broker and subscribers (first call only), vradio when
  // with_radio, and the station; waits until the station has subscribed to
  // its command topic. A second start keeps the working folder.
  bool start(bool with_radio = false);
  // SIGKILL to the station (a power cut).
  void stop_station();
  // Publishes a command message of type msg_type with the data object text.
  bool command(const std::string &msg_type, const std::string &data, const std::string &id);
  // The same command published with the retain flag set.
  bool command_retained(const std::string &msg_type, const std::string &data,
                        const std::string &id);
  // Waits for a reply whose message_id is id; stores its payload.
  bool wait_reply(const std::string &id, std::chrono::milliseconds limit, std::string *payload);
  // Waits for a station status report whose message_id is id.
  bool wait_report(const std::string &id, std::chrono::milliseconds limit, std::string *payload);
  // Waits for the station to end; stores its exit status.
  bool wait_exit(std::chrono::milliseconds limit, int *status);

  std::string work(const std::string &name) const {
    return tmp.file("work/" + name);
  }
  std::string output() const;
  std::string board_log() const;
  bool wait_output(const std::string &text, std::chrono::milliseconds limit) const;
  // The station's process id, -1 before start().
  pid_t station_pid() const {
    return station_ != nullptr ? station_->pid() : -1;
  }

  TempDir tmp;
  std::map<std::string, std::string> settings;  // added to or replacing the defaults
  std::map<std::string, std::string> env;       // added to the station's environment
  // false: no savedDevSn, so the station waits for provisioning with every
  // worker thread but the MQTT session running (nothing else drives the
  // status LED), and start() does not wait for a subscription.
  bool provision = true;
  // The broker's options (a TLS listener, sign-in checking, ...); the cloud
  // side signs in as the cloud user when auth is on. The station's
  // mqtt_host/mqtt_port can be replaced through settings.
  BrokerOptions broker_options;
  int command_qos = 2;  // QoS of the cloud's command publishes
  Broker broker{tmp.file("broker")};
  Vradio radio;

 private:
  CloudSubscriber replies_;
  CloudSubscriber reports_;
  std::unique_ptr<Child> station_;
  bool cloud_started_ = false;
  int subscriptions_ = 0;
};

// A TZ value whose local time is about noon now (midnight hours away).
std::string rig_noon_tz();

// The value of `"key": ` in a reply payload up to the next ',' or '}', with
// trailing blanks and the quotes of a string removed; "?" when the key is
// missing.
std::string reply_field(const std::string &reply, const std::string &key);

}  // namespace ts_test
