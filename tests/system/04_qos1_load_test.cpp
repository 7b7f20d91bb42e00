// mqtt_qos = 1 against a broker that grants and accepts QoS 1 only
// (mosquitto with max_qos 1): a long run of tag reports is acknowledged
// message by message, so nothing piles up in the library and resident memory
// stays flat, and every report arrives. The session runs in this test
// process (thread_mqtt), which publishes the reports as fast as it can.
// TS_QOS1_REPORTS sets the number of reports (default 70000).
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_messages.h"
#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"

using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

long resident_kb() {
  long pages = 0;
  long resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr)
    return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
    resident = -1;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Qos1Load, ReportsToAQos1BrokerKeepMemoryFlatAndAllArrive) {
  const int total = ts_test::env_count("TS_QOS1_REPORTS", 70000);
  constexpr int kBatch = 5000;
  ts_test::TempDir tmp;
  ts_test::Broker broker(tmp.file("broker"));
  ts_test::BrokerOptions o;
  o.max_qos = 1;
  // Its acknowledgements not held back by Nagle's algorithm either.
  o.tcp_nodelay = true;
  ASSERT_TRUE(broker.start(o));
  settings_defaults();
  g_settings.board = BOARD_SIM;
  g_settings.mqtt_qos = 1;
  snprintf(g_settings.board_sim_dir, sizeof g_settings.board_sim_dir, "%s", tmp.path().c_str());
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  station_serial_set("SN0001");
  snprintf(g_settings.product_id, sizeof g_settings.product_id, "10045");
  station_raw_password_set("raw");
  snprintf(g_settings.mqtt_host, sizeof g_settings.mqtt_host, "127.0.0.1");
  g_settings.mqtt_port = broker.port();
  ts_test::CloudSubscriber reports;
  ASSERT_TRUE(reports.start(broker.port(), "iot/10045/message/report", tmp.path(), false));
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, thread_mqtt, nullptr), 0);
  ASSERT_EQ(pthread_detach(t), 0);
  ASSERT_TRUE(reports.wait_count(1, 20s));  // the station report of the connection

  const auto start = std::chrono::steady_clock::now();
  long warm = 0;
  long peak = 0;
  for (int sent = 0; sent < total;) {
    const int n = std::min(kBatch, total - sent);
    for (int i = 0; i < n; i++, sent++) {
      json_object *lights = json_object_new_array();
      json_object *tag = json_object_new_object();
      (void)json_object_object_add(tag, "sn", json_object_new_string("00A1B2C3"));
      (void)json_object_array_add(lights, tag);
      const std::string id = "q-" + std::to_string(sent);
      ASSERT_EQ(mqtt_server_light_status_report("SN0001", id.c_str(), "1", lights), 0) << sent;
      // The library queues at most 100 publishes (maxBufferedMessages);
      // let the sending thread catch up well before that.
      if (i % 50 == 49) {
        ASSERT_EQ(mqtt_utils_wait_all_delivered(60000), 0) << sent;
      }
    }
    // Every report of the batch acknowledged: nothing left in flight.
    ASSERT_EQ(mqtt_utils_wait_all_delivered(60000), 0) << sent;
    const long rss = resident_kb();
    if (sent == 2 * kBatch || (warm == 0 && sent >= total))
      warm = rss;
    peak = std::max(peak, rss);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(reports.wait_count(static_cast<size_t>(total) + 1, 60s)) << reports.messages().size();
  std::set<std::string> ids;
  for (const auto &m : reports.messages()) {
    size_t at = m.payload.find("\"messageId\": \"q-");
    if (at != std::string::npos) {
      at += 14;
      ids.insert(m.payload.substr(at, m.payload.find('"', at) - at));
    }
    EXPECT_EQ(m.qos, 1);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(total));
  std::cout << total << " reports in " << took.count() << " ms; resident " << warm
            << " kB after the warm-up, at most " << peak << " kB\n";
  // Flat: what the library kept for unacknowledged messages grew by tens of
  // megabytes over such a run; a few megabytes of allocator slack remain.
  // (AddressSanitizer holds freed memory back in quarantine: no measure.)
  if (!kAddressSanitizer) {
    EXPECT_LT(peak - warm, 8 * 1024);
  }
  EXPECT_EQ(broker.log().find("disconnected due to"), std::string::npos);

  // The session sees the broker go while the process still runs, so that
  // its connection-lost callback does not meet the end of the process.
  reports.stop();
  broker.stop();
  EXPECT_TRUE(ts_test::wait_until([] { return mqtt_connect_failures() >= 1; }, 10s));
  EXPECT_EQ(chdir("/"), 0);
}

}  // namespace
