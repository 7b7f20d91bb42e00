// The station's availability on iot/<product>/<serial>/availability, the
// "1005" reply delivered before the reboot, and brokers that grant less
// than QoS 2, with the real station binary and a real mosquitto. The
// broker's own log gives the order of what it received and sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/board.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/mqtt_relay.h"
#include "system/harness/station_cmds_rig.h"

using namespace std::chrono_literals;

namespace {

constexpr char kAvailability[] = "iot/10045/SN0001/availability";

// The client id of the station's latest run, from its output.
std::string last_client_id(const std::string &out) {
  const std::string key = "clientId:";
  size_t at = out.rfind(key);
  if (at == std::string::npos)
    return "";
  at += key.size();
  return out.substr(at, out.find('\n', at) - at);
}

// Position in log of the broker's receipt of a publish by client on topic,
// from position `from`; npos when none.
size_t received_publish(const std::string &log, const std::string &client, const std::string &topic,
                        size_t from = 0) {
  const std::string head = "Received PUBLISH from " + client + " (";
  for (size_t at = log.find(head, from); at != std::string::npos;
       at = log.find(head, at + head.size())) {
    size_t eol = log.find('\n', at);
    if (log.substr(at, eol - at).find("'" + topic + "'") != std::string::npos)
      return at;
  }
  return std::string::npos;
}

// Index of the first message on topic with payload after index `from`; -1.
int index_of(const std::vector<ts_test::CloudMessage> &all, const std::string &topic,
             const std::string &needle, int from = 0) {
  for (int i = from; i < static_cast<int>(all.size()); i++) {
    if (all[i].topic == topic && all[i].payload.find(needle) != std::string::npos)
      return i;
  }
  return -1;
}

// A TCP relay on loopback between the station and the broker that, once
// armed, holds back the station's next SUBSCRIBE and everything after it,
// as a slow or lossy link holds a segment. It lets the held packets go when
// the station's "online" is among them (the order is right: the broker gets
// the subscription first), or when the test says so. cut() ends both
// connections without a word, as a dead link does; the station connects
// again through it. Everything else passes as it is, both ways.
class SubscribeHold {
 public:
  explicit SubscribeHold(int broker_port) : relay_(broker_port) {
    relay_.filter_up([this](const std::string &packet, std::string *out) { up(packet, out); });
    relay_.on_turn([this](std::string *out) {
      if (holding_ && release_.exchange(false)) {
        holding_ = false;
        *out += kept_;
        kept_.clear();
      }
    });
    (void)relay_.start();
  }
  int port() const {
    return relay_.port();
  }
  void arm() {
    armed_.store(true);
  }
  void cut() {
    relay_.cut();
  }
  void release() {
    release_.store(true);
  }
  // Whether a SUBSCRIBE was held, and whether the station's "online" came
  // behind it.
  bool held() const {
    return held_.load();
  }
  bool online_behind() const {
    return online_behind_.load();
  }

 private:
  // On the relay's thread: station -> broker, one whole packet.
  void up(const std::string &packet, std::string *out) {
    const auto type = static_cast<uint8_t>(packet[0]) >> 4;
    if (!holding_ && type == 8 && armed_.exchange(false)) {
      holding_ = true;
      held_.store(true);
    }
    if (!holding_) {
      *out += packet;
      return;
    }
    kept_ += packet;
    if (type == 3 && packet.find(kAvailability) != std::string::npos) {
      online_behind_.store(true);
      holding_ = false;
      *out += kept_;
      kept_.clear();
    }
  }

  bool holding_ = false;  // relay thread only
  std::string kept_;      // relay thread only
  std::atomic<bool> armed_{false}, release_{false};
  std::atomic<bool> held_{false}, online_behind_{false};
  ts_test::MqttRelay relay_;  // last: its thread stops first
};

TEST(Availability, OnlineAfterSignInAndOfflineFromTheBrokerAfterAKill) {
  ts_test::CmdRig rig;
  rig.settings["mqtt_availability"] = "on";
  ASSERT_TRUE(rig.start()) << rig.output();
  ts_test::CloudSubscriber sub;
  ASSERT_TRUE(sub.start(rig.broker.port(), kAvailability, rig.tmp.path(), false));
  // Retained: a subscriber that comes later still gets it.
  ASSERT_TRUE(sub.wait_count(1, 10s));
  EXPECT_EQ(sub.messages()[0].payload, "online");
  EXPECT_EQ(sub.messages()[0].qos, 1);
  // After every connection, before the station report, and after the
  // subscription to the command topic: the broker takes the station's
  // packets in order, so a command the cloud sends on "online" is
  // delivered. (Regression: "online" went out first, and a command sent at
  // once was dropped by the broker before the new session had subscribed.)
  const std::string client = last_client_id(rig.output());
  ASSERT_TRUE(rig.broker.wait_log("'iot/10045/message/report'", 1, 10s));
  const std::string log = rig.broker.log();
  const size_t online = received_publish(log, client, kAvailability);
  ASSERT_NE(online, std::string::npos) << log;
  EXPECT_LT(online, received_publish(log, client, "iot/10045/message/report"));
  const size_t subscribed = log.find("Received SUBSCRIBE from " + client + "\n");
  ASSERT_NE(subscribed, std::string::npos) << log;
  EXPECT_LT(subscribed, online) << log;
  EXPECT_NE(log.find("Will message specified (7 bytes) (r1, q1)."), std::string::npos) << log;

  // A power cut: the broker publishes the will within 1.5 keep-alive
  // intervals (30 s); a killed process closes its socket, so at once.
  const auto killed = std::chrono::steady_clock::now();
  rig.stop_station();
  ASSERT_TRUE(sub.wait_count(2, 45s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  EXPECT_EQ(sub.messages()[1].payload, "offline");
  std::cout << "offline " << took.count() << " ms after SIGKILL\n";
  ts_test::CloudSubscriber later;
  ASSERT_TRUE(later.start(rig.broker.port(), kAvailability, rig.tmp.path(), false));
  ASSERT_TRUE(later.wait_count(1, 10s));
  EXPECT_EQ(later.messages()[0].payload, "offline");
}

// A cloud that sends a command as soon as it has the station's "online" of
// a new connection gets it answered, however long the station's SUBSCRIBE
// takes to reach the broker: the station subscribes before it says
// "online". The relay cuts the first connection and holds the SUBSCRIBE of
// the next; the command goes out on the "online" that follows the will.
// Regression: "online" went out first and reached the cloud while the
// subscription of the new clean session was still on its way; the broker
// dropped the command and the station stayed deaf to it.
TEST(Availability, ACommandSentOnOnlineIsAnswered) {
  ts_test::CmdRig rig;
  SubscribeHold relay(rig.broker.port());
  ASSERT_GT(relay.port(), 0);
  rig.settings["mqtt_availability"] = "on";
  rig.settings["mqtt_port"] = std::to_string(relay.port());
  ASSERT_TRUE(rig.start()) << rig.output();
  ts_test::CloudSubscriber sub;
  ASSERT_TRUE(sub.start(rig.broker.port(), kAvailability, rig.tmp.path(), false));
  ASSERT_TRUE(sub.wait_count(1, 10s));

  relay.arm();
  relay.cut();
  // "online", the will's "offline", "online" again.
  ASSERT_TRUE(sub.wait_count(3, 30s)) << rig.output();
  EXPECT_EQ(sub.messages()[1].payload, "offline");
  EXPECT_EQ(sub.messages()[2].payload, "online");
  ASSERT_TRUE(rig.command("1002", "{}", "on-online"));
  // The command is at the broker now; the held SUBSCRIBE may follow.
  relay.release();
  EXPECT_TRUE(relay.held());
  EXPECT_TRUE(relay.online_behind()) << "\"online\" went out before the subscription";
  std::string reply;
  EXPECT_TRUE(rig.wait_reply("on-online", 20s, &reply)) << rig.output() << rig.broker.log();
}

// Regression: "1005" replied and rebooted at once, so the reply was lost.
// Now the broker has confirmed the reply (PUBCOMP) before the station goes
// down, with availability "offline" between the two, in every run.
TEST(Availability, RebootReplyReachesTheCloudBeforeTheReboot) {
  ts_test::CmdRig rig;
  ts_test::CloudSubscriber sub;
  bool sub_started = false;
  const bool runs[] = {false, true, false, true};  // availability on?
  for (int run = 0; run < 4; run++) {
    SCOPED_TRACE(run);
    rig.settings["mqtt_availability"] = runs[run] ? "on" : "off";
    ASSERT_TRUE(rig.start()) << rig.output();
    if (!sub_started) {
      ASSERT_TRUE(sub.start(rig.broker.port(), "iot/10045/#", rig.tmp.path(), false));
      sub_started = true;
    }
    const std::string client = last_client_id(rig.output());
    const std::string id = "reboot-" + std::to_string(run);
    ASSERT_TRUE(rig.command("1005", "{}", id));
    int status = 0;
    ASSERT_TRUE(rig.wait_exit(20s, &status)) << rig.output();
    EXPECT_EQ(status, kSimRebootExitStatus);
    ASSERT_NE(rig.board_log().find("\nreboot\n"), std::string::npos);

    // In the broker's log: the reply received and completed, then (with
    // availability) "offline", then the station's connection gone: closed
    // without a word, or ended with a DISCONNECT after its "offline".
    const std::string closed = "Client " + client + " closed its connection";
    const std::string disconnected = "Client " + client + " disconnected";
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          const std::string l = rig.broker.log();
          return l.find(closed) != std::string::npos || l.find(disconnected) != std::string::npos;
        },
        5s))
        << rig.broker.log();
    const std::string log = rig.broker.log();
    const size_t reply = received_publish(log, client, "iot/10045/adviceDevice/reply");
    ASSERT_NE(reply, std::string::npos) << log;
    std::smatch m;
    const std::string after = log.substr(reply);
    ASSERT_TRUE(std::regex_search(after, m, std::regex(", m([0-9]+), 'iot/10045/adviceDevice")));
    const size_t done = log.find("Sending PUBCOMP to " + client + " (m" + m[1].str() + ")", reply);
    ASSERT_NE(done, std::string::npos) << log;
    const size_t gone = std::min(log.find(closed, reply), log.find(disconnected, reply));
    ASSERT_NE(gone, std::string::npos) << log;
    EXPECT_LT(done, gone);
    const size_t offline = received_publish(log, client, kAvailability, done);
    if (runs[run]) {
      EXPECT_LT(offline, gone) << log;
    } else {
      EXPECT_EQ(offline, std::string::npos) << log;
    }

    // And the cloud got the reply, before "offline" when that is on.
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          return index_of(sub.messages(), "iot/10045/adviceDevice/reply", id) >= 0 &&
                 (!runs[run] || index_of(sub.messages(), kAvailability, "offline") >= 0);
        },
        5s));
    if (runs[run]) {
      const auto all = sub.messages();
      const int r = index_of(all, "iot/10045/adviceDevice/reply", id);
      EXPECT_GT(index_of(all, kAvailability, "offline", r), r);
    }
  }
}

// Regression: a planned reboot showed the cloud two "offline" messages, the
// station's own and then the broker's will, because the station dropped the
// connection without a DISCONNECT. Now it disconnects cleanly after its
// "offline": between two "online" messages a subscriber sees exactly one.
// The next run's "online" comes after anything the broker published for the
// connection before, so the count is complete once it is there.
TEST(Availability, APlannedRebootShowsOneOffline) {
  ts_test::CmdRig rig;
  rig.settings["mqtt_availability"] = "on";
  ts_test::CloudSubscriber sub;
  std::vector<std::string> want;
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(rig.start()) << rig.output();
    if (run == 0) {
      ASSERT_TRUE(sub.start(rig.broker.port(), kAvailability, rig.tmp.path(), false));
    }
    want.emplace_back("online");
    ASSERT_TRUE(sub.wait_count(want.size(), 20s)) << rig.output();
    if (run == 2)
      break;
    const std::string client = last_client_id(rig.output());
    ASSERT_TRUE(rig.command("1005", "{}", "reboot-" + std::to_string(run)));
    int status = 0;
    ASSERT_TRUE(rig.wait_exit(20s, &status)) << rig.output();
    EXPECT_EQ(status, kSimRebootExitStatus);
    EXPECT_TRUE(rig.broker.wait_log("Client " + client + " disconnected", 1, 5s))
        << rig.broker.log();
    want.emplace_back("offline");
  }
  std::vector<std::string> seen;
  for (const auto &m : sub.messages())
    seen.push_back(m.payload);
  EXPECT_EQ(seen, want) << rig.broker.log();
}

TEST(Availability, ABrokerGrantingLessThanAskedIsLoggedWithTheSetting) {
  const std::string line =
      "mqtt: the broker granted QoS 1 on the command topic, not 2: set mqtt_qos = 1 for this "
      "broker";
  {
    // The default QoS 2: the grant is logged, once per connection (the
    // broker drops the station over its QoS 2 publish, so there are several).
    ts_test::CmdRig rig;
    rig.broker_options.max_qos = 1;
    rig.command_qos = 1;
    ASSERT_TRUE(rig.start()) << rig.output();
    EXPECT_TRUE(rig.wait_output(line, 5s)) << rig.output();
    const std::string out = rig.output();
    EXPECT_LE(ts_test::count_occurrences(out, line),
              ts_test::count_occurrences(out, "mqtt_utils_connected"));
  }
  {
    // mqtt_qos = 1: no complaint, the report and a reply go out at QoS 1.
    ts_test::CmdRig rig;
    rig.broker_options.max_qos = 1;
    rig.command_qos = 1;
    rig.settings["mqtt_qos"] = "1";
    ASSERT_TRUE(rig.start()) << rig.output();
    ASSERT_TRUE(rig.command("5003", "{}", "q-1"));
    EXPECT_TRUE(rig.wait_report("q-1", 10s, nullptr)) << rig.output();
    const std::string client = last_client_id(rig.output());
    const std::string log = rig.broker.log();
    const size_t report = received_publish(log, client, "iot/10045/message/report");
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_EQ(
        log.compare(report, std::string("Received PUBLISH from " + client + " (d0, q1").size(),
                    "Received PUBLISH from " + client + " (d0, q1"),
        0);
    EXPECT_NE(log.find(" 1 iot/10045/SN0001/message/adviceDevice"), std::string::npos);
    EXPECT_EQ(rig.output().find("granted QoS"), std::string::npos);
    EXPECT_EQ(ts_test::count_occurrences(rig.output(), "mqtt_utils_connected"), 1);
  }
}

}  // namespace
