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
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/mqtt_relay.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;

namespace {

const std::string kNetrig = std::string(TAGSTATION_SOURCE_DIR) + "/tools/netrig/netrig.sh";
constexpr char kBrokerAddr[] = "10.213.0.1";
constexpr char kAvailabilityTopic[] = "iot/10045/TS0001/availability";
constexpr char kTag[] = "00a1b2c3";       // lit by the light-ons
constexpr char kEventTag[] = "00a1b2c4";  // its light-offs made by the test

// Runs the rig tool with arguments; returns its exit code (-1: not run). The
// rig's addresses are the ones these tests use, whatever the environment says.
int netrig(const std::string &name, const std::string &args) {
  const std::string cmd = std::string("NETRIG_BRK_ADDR=") + kBrokerAddr +
                          " NETRIG_STA_ADDR=10.213.0.2 NETRIG_PREFIX=30 " + kNetrig + " -n " +
                          name + " " + args + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  return rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The rig tool's check: its exit code, and in `why` what it said (the reason
// no rig can be made here).
int netrig_check(const std::string &name, std::string *why) {
  const std::string cmd = kNetrig + " -n " + name + " check 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    why->append(buf, n);
  const int rc = pclose(p);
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

// A TCP relay between the station and the broker that hands the station
// every QoS 2 PUBLISH whose payload holds `mark` twice: as it came, and at
// once again with the DUP flag set and the same packet id, as a broker does
// when it delivers again a message it has no PUBREC for. The copy reaches
// the station before the broker's PUBREL can, so the station holds both
// before the exchange of the first is complete. Everything else passes as
// it is, both ways.
class DupRelay {
 public:
  DupRelay(const std::string &listen_addr, int broker_port, std::string mark)
      : mark_(std::move(mark)), relay_(broker_port, listen_addr) {
    relay_.filter_down([this](const std::string &packet, std::string *out) {
      *out += packet;
      const auto head = static_cast<uint8_t>(packet[0]);
      if ((head >> 4) == 3 && ((head >> 1) & 3) == 2 && packet.find(mark_) != std::string::npos) {
        std::string copy = packet;
        copy[0] = static_cast<char>(head | 0x08);
        *out += copy;
        doubled_.fetch_add(1);
      }
    });
    (void)relay_.start();
  }
  int port() const {
    return relay_.port();
  }
  // Messages doubled so far.
  int doubled() const {
    return doubled_.load();
  }

 private:
  std::string mark_;
  std::atomic<int> doubled_{0};
  ts_test::MqttRelay relay_;  // last: its thread stops first
};

// What a long partition run prints: when the station and the cloud showed
// each step, counted from the cut (polled every 20 ms by a thread of its
// own), printed when it goes.
class Timeline {
 public:
  Timeline(std::chrono::steady_clock::time_point cut, ts_sys::TagRig &rig,
           std::function<std::vector<std::string>()> availability)
      : cut_(cut), rig_(rig), availability_(std::move(availability)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Timeline() {
    stop_.store(true);
    thread_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &[t, what] : events_)
      printf("timeline: +%6.1f s  %s\n", t, what.c_str());
    (void)fflush(stdout);
  }
  void mark(const std::string &what) {
    std::lock_guard<std::mutex> g(mu_);
    events_.emplace_back(since_cut(), what);
  }

 private:
  double since_cut() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - cut_).count();
  }
  void once(const std::string &what, bool now) {
    if (now && done_.insert(what).second)
      mark(what);
  }
  void run() {
    while (!stop_.load()) {
      const std::string out = rig_.station.output();
      size_t p = out.find("mqtt: connection lost: ");
      if (p != std::string::npos)
        once("station: " + out.substr(p, out.find('\n', p) - p), true);
      for (int n = 1; n <= 20; ++n) {
        once("station: failure " + std::to_string(n),
             out.find("mqtt net failure_times = " + std::to_string(n) + "\n") != std::string::npos);
      }
      const auto a = availability_();
      once("cloud: will \"offline\"", std::find(a.begin(), a.end(), "offline") != a.end());
      once("station: reconnected", ts_test::count_occurrences(out, "mqtt_utils_connected") >= 2);
      once("station: rebooted (simulated board)", !rig_.station.running());
      std::this_thread::sleep_for(20ms);
    }
  }
  std::chrono::steady_clock::time_point cut_;
  ts_sys::TagRig &rig_;
  std::function<std::vector<std::string>()> availability_;
  std::mutex mu_;
  std::vector<std::pair<double, std::string>> events_;
  std::set<std::string> done_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WanRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    name_ = "w" + std::to_string(getpid() % 10000000);
    std::string why;
    const int rc = netrig_check(name_, &why);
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
    availability_.stop();
    rig.reset();  // everything started in the rig ends before the rig goes
    if (!hosts_dir_.empty()) {
      (void)unlink((hosts_dir_ + "/hosts").c_str());
      (void)rmdir(hosts_dir_.c_str());
    }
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
  // availability messages on and a subscriber to them (`prepare` as for
  // TagRig::start).
  void start(std::map<std::string, std::string> settings,
             const std::function<void(ts_sys::RigStation &)> &prepare = {}) {
    settings["mqtt_availability"] = "on";
    settings["control_socket"] = tmp_.file("control");
    ASSERT_TRUE(rig->start(settings, {"--unit-ms", "50", "--events", "back"}, prepare))
        << rig->why();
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

  // Messages the station's uplink buffer holds (waiting, or sent and not
  // yet confirmed by the broker), through its control socket; -1 when that
  // cannot be read.
  int64_t uplink_depth() {
    const std::string out = tmp_.file("ctl.out");
    (void)unlink(out.c_str());
    ts_test::Child ctl;
    int status = -1;
    if (!ctl.start({std::string(TAGSTATION_BINARY_DIR) + "/tagstationctl", "-s",
                    tmp_.file("control"), "status", "--json"},
                   {}, out) ||
        !ctl.wait_exit(15s, &status) || status != 0)
      return -1;
    json_object *o = json_tokener_parse(ts_test::read_file(out).c_str());
    json_object *cloud = nullptr, *uplink = nullptr, *depth = nullptr;
    const int64_t n = o != nullptr && json_object_object_get_ex(o, "cloud", &cloud) &&
                              json_object_object_get_ex(cloud, "uplink", &uplink) &&
                              json_object_object_get_ex(uplink, "depth", &depth)
                          ? json_object_get_int64(depth)
                          : -1;
    json_object_put(o);
    return n;
  }

  int replies_to(const std::string &id) {
    int n = 0;
    for (const auto &r : rig->replies())
      n += r.message_id == id ? 1 : 0;
    return n;
  }

  std::vector<std::string> availability() {
    std::vector<std::string> out;
    for (const auto &m : availability_.messages())
      out.push_back(m.payload);
    return out;
  }

  // The long form of the flapping link (tools/netrig/wan_bench.sh flap):
  // `cycles` times the link is up for `up_s` and silently cut for `down_s`,
  // while the module makes two light-offs a second and the cloud sends a
  // light-on every 3 s. A reboot of the simulated board (exit 42) is a power
  // cycle: the station is started again at once. Prints a table ("flap:").
  void flap(int cycles, int up_s, int down_s) {
    using clock = std::chrono::steady_clock;
    const int keepalive = ts_test::env_count("TAGSTATION_WAN_KEEPALIVE_S", 30);
    const int buffer = ts_test::env_count("TAGSTATION_WAN_BUFFER", 0);
    std::map<std::string, std::string> settings = {{"mqtt_keepalive_s", std::to_string(keepalive)},
                                                   {"uplink_buffer", std::to_string(buffer)}};
    const char *failures = std::getenv("TAGSTATION_WAN_REBOOT_FAILURES");
    if (failures != nullptr)
      settings["mqtt_reboot_failures"] = failures;
    ASSERT_NO_FATAL_FAILURE(link("shape 20"));
    ASSERT_NO_FATAL_FAILURE(start(settings));
    ASSERT_NO_FATAL_FAILURE(light_on("before"));

    const auto t0 = clock::now();
    auto since = [&](clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
    std::atomic<bool> link_up{true}, station_up{true}, stop{false}, stop_watch{false};
    std::mutex mu;
    struct Sent {
      std::string id;
      double at;
      bool up;    // the link was up when it was sent
      int phase;  // the link phase it was sent in (even: up)
    };
    std::vector<Sent> sent;
    std::map<std::string, double> answered;  // first reply seen
    std::vector<std::pair<double, bool>> link_changes = {{0.0, true}};
    std::vector<double> connects, losses;
    std::atomic<int> phase{0};
    int made = 0, made_while_rebooting = 0;

    // Light-offs of kEventTag, battery value 1, 2, ... two a second.
    std::thread events([&] {
      for (int i = 1; !stop.load(); ++i) {
        std::this_thread::sleep_until(t0 + i * 500ms);
        if (stop.load())
          break;
        if (rig->vradio.command("report 00A1B2C4 82 " + std::to_string(i))) {
          std::lock_guard<std::mutex> g(mu);
          ++made;
          made_while_rebooting += station_up.load() ? 0 : 1;
        }
      }
    });
    // A light-on every 3 s from the cloud.
    std::thread commands([&] {
      for (int i = 1; !stop.load(); ++i) {
        std::this_thread::sleep_until(t0 + i * 3000ms);
        if (stop.load())
          break;
        const std::string id = "flap-" + std::to_string(i);
        Sent s{id, since(clock::now()), link_up.load(), phase.load()};
        if (rig->publish(ts_sys::command(id, "3015", ts_sys::light_on_data(kTag, "2")))) {
          std::lock_guard<std::mutex> g(mu);
          sent.push_back(s);
        }
      }
    });
    // Replies and the station's connections as they come.
    std::thread watch([&] {
      int seen_connects = ts_test::count_occurrences(rig->station.output(), "mqtt_utils_connected");
      int seen_losses = 0;
      while (!stop_watch.load()) {
        const auto replies = rig->replies();
        const double now = since(clock::now());
        const std::string out = rig->station.output();
        const int c = ts_test::count_occurrences(out, "mqtt_utils_connected");
        const int l = ts_test::count_occurrences(out, "mqtt: connection lost");
        std::lock_guard<std::mutex> g(mu);
        for (const auto &r : replies)
          answered.emplace(r.message_id, now);
        for (; seen_connects < c; ++seen_connects)
          connects.push_back(now);
        for (; seen_losses < l; ++seen_losses)
          losses.push_back(now);
        std::this_thread::sleep_for(50ms);
      }
    });

    // The link's schedule; a rebooted station is started again at once.
    std::vector<double> reboots;
    std::vector<std::string> reboot_notes;
    size_t life_start = 0;
    auto serve_until = [&](clock::time_point until) {
      while (clock::now() < until) {
        if (!rig->station.running()) {
          station_up.store(false);
          const double at = since(clock::now());
          const std::string out = rig->station.output();
          const std::string life = out.substr(std::min(life_start, out.size()));
          const size_t p = life.rfind("mqtt net failure_times = ");
          reboot_notes.push_back(p == std::string::npos ? "no failure logged"
                                                        : life.substr(p, life.find('\n', p) - p));
          reboots.push_back(at);
          life_start = out.size();
          EXPECT_TRUE(rig->station.start()) << "station started again after its reboot";
          station_up.store(true);
        }
        std::this_thread::sleep_for(20ms);
      }
    };
    auto t = t0;
    for (int c = 0; c < cycles; ++c) {
      t += std::chrono::seconds(up_s);
      serve_until(t);
      ASSERT_NO_FATAL_FAILURE(link("partition both"));
      link_up.store(false);
      phase.fetch_add(1);
      link_changes.emplace_back(since(clock::now()), false);
      t += std::chrono::seconds(down_s);
      serve_until(t);
      ASSERT_NO_FATAL_FAILURE(link("heal"));
      link_up.store(true);
      phase.fetch_add(1);
      link_changes.emplace_back(since(clock::now()), true);
    }
    const double last_heal = since(clock::now());
    // After the last heal: connected again (each connection lost has a
    // connection made after it; a life ended by a reboot ended unconnected),
    // then everything still owed (up to 2 minutes), then one more command.
    serve_until(clock::now() + 1s);
    (void)ts_test::wait_until(
        [&] {
          std::lock_guard<std::mutex> g(mu);
          return connects.size() >= losses.size() && rig->station.running();
        },
        180s);
    double back_after = 0;  // 0: the connection outlived the last cut
    {
      std::lock_guard<std::mutex> g(mu);
      if (!connects.empty() && connects.back() > last_heal)
        back_after = connects.back() - last_heal;
    }
    stop.store(true);
    events.join();
    commands.join();
    const int want = made;
    (void)ts_test::wait_until(
        [&] {
          return light_offs(rig->tag_reports(), kEventTag).size() >= static_cast<size_t>(want);
        },
        buffer > 0 ? 120s : 10s);
    (void)ts_test::wait_until(
        [&] {
          const auto rs = rig->replies();
          std::set<std::string> ids;
          for (const auto &r : rs)
            ids.insert(r.message_id);
          for (const auto &s : sent)
            if (ids.count(s.id) == 0)
              return false;
          return true;
        },
        buffer > 0 ? 60s : 10s);
    const auto final_sent = clock::now();
    ts_sys::Reply fr;
    ASSERT_TRUE(rig->publish(ts_sys::command("final", "3015", ts_sys::light_on_data(kTag, "2"))));
    const bool final_ok = rig->wait_reply("final", &fr, 120s);
    const double final_s = std::chrono::duration<double>(clock::now() - final_sent).count();
    std::this_thread::sleep_for(100ms);  // the watcher's last look
    stop_watch.store(true);
    watch.join();

    // The table.
    const std::string out = rig->station.output();
    const auto replies = rig->replies();
    std::map<std::string, int> reply_count;
    for (const auto &r : replies)
      ++reply_count[r.message_id];
    int up_sent = 0, up_same_phase = 0, up_later = 0, up_never = 0, down_sent = 0,
        down_answered = 0, twice = 0;
    double up_max = 0, up_max_at = 0;
    std::vector<double> up_lat;
    for (const auto &s : sent) {
      const auto a = answered.find(s.id);
      twice += reply_count[s.id] > 1 ? 1 : 0;
      // Up: sent after a heal and more than 0.5 s before the next cut (a
      // command sent as the link goes down counts with the cut ones).
      bool up = true;
      for (const auto &[when, is_up] : link_changes) {
        if (when <= s.at)
          up = is_up;
        else if (!is_up && when < s.at + 0.5)
          up = false;
      }
      if (!up) {
        ++down_sent;
        down_answered += a != answered.end() ? 1 : 0;
        continue;
      }
      ++up_sent;
      if (a == answered.end()) {
        ++up_never;
        continue;
      }
      const double lat = a->second - s.at;
      up_lat.push_back(lat);
      if (lat > up_max) {
        up_max = lat;
        up_max_at = s.at;
      }
      // Answered before the link was cut again?
      double next_cut = 1e9;
      for (const auto &[when, up] : link_changes)
        if (!up && when > s.at) {
          next_cut = std::min(next_cut, when);
        }
      if (a->second <= next_cut + 0.1)
        ++up_same_phase;
      else
        ++up_later;
    }
    std::sort(up_lat.begin(), up_lat.end());
    // Link up but the station not connected: from each heal to its next
    // connection (when it had lost the connection in the cut before).
    double deaf_max = 0, deaf_max_heal = 0, deaf_total = 0;
    for (size_t i = 1; i < link_changes.size(); ++i) {
      if (!link_changes[i].second)
        continue;
      const double heal = link_changes[i].first, cut = link_changes[i - 1].first;
      const double next_cut =
          i + 1 < link_changes.size() ? link_changes[i + 1].first : since(clock::now());
      bool lost = false;
      for (double l : losses)
        lost = lost || (l > cut && l <= heal + 1.0);
      if (!lost)
        continue;
      double back = next_cut;
      for (double c : connects)
        if (c > heal) {
          back = std::min(back, c);
          break;
        }
      deaf_total += back - heal;
      if (back - heal > deaf_max) {
        deaf_max = back - heal;
        deaf_max_heal = heal;
      }
    }
    // From each heal to the station's first reply after it (one is always
    // owed: commands were sent during the cut).
    std::vector<double> resume;
    // (The last heal is left out: nothing is sent after it but the final
    // command.)
    for (size_t i = 1; i + 1 < link_changes.size(); ++i) {
      const auto &[when, is_up] = link_changes[i];
      if (!is_up)
        continue;
      double first = 1e9;
      for (const auto &[id, at] : answered)
        if (at > when)
          first = std::min(first, at);
      if (first < 1e9)
        resume.push_back(first - when);
    }
    std::sort(resume.begin(), resume.end());
    const auto offs = light_offs(rig->tag_reports(), kEventTag);
    std::set<int> distinct(offs.begin(), offs.end());
    const int lost_offs = made - static_cast<int>(distinct.size());
    std::string reboot_text = std::to_string(reboots.size());
    for (size_t i = 0; i < reboots.size(); ++i) {
      char at[32];
      (void)snprintf(at, sizeof at, " +%.1f s", reboots[i]);
      reboot_text += std::string(i == 0 ? ":" : ",") + at + " (" + reboot_notes[i];
      if (i > 0)
        reboot_text += ", " + std::to_string(static_cast<int>(reboots[i] - reboots[i - 1])) +
                       " s after the last";
      reboot_text += ")";
    }
    printf(
        "flap: | link | %d x %d s up / %d s down, keep-alive %d s, uplink_buffer %d, "
        "mqtt_reboot_failures %s |\n",
        cycles, up_s, down_s, keepalive, buffer, failures != nullptr ? failures : "5 (default)");
    printf("flap: | connections lost / made / failed attempts | %d / %d / %d |\n",
           ts_test::count_occurrences(out, "mqtt: connection lost"),
           ts_test::count_occurrences(out, "mqtt_utils_connected"),
           ts_test::count_occurrences(out, "mqtt net failure_times"));
    printf("flap: | reboots (board.log: %d) | %s |\n",
           ts_test::count_occurrences(
               ts_test::read_file(rig->station.work_file("../board/board.log")), "reboot\n"),
           reboot_text.c_str());
    printf(
        "flap: | link up, station not connected | longest %.1f s (heal at +%.1f s), %.1f s "
        "in all of %d s up |\n",
        deaf_max, deaf_max_heal, deaf_total, cycles * up_s);
    printf(
        "flap: | commands sent with the link up: answered in the same up phase / later / "
        "never | %d: %d / %d / %d; reply p50 %.2f s, longest %.1f s (sent at +%.1f s) |\n",
        up_sent, up_same_phase, up_later, up_never,
        up_lat.empty() ? 0.0 : up_lat[up_lat.size() / 2], up_max, up_max_at);
    printf(
        "flap: | heal -> first reply from the station | p50 %.1f s, longest %.1f s (%zu heals) |\n",
        resume.empty() ? 0.0 : resume[resume.size() / 2], resume.empty() ? 0.0 : resume.back(),
        resume.size());
    printf("flap: | commands sent with the link cut: answered | %d: %d |\n", down_sent,
           down_answered);
    printf("flap: | commands answered more than once | %d |\n", twice);
    printf(
        "flap: | light-offs made / reported / reported twice / lost | %d / %zu / %zu / %d (%d "
        "made while the station was rebooting) |\n",
        made, distinct.size(), offs.size() - distinct.size(), lost_offs, made_while_rebooting);
    printf("flap: | after the last heal | connected %+.1f s; a command answered in %.1f s (%s) |\n",
           back_after, final_s, final_ok ? "answered" : "NOT answered");
    for (const char *reason : {"no acknowledgement", "ended by the kernel", "the broker closed"}) {
      printf("flap: | losses \"%s\" | %d |\n", reason,
             ts_test::count_occurrences(out, std::string("mqtt: connection lost: ") + reason));
    }
    (void)fflush(stdout);
    EXPECT_TRUE(final_ok) << "the station answers after the last heal";
  }

  // A fresh rig (broker, module, station) in the same namespaces.
  void fresh_rig() {
    rig.reset();
    rig = std::make_unique<ts_sys::TagRig>();
    rig->broker_options.also_listen_on = kBrokerAddr;
    rig->station.wrap({ip_tool(), "netns", "exec", name_ + "-sta"});
    rig->station.set("mqtt_host", kBrokerAddr);
  }

  // The station namespace's own /etc/hosts: "ip netns exec" mounts
  // /etc/netns/<namespace>/hosts over /etc/hosts for what it runs, so the
  // station resolves names from this file and the host's own stays as it
  // is. Written in place (the mount holds the file, not its name).
  bool station_hosts(const std::string &lines) {
    if (hosts_dir_.empty()) {
      (void)mkdir("/etc/netns", 0755);
      hosts_dir_ = "/etc/netns/" + name_ + "-sta";
      if (mkdir(hosts_dir_.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
    return ts_test::write_file(hosts_dir_ + "/hosts", "127.0.0.1 localhost\n" + lines);
  }

  std::unique_ptr<ts_sys::TagRig> rig;
  std::string name_;

 private:
  std::string hosts_dir_;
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
//
// tools/netrig/wan_bench.sh runs it long: TAGSTATION_WAN_KEEPALIVE_S (4),
// TAGSTATION_WAN_PARTITION_S (0: healed once the kept reports are made;
// otherwise held that long from the cut), TAGSTATION_WAN_REBOOT_FAILURES
// (mqtt_reboot_failures; unset: the default), TAGSTATION_WAN_RETRY_MAX_S
// (mqtt_retry_max_s; unset: the default) and TAGSTATION_WAN_TIMELINE=1,
// which prints when each step was seen, counted from the cut.
//
// TAGSTATION_WAN_FLAP_CYCLES (with TAGSTATION_WAN_FLAP_UP_S and _DOWN_S, 10 s
// each by default, and TAGSTATION_WAN_BUFFER for uplink_buffer, 0 by
// default) runs the flapping link instead (see flap()).
TEST_F(WanRigTest, SilentPartitionIsNoticedAndHealed) {
  if (const int cycles = ts_test::env_count("TAGSTATION_WAN_FLAP_CYCLES", 0); cycles > 0) {
    flap(cycles, ts_test::env_count("TAGSTATION_WAN_FLAP_UP_S", 10),
         ts_test::env_count("TAGSTATION_WAN_FLAP_DOWN_S", 10));
    return;
  }
  const int keepalive = ts_test::env_count("TAGSTATION_WAN_KEEPALIVE_S", 4);
  const int hold_s = ts_test::env_count("TAGSTATION_WAN_PARTITION_S", 0);
  const bool timeline = std::getenv("TAGSTATION_WAN_TIMELINE") != nullptr;
  const auto limit = std::chrono::seconds(30 + 2 * keepalive);
  ASSERT_NO_FATAL_FAILURE(link("shape 20"));
  std::map<std::string, std::string> settings = {{"mqtt_keepalive_s", std::to_string(keepalive)},
                                                 {"uplink_buffer", "1000"}};
  if (const char *r = std::getenv("TAGSTATION_WAN_REBOOT_FAILURES"))
    settings["mqtt_reboot_failures"] = r;
  if (const char *r = std::getenv("TAGSTATION_WAN_RETRY_MAX_S"))
    settings["mqtt_retry_max_s"] = r;
  ASSERT_NO_FATAL_FAILURE(start(settings));
  ASSERT_NO_FATAL_FAILURE(light_on("before"));
  // The cut comes once the broker's confirmation of the reply has reached
  // the station too: a reply the cloud has but whose PUBCOMP the cut
  // swallows is sent again after the heal (as the buffer allows), and this
  // test counts replies exactly.
  ASSERT_TRUE(ts_test::wait_until([&] { return uplink_depth() == 0; }, 20s))
      << "the station's uplink buffer never emptied: " << uplink_depth();

  ASSERT_NO_FATAL_FAILURE(link("partition both"));
  const auto cut = std::chrono::steady_clock::now();
  std::unique_ptr<Timeline> seen;
  if (timeline)
    seen = std::make_unique<Timeline>(cut, *rig, [this] { return availability(); });
  ASSERT_TRUE(rig->station.wait_for("mqtt: connection lost", limit)) << rig->station.output();
  // (In the long form the link's neighbour entry may fail first, a few
  // seconds into the cut: another reason.)
  if (hold_s == 0) {
    EXPECT_TRUE(rig->station.wait_for("mqtt: connection lost: no acknowledgement", 1s))
        << "the reason is logged\n"
        << rig->station.output();
  }
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        auto a = availability();
        return std::find(a.begin(), a.end(), "offline") != a.end();
      },
      limit))
      << "the broker sends the will once the station is silent";

  // Made while the link is cut: kept in the buffer.
  constexpr int kKept = 20;
  for (int i = 1; i <= kKept; ++i)
    ASSERT_TRUE(rig->vradio.command("report 00A1B2C4 82 " + std::to_string(i)));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig->station.count("mqtt_server_light_status_report\n") >= kKept; }, 20s))
      << rig->station.output();
  if (hold_s > 0) {
    // The long form: the link stays cut for the whole time asked for, or
    // until the station reboots (the five-failure rule).
    (void)ts_test::wait_until(
        [&] {
          return !rig->station.running() ||
                 std::chrono::steady_clock::now() - cut >= std::chrono::seconds(hold_s);
        },
        std::chrono::seconds(hold_s + 5));
  }
  ASSERT_NO_FATAL_FAILURE(link("heal"));
  if (seen)
    seen->mark("healed");
  if (hold_s > 0) {
    // A cut this long may outlast the failed attempts mqtt_reboot_failures
    // allows: the board reboots, during the cut or just after the heal, as
    // it should.
    (void)ts_test::wait_until(
        [&] { return !rig->station.running() || rig->station.count("mqtt_utils_connected") >= 2; },
        120s);
    if (!rig->station.running()) {
      EXPECT_NE(ts_test::read_file(rig->station.work_file("../board/board.log")).find("reboot\n"),
                std::string::npos)
          << "the station ended by rebooting the board\n"
          << rig->station.output();
      EXPECT_NE(rig->station.output().find("mqtt net failure_times = "), std::string::npos)
          << "for its failed connection attempts";
      seen.reset();  // prints
      printf(
          "timeline: rebooted for the failed connection attempts (mqtt_reboot_failures), "
          "as expected\n");
      return;
    }
  }

  ASSERT_TRUE(
      ts_test::wait_until([&] { return rig->station.count("mqtt_utils_connected") >= 2; }, 120s))
      << rig->station.output();
  ASSERT_TRUE(rig->wait_tag_reports(kKept, 60s)) << rig->station.output();
  if (seen)
    seen->mark("kept reports all at the cloud");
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

// The silent partition with the uplink buffer off (uplink_buffer = 0), with
// one broker and with a broker list: the light-offs made while the link is
// cut are refused by the library and lost, as documented; after the heal the
// station connects again, subscribes again and answers the next command.
// The cloud sends that command once it has the station's "online" of the
// new connection, which the station publishes only after its subscription.
// (Published at the station's log line "mqtt_utils_connected" instead, the
// command reaches the broker before the new clean session has subscribed,
// and the broker drops it: the station looks deaf while it is not.)
TEST_F(WanRigTest, SilentPartitionWithoutTheBufferIsHealed) {
  constexpr int kLost = 5;
  ASSERT_NO_FATAL_FAILURE(link("shape 20"));
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "mqtt_hosts" : "mqtt_host");
    const std::string row = list ? "list-" : "one-";
    if (list) {
      ASSERT_NO_FATAL_FAILURE(fresh_rig());
    }
    ASSERT_NO_FATAL_FAILURE(start({{"mqtt_keepalive_s", "4"},
                                   {"mqtt_retry_max_s", "2"},
                                   {"mqtt_reboot_failures", "0"},
                                   {"uplink_buffer", "0"}},
                                  [&](ts_sys::RigStation &st) {
                                    if (!list)
                                      return;
                                    // The second node refuses at once (nothing
                                    // listens on the station side's loopback).
                                    const std::string port = std::to_string(rig->broker_port());
                                    st.drop("mqtt_host");
                                    st.drop("mqtt_port");
                                    st.set("mqtt_hosts", std::string(kBrokerAddr) + ":" + port +
                                                             " 127.0.0.1:" + port);
                                  }));
    ASSERT_NO_FATAL_FAILURE(light_on(row + "before"));
    // Its light-off is at the cloud before the cut (nothing would send it
    // again after it).
    ASSERT_TRUE(
        ts_test::wait_until([&] { return light_offs(rig->tag_reports(), kTag).size() >= 1; }, 20s))
        << reports_text();

    ASSERT_NO_FATAL_FAILURE(link("partition both"));
    ASSERT_TRUE(rig->station.wait_for("mqtt: connection lost: no acknowledgement", 30s))
        << rig->station.output();
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          auto a = availability();
          return std::find(a.begin(), a.end(), "offline") != a.end();
        },
        30s))
        << "the broker sends the will once the station is silent";
    for (int i = 1; i <= kLost; ++i)
      ASSERT_TRUE(rig->vradio.command("report 00A1B2C4 82 " + std::to_string(i)));
    ASSERT_TRUE(ts_test::wait_until(
        [&] { return rig->station.count("mqtt: failed to start publish") >= kLost; }, 20s))
        << rig->station.output();
    ASSERT_NO_FATAL_FAILURE(link("heal"));

    ASSERT_TRUE(ts_test::wait_until([&] { return availability().size() >= 3; }, 120s))
        << rig->station.output();
    ASSERT_NO_FATAL_FAILURE(light_on(row + "after"));
    ASSERT_TRUE(
        ts_test::wait_until([&] { return light_offs(rig->tag_reports(), kTag).size() >= 2; }, 20s))
        << reports_text();
    EXPECT_EQ(light_offs(rig->tag_reports(), kTag).size(), 2u) << reports_text();
    EXPECT_EQ(light_offs(rig->tag_reports(), kEventTag), std::vector<int>{})
        << "made while the link was known to be down: lost\n"
        << reports_text();
    EXPECT_EQ(replies_to(row + "before"), 1);
    EXPECT_EQ(replies_to(row + "after"), 1);
    EXPECT_EQ(rig->station.count("mqtt_utils_connected"), 2) << rig->station.output();
    EXPECT_EQ(availability(), (std::vector<std::string>{"online", "offline", "online"}));
  }
}

// A command the broker delivers twice (the copy with DUP set and the same
// packet id, before the station's exchange of the first is complete), over a
// link that drops 5 % of the packets each way: the station answers it once
// and lights the tag once (one head frame at the module), and the commands
// around it, sent over the same lossy link, are each answered and carried
// out once too.
TEST_F(WanRigTest, RedeliveredCommandIsCarriedOutOnce) {
  ASSERT_NO_FATAL_FAILURE(link("shape 20 0 5"));
  std::unique_ptr<DupRelay> relay;
  rig->station.set("mqtt_keepalive_s", "30");
  // The relay needs the broker's port: start() starts the broker first, so
  // the station is pointed at the relay from the prepare step.
  ASSERT_TRUE(rig->start({}, {"--unit-ms", "50"}, [&](ts_sys::RigStation &st) {
    relay = std::make_unique<DupRelay>(kBrokerAddr, rig->broker_port(), "\"dup-");
    st.set("mqtt_port", std::to_string(relay->port()));
  })) << rig->why();
  ASSERT_GT(relay->port(), 0);
  const std::vector<std::string> ids = {"plain-1", "dup-1", "plain-2", "dup-2", "plain-3"};
  for (const auto &id : ids)
    ASSERT_NO_FATAL_FAILURE(light_on(id));
  ASSERT_TRUE(ts_test::wait_until([&] { return rig->heads().size() >= ids.size(); }, 30s));
  // A second copy carried out would be here by now: its reply comes before
  // its head frame, and every reply after it has come.
  EXPECT_EQ(relay->doubled(), 2);
  for (const auto &id : ids)
    EXPECT_EQ(replies_to(id), 1) << id << "\n" << rig->station.output();
  EXPECT_EQ(rig->heads().size(), ids.size()) << "one head frame per command";
  EXPECT_EQ(rig->station.count("3015 light on"), static_cast<int>(ids.size()));
}

// A broker name that does not resolve at start (DNS not ready at boot) is
// resolved again at each connection attempt, and a name whose address
// changes is followed: with one broker (mqtt_host) and with mqtt_hosts, and
// mqtt_reboot_failures = 0. The station's namespace has a hosts file of its
// own: first without the name (the start says which name did not resolve),
// then with it on the station side's loopback, where nothing listens (the
// station says the name resolves now, and the attempts still fail), then
// on the broker's address: the station connects and answers. Regression
// guard for a name resolved once at start and kept as "tcp://:<port>".
TEST_F(WanRigTest, BrokerNameThatResolvesLateIsFollowed) {
  constexpr char kName[] = "broker-late.test";
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "mqtt_hosts" : "mqtt_host");
    ASSERT_NO_FATAL_FAILURE(fresh_rig());
    ASSERT_TRUE(station_hosts(""));
    std::atomic<bool> stop{false};
    std::string steps;
    std::thread dns;
    const bool started =
        rig->start({{"mqtt_reboot_failures", "0"}, {"mqtt_retry_max_s", "1"}}, {"--unit-ms", "50"},
                   [&](ts_sys::RigStation &st) {
                     const std::string port = std::to_string(rig->broker_port());
                     if (list) {
                       st.drop("mqtt_host");
                       st.drop("mqtt_port");
                       // The second node refuses at once (nothing listens on the
                       // station side's loopback).
                       st.set("mqtt_hosts", std::string(kName) + ":" + port + " 127.0.0.1:" + port);
                     } else {
                       st.set("mqtt_host", kName);
                     }
                     // The resolver's answers change as the station gets along.
                     dns = std::thread([&] {
                       auto wait = [&](const std::string &text, int n) {
                         return ts_test::wait_until(
                             [&] { return stop.load() || rig->station.count(text) >= n; }, 20s);
                       };
                       const std::string unresolved =
                           std::string("gethostbyname error: \"") + kName + "\" does not resolve";
                       if (!wait(unresolved, 1) || !wait("mqtt net failure_times = 2\n", 1)) {
                         steps = "no failed attempts with the name unresolved";
                         return;
                       }
                       (void)station_hosts("127.0.0.1 " + std::string(kName) + "\n");
                       const std::string now = std::string("mqtt: broker name \"") + kName +
                                               "\" resolves now, to 127.0.0.1";
                       if (!wait(now, 1)) {
                         steps = "the name resolving was not noticed";
                         return;
                       }
                       const int failures = rig->station.count("mqtt net failure_times");
                       if (!wait("mqtt net failure_times", failures + 1)) {
                         steps = "no failed attempt at the loopback address";
                         return;
                       }
                       (void)station_hosts(std::string(kBrokerAddr) + " " + kName + "\n");
                       steps = "done";
                     });
                   });
    stop.store(true);
    if (dns.joinable())
      dns.join();
    ASSERT_TRUE(started) << rig->why() << "\nsteps: " << steps;
    EXPECT_EQ(steps, "done");
    ASSERT_NO_FATAL_FAILURE(light_on(list ? "late-name-list" : "late-name"));
    const std::string out = rig->station.output();
    EXPECT_NE(out.find(std::string("mqtt url=tcp://") + kName + ":"), std::string::npos) << out;
    EXPECT_EQ(out.find("mqtt url=tcp://:"), std::string::npos) << out;
    EXPECT_EQ(ts_test::count_occurrences(out, "mqtt_utils_connected"), 1) << out;
  }
}

// With mqtt_hosts the socket to the broker in use gets the same time-out as
// with one broker (TCP_USER_TIMEOUT of half the keep-alive): a silent
// partition of that node ends the connection within 1.5 keep-alives, for
// the reason the socket gives. The partition is then held through several
// attempts (each waits out the connect time-out at the cut node) and with
// mqtt_retry_max_s = 2 the waits between attempts never grow past 2 s, so
// the station is back a few seconds after the heal and subscribed again.
// Prints the time from the heal to the connection ("list partition:").
TEST_F(WanRigTest, ListPartitionIsNoticedByTheSocketAndHealedQuickly) {
  constexpr int kKeepalive = 4;
  ASSERT_NO_FATAL_FAILURE(link("shape 20"));
  ASSERT_TRUE(rig->start({{"mqtt_keepalive_s", std::to_string(kKeepalive)},
                          {"mqtt_reboot_failures", "0"},
                          {"mqtt_retry_max_s", "2"},
                          {"mqtt_connect_timeout_s", "3"}},
                         {"--unit-ms", "50"},
                         [&](ts_sys::RigStation &st) {
                           const std::string port = std::to_string(rig->broker_port());
                           st.drop("mqtt_host");
                           st.drop("mqtt_port");
                           st.set("mqtt_hosts",
                                  std::string(kBrokerAddr) + ":" + port + " 127.0.0.1:" + port);
                         }))
      << rig->why();
  ASSERT_NO_FATAL_FAILURE(light_on("list-before"));
  ASSERT_NO_FATAL_FAILURE(link("partition both"));
  ASSERT_TRUE(rig->station.wait_for("mqtt: connection lost", std::chrono::seconds(30)))
      << rig->station.output();
  EXPECT_TRUE(rig->station.wait_for(
      "mqtt: connection lost: no acknowledgement from the broker within 2000 ms", 1s))
      << rig->station.output();
  // A long partition: the wait would have grown to 8 s by now.
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return rig->station.count("mqtt net failure_times = 5\n") >= 1; }, 90s))
      << rig->station.output();
  ASSERT_NO_FATAL_FAILURE(link("heal"));
  const auto healed = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      ts_test::wait_until([&] { return rig->station.count("mqtt_utils_connected") >= 2; }, 60s))
      << rig->station.output();
  const double back =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - healed).count();
  // The broker's line of each subscription ("<client> 2 <topic>"); the
  // topic alone is in the lines of every command published too.
  ASSERT_TRUE(rig->broker().wait_log(std::string(" ") + ts_sys::kCommandTopic, 2, 20s))
      << rig->broker().log();
  const std::string out = rig->station.output();
  EXPECT_EQ(out.find("next attempt in 4 s"), std::string::npos) << out;
  printf(
      "list partition: | keep-alive %d s, connect time-out 3 s, mqtt_retry_max_s 2 | "
      "connected again %.1f s after the heal |\n",
      kKeepalive, back);
  (void)fflush(stdout);
}

}  // namespace
