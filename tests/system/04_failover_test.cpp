// Broker failover with mqtt_hosts: the real station binary and two real
// mosquitto brokers on loopback, not bridged. Each broker's own log says
// when the station subscribed there, that is when it was connected; the
// station's output says how many failures it counted and whether it waited
// before an attempt ("next attempt in").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/board.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/devservice_fixture.h"
#include "system/harness/rig_description.h"

using namespace std::chrono_literals;

namespace {

constexpr char kSerial[] = "SN0001";
constexpr char kCommandTopic[] = "iot/10045/SN0001/message/adviceDevice";
constexpr char kReplyTopic[] = "iot/10045/adviceDevice/reply";
// The station's line when an attempt reached no broker and it waits.
constexpr char kBackoff[] = "next attempt in";

// Occurrences of text in s.
int count_of(const std::string &s, const std::string &text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
    n++;
  return n;
}

// Two brokers and a station given both with mqtt_hosts (and neither
// mqtt_host nor mqtt_port), in one temporary folder.
struct Pair {
  Pair() {
    (void)mkdir(tmp.file("work").c_str(), 0755);
    (void)mkdir(tmp.file("sim").c_str(), 0755);
  }
  ~Pair() {
    if (station)
      station->kill_now(9);
  }

  // The port the station is given for broker i (the TLS listener with tls).
  int port(int i) const {
    return tls ? broker[i]->tls_port() : broker[i]->port();
  }

  // Starts the station with mqtt_hosts = <host 0>:<port 0> <host 1>:<port 1>
  // (or the lines of brokers).
  bool start_station() {
    // The common rows, no single broker (mqtt_hosts below), no module.
    std::map<std::string, std::string> common;
    std::string why;
    if (!ts_test::rig_station_settings({{"workdir", tmp.file("work")},
                                        {"board_dir", tmp.file("sim")},
                                        {"lines", tmp.file("no-lines")},
                                        {"probe", "127.0.0.1"},
                                        {"mqtt_host", ""},
                                        {"mqtt_port", ""}},
                                       &common, &why)) {
      ADD_FAILURE() << why;
      return false;
    }
    std::ostringstream conf;
    conf << ts_test::rig_settings_text(common)
         << "app_key = AK-test\napp_secret = AS-test\nold_password = 24680\n"
         << extra;
    if (brokers.empty()) {
      conf << "mqtt_hosts = " << host[0] << ":" << port(0) << " " << host[1] << ":" << port(1)
           << "\n";
    } else {
      conf << brokers;
    }
    if (!ts_test::write_file(tmp.file("station.conf"), conf.str()) ||
        !ts_test::write_file(tmp.file("work/savedDevSn"), kSerial) ||
        !ts_test::write_file(tmp.file("work/mqttRawPassword"), raw)) {
      return false;
    }
    std::map<std::string, std::string> e = env;
    e["TAGSTATION_CONFIG"] = tmp.file("station.conf");
    e["TZ"] = "UTC";
    station = std::make_unique<ts_test::Child>();
    return station->start({TAGSTATION_BIN}, e, tmp.file("station.out"), tmp.file("work"));
  }

  std::string output() const {
    return ts_test::read_file(tmp.file("station.out"));
  }
  std::string board_log() const {
    return ts_test::read_file(tmp.file("sim/board.log"));
  }
  // Waits until broker i has seen the station's n-th subscription to its
  // command topic since the test began (the station is connected there).
  bool subscribed(int i, int n, std::chrono::milliseconds limit = 30s) const {
    return broker[i]->wait_log(std::string(" ") + kCommandTopic, n, limit);
  }
  int subscriptions(int i) const {
    return count_of(broker[i]->log(), std::string(" ") + kCommandTopic);
  }

  ts_test::TempDir tmp;
  std::array<std::unique_ptr<ts_test::Broker>, 2> broker{
      std::make_unique<ts_test::Broker>(tmp.file("broker1")),
      std::make_unique<ts_test::Broker>(tmp.file("broker2"))};
  std::array<std::string, 2> host{"127.0.0.1", "127.0.0.1"};
  bool tls = false;
  std::string extra;            // more settings lines
  std::string brokers;          // the lines naming the brokers; empty: mqtt_hosts with both
  std::string raw = "rig-raw";  // the stored raw password
  std::map<std::string, std::string> env;  // added to the station's environment
  std::unique_ptr<ts_test::Child> station;
};

// A node that answers nothing: a listening socket on 127.0.0.1 that takes
// every TCP connection and never says a word (an MQTT CONNECT waits there
// for its CONNACK until the station's connect time-out). Counts the
// connections it took.
class SilentNode {
 public:
  SilentNode() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
          continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          taken_.fetch_add(1);
        }
      }
    });
  }
  ~SilentNode() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
    for (int c : held_)
      (void)close(c);
    if (fd_ >= 0)
      (void)close(fd_);
  }
  int port() const {
    return port_;
  }
  int taken() const {
    return taken_.load();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> taken_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A command sent through broker i is answered there.
void answered_through(const Pair &p, int i, const std::string &id) {
  ts_test::CloudSubscriber replies;
  ASSERT_TRUE(replies.start(p.broker[i]->port(), kReplyTopic, p.tmp.path(), false));
  const std::string payload = std::string("{\"messageId\":\"") + id + "\",\"deviceId\":\"" +
                              kSerial +
                              "\",\"timestamp\":1,\"msg\":\"{\\\"msgType\\\":\\\"1001\\\","
                              "\\\"data\\\":{}}\"}";
  ASSERT_TRUE(ts_test::cloud_publish(p.broker[i]->port(), kCommandTopic, payload, 2, false));
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        for (const auto &m : replies.messages()) {
          if (m.payload.find("\"messageId\": \"" + id + "\"") != std::string::npos)
            return true;
        }
        return false;
      },
      20s))
      << p.output();
}

// The station takes the first broker; killing the broker in use moves it to
// the other at once, with one failure counted, back and forth, six times:
// the kills are spread over both nodes, each ends in a connection, so the
// five-failures rule never reboots. Regression guard for failovers that
// wait out a backoff before the next broker, and for a lost last broker of
// the list that was retried alone while the first was up again.
TEST(Failover, KillingTheBrokerInUseMovesToTheOtherAtOnce) {
  Pair p;
  ASSERT_TRUE(p.broker[0]->start());
  ASSERT_TRUE(p.broker[1]->start());
  ASSERT_TRUE(p.start_station());
  ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
  EXPECT_EQ(p.subscriptions(1), 0);
  EXPECT_NE(p.output().find("mqtt: connected to broker 1 of 2"), std::string::npos) << p.output();

  int on = 0;
  std::array<int, 2> subs{1, 0};
  for (int kill = 1; kill <= 6; kill++) {
    SCOPED_TRACE(kill);
    p.broker[on]->stop();
    const int next = 1 - on;
    ASSERT_TRUE(p.subscribed(next, ++subs[next])) << p.output();
    const std::string out = p.output();
    EXPECT_EQ(count_of(out, "mqtt: connected to broker " + std::to_string(next + 1) + " of 2"),
              subs[next])
        << out;
    if (kill == 1)
      answered_through(p, next, "after-kill-1");
    // The killed node comes back while the station is on the other.
    ASSERT_TRUE(p.broker[on]->start());
    on = next;
  }
  const std::string out = p.output();
  EXPECT_EQ(count_of(out, "mqtt net failure_times = 1\n"), 6) << out;
  EXPECT_EQ(count_of(out, "mqtt net failure_times = 2\n"), 0) << out;
  EXPECT_EQ(count_of(out, kBackoff), 0) << out;
  EXPECT_EQ(p.board_log().find("reboot"), std::string::npos) << p.board_log();
  EXPECT_TRUE(p.station->running());
}

// The brokers are tried in order at every attempt: a first broker that is
// down is passed over within the attempt (no failure counted); when none
// answers the station waits, 1 s and doubling, and then takes the first
// that does, counting one failure per attempt.
TEST(Failover, AttemptsTryTheBrokersInOrder) {
  Pair p;
  // However long broker 1 takes to start, no reboot ends the run.
  p.extra = "mqtt_reboot_failures = 0\n";
  ASSERT_TRUE(p.broker[1]->start());
  ASSERT_TRUE(p.start_station());
  ASSERT_TRUE(p.subscribed(1, 1)) << p.output();
  EXPECT_EQ(p.output().find("mqtt net failure_times"), std::string::npos) << p.output();
  answered_through(p, 1, "second-first");

  // Neither answers: attempts back off; the first that answers is taken.
  p.broker[1]->stop();
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return p.output().find("mqtt net failure_times = 3\n") != std::string::npos; }, 30s))
      << p.output();
  ASSERT_TRUE(p.broker[0]->start());
  ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("mqtt: no broker of the list reached, next attempt in 1 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("mqtt: no broker of the list reached, next attempt in 2 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("mqtt: connected to broker 1 of 2"), std::string::npos) << out;
  // The attempt at once after the loss counted with the loss.
  EXPECT_LT(out.find("next attempt in 1 s\n"), out.find("mqtt net failure_times = 2\n")) << out;
  answered_through(p, 0, "first-later");
}

// With every broker of the list down the reboot rule counts a loss (with the
// attempt at once after it) and each later attempt, when the next one would
// start: with mqtt_reboot_failures = 2, the start after the second wait
// reboots.
TEST(Failover, TheWholeListDownRebootsAfterTheConfiguredFailures) {
  Pair p;
  p.extra = "mqtt_reboot_failures = 2\n";
  ASSERT_TRUE(p.broker[0]->start());
  ASSERT_TRUE(p.broker[1]->start());
  ASSERT_TRUE(p.start_station());
  ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
  p.broker[1]->stop();
  p.broker[0]->stop();
  int status = 0;
  ASSERT_TRUE(p.station->wait_exit(30s, &status)) << p.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  const std::string out = p.output();
  EXPECT_EQ(count_of(out, kBackoff), 2) << out;
  EXPECT_LT(out.find("next attempt in 2 s\n"), out.find("mqtt net failure_times = 2\n")) << out;
  EXPECT_NE(p.board_log().find("reboot"), std::string::npos) << p.board_log();
}

// With TLS each broker's certificate is checked against the host of its own
// entry: broker 1 answers for 127.0.0.1 only, broker 2 for localhost only,
// and the station is given them so; a certificate for another name is
// refused on one node while the other is taken.
TEST(Failover, TlsChecksEachBrokerAgainstItsOwnHost) {
  ts_test::TempDir pki;
  ASSERT_TRUE(ts_test::make_test_cert(pki.path(), "ca", "", "Failover Test CA", "", ""))
      << ts_test::read_file(pki.file("openssl.out"));
  struct Node {
    const char *cert;  // made for san
    const char *san;
  };
  const Node nodes[] = {{"ip-only", "IP:127.0.0.1"},
                        {"name-only", "DNS:localhost"},
                        {"elsewhere", "DNS:broker.invalid"}};
  for (const Node &n : nodes) {
    ASSERT_TRUE(
        ts_test::make_test_cert(pki.path(), n.cert, "ca", "broker", n.san, "serverAuth", "2"))
        << ts_test::read_file(pki.file("openssl.out"));
  }
  auto options = [&](const char *cert) {
    ts_test::BrokerOptions o;
    o.tls_cert = pki.file(std::string(cert) + ".pem");
    o.tls_key = pki.file(std::string(cert) + ".key");
    return o;
  };
  const std::string settings = "mqtt_tls = on\nmqtt_ca_file = " + pki.file("ca.pem") + "\n";

  {
    SCOPED_TRACE("each host its own certificate");
    Pair p;
    p.tls = true;
    p.host = {"127.0.0.1", "localhost"};
    p.extra = settings;
    ASSERT_TRUE(p.broker[0]->start(options("ip-only")));
    ASSERT_TRUE(p.broker[1]->start(options("name-only")));
    ASSERT_TRUE(p.start_station());
    ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
    p.broker[0]->stop();
    ASSERT_TRUE(p.subscribed(1, 1)) << p.output();
    EXPECT_EQ(p.output().find("mqtt: tls: the broker's certificate does not name"),
              std::string::npos)
        << p.output();
    answered_through(p, 1, "tls-2");
  }
  {
    SCOPED_TRACE("a wrong name on the first node");
    Pair p;
    p.tls = true;
    p.host = {"localhost", "localhost"};
    p.extra = settings;
    ASSERT_TRUE(p.broker[0]->start(options("elsewhere")));
    ASSERT_TRUE(p.broker[1]->start(options("name-only")));
    ASSERT_TRUE(p.start_station());
    ASSERT_TRUE(p.subscribed(1, 1)) << p.output();
    EXPECT_EQ(p.subscriptions(0), 0);
    EXPECT_NE(p.output().find("X509_check_host for hostname localhost failed"), std::string::npos)
        << p.output();
  }
  {
    SCOPED_TRACE("a wrong name on the second node");
    Pair p;
    p.tls = true;
    p.host = {"127.0.0.1", "localhost"};
    p.extra = settings + "mqtt_reboot_failures = 0\n";  // however long broker 1 takes
    ASSERT_TRUE(p.broker[0]->start(options("ip-only")));
    ASSERT_TRUE(p.broker[1]->start(options("elsewhere")));
    ASSERT_TRUE(p.start_station());
    ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
    // Broker 1 goes: broker 2 is refused, attempt after attempt, until
    // broker 1 is back.
    p.broker[0]->stop();
    ASSERT_TRUE(ts_test::wait_until(
        [&] { return p.output().find("mqtt net failure_times = 2\n") != std::string::npos; }, 30s))
        << p.output();
    EXPECT_NE(p.output().find("X509_check_host for hostname localhost failed"), std::string::npos)
        << p.output();
    ASSERT_TRUE(p.broker[0]->start(options("ip-only")));
    ASSERT_TRUE(p.subscribed(0, 2)) << p.output();
    EXPECT_EQ(p.subscriptions(1), 0);
  }
}

// One broker named by mqtt_hosts alone is the one broker of mqtt_host and
// mqtt_port, on the wire too: the same URI, and after a loss the library's
// own reconnection.
TEST(Failover, OneEntryIsTheSingleBrokerAsBefore) {
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "mqtt_hosts" : "mqtt_host and mqtt_port");
    Pair p;
    ASSERT_TRUE(p.broker[0]->start());
    const std::string port = std::to_string(p.broker[0]->port());
    p.brokers = list ? "mqtt_hosts = 127.0.0.1:" + port + "\n"
                     : "mqtt_host = 127.0.0.1\nmqtt_port = " + port + "\n";
    ASSERT_TRUE(p.start_station());
    ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
    ASSERT_TRUE(p.broker[0]->restart());
    ASSERT_TRUE(p.subscribed(0, 2)) << p.output();
    answered_through(p, 0, list ? "one-entry" : "one-host");
    const std::string out = p.output();
    EXPECT_EQ(count_of(out, "mqtt url="), 1) << out;
    EXPECT_NE(out.find("mqtt url=tcp://127.0.0.1:" + port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mqtt net failure_times = 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("connected to broker"), std::string::npos) << out;
    EXPECT_EQ(out.find(kBackoff), std::string::npos) << out;
  }
}

// A stored raw password that both nodes refuse is renewed after five
// refusals in a row, as with one broker: the attempts over the list count
// each failure when the next one starts, so the renewed password comes
// before a fifth count and the station signs in on the first node without
// a reboot.
TEST(Failover, PasswordRefusedByEveryNodeIsRenewedWithoutAReboot) {
  constexpr char kRaw[] = "RAW-pw-from-the-device-service-failover";
  Pair p;
  p.raw = "RAW-stale-password-failover";
  ts_test::DevService service(p.tmp.file("service"));
  ts_test::DevServiceOptions o;
  o.app_key = "AK-test";
  o.app_secret = "AS-test";
  o.serial = kSerial;
  o.old_password = "24680";
  o.password = kRaw;
  ASSERT_TRUE(service.start(o));
  p.extra = "device_service_url = " + service.url() + "\n";
  p.env["CURL_CA_BUNDLE"] = service.ca_bundle();
  ASSERT_TRUE(p.broker[0]->start(ts_test::signin_options(kSerial, kRaw)));
  ASSERT_TRUE(p.broker[1]->start(ts_test::signin_options(kSerial, kRaw)));
  ASSERT_TRUE(p.start_station());
  // Five attempts are refused by both nodes (each attempt takes the library
  // about a second per node, and waits of 1, 2, 4 and 8 s come between); the
  // one after the wait of 16 s signs in with the new password.
  ASSERT_TRUE(p.subscribed(0, 1, 120s)) << p.output();
  const std::string out = p.output();
  EXPECT_EQ(count_of(out, "mqtt: signing in with the renewed raw password"), 1) << out;
  EXPECT_EQ(out.find("failure_times = 5"), std::string::npos) << out;
  EXPECT_EQ(p.board_log().find("reboot"), std::string::npos) << p.board_log();
  EXPECT_EQ(ts_test::read_file(p.tmp.file("work/mqttRawPassword")), kRaw);
  EXPECT_EQ(service.requests(), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.find(kRaw), std::string::npos);
  EXPECT_EQ(out.find(p.raw), std::string::npos);
}

// A node of three that answers nothing costs the connect time-out once, not
// at every reconnection. mqtt_hosts = A, S (silent), C. A goes: the library
// goes on with S, which takes the connection and never answers, and after the
// connect time-out with C. From then on S is left out while another broker
// answers: C goes (A back), the station takes A; A goes (C back), and the
// library's move after the loss goes to C at once, not through S again.
// Regression guard for a silent node that cost 31 s at every loss. Prints
// the time from each kill to the next subscription ("silent node:").
TEST(Failover, ANodeThatAnswersNothingCostsTheTimeOutOnce) {
  Pair p;
  SilentNode silent;
  ASSERT_GT(silent.port(), 0);
  p.extra = "mqtt_reboot_failures = 0\nmqtt_connect_timeout_s = 3\n";
  ASSERT_TRUE(p.broker[0]->start());
  ASSERT_TRUE(p.broker[1]->start());
  p.brokers = "mqtt_hosts = 127.0.0.1:" + std::to_string(p.broker[0]->port()) +
              " 127.0.0.1:" + std::to_string(silent.port()) +
              " 127.0.0.1:" + std::to_string(p.broker[1]->port()) + "\n";
  ASSERT_TRUE(p.start_station());
  ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
  EXPECT_EQ(silent.taken(), 0);
  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
  };

  // 1. A goes: through S (the time-out) to C.
  auto t = clock::now();
  p.broker[0]->stop();
  ASSERT_TRUE(p.subscribed(1, 1)) << p.output();
  const double first = seconds_since(t);
  EXPECT_EQ(silent.taken(), 1) << p.output();
  EXPECT_NE(p.output().find("mqtt: broker 2 of 3, tcp://127.0.0.1:" +
                            std::to_string(silent.port()) + ", answered nothing within 3 s"),
            std::string::npos)
      << p.output();

  // 2. A is back, C goes: the attempt after the loss takes A.
  ASSERT_TRUE(p.broker[0]->start());
  t = clock::now();
  p.broker[1]->stop();
  ASSERT_TRUE(p.subscribed(0, 2)) << p.output();
  const double second = seconds_since(t);

  // 3. C is back, A goes: the library goes on after A with C at once.
  ASSERT_TRUE(p.broker[1]->start());
  t = clock::now();
  p.broker[0]->stop();
  ASSERT_TRUE(p.subscribed(1, 2)) << p.output();
  const double third = seconds_since(t);
  EXPECT_EQ(silent.taken(), 1) << "the silent node was tried again\n" << p.output();
  answered_through(p, 1, "past-the-silent-node");
  printf(
      "silent node: | connect time-out 3 s | back after the loss of A: %.1f s (first), of C: "
      "%.1f s, of A again: %.1f s | silent node tried %d time(s) |\n",
      first, second, third, silent.taken());
  (void)fflush(stdout);

  // 4. A and C both gone: the attempt without S reaches none, so the next
  // tries every broker, S last; A comes back and is taken.
  p.broker[1]->stop();
  ASSERT_TRUE(ts_test::wait_until([&] { return silent.taken() >= 2; }, 30s)) << p.output();
  ASSERT_TRUE(p.broker[0]->start());
  ASSERT_TRUE(p.subscribed(0, 3, 60s)) << p.output();
}

// The longest wait between attempts is a setting: with mqtt_retry_max_s = 2
// and every broker of the list down, the waits go 1 s, 2 s, 2 s, ..., never
// the 4, 8, 16 s of the default, and the station is back at the first
// attempt after a broker returns.
TEST(Failover, TheRetryWaitStopsAtTheConfiguredLongest) {
  Pair p;
  p.extra = "mqtt_reboot_failures = 0\nmqtt_retry_max_s = 2\n";
  ASSERT_TRUE(p.broker[0]->start());
  ASSERT_TRUE(p.start_station());
  ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
  p.broker[0]->stop();
  ASSERT_TRUE(
      ts_test::wait_until([&] { return count_of(p.output(), "next attempt in 2 s\n") >= 3; }, 30s))
      << p.output();
  ASSERT_TRUE(p.broker[1]->start());
  ASSERT_TRUE(p.subscribed(1, 1)) << p.output();
  const std::string out = p.output();
  EXPECT_EQ(count_of(out, "next attempt in 1 s\n"), 1) << out;
  EXPECT_EQ(out.find("next attempt in 4 s"), std::string::npos) << out;
}

// mqtt_prefer_first_s: a station that failed over to the second broker goes
// back to the first once that one is back and the time has passed (here 1 s
// and up to 0.5 s more), by one planned reconnection that counts no failure;
// with the setting off (the default) it stays where it is.
TEST(Failover, ThePreferredFirstBrokerIsTakenBackWhenItReturns) {
  for (const bool prefer : {true, false}) {
    SCOPED_TRACE(prefer ? "mqtt_prefer_first_s = 1" : "default");
    Pair p;
    if (prefer)
      p.extra = "mqtt_prefer_first_s = 1\n";
    ASSERT_TRUE(p.broker[0]->start());
    ASSERT_TRUE(p.broker[1]->start());
    ASSERT_TRUE(p.start_station());
    ASSERT_TRUE(p.subscribed(0, 1)) << p.output();
    p.broker[0]->stop();
    ASSERT_TRUE(p.subscribed(1, 1)) << p.output();
    ASSERT_TRUE(p.broker[0]->start());
    if (!prefer) {
      // Stays on the second: a command sent there after the first is back
      // is answered there, and the first has no subscription.
      answered_through(p, 1, "stays");
      EXPECT_EQ(p.subscriptions(0), 1);
      EXPECT_EQ(p.output().find("back to broker 1"), std::string::npos) << p.output();
      continue;
    }
    ASSERT_TRUE(p.subscribed(0, 2)) << p.output();
    answered_through(p, 0, "back-on-the-first");
    const std::string out = p.output();
    EXPECT_NE(out.find("mqtt: back to broker 1 of 2"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "mqtt net failure_times"), 1) << "only the loss of the first\n" << out;
    EXPECT_EQ(count_of(out, "mqtt: connected to broker 1 of 2"), 2) << out;
  }
}

}  // namespace
