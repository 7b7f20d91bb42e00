// Tag event intake and search aggregation: the distinct-tag table, the
// 3000 s recency, the search window and the report batches, with a clock the
// test moves. What was sent is read back from the day's log file.
#include "link/tag_events.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "support/dispatcher_names.h"
#include "support_common.h"
#include "unit/support/station_reset.h"

namespace {}  // namespace

namespace {

int64_t g_now_s = 1700000000;
void test_clock(struct timeval *tv) {
  tv->tv_sec = static_cast<time_t>(g_now_s);
  tv->tv_usec = 0;
}

// The report_num values in a stretch of log, in order.
std::vector<int> report_nums(const std::string &text) {
  std::vector<int> nums;
  const std::string key = "report_num:";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    nums.push_back(static_cast<int>(strtol(text.c_str() + at + key.size(), nullptr, 10)));
  }
  return nums;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// A copy of the table of tags heard, through the owner's copy; entries past
// the count are zero.
std::vector<seen_tag> table() {
  std::vector<seen_tag> all(kOnlyTagsCapacity);
  (void)tag_table_copy(all.data(), kOnlyTagsCapacity);
  return all;
}

// A copy of the search report's snapshot, likewise.
std::vector<seen_tag> snapshot() {
  std::vector<seen_tag> all(kOnlyTagsCapacity);
  (void)tag_snapshot_copy_for_tests(all.data(), kOnlyTagsCapacity);
  return all;
}

class TagEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ts_test::station_state_reset();
    tag_tables_reset();
    station_serial_set("SN0001");
    (void)snprintf(mqtt_parm.message_id, sizeof mqtt_parm.message_id, "search-1");
    g_now_s = 1700000000;
    station_set_clock(test_clock);
  }
  void TearDown() override {
    station_set_clock(nullptr);
    ASSERT_EQ(chdir(old_cwd), 0);
  }
  // Everything logged so far (all day files of the working directory).
  std::string log() {
    std::string all;
    DIR *d = opendir(dir.path().c_str());
    if (d == nullptr)
      return all;
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
      if (std::string(e->d_name).rfind("Log.", 0) == 0)
        all += ts_test::read_file(dir.file(e->d_name));
    }
    closedir(d);
    return all;
  }
  ts_test::TempDir dir;
  char old_cwd[4096] = {};
};

TEST_F(TagEvents, OneEntryPerSerialWithFirstBatteryAndLatestTime) {
  EXPECT_EQ(tag_table_add(0x00A1B2C3, 3000), 1);
  EXPECT_EQ(tag_table_add(0x0000BEEF, 10), 1);
  g_now_s += 25;
  EXPECT_EQ(tag_table_add(0x00A1B2C3, 2500), 0);
  ASSERT_EQ(tag_count(), 2);
  const std::vector<seen_tag> only_tags = table();
  EXPECT_EQ(+only_tags[0].serial, 0x00A1B2C3u);
  EXPECT_EQ(+only_tags[0].value, 3000);
  EXPECT_EQ(+only_tags[0].last_seen, static_cast<uint32_t>(g_now_s));
  EXPECT_EQ(+only_tags[1].serial, 0x0000BEEFu);
  EXPECT_EQ(+only_tags[1].last_seen, static_cast<uint32_t>(g_now_s - 25));
}

TEST_F(TagEvents, FullTableRecordsNoNewSerialAndNeverGrows) {
  for (uint32_t s = 1; s <= static_cast<uint32_t>(kOnlyTagsCapacity); ++s) {
    ASSERT_EQ(tag_table_add(s, 1), 1);
  }
  EXPECT_EQ(tag_table_add(0xFFFFFFFF, 7), -1);
  EXPECT_EQ(tag_count(), kOnlyTagsCapacity);
  EXPECT_EQ(+table()[kOnlyTagsCapacity - 1].serial, static_cast<uint32_t>(kOnlyTagsCapacity));
  EXPECT_NE(log().find("tag:FFFFFFFF not recorded"), std::string::npos);
  // A known tag is still updated.
  g_now_s += 5;
  EXPECT_EQ(tag_table_add(4321, 1), 0);
  EXPECT_EQ(+table()[4320].last_seen, static_cast<uint32_t>(g_now_s));
}

// Fault guarded against: with the table full every event of a tag beyond it
// logged a line (200 lines for 200 events). The first sighting not recorded
// is logged, the others are counted, and the count is logged with the first
// sighting a minute or more after the last line; a table emptied and filled
// again logs its first one again.
TEST_F(TagEvents, FullTableLogsTheFirstUnrecordedTagThenACountOnceAMinute) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tag_tables_reset();
    const size_t before = log().size();
    for (uint32_t s = 1; s <= static_cast<uint32_t>(kOnlyTagsCapacity); ++s) {
      ASSERT_EQ(tag_table_add(s, 1), 1);
    }
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(tag_table_add(0x00F00000u + static_cast<uint32_t>(i % 100), 7), -1);
    }
    auto since = [&] { return log().substr(before); };
    EXPECT_EQ(ts_test::count_occurrences(since(), "onlyTags full"), 1) << since();
    EXPECT_NE(since().find("] onlyTags full (5000 tags), tag:00F00000 not recorded\n"),
              std::string::npos)
        << since();
    tag_full_log_age_for_tests(kTagsFullLogPeriodMs - 1000);
    EXPECT_EQ(tag_table_add(0x00F00001u, 7), -1);
    EXPECT_EQ(ts_test::count_occurrences(since(), "onlyTags full"), 1) << "not yet a minute";
    tag_full_log_age_for_tests(1000);
    EXPECT_EQ(tag_table_add(0x00F00002u, 7), -1);
    EXPECT_EQ(tag_table_add(0x00F00003u, 7), -1);
    EXPECT_EQ(ts_test::count_occurrences(since(), "onlyTags full"), 2) << since();
    EXPECT_NE(since().find("] onlyTags full (5000 tags), 201 more sightings not recorded in 60 s, "
                           "the last tag:00F00002\n"),
              std::string::npos)
        << since();
    // Known tags are still updated meanwhile, without a line.
    EXPECT_EQ(tag_table_add(4321, 1), 0);
    EXPECT_EQ(ts_test::count_occurrences(since(), "onlyTags full"), 2);
  }
}

TEST_F(TagEvents, SnapshotHoldsTagsHeardWithin3000Seconds) {
  const struct {
    uint32_t serial;
    int64_t age_s;
    bool reported;
  } tags[] = {{1, 3001, false}, {2, 3000, true}, {3, 0, true}, {4, 5000, false}, {5, 1, true}};
  int64_t report_time = g_now_s + 10000;
  for (const auto &t : tags) {
    g_now_s = report_time - t.age_s;
    ASSERT_EQ(tag_table_add(t.serial, 50), 1);
  }
  g_now_s = report_time;
  tag_table_snapshot();
  std::vector<uint32_t> got;
  const std::vector<seen_tag> only_tags_snapshot = snapshot();
  for (int i = 0; i < tag_snapshot_count_for_tests(); ++i)
    got.push_back(+only_tags_snapshot[i].serial);
  EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 5}));
  EXPECT_EQ(tag_count(), 5) << "old tags stay in the table";
  EXPECT_NE(log().find("tagCountNew:3"), std::string::npos);
}

TEST_F(TagEvents, SearchReportBatchesOf200) {
  const struct {
    int tags;
    std::vector<int> report_nums;
  } cases[] = {{0, {0}},
               {1, {1}},
               {200, {200}},
               {201, {200, 201}},
               {400, {200, 400, 400}},
               {450, {200, 400, 450}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tags);
    tag_tables_reset();
    std::string before = log();
    for (int i = 0; i < c.tags; ++i)
      ASSERT_EQ(tag_table_add(0x1000 + i, 99), 1);
    search_tag_report();
    std::string text = log().substr(before.size());
    EXPECT_EQ(report_nums(text), c.report_nums);
    EXPECT_EQ(count_of(text, "mqtt_server_light_status_report"), c.report_nums.size());
    EXPECT_EQ(count_of(text, "onlyTags:"), static_cast<size_t>(c.tags));
    EXPECT_EQ(count_of(text, "mqtt_service_reply"), 1u);
    // The reply comes after the last report.
    EXPECT_GT(text.rfind("mqtt_service_reply"), text.rfind("mqtt_server_light_status_report"));
    EXPECT_EQ(tag_snapshot_count_for_tests(), 0);
    if (c.tags > 0) {
      char first[32];
      (void)snprintf(first, sizeof first, "onlyTags:%08X,%04x", 0x1000, 99);
      EXPECT_NE(text.find(first), std::string::npos);
    }
  }
}

TEST_F(TagEvents, SearchWindowClosesTwentySecondsBeforeTheCloudTimeout) {
  const struct {
    int32_t timeout;
    std::vector<int> closed_at_checks;  // 1 where the check closes the window
  } cases[] = {
      {60, {0, 0, 0, 1}},  // checks at 10, 20, 30, 40 s
      {30, {1}},
      {0, {1}},
      {45, {0, 0, 1}},
      // timeout - 20 must not wrap: the window closes at the first check.
      {INT32_MIN, {1}},
      {INT32_MIN + 19, {1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.timeout);
    ts_test::station_state_reset();
    (void)snprintf(mqtt_parm.message_id, sizeof mqtt_parm.message_id, "search-1");
    tag_search_set_for_tests(&tag_search_state::window_s, c.timeout);
    tag_search_set_for_tests(&tag_search_state::window_start_s, static_cast<int32_t>(g_now_s));
    tag_search_set_for_tests(&tag_search_state::window_open, 1);
    int64_t opened = g_now_s;
    for (size_t i = 0; i < c.closed_at_checks.size(); ++i) {
      g_now_s = opened + 10 * static_cast<int64_t>(i + 1);
      EXPECT_EQ(search_window_check(), c.closed_at_checks[i]) << "check " << i + 1;
      EXPECT_EQ(tag_search_get().window_check_s, static_cast<int32_t>(g_now_s));
      EXPECT_EQ(tag_search_get().window_open, c.closed_at_checks[i] ? 0 : 1);
      EXPECT_EQ(tag_search_get().report_building, 0);
    }
  }
}

TEST_F(TagEvents, EventTypes) {
  const struct {
    uint8_t type;
    bool key_line;
    bool report;
  } cases[] = {{0x81, true, false},
               {0x82, false, true},
               {0x83, false, false},
               {0x00, false, false},
               {0xFF, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    std::string before = log();
    tag_event_handle(0x00A1B2C3, c.type, 0x0BB8, 0x0102);
    std::string text = log().substr(before.size());
    uint32_t serial = 0;
    uint16_t battery = 0;
    ASSERT_EQ(queue_tag_get(&serial, &battery), 0) << "every event is queued";
    EXPECT_EQ(serial, 0x00A1B2C3u);
    EXPECT_EQ(battery, 0x0BB8);
    EXPECT_EQ(text.find("key down tag:00a1b2c3,battery:0bb8,version: 102") != std::string::npos,
              c.key_line);
    EXPECT_EQ(text.find("mqtt_server_light_status_report") != std::string::npos, c.report);
  }
}

// The serials whose home slot in the index is `slot`, the first n of them
// counting up from `from`.
std::vector<uint32_t> serials_homed_at(uint32_t slot, size_t n, uint32_t from = 1) {
  std::vector<uint32_t> found;
  for (uint32_t s = from; found.size() < n; ++s) {
    if (tag_index_slot(s) == slot)
      found.push_back(s);
  }
  return found;
}

// Checks only_tags against the entries a linear scan would have made.
void expect_table(const std::vector<seen_tag> &want) {
  ASSERT_EQ(tag_count(), static_cast<int>(want.size()));
  const std::vector<seen_tag> only_tags = table();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(+only_tags[i].serial, +want[i].serial);
    EXPECT_EQ(+only_tags[i].value, +want[i].value);
    EXPECT_EQ(+only_tags[i].last_seen, +want[i].last_seen);
  }
}

// A scan over a plain list: what tag_table_add must do, entry for entry.
int scan_add(std::vector<seen_tag> &table, uint32_t serial, uint16_t battery, uint32_t now) {
  for (auto &t : table) {
    if (t.serial == serial) {
      t.last_seen = now;
      return 0;
    }
  }
  if (table.size() >= static_cast<size_t>(kOnlyTagsCapacity))
    return -1;
  table.push_back(seen_tag{serial, battery, now});
  return 1;
}

// Serials that share a home slot, and chains that run into each other and
// wrap from the last slot to the first: every one keeps its own entry, in
// the order first heard.
TEST_F(TagEvents, IndexKeepsCollidingSerialsApart) {
  const uint32_t last = kTagIndexSlots - 1;
  std::vector<uint32_t> serials;
  for (uint32_t slot : {17u, 17u + 1, last, last - 1, 0u}) {
    for (uint32_t s : serials_homed_at(slot, 4, slot * 7919 + 1))
      serials.push_back(s);
  }
  std::vector<seen_tag> want;
  for (size_t i = 0; i < serials.size(); ++i) {
    auto battery = static_cast<uint16_t>(100 + i);
    EXPECT_EQ(tag_table_add(serials[i], battery),
              scan_add(want, serials[i], battery, static_cast<uint32_t>(g_now_s)));
  }
  // Heard again, back to front, each at its own time and with a new battery.
  for (size_t i = serials.size(); i-- > 0;) {
    g_now_s += 3;
    EXPECT_EQ(tag_table_add(serials[i], 1), 0) << std::hex << serials[i];
    (void)scan_add(want, serials[i], 1, static_cast<uint32_t>(g_now_s));
  }
  expect_table(want);
}

// Random sightings with repeats until the table is full and beyond: the
// indexed table matches a scanned list after every step, a full table
// refuses new serials and still updates known ones.
TEST_F(TagEvents, IndexedTableMatchesAScanUpToAndPastFull) {
  std::vector<seen_tag> want;
  uint32_t x = 2463534242u;  // xorshift32
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<uint32_t> heard;
  int refused = 0;
  for (int step = 0; step < 3 * kOnlyTagsCapacity; ++step) {
    uint32_t r = next();
    // One in three sightings repeats a serial already heard.
    uint32_t serial = !heard.empty() && r % 3 == 0 ? heard[r % heard.size()] : next();
    if (step % 50 == 0)
      g_now_s += 1;
    auto battery = static_cast<uint16_t>(r >> 16);
    int got = tag_table_add(serial, battery);
    int expect = scan_add(want, serial, battery, static_cast<uint32_t>(g_now_s));
    ASSERT_EQ(got, expect) << "step " << step;
    if (got == 1)
      heard.push_back(serial);
    refused += got < 0;
  }
  EXPECT_EQ(tag_count(), kOnlyTagsCapacity);
  EXPECT_GT(refused, 0);
  expect_table(want);
}

// A search report copies the table and leaves the index as it was; a reset
// empties both, so serials heard before are new again, from entry 0.
TEST_F(TagEvents, IndexAfterSearchCopyAndReset) {
  for (uint32_t s = 1; s <= 300; ++s)
    ASSERT_EQ(tag_table_add(s * 0x01000193u, 5), 1);
  search_tag_report();
  EXPECT_EQ(tag_snapshot_count_for_tests(), 0);
  g_now_s += 7;
  for (uint32_t s = 1; s <= 300; ++s)
    ASSERT_EQ(tag_table_add(s * 0x01000193u, 6), 0) << s;
  EXPECT_EQ(tag_table_add(0xCAFEF00D, 7), 1);
  ASSERT_EQ(tag_count(), 301);
  const std::vector<seen_tag> only_tags = table();
  EXPECT_EQ(+only_tags[300].serial, 0xCAFEF00Du);
  EXPECT_EQ(+only_tags[299].last_seen, static_cast<uint32_t>(g_now_s));
  EXPECT_EQ(+only_tags[299].value, 5);

  tag_tables_reset();
  EXPECT_EQ(tag_table_add(300 * 0x01000193u, 8), 1);
  EXPECT_EQ(tag_table_add(0xCAFEF00D, 9), 1);
  EXPECT_EQ(tag_table_add(300 * 0x01000193u, 8), 0);
  expect_table({{300 * 0x01000193u, 8, static_cast<uint32_t>(g_now_s)},
                {0xCAFEF00Du, 9, static_cast<uint32_t>(g_now_s)}});
}

}  // namespace
