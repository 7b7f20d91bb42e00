// The station over a slow, lossy or cut link (tools/netrig): the broker and
// the cloud's clients in one network namespace, the station in the other,
// joined by a shaped link. Each test makes a rig of its own (named after the
// process) and skips when no rig can be made here (netrig check, exit 77).
//
// The test process moves itself into the broker's namespace before it
// starts anything, so mosquitto, its clients and the virtual radio module's
// control socket are on the broker side; the station runs under
// "ip netns exec <station namespace>" and reaches the broker at the rig's
// address only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;

namespace {

const std::string kNetrig = std::string(TAGSTATION_SOURCE_DIR) + "/tools/netrig/netrig.sh";
constexpr char kBrokerAddr[] = "10.213.0.1";
constexpr char kAvailabilityTopic[] = "iot/10045/TS0001/availability";
constexpr char kTag[] = "00a1b2c3";       // lit by the light-ons
constexpr char kEventTag[] = "00a1b2c4";  // its light-offs made by the test

// Runs the rig tool with arguments; returns its exit code (-1: not run).
int netrig(const std::string &name, const std::string &args) {
  const std::string cmd = kNetrig + " -n " + name + " " + args + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  return rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The iproute2 tool by its full path (the station's environment has no PATH).
std::string ip_tool() {
  for (const char *p : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0)
      return p;
  }
  return "ip";
}

// The light-off reports of serial `sn` (lower case) so far: their battery
// values, in arrival order.
std::vector<int> light_offs(const std::vector<ts_sys::TagReport> &reports, const std::string &sn) {
  std::vector<int> out;
  for (const auto &r : reports) {
    std::string s = r.lights.empty() ? "" : r.lights[0].first;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (r.scene == "2" && s == sn)
      out.push_back(std::atoi(r.lights[0].second.c_str()));
  }
  return out;
}

std::vector<int> one_to(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i)
    v.push_back(i);
  return v;
}

class WanRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    name_ = "w" + std::to_string(getpid() % 10000000);
    const int rc = netrig(name_, "check");
    if (rc == 77)
      GTEST_SKIP() << "netrig cannot make a rig here (see tools/netrig/netrig.sh check)";
    ASSERT_EQ(rc, 0) << "netrig check";
    ASSERT_EQ(netrig(name_, "up"), 0) << "netrig up";
    rig_up_ = true;
    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int brk = open(("/run/netns/" + name_ + "-brk").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    ASSERT_GE(brk, 0);
    ASSERT_EQ(setns(brk, CLONE_NEWNET), 0) << "into the broker's namespace";
    (void)close(brk);
    rig = std::make_unique<ts_sys::TagRig>();
    rig->broker_options.also_listen_on = kBrokerAddr;
    rig->station.wrap({ip_tool(), "netns", "exec", name_ + "-sta"});
    rig->station.set("mqtt_host", kBrokerAddr);
  }

  void TearDown() override {
    availability_.stop();
    rig.reset();  // everything started in the rig ends before the rig goes
    if (home_ns_ >= 0) {
      (void)setns(home_ns_, CLONE_NEWNET);
      (void)close(home_ns_);
    }
    if (rig_up_)
      (void)netrig(name_, "down");
  }

  // Shapes the link, cuts it or heals it (netrig's shape/partition/heal).
  void link(const std::string &args) {
    ASSERT_EQ(netrig(name_, args), 0) << "netrig " << args;
  }

  // Starts the broker, module, cloud clients and the station with the
  // availability messages on and a subscriber to them.
  void start(std::map<std::string, std::string> settings) {
    settings["mqtt_availability"] = "on";
    ASSERT_TRUE(rig->start(settings, {"--unit-ms", "50", "--events", "back"})) << rig->why();
    ASSERT_TRUE(availability_.start(rig->broker_port(), kAvailabilityTopic, tmp_.path(), false));
    ASSERT_TRUE(availability_.wait_count(1, 20s)) << "the station's \"online\"";
  }

  // Sends a light-on for kTag and waits for its one reply; returns the head
  // frames the module got for it (after the frame sequence number `after`).
  void light_on(const std::string &id) {
    const std::string hex_sn = kTag;
    ASSERT_TRUE(rig->publish(ts_sys::command(id, "3015", ts_sys::light_on_data(hex_sn, "10"))));
    ts_sys::Reply r;
    ASSERT_TRUE(rig->wait_reply(id, &r, 60s)) << rig->station.output();
    EXPECT_EQ(r.msg, "ok");
  }

  std::string reports_text() {
    std::string t;
    for (const auto &r : rig->tag_reports())
      t += r.raw + "\n";
    return t;
  }

  int replies_to(const std::string &id) {
    int n = 0;
    for (const auto &r : rig->replies())
      n += r.messageId == id ? 1 : 0;
    return n;
  }

  std::vector<std::string> availability() {
    std::vector<std::string> out;
    for (const auto &m : availability_.messages())
      out.push_back(m.payload);
    return out;
  }

  std::unique_ptr<ts_sys::TagRig> rig;
  std::string name_;

 private:
  bool rig_up_ = false;
  int home_ns_ = -1;
  ts_test::TempDir tmp_;
  ts_test::CloudSubscriber availability_;
};

// A silent partition of about 10 s (every packet dropped both ways, nothing
// answers) with a keep-alive of 4 s: the station ends the connection while
// the link is still cut, within 1.5 keep-alives of its last word (the kernel
// gives up on its unacknowledged ping), says why, and the broker sends the
// will. Light-offs made meanwhile are kept; after the heal the station
// reconnects by itself, sends them once each and in order before anything
// else, and answers the next command: it is not deaf.
TEST_F(WanRigTest, SilentPartitionIsNoticedAndHealed) {
  ASSERT_NO_FATAL_FAILURE(link("shape 20"));
  ASSERT_NO_FATAL_FAILURE(start({{"mqtt_keepalive_s", "4"}, {"uplink_buffer", "1000"}}));
  ASSERT_NO_FATAL_FAILURE(light_on("before"));

  ASSERT_NO_FATAL_FAILURE(link("partition both"));
  ASSERT_TRUE(rig->station.wait_for("mqtt: connection lost", 30s)) << rig->station.output();
  EXPECT_TRUE(rig->station.wait_for("mqtt: connection lost: no acknowledgement", 1s))
      << "the reason is logged\n"
      << rig->station.output();
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        auto a = availability();
        return std::find(a.begin(), a.end(), "offline") != a.end();
      },
      30s))
      << "the broker sends the will once the station is silent";

  // Made while the link is cut: kept in the buffer.
  constexpr int kKept = 20;
  for (int i = 1; i <= kKept; ++i)
    ASSERT_TRUE(rig->vradio.command("report 00A1B2C4 82 " + std::to_string(i)));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig->station.count("mqtt_server_light_status_report\n") >= kKept; }, 20s))
      << rig->station.output();
  ASSERT_NO_FATAL_FAILURE(link("heal"));

  ASSERT_TRUE(
      ts_test::wait_until([&] { return rig->station.count("mqtt_utils_connected") >= 2; }, 120s))
      << rig->station.output();
  ASSERT_TRUE(rig->wait_tag_reports(kKept, 60s)) << rig->station.output();
  ASSERT_NO_FATAL_FAILURE(light_on("after"));
  ASSERT_TRUE(ts_test::wait_until([&] { return availability().size() >= 3; }, 20s));
  // The report of the first light-on was on the way when the link was cut,
  // or confirmed before: either way it arrives once, as does the second's.
  ASSERT_TRUE(
      ts_test::wait_until([&] { return light_offs(rig->tag_reports(), kTag).size() >= 2; }, 20s))
      << reports_text();
  EXPECT_EQ(light_offs(rig->tag_reports(), kTag).size(), 2u) << reports_text();
  EXPECT_EQ(light_offs(rig->tag_reports(), kEventTag), one_to(kKept)) << "once each, in order\n"
                                                                      << reports_text();
  EXPECT_EQ(replies_to("before"), 1);
  EXPECT_EQ(replies_to("after"), 1);
  EXPECT_EQ(availability(), (std::vector<std::string>{"online", "offline", "online"}));
}

}  // namespace
