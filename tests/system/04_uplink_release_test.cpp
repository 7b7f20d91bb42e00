// The QoS 2 drain of the uplink buffer through the PUBREL path, with the
// real station and the virtual radio module against a small MQTT broker of
// the test's own on loopback that answers every QoS 2 PUBLISH with its
// PUBREC and every PUBREL, but holds the PUBCOMPs back. A kept message
// gives its window place up when the station sends its PUBREL (the
// library's protocol trace tells the buffer), so the whole backlog drains
// with no PUBCOMP at all; if the trace's PUBREL lines stopped reaching the
// buffer, each message would hold its place until its PUBCOMP, and the
// drain would stop at the window (16) here, and run half as fast against
// a real broker. Once the PUBCOMPs go, everything is confirmed: the backlog
// arrived once each, in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"
#include "system/harness/cloud_station.h"
#include "system/harness/rig_description.h"
#include "system/harness/tag_rig.h"
#include "system/harness/vradio_fixture.h"

using namespace std::chrono_literals;

namespace {

// A broker for one client at a time, enough of MQTT 3.1.1 for the station:
// CONNECT, SUBSCRIBE, PUBLISH at QoS 0 to 2, PUBREL, PINGREQ, DISCONNECT.
class HoldingBroker {
 public:
  HoldingBroker() = default;
  ~HoldingBroker() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
    if (listen_fd_ >= 0)
      (void)close(listen_fd_);
  }
  HoldingBroker(const HoldingBroker &) = delete;
  HoldingBroker &operator=(const HoldingBroker &) = delete;

  // Listens on 127.0.0.1:port.
  bool start(int port) {
    listen_fd_ = ts_test::tcp_listen("127.0.0.1", port);
    if (listen_fd_ < 0)
      return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // From now on every PUBREL is answered, and the ones held are.
  void release_pubcomps() {
    hold_.store(false);
  }
  // Payloads of the QoS 2 PUBLISHes on `topic`, in the order received.
  std::vector<std::string> payloads(const std::string &topic) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto &p : publishes_) {
      if (p.first == topic)
        out.push_back(p.second);
    }
    return out;
  }
  int pubrels() const {
    return pubrels_.load();
  }
  int pubcomps_sent() const {
    return pubcomps_.load();
  }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      serve(c);
      (void)close(c);
    }
  }
  static bool send_all(int fd, const std::string &b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t w = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (w <= 0)
        return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  static std::string packet(uint8_t type, const std::string &body) {
    std::string out(1, static_cast<char>(type));
    size_t n = body.size();
    do {
      uint8_t b = n % 128;
      n /= 128;
      out.push_back(static_cast<char>(n > 0 ? b | 0x80 : b));
    } while (n > 0);
    return out + body;
  }
  void serve(int fd) {
    std::string in;
    std::vector<std::string> held;  // PUBCOMPs not yet sent
    while (!stop_.load()) {
      if (!hold_.load() && !held.empty()) {
        for (const auto &pc : held) {
          if (!send_all(fd, pc))
            return;
          pubcomps_.fetch_add(1);
        }
        held.clear();
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      char buf[65536];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0)
        return;
      in.append(buf, static_cast<size_t>(r));
      for (;;) {
        // Fixed header, remaining length, body.
        size_t len = 0, pos = 1;
        int shift = 0;
        bool whole = false;
        while (pos < in.size() && pos < 5) {
          const auto b = static_cast<uint8_t>(in[pos++]);
          len |= static_cast<size_t>(b & 0x7f) << shift;
          shift += 7;
          if ((b & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        if (!whole || in.size() < pos + len)
          break;
        const auto type = static_cast<uint8_t>(in[0]);
        const std::string body = in.substr(pos, len);
        in.erase(0, pos + len);
        if (!answer(fd, type, body, &held))
          return;
      }
    }
  }
  bool answer(int fd, uint8_t type, const std::string &body, std::vector<std::string> *held) {
    switch (type >> 4) {
      case 1:  // CONNECT
        return send_all(fd, packet(0x20, std::string("\0\0", 2)));
      case 8: {  // SUBSCRIBE: packet id, then filters each with its QoS
        std::string granted = body.substr(0, 2);
        size_t at = 2;
        while (at + 2 <= body.size()) {
          const size_t n =
              (static_cast<uint8_t>(body[at]) << 8) | static_cast<uint8_t>(body[at + 1]);
          at += 2 + n;
          if (at >= body.size())
            break;
          granted.push_back(
              static_cast<char>(std::min<uint8_t>(2, static_cast<uint8_t>(body[at]))));
          ++at;
        }
        return send_all(fd, packet(0x90, granted));
      }
      case 3: {  // PUBLISH
        const int qos = (type >> 1) & 3;
        if (body.size() < 2)
          return false;
        const size_t n = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
        const std::string topic = body.substr(2, n);
        size_t at = 2 + n;
        const std::string id = qos > 0 ? body.substr(at, 2) : "";
        at += id.size();
        if (qos == 2) {
          std::lock_guard<std::mutex> g(mu_);
          publishes_.emplace_back(topic, body.substr(at));
        }
        if (qos == 1)
          return send_all(fd, packet(0x40, id));
        if (qos == 2)
          return send_all(fd, packet(0x50, id));
        return true;
      }
      case 6: {  // PUBREL
        pubrels_.fetch_add(1);
        const std::string pc = packet(0x70, body.substr(0, 2));
        if (hold_.load()) {
          held->push_back(pc);
          return true;
        }
        pubcomps_.fetch_add(1);
        return send_all(fd, pc);
      }
      case 12:  // PINGREQ
        return send_all(fd, packet(0xd0, ""));
      case 14:  // DISCONNECT
        return false;
      default:
        return true;
    }
  }

  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{true};
  std::atomic<int> pubrels_{0};
  std::atomic<int> pubcomps_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> publishes_;
};

// Battery values of the light-off reports among payloads, in order.
std::vector<int> batteries(const std::vector<std::string> &payloads) {
  static const std::regex kBattery("\"msgType\" ?: ?\"9007\"");
  static const std::regex kValue("\"battery\" ?: ?\"([0-9]+)\"");
  std::vector<int> out;
  for (const auto &p : payloads) {
    std::smatch m;
    if (std::regex_search(p, kBattery) && std::regex_search(p, m, kValue))
      out.push_back(std::stoi(m[1].str()));
  }
  return out;
}

TEST(UplinkRelease, AQos2BacklogDrainsThroughThePubrelsWithoutAPubcomp) {
  constexpr int kKept = 60;  // far beyond the window of 16
  ts_test::TempDir tmp;
  ts_test::Vradio vradio;
  ASSERT_TRUE(vradio.start({"--unit-ms", "50", "--events", "back"}));
  const std::string work = tmp.file("work"), board = tmp.file("board");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_TRUE(ts_test::write_file(work + "/savedDevSn", ts_sys::kStationSn));
  ASSERT_TRUE(ts_test::write_file(work + "/mqttRawPassword", "test-raw-password"));
  const int port = ts_test::free_port();
  std::map<std::string, std::string> settings;
  std::string why;
  ASSERT_TRUE(ts_test::rig_station_settings({{"workdir", work},
                                             {"board_dir", board},
                                             {"lines", vradio.dir()},
                                             {"probe", "127.0.0.1"},
                                             {"mqtt_host", "127.0.0.1"},
                                             {"mqtt_port", std::to_string(port)}},
                                            &settings, &why))
      << why;
  settings["uplink_buffer"] = "1000";
  ASSERT_TRUE(ts_test::write_file(tmp.file("station.conf"), ts_test::rig_settings_text(settings)));
  ts_test::Child station;
  ASSERT_TRUE(station.start(
      {TAGSTATION_BIN},
      {{"TAGSTATION_CONFIG", tmp.file("station.conf")}, {"TZ", ts_test::far_from_midnight_tz()}},
      tmp.file("station.out"), work));
  const auto out = [&] { return ts_test::read_file(tmp.file("station.out")); };

  // The outage: no broker yet, the reports are kept.
  ASSERT_TRUE(
      ts_test::wait_until([&] { return out().find("mqtt url=") != std::string::npos; }, 10s))
      << out();
  for (int i = 1; i <= kKept; ++i)
    ASSERT_TRUE(vradio.command("report 00A1B2C3 82 " + std::to_string(i)));
  const std::regex last("\"battery\" ?: ?\"" + std::to_string(kKept) + "\"");
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(work + "/uplink", ec)) {
          if (std::regex_search(ts_test::read_file(e.path()), last))
            return true;
        }
        return false;
      },
      20s))
      << out();
  // Right after a failed attempt the broker comes up: the next one meets it.
  const int failures = ts_test::count_occurrences(out(), "mqtt net failure_times = ");
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return ts_test::count_occurrences(out(), "mqtt net failure_times = ") > failures; },
      20s))
      << out();
  HoldingBroker broker;
  ASSERT_TRUE(broker.start(port));

  // Every kept report goes out with no PUBCOMP: each PUBREL frees a place.
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        return static_cast<int>(batteries(broker.payloads(ts_sys::kReportTopic)).size()) >= kKept;
      },
      30s))
      << batteries(broker.payloads(ts_sys::kReportTopic)).size() << " reports, " << broker.pubrels()
      << " PUBRELs, no PUBCOMP; station output:\n"
      << out();
  EXPECT_EQ(broker.pubcomps_sent(), 0);

  // The PUBCOMPs go: all confirmed, once each and in order.
  broker.release_pubcomps();
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return broker.pubcomps_sent() >= kKept && broker.pubcomps_sent() == broker.pubrels(); },
      20s));
  std::vector<int> want;
  for (int i = 1; i <= kKept; ++i)
    want.push_back(i);
  EXPECT_EQ(batteries(broker.payloads(ts_sys::kReportTopic)), want);
  station.kill_now(9);
}

}  // namespace
