// A message the broker will not take, with the uplink buffer on: mosquitto
// bounded to 4096-byte packets, and a search report of 150 tags (about 6 KB)
// that makes it close the station's connection each time it is sent. After
// three connections lost with it in front, the report is set aside (a file
// of its own, one log line, counted in the status view) and what waited
// behind it goes out: the search's "ok" reply, and a later "1002" is
// answered. Without the set-aside the station sent the report first on
// every new connection, for good.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support_common.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::command;
using ts_sys::Reply;

namespace {

constexpr int kTags = 150;
constexpr char kSetAsideLine[] = "before its confirmation, set aside as ";

// The JSON status answer of the station's control socket ("" on failure).
std::string status_json(const ts_test::TempDir &tmp, const std::string &socket) {
  ts_test::Child child;
  const std::string out = tmp.file("ctl.out");
  (void)unlink(out.c_str());
  if (!child.start(
          {std::string(TAGSTATION_BINARY_DIR) + "/tagstationctl", "-s", socket, "status", "--json"},
          {}, out))
    return "";
  int status = -1;
  if (!child.wait_exit(15s, &status) || status != 0)
    return "";
  return ts_test::read_file(out);
}

// The integer at a dotted path of a JSON text, -1 when absent.
int64_t json_at(const std::string &text, const std::string &path) {
  json_object *top = json_tokener_parse(text.c_str());
  json_object *o = top;
  size_t from = 0;
  while (o != nullptr && from <= path.size()) {
    size_t dot = path.find('.', from);
    const std::string key = path.substr(from, dot == std::string::npos ? dot : dot - from);
    json_object *next = nullptr;
    o = json_object_object_get_ex(o, key.c_str(), &next) ? next : nullptr;
    if (dot == std::string::npos)
      break;
    from = dot + 1;
  }
  const int64_t v = o != nullptr ? json_object_get_int64(o) : -1;
  json_object_put(top);
  return v;
}

TEST(UplinkSetAside, AMessageTheBrokerRefusesIsSetAsideAndTheRestGoesOut) {
  REQUIRE_RIG();
  ts_test::TempDir tmp;
  const std::string socket = tmp.file("control");
  ts_sys::TagRig rig;
  rig.broker_options.extra_conf = "max_packet_size 4096\n";
  ASSERT_TRUE(rig.start({{"uplink_buffer", "100"}, {"control_socket", socket}},
                        {"--unit-ms", "50", "--tags", std::to_string(kTags)}))
      << rig.why();

  // Every tag heard once: serials 00A1B2C3 and on.
  for (int i = 0; i < kTags; ++i) {
    char sn[16];
    (void)snprintf(sn, sizeof sn, "%08X", 0x00A1B2C3 + i);
    ASSERT_TRUE(rig.vradio.command(std::string("press ") + sn));
  }
  ASSERT_TRUE(ts_test::wait_until([&] { return rig.station.count("key down tag:") >= kTags; }, 20s))
      << rig.station.count("key down tag:") << " of " << kTags;

  // The shortest search: its report at the first check, about 10 s on.
  ASSERT_TRUE(rig.publish(command("S1", "5005", R"({"scene":"1","timeout":"20"})")));
  ASSERT_TRUE(rig.station.wait_for("report_num:150", 30s)) << rig.station.output();
  ASSERT_TRUE(rig.station.wait_for(kSetAsideLine, 90s))
      << "the report goes first on every connection\n"
      << rig.station.output();
  const int connections = rig.station.count("mqtt_utils_connected");

  // What waited behind it goes out on the next connection.
  Reply ok;
  ASSERT_TRUE(rig.wait_reply("S1", &ok, 30s)) << rig.station.output();
  EXPECT_EQ(ok.msg, "ok");
  // Commands reach the station once it has subscribed again.
  const std::string subscription = std::string(ts_sys::kCommandTopic) + " (QoS 2)";
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        const int now = rig.station.count("mqtt_utils_connected");
        return now > connections &&
               ts_test::count_occurrences(rig.broker().log(), subscription) >= now;
      },
      30s))
      << rig.broker().log();
  ASSERT_TRUE(rig.publish(command("Q1", "1002", "{}")));
  Reply q;
  ASSERT_TRUE(rig.wait_reply("Q1", &q, 20s)) << rig.station.output();
  EXPECT_TRUE(q.success);
  EXPECT_TRUE(rig.tag_reports().empty()) << "the report never passed the broker";

  // The copy: one file, topic and QoS, then the report as it was sent.
  const std::string aside = rig.station.work_file("uplink.setaside");
  const auto files = ts_test::entries_of(aside);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ts_test::read_file(aside + "/" + files[0]);
  const std::string head = std::string("topic ") + ts_sys::kReportTopic + "\nqos 2\n\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string payload = text.substr(head.size());
  EXPECT_GT(payload.size(), 4096u);
  json_object *report = json_tokener_parse(payload.c_str());
  ASSERT_NE(report, nullptr) << payload.substr(0, 200);
  json_object *msg = nullptr, *data = nullptr, *lights = nullptr, *id = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(report, "messageId", &id));
  EXPECT_STREQ(json_object_get_string(id), "S1");
  ASSERT_TRUE(json_object_object_get_ex(report, "msg", &msg) &&
              json_object_object_get_ex(msg, "data", &data) &&
              json_object_object_get_ex(data, "lights", &lights));
  EXPECT_EQ(json_object_array_length(lights), static_cast<size_t>(kTags));
  json_object_put(report);

  // One line, naming topic, number and size, never the payload.
  const std::string out = rig.station.output();
  EXPECT_EQ(ts_test::count_occurrences(out, kSetAsideLine), 1);
  const std::string seq = files[0].substr(0, files[0].find('.'));
  EXPECT_NE(out.find("uplink buffer: message " + seq + " on " + ts_sys::kReportTopic + " (" +
                     std::to_string(payload.size()) + " bytes) lost the connection 3 times in a " +
                     "row before its confirmation, set aside as uplink.setaside/" + files[0]),
            std::string::npos)
      << out;

  // Counted, and the connection now stays: three lost, no more. The station
  // report sent after the last connection may still wait for its QoS 2
  // confirmation, so the depth is read until it is 0 (or the limit).
  std::string status;
  const auto limit = std::chrono::steady_clock::now() + 15s;
  do {
    status = status_json(tmp, socket);
    ASSERT_FALSE(status.empty());
    if (json_at(status, "cloud.uplink.depth") == 0)
      break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(json_at(status, "cloud.uplink.set_aside"), 1) << status;
  EXPECT_EQ(json_at(status, "cloud.uplink.depth"), 0) << status;
  EXPECT_EQ(json_at(status, "cloud.disconnections"), 3) << status;
  EXPECT_EQ(json_at(status, "cloud.connected"), 1) << status;
}

}  // namespace
