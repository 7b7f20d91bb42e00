// A huge command message and the station's memory. The station keeps
// nothing of a message past its first 1023 bytes and trims the heap after a
// large one; what the message costs is the MQTT library's: it reads the
// whole packet into its receive buffer and hands the callback a copy of the
// payload, so the peak is twice the message, and it keeps that receive
// buffer at the size of the largest packet it ever read for as long as the
// client exists, a renewed connection included (a 250 MiB message: 8 MiB
// before, peak 507 MiB, 258 MiB afterwards; e2e_bench bigmsg). Only the
// broker can bound that, with max_packet_size (README).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support_common.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;

namespace {

// A figure of /proc/<pid>/status in KiB ("VmRSS: %ld kB"), -1 when unreadable.
long status_kib(pid_t pid, const char *format) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    long kib = -1;
    if (sscanf(line.c_str(), format, &kib) == 1)
      return kib;
  }
  return -1;
}

// Resident set size of a process in KiB (VmRSS), -1 when unreadable.
long resident_kib(pid_t pid) {
  return status_kib(pid, "VmRSS: %ld kB");
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

constexpr long kMessageMiB = 64;

struct Case {
  const char *name;
  const char *broker_conf;  // extra mosquitto.conf lines
  bool delivered;           // the station receives the message
  long kept_kib;            // resident growth allowed afterwards
  long peak_kib;            // growth of the peak (VmHWM over VmRSS before) allowed
};

class LargeMessage : public ::testing::TestWithParam<Case> {};

TEST_P(LargeMessage, StationKeepsServingAndMemoryStaysBounded) {
  const Case &c = GetParam();
  REQUIRE_RIG();
  if (sanitized_build())
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
  ts_sys::TagRig rig;
  rig.broker_options.extra_conf = c.broker_conf;
  ASSERT_TRUE(rig.start()) << rig.why();
  ASSERT_TRUE(rig.station.wait_for("mqtt_server_station_status_report"));
  const pid_t pid = rig.station.pid();
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);

  // A command envelope whose text runs on for 64 MiB.
  ts_test::TempDir tmp;
  const std::string big = tmp.file("big.json");
  {
    std::ofstream out(big, std::ios::binary);
    out << ts_sys::command("BIG", "5003", "{}").substr(0, 20);
    const std::string chunk(1 << 20, 'x');
    for (long i = 0; i < kMessageMiB; i++)
      out << chunk;
  }
  // A bounded broker drops the publisher; the publish "fails" then.
  (void)ts_test::cloud_publish_file(rig.broker_port(), ts_sys::kCommandTopic, big, 2, false, 60s);
  if (c.delivered) {
    ASSERT_TRUE(rig.station.wait_for("payload is not a JSON object, dropped", 30s));
  }
  ASSERT_TRUE(rig.publish(ts_sys::command("E1", "1002", "{}")));
  ts_sys::Reply r;
  ASSERT_TRUE(rig.wait_reply("E1", &r)) << "the station goes on serving";
  EXPECT_EQ(rig.station.count("payload is not a JSON object, dropped"), c.delivered ? 1 : 0);
  long after = -1;
  EXPECT_TRUE(ts_test::wait_until(
      [&] {
        after = resident_kib(pid);
        return after - before < c.kept_kib;
      },
      5s))
      << "resident before " << before << " KiB, after " << after << " KiB";
  // The library's receive buffer and the copy it hands over are the whole
  // peak: a copy of the payload of the station's own would add a third.
  const long peak = status_kib(pid, "VmHWM: %ld kB");
  EXPECT_LT(peak - before, c.peak_kib)
      << "resident before " << before << " KiB, peak " << peak << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, LargeMessage,
    ::testing::Values(
        // The README's bound: the message never reaches the station.
        Case{"bounded_broker", "max_packet_size 65536\n", false, 2 * 1024, 12 * 1024},
        // No bound: the library's receive buffer stays at the message's size;
        // nothing beyond it may stay (no second copy, the heap trimmed),
        // and the peak is the library's two buffers.
        Case{"unbounded_broker", "", true, (kMessageMiB + 12) * 1024,
             (2 * kMessageMiB + 12) * 1024}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
