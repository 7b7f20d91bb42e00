// The uplink buffer's window over a shaped link (tools/netrig): at QoS 2 it
// stays within what the broker takes in flight from one client, at QoS 1 a
// window far larger than a QoS 2 broker allows keeps every report once and
// in order through a cut. The broker and the cloud's clients run in one
// network namespace, the station in the other; each test makes a rig of its
// own (named after the process) and skips when no rig can be made here
// (netrig check, exit 77).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;

namespace {

const std::string kNetrig = std::string(TAGSTATION_SOURCE_DIR) + "/tools/netrig/netrig.sh";
// A subnet of its own, beside the one of 96_wan_rig_test.
constexpr char kBrokerAddr[] = "10.213.4.1";
constexpr char kStationAddr[] = "10.213.4.2";
constexpr char kEventSerial[] = "00A1B2C4";  // the tag whose light-offs the tests make

int netrig(const std::string &name, const std::string &args, std::string *said = nullptr) {
  const std::string cmd = std::string("NETRIG_BRK_ADDR=") + kBrokerAddr +
                          " NETRIG_STA_ADDR=" + kStationAddr + " NETRIG_PREFIX=30 " + kNetrig +
                          " -n " + name + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (said != nullptr)
      said->append(buf, n);
  }
  const int rc = pclose(p);
  return rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ip_tool() {
  for (const char *p : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0)
      return p;
  }
  return "ip";
}

// The battery values of the light-off reports of kEventSerial, in arrival
// order (the tests number the light-offs by their battery value).
std::vector<int> light_offs(const std::vector<ts_sys::TagReport> &reports) {
  std::vector<int> out;
  for (const auto &r : reports) {
    std::string s = r.lights.empty() ? "" : r.lights[0].first;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    if (r.scene == "2" && s == kEventSerial)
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

class WanWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    name_ = "v" + std::to_string(getpid() % 10000000);
    std::string why;
    const int rc = netrig(name_, "check", &why);
    if (rc == 77)
      GTEST_SKIP() << why;
    ASSERT_EQ(rc, 0) << "netrig check: " << why;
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
    rig.reset();  // everything started in the rig ends before the rig goes
    if (home_ns_ >= 0) {
      (void)setns(home_ns_, CLONE_NEWNET);
      (void)close(home_ns_);
    }
    if (rig_up_)
      (void)netrig(name_, "down");
  }

  void link(const std::string &args) {
    ASSERT_EQ(netrig(name_, args), 0) << "netrig " << args;
  }

  // Light-offs from..to of kEventSerial, numbered by their battery value.
  void light_off_range(int from, int to) {
    for (int i = from; i <= to; ++i)
      ASSERT_TRUE(
          rig->vradio.command(std::string("report ") + kEventSerial + " 82 " + std::to_string(i)));
  }

  // Every light-off 1..n at the cloud, each once and in order. A last one
  // (n + 1) goes after them: the station sends in order and the broker
  // delivers one client's messages in order, so once it is in, a copy of
  // any of the others sent again would be in too.
  void expect_each_once_in_order(int n) {
    ASSERT_NO_FATAL_FAILURE(light_off_range(n + 1, n + 1));
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          const auto got = light_offs(rig->tag_reports());
          return std::find(got.begin(), got.end(), n + 1) != got.end();
        },
        120s))
        << "got " << light_offs(rig->tag_reports()).size() << " of " << n + 1 << "\n"
        << rig->station.output();
    const std::vector<int> got = light_offs(rig->tag_reports());
    EXPECT_EQ(got, one_to(n + 1)) << "once each, in order: " << differences(got, n + 1) << "\n"
                                  << session_lines();
  }

  // What differs from 1..n once each in order: the numbers missing, those
  // more than once, the first place out of order.
  static std::string differences(const std::vector<int> &got, int n) {
    std::map<int, int> seen;
    for (int v : got)
      seen[v]++;
    std::string missing, twice, order;
    for (int i = 1; i <= n; ++i) {
      if (seen[i] == 0)
        missing += " " + std::to_string(i);
      if (seen[i] > 1)
        twice += " " + std::to_string(i) + "x" + std::to_string(seen[i]);
    }
    for (size_t i = 1; i < got.size() && order.empty(); ++i) {
      if (got[i] <= got[i - 1])
        order = std::to_string(got[i]) + " after " + std::to_string(got[i - 1]);
    }
    return "missing:" + missing + "; more than once:" + twice + "; out of order: " + order;
  }

  // The station's lines about its session and its buffer.
  std::string session_lines() {
    std::string out;
    const std::string all = rig->station.output();
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos)
        end = all.size();
      const std::string line = all.substr(at, end - at);
      if (line.find("mqtt") != std::string::npos && line.find("status_report") == std::string::npos)
        out += line + "\n";
      else if (line.find("uplink") != std::string::npos)
        out += line + "\n";
      at = end + 1;
    }
    return out;
  }

  std::unique_ptr<ts_sys::TagRig> rig;

 private:
  std::string name_;
  bool rig_up_ = false;
  int home_ns_ = -1;
};

// A broker that takes 5 QoS 2 messages in flight per client
// (max_inflight_messages 5; mosquitto drops a client's QoS 2 publishes
// beyond it), and a station told so: a wave of light-offs, far more than
// the window, goes out 5 at a time, and every one arrives once and in
// order, on one connection. With the window of 16 the station had, the
// broker dropped what was beyond its 5.
TEST_F(WanWindowTest, Qos2WindowStaysWithinWhatTheBrokerTakes) {
  ASSERT_NO_FATAL_FAILURE(link("shape 20"));
  rig->broker_options.extra_conf = "max_inflight_messages 5\n";
  ASSERT_TRUE(rig->start(
      {{"uplink_buffer", "1000"}, {"uplink_window", "auto"}, {"mqtt_broker_inflight", "5"}},
      {"--unit-ms", "50", "--events", "back"}))
      << rig->why();
  EXPECT_EQ(rig->station.count("uplink buffer: window of 5 messages\n"), 1)
      << rig->station.output();
  constexpr int kWave = 200;
  ASSERT_NO_FATAL_FAILURE(light_off_range(1, kWave));
  ASSERT_NO_FATAL_FAILURE(expect_each_once_in_order(kWave));
  EXPECT_EQ(rig->station.count("mqtt: connection lost"), 0) << rig->station.output();
  EXPECT_EQ(rig->station.count("mqtt_utils_connected"), 1);
}

// At QoS 1 the window of `uplink_window = auto` is 256: after a first part
// of a wave has arrived, the link is cut from the station to the broker
// and the rest of the wave is made into the cut, so that a whole window is
// handed to the library while the broker acknowledges nothing. The station
// ends the connection (keep-alive 4 s) and after the heal sends what the
// broker never took: every light-off arrives once and in order. (A window
// that did not fit the socket's send buffer left publishes in the
// library's own queue at the loss, which went out first on the next
// connection, ahead of the older ones sent again.)
TEST_F(WanWindowTest, Qos1LargerWindowKeepsEveryReportOnceAndInOrderThroughACut) {
  ASSERT_NO_FATAL_FAILURE(link("shape 50"));
  ASSERT_TRUE(rig->start({{"mqtt_qos", "1"},
                          {"uplink_buffer", "1000"},
                          {"uplink_window", "auto"},
                          {"mqtt_keepalive_s", "4"}},
                         {"--unit-ms", "50", "--events", "back"}))
      << rig->why();
  ASSERT_EQ(rig->station.count("uplink buffer: window of 256 messages\n"), 1)
      << rig->station.output();
  constexpr int kBefore = 20;
  constexpr int kWave = 300;
  ASSERT_NO_FATAL_FAILURE(light_off_range(1, kBefore));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return light_offs(rig->tag_reports()).size() >= static_cast<size_t>(kBefore); }, 60s))
      << rig->station.output();
  ASSERT_NO_FATAL_FAILURE(link("partition up"));
  ASSERT_NO_FATAL_FAILURE(light_off_range(kBefore + 1, kWave));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig->station.count("mqtt_server_light_status_report\n") >= kWave; }, 60s))
      << rig->station.output();
  ASSERT_TRUE(rig->station.wait_for("mqtt: connection lost", 60s)) << rig->station.output();
  EXPECT_EQ(light_offs(rig->tag_reports()).size(), static_cast<size_t>(kBefore))
      << "nothing passed the cut";
  ASSERT_NO_FATAL_FAILURE(link("heal"));
  ASSERT_TRUE(
      ts_test::wait_until([&] { return rig->station.count("mqtt_utils_connected") >= 2; }, 120s))
      << rig->station.output();
  ASSERT_NO_FATAL_FAILURE(expect_each_once_in_order(kWave));
}

}  // namespace
