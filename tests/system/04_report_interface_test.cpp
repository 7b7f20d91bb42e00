// The station status report's "ip": the IPv4 address of the interface
// report_interface names (eth0 by default), read with the ifconfig pipeline
// at every report. A named interface without an address (or without the
// interface at all) gives an empty "ip" and one line in the log, not one per
// report. The real station binary, a broker on loopback and the virtual radio
// module; a restart of the broker makes the second report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support_common.h"
#include "system/harness/cloud_client.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;

namespace {

constexpr char kNoAddress[] = "station report: no IPv4 address found on ";

TEST(ReportInterface, TheNamedInterfaceGivesTheAddressAndAMissingOneIsSaidOnce) {
  REQUIRE_RIG();
  struct Case {
    const char *interface;
    const char *ip;  // the "ip" of the reports
    int lines;       // kNoAddress lines after two reports
  };
  const Case cases[] = {
      {"lo", "127.0.0.1", 0},
      {"nosuch0", "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.interface);
    ts_sys::TagRig rig;
    ts_test::TempDir tmp;
    ASSERT_TRUE(rig.start({{"report_interface", c.interface}})) << rig.why();
    ts_test::CloudSubscriber reports;
    ASSERT_TRUE(reports.start(rig.broker_port(), ts_sys::kReportTopic, tmp.path(), false));
    ASSERT_TRUE(rig.broker().restart());
    ASSERT_TRUE(ts_test::wait_until(
        [&] {
          for (const auto &m : reports.messages()) {
            if (m.payload.find("\"9008\"") != std::string::npos)
              return true;
          }
          return false;
        },
        30s))
        << rig.station.output();
    int seen = 0;
    for (const auto &m : reports.messages()) {
      if (m.payload.find("\"9008\"") == std::string::npos)
        continue;
      ++seen;
      EXPECT_NE(m.payload.find(std::string("\"ip\": \"") + c.ip + "\""), std::string::npos)
          << m.payload;
    }
    EXPECT_GE(seen, 1);
    const std::string out = rig.station.output();
    EXPECT_GE(ts_test::count_occurrences(out, "mqtt_server_station_status_report"), 2) << out;
    EXPECT_EQ(ts_test::count_occurrences(out, std::string(kNoAddress) + c.interface), c.lines)
        << out;
  }
}

}  // namespace
