// The durable uplink buffer with the real station, a real mosquitto and the
// virtual radio module: light-off reports made while the broker is away
// arrive when it is back, in order, once each, also across a SIGKILL of the
// station half way; beyond the limit only the newest arrive, the first drop
// is logged and all are counted; without the buffer nothing of the outage
// arrives.
//
// The broker is absent from the start, so the station's attempts fail at
// once, about every 6 to 9 s (the fifth failure, about 33 s after the start,
// reboots). The broker and the cloud's subscriber come up right after a
// failed attempt: the station's next attempt meets them both.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"
#include "system/harness/rig_description.h"
#include "system/harness/tag_rig.h"
#include "system/harness/vradio_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr char kReport[] = "mqtt_server_light_status_report\n";

// One uplink message on the report topic as the cloud sees it.
struct Uplink {
  std::string msg_type, message_id;
  int battery = -1;  // of the first light of a tag report
};

std::string member(json_object *o, const char *key) {
  json_object *m = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &m) || m == nullptr)
    return "";
  return json_object_get_string(m);
}

Uplink parse(const std::string &payload) {
  Uplink u;
  json_object *o = json_tokener_parse(payload.c_str());
  if (o == nullptr)
    return u;
  u.message_id = member(o, "messageId");
  json_object *msg = nullptr, *data = nullptr, *lights = nullptr;
  if (json_object_object_get_ex(o, "msg", &msg)) {
    u.msg_type = member(msg, "msgType");
    if (json_object_object_get_ex(msg, "data", &data) &&
        json_object_object_get_ex(data, "lights", &lights) &&
        json_object_is_type(lights, json_type_array) && json_object_array_length(lights) > 0) {
      u.battery = std::stoi(member(json_object_array_get_idx(lights, 0), "battery"));
    }
  }
  json_object_put(o);
  return u;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i)
    out.push_back(i);
  return out;
}

class OutageRig {
 public:
  bool start_vradio() {
    return vradio.start({"--unit-ms", "50", "--events", "back"});
  }

  // Starts a station run (the working folder stays across runs).
  bool start_station(int buffer) {
    std::string work = tmp_.file("work"), board = tmp_.file("board");
    (void)mkdir(work.c_str(), 0755);
    (void)mkdir(board.c_str(), 0755);
    (void)ts_test::write_file(work + "/savedDevSn", ts_sys::kStationSn);
    (void)ts_test::write_file(work + "/mqttRawPassword", "test-raw-password");
    std::map<std::string, std::string> settings;
    std::string why;
    if (!ts_test::rig_station_settings({{"workdir", work},
                                        {"board_dir", board},
                                        {"lines", vradio.dir()},
                                        {"probe", "127.0.0.1"},
                                        {"mqtt_host", "127.0.0.1"},
                                        {"mqtt_port", std::to_string(broker_.port())}},
                                       &settings, &why)) {
      ADD_FAILURE() << why;
      return false;
    }
    settings["uplink_buffer"] = std::to_string(buffer);
    settings["metrics_file"] = metrics_path();
    settings["metrics_interval_s"] = "1";
    const std::string conf = ts_test::rig_settings_text(settings);
    if (!ts_test::write_file(tmp_.file("station.conf"), conf))
      return false;
    runs_.push_back(std::make_unique<ts_test::Child>());
    return runs_.back()->start(
        {TAGSTATION_BIN},
        {{"TAGSTATION_CONFIG", tmp_.file("station.conf")}, {"TZ", ts_test::far_from_midnight_tz()}},
        out_path(runs_.size()), work);
  }
  // SIGKILL to the running station.
  void kill_station() {
    runs_.back()->kill_now(SIGKILL);
    (void)runs_.back()->wait_exit(5s, nullptr);
  }
  // Output of the current run.
  std::string output() const {
    return ts_test::read_file(out_path(runs_.size()));
  }
  std::string all_output() const {
    std::string all;
    for (size_t k = 1; k <= runs_.size(); ++k)
      all += ts_test::read_file(out_path(k));
    return all;
  }
  bool wait_output(const std::string &text, int count, std::chrono::milliseconds limit) const {
    return ts_test::wait_until([&] { return ts_test::count_occurrences(output(), text) >= count; },
                               limit);
  }

  // Light-off events of one tag, the battery value numbering them.
  void light_offs(int from, int to) {
    for (int i = from; i <= to; ++i)
      ASSERT_TRUE(vradio.command("report 00A1B2C3 82 " + std::to_string(i)));
  }

  // The outage ends: broker and the cloud's subscriber up before the
  // station's next attempt. A failure line is logged as an attempt fails at
  // once against the closed port; the next attempt comes seconds later.
  bool end_outage() {
    const int seen = ts_test::count_occurrences(output(), "mqtt net failure_times = ");
    if (!wait_output("mqtt net failure_times = ", seen + 1, 20s))
      return false;
    return broker_.start() &&
           reports_.start(broker_.port(), ts_sys::kReportTopic, tmp_.path(), false);
  }

  std::vector<Uplink> uplinks() const {
    std::vector<Uplink> out;
    for (const auto &m : reports_.messages())
      out.push_back(parse(m.payload));
    return out;
  }
  std::vector<int> batteries() const {
    std::vector<int> out;
    for (const auto &u : uplinks()) {
      if (u.msg_type == "9007")
        out.push_back(u.battery);
    }
    return out;
  }
  bool wait_battery(int battery, std::chrono::milliseconds limit) const {
    return ts_test::wait_until(
        [&] {
          for (int b : batteries())
            if (b == battery)
              return true;
          return false;
        },
        limit);
  }
  bool wait_station_report(std::chrono::milliseconds limit) const {
    return ts_test::wait_until(
        [&] {
          for (const auto &u : uplinks())
            if (u.msg_type == "9008")
              return true;
          return false;
        },
        limit);
  }

  std::string broker_log() const {
    return broker_.log();
  }
  // The station's metrics file (written every second).
  std::string metrics_path() const {
    return tmp_.file("station.prom");
  }
  // Waits until the metrics file has the line `sample`.
  bool wait_metric(const std::string &sample, std::chrono::milliseconds limit) const {
    return ts_test::wait_until(
        [&] { return ts_test::read_file(metrics_path()).find(sample + "\n") != std::string::npos; },
        limit);
  }
  // True when a record in the station's journal carries a light-off report
  // with this battery value.
  bool journal_holds_battery(int battery) const {
    const std::regex field("\"battery\" ?: ?\"" + std::to_string(battery) + "\"");
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(tmp_.file("work/uplink"), ec)) {
      if (std::regex_search(ts_test::read_file(e.path()), field))
        return true;
    }
    return false;
  }
  ts_test::Vradio vradio;

 private:
  std::string out_path(size_t run) const {
    return tmp_.file("station" + std::to_string(run) + ".out");
  }

  ts_test::TempDir tmp_;
  ts_test::Broker broker_{tmp_.file("broker")};
  ts_test::CloudSubscriber reports_;
  std::vector<std::unique_ptr<ts_test::Child>> runs_;
};

TEST(UplinkBuffer, OutageWithAKillHalfWayEveryReportArrivesOnceInOrder) {
  REQUIRE_RIG();
  OutageRig rig;
  ASSERT_TRUE(rig.start_vradio());
  ASSERT_TRUE(rig.start_station(1000));
  ASSERT_TRUE(rig.wait_output("mqtt url=", 1, 10s)) << rig.output();
  rig.light_offs(1, 100);
  ASSERT_TRUE(rig.wait_output(kReport, 100, 20s)) << rig.output();
  // The journal write follows the log line: the kill comes once the last
  // report is in the journal.
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.journal_holds_battery(100); }, 20s))
      << rig.output();
  rig.kill_station();

  ASSERT_TRUE(rig.start_station(1000));
  ASSERT_TRUE(rig.wait_output("uplink buffer: 100 messages kept from before", 1, 10s))
      << rig.output();
  ASSERT_TRUE(rig.wait_output("mqtt url=", 1, 10s)) << rig.output();
  rig.light_offs(101, 200);
  ASSERT_TRUE(rig.wait_output(kReport, 100, 20s)) << rig.output();
  ASSERT_TRUE(rig.end_outage()) << rig.output();

  ASSERT_TRUE(rig.wait_station_report(20s)) << rig.output();
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.batteries().size() >= 200; }, 10s))
      << rig.batteries().size() << " of 200\n"
      << rig.output();
  std::this_thread::sleep_for(300ms);  // anything sent twice would be here now
  EXPECT_EQ(rig.batteries(), range(1, 200)) << "every report once, in order";
  // The kept reports come before the station report of the new connection.
  const auto all = rig.uplinks();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().msg_type, "9008");
  std::set<std::string> ids;
  for (const auto &u : all)
    ids.insert(u.message_id);
  EXPECT_EQ(ids.size(), all.size()) << "each message has its own messageId";
  EXPECT_EQ(rig.all_output().find("dropped"), std::string::npos);
}

// The limit and the default: what of the 200 reports made during the outage
// arrives, and what the log says; a report made after the outage arrives in
// every case, after the kept ones.
TEST(UplinkBuffer, TheLimitKeepsTheNewestAndTheDefaultKeepsNothing) {
  REQUIRE_RIG();
  struct limit_case {
    int buffer;
    std::vector<int> arrive;  // batteries of the outage's reports that arrive
    const char *log;          // expected in the log, or null
  };
  const limit_case cases[] = {
      {50, range(151, 200),
       "uplink buffer: full at 50 messages, the oldest dropped, 1 dropped in total"},
      {0, {}, nullptr},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE("uplink_buffer = " + std::to_string(c.buffer));
    OutageRig rig;
    ASSERT_TRUE(rig.start_vradio());
    ASSERT_TRUE(rig.start_station(c.buffer));
    ASSERT_TRUE(rig.wait_output("mqtt url=", 1, 10s)) << rig.output();
    rig.light_offs(1, 200);
    ASSERT_TRUE(rig.wait_output(kReport, 200, 20s)) << rig.output();
    ASSERT_TRUE(rig.end_outage()) << rig.output();
    ASSERT_TRUE(rig.wait_station_report(20s)) << rig.broker_log();
    rig.light_offs(999, 999);
    ASSERT_TRUE(rig.wait_battery(999, 10s)) << rig.output();
    std::vector<int> want = c.arrive;
    want.push_back(999);
    EXPECT_EQ(rig.batteries(), want);
    const std::string out = rig.output();
    if (c.log != nullptr) {
      // The first drop of the burst is logged, the others counted (a line
      // with their count follows after a minute).
      EXPECT_EQ(ts_test::count_occurrences(out, "uplink buffer: full at"), 1);
      EXPECT_NE(out.find(c.log), std::string::npos);
      EXPECT_TRUE(rig.wait_metric("tagstation_uplink_dropped_total 150", 5s))
          << ts_test::read_file(rig.metrics_path());
    } else {
      EXPECT_EQ(out.find("uplink buffer"), std::string::npos);
      EXPECT_GE(ts_test::count_occurrences(out, "mqtt: failed to start publish"), 200)
          << "refused by the library and dropped, as without the buffer";
    }
  }
}

}  // namespace
