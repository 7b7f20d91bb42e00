// The tag reports and the station serial they carry. The serial threads
// run before the start-up has read savedDevSn, so a tag that goes dark
// early asks for a report while stationsn is still empty or being written.
// Each builder is started on a thread of its own before the serial is
// published and must wait (it says so in the log), publish nothing
// meanwhile, and then carry the whole serial. The reports leave through the
// real uplink buffer, whose sender the test takes over to read them.
#include "cloud/reports.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/uplink_buffer.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "support/dispatcher_names.h"
#include "support_common.h"
#include "unit/support/station_fixture.h"
#include "unit/support/station_reset.h"

namespace {}  // namespace

using namespace std::chrono_literals;

namespace {

std::mutex g_sent_mu;
std::vector<std::string> g_sent;  // under g_sent_mu

int record_send(uint64_t seq, const char *, int, const char *payload, int len,
                MQTTAsync_token *token) {
  {
    std::lock_guard<std::mutex> g(g_sent_mu);
    g_sent.emplace_back(payload, static_cast<size_t>(len));
  }
  if (token != nullptr)
    *token = static_cast<MQTTAsync_token>(seq);
  uplink_buffer_delivered(seq);
  return 0;
}

std::vector<std::string> sent() {
  std::lock_guard<std::mutex> g(g_sent_mu);
  return g_sent;
}

std::string device_id_of(const std::string &payload) {
  json_object *o = json_tokener_parse(payload.c_str());
  json_object *id = nullptr;
  std::string out = "(no deviceId)";
  if (o != nullptr && json_object_object_get_ex(o, "deviceId", &id))
    out = json_object_get_string(id);
  json_object_put(o);
  return out;
}

constexpr char kSerial[] = "SN0001ABCDEFGHI";  // all 15 characters

class Reports : public ts_test::StationFixture {
 protected:
  void SetUp() override {
    StationFixture::SetUp();
    ts_test::station_state_reset();
    {
      std::lock_guard<std::mutex> g(g_sent_mu);
      g_sent.clear();
    }
    uplink_buffer_set_sender(record_send);
    ASSERT_EQ(uplink_buffer_start(work_file("uplink").c_str(), 100), 0);
    uplink_buffer_link_up();
    (void)snprintf(mqtt_parm.message_id, sizeof mqtt_parm.message_id, "search-1");
  }
  void TearDown() override {
    uplink_buffer_stop();
    uplink_buffer_set_sender(nullptr);
    station_identity_publish();
    station_serial_set("");
    StationFixture::TearDown();
  }
};

struct Builder {
  const char *what;  // as the builder names itself in the log
  std::function<void()> build;
};

const seen_tag kTags[2] = {{0x00A1B2C3, 3000, 0}, {0x00A1B2C4, 2900, 0}};

const Builder kBuilders[] = {
    {"light-off report", [] { (void)light_off_tag_report(0x00A1B2C3, 3000); }},
    {"search report", [] { search_report_batch(kTags, 2); }},
    {"search reply", [] { search_report_done(); }},
};

TEST_F(Reports, ABuilderStartedBeforeTheSerialIsKnownWaitsAndCarriesTheWholeSerial) {
  for (const Builder &b : kBuilders) {
    SCOPED_TRACE(b.what);
    const size_t sent_before = sent().size();
    const std::string waits = std::string(b.what) + " waits for the station serial\n";
    const int waits_before = ts_test::count_occurrences(log_text(), waits);
    // The start-up has not read the serial yet.
    station_identity_reset();
    station_serial_set("");

    std::thread builder(b.build);
    // The race made to happen: the builder runs now, before the serial.
    bool waited = ts_test::wait_until(
        [&] { return ts_test::count_occurrences(log_text(), waits) > waits_before; }, 10s);
    EXPECT_TRUE(waited) << "the builder did not wait for the serial";
    EXPECT_EQ(sent().size(), sent_before) << "published before the serial was known";

    // The start-up writes the serial and publishes it.
    station_serial_set(kSerial);
    station_identity_publish();
    builder.join();

    ASSERT_TRUE(ts_test::wait_until([&] { return sent().size() > sent_before; }, 10s));
    const std::vector<std::string> now = sent();
    ASSERT_EQ(now.size(), sent_before + 1);
    EXPECT_EQ(device_id_of(now.back()), kSerial) << now.back();
    const std::string goes = std::string(b.what) + " goes out with serial " + kSerial + "\n";
    EXPECT_GE(ts_test::count_occurrences(log_text(), goes), 1);
  }
}

TEST_F(Reports, ABuilderAfterTheSerialIsKnownGoesAtOnceWithoutAWord) {
  station_serial_set(kSerial);
  station_identity_publish();
  for (const Builder &b : kBuilders) {
    SCOPED_TRACE(b.what);
    const size_t sent_before = sent().size();
    b.build();
    ASSERT_TRUE(ts_test::wait_until([&] { return sent().size() > sent_before; }, 10s));
    EXPECT_EQ(device_id_of(sent().back()), kSerial);
  }
  EXPECT_EQ(ts_test::count_occurrences(log_text(), "waits for the station serial"), 0);
}

}  // namespace
