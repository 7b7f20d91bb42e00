// Station counters and the views built from them: the list of the last
// cloud commands (order, wrap, results matched by id, drops), line names by
// descriptor, queue depths through the real queues, the control socket's
// answers to good and bad requests, and the shape of the Prometheus text.
// Counters are process-wide: every test starts from counters_reset().
#include "base/counters.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/control_socket.h"
#include "app/status_view.h"
#include "base/queue.h"
#include "base/settings.h"
#include "link/uart_utils.h"

namespace {

// Both ends of a test reset the counters, so that what it leaves in the process-wide record does
// not reach a test outside this fixture either.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    counters_reset();
  }
  void TearDown() override {
    counters_reset();
  }
  // Copies the command log into a full-sized local array and returns just the n entries that were
  // filled, so size() is the number of commands logged. The entries come newest first: front() is
  // the latest.
  static std::vector<command_record> commands() {
    command_record r[kCommandLogSize];
    int n = command_log_copy(r, kCommandLogSize);
    return std::vector<command_record>(r, r + n);
  }
};

TEST_F(Counters, CommandListKeepsTheLastTwentyNewestFirst) {
  // Ids id0 to id24 go into a log of twenty: the oldest five, id0 to id4, fall out, which leaves
  // id24 in front and id5 at the back.
  for (int i = 0; i < 25; ++i)
    command_log_begin("3015", ("id" + std::to_string(i)).c_str());
  auto list = commands();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_STREQ(list.front().id, "id24");
  EXPECT_STREQ(list.back().id, "id5");
  EXPECT_STREQ(list.front().type, "3015");
  // The bound holds for a wall clock in milliseconds; a time in seconds, or one counted from boot,
  // would be far below it.
  EXPECT_GT(list.front().time_ms, 1600000000000LL);
}

TEST_F(Counters, ResultsAndDropsLandOnTheRightEntry) {
  command_log_begin("5005", "S");  // a search: its reply comes later
  command_log_begin("", "B");      // refused while it is open
  command_log_result("B", "search busy");
  command_log_begin("7777", "U");  // an unknown type
  counters_drop(DROP_UNKNOWN_TYPE, "U");
  counters_drop(DROP_NOT_JSON, "");  // dropped before any entry began
  command_log_result("S", "ok");     // the search closes
  command_log_result("X", "ok");     // a reply nobody began (a station command)
  struct Want {
    const char *type, *id, *result;
  };
  // Newest first, so the reverse of the calls above. The drop of "U" and the results for "B" and
  // "S" fill in entries already begun, while the drop with an empty id and the result for "X" each
  // add an entry with an empty type. That makes five entries from three begins.
  const Want want[] = {{"", "X", "ok"},
                       {"", "", "dropped: not JSON"},
                       {"7777", "U", "dropped: unknown msgType"},
                       {"", "B", "search busy"},
                       {"5005", "S", "ok"}};
  auto list = commands();
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(list[i].type, want[i].type);
    EXPECT_STREQ(list[i].id, want[i].id);
    EXPECT_STREQ(list[i].result, want[i].result);
  }
  // A drop is counted under its reason as well as noted in the list, once for each call.
  EXPECT_EQ(counter_get(g_counters.messages_dropped[DROP_UNKNOWN_TYPE]), 1u);
  EXPECT_EQ(counter_get(g_counters.messages_dropped[DROP_NOT_JSON]), 1u);
  // Over-long texts from the cloud are cut, never overflow.
  const std::string long_id(200, 'i');
  command_log_begin("30150000000", long_id.c_str());
  // A cut text fills its field up to the last byte, which stays free for the terminator.
  EXPECT_EQ(strlen(commands().front().id), sizeof(command_record::id) - 1);
  EXPECT_EQ(strlen(commands().front().type), sizeof(command_record::type) - 1);
}

TEST_F(Counters, LinesAreToldApartByDescriptor) {
  counters_name_line(7, LINE_SEND);
  counters_name_line(9, LINE_BACK);
  count_add(counters_line(7).frames_read);
  count_add(counters_line(9).refused_preamble);
  count_add(counters_line(11).frames_read);  // never named
  count_add(counters_line(-1).frames_read);  // a line that did not open
  EXPECT_EQ(counter_get(g_counters.line[LINE_SEND].frames_read), 1u);
  EXPECT_EQ(counter_get(g_counters.line[LINE_BACK].refused_preamble), 1u);
  EXPECT_EQ(counter_get(g_counters.line[LINE_DATA].frames_read), 0u);
  // Descriptors 11 and -1 share the catch-all line, hence 2. An unnamed descriptor must not be
  // charged to a real line, which is why the data line is checked for 0 as well.
  EXPECT_EQ(counter_get(g_counters.line[kCounterLineOther].frames_read), 2u);
  EXPECT_STREQ(uart_line_name(LINE_BACK), "back");
}

// The reset rebuilds the whole record: every byte of it, whichever field it
// belongs to (one added tomorrow too), reads zero afterwards, and the line
// names and the command list are gone.
TEST_F(Counters, ResetZeroesEveryFieldOfTheRecord) {
  static_assert(sizeof(station_counters) % sizeof(uint64_t) == 0);
  // No thread runs here: the record is written as plain bytes on purpose.
  memset(static_cast<void *>(&g_counters), 0xA5, sizeof g_counters);
  counters_name_line(7, LINE_SEND);
  command_log_begin("3015", "before");
  counters_reset();
  // The fill pattern has no zero byte, so a byte the reset did not write shows up here, whatever
  // field it is in.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&g_counters);
  size_t nonzero = 0;
  for (size_t i = 0; i < sizeof g_counters; ++i) {
    if (bytes[i] != 0) {
      ADD_FAILURE() << "byte " << i << " of station_counters survived the reset";
      // Five failures are enough to find the field; one large field left out would otherwise print
      // a line for each of its bytes.
      if (++nonzero == 5)
        break;
    }
  }
  // Compares addresses, not counts: once its name is gone, descriptor 7 must lead to the catch-all
  // line again.
  EXPECT_EQ(&counters_line(7), &g_counters.line[kCounterLineOther]);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Counters, QueueDepthAndPeakFollowTheRealQueue) {
  for (uint32_t i = 0; i < 5; ++i)
    ASSERT_EQ(queue_tag_put(i, 1), 0);
  // Five puts give depth 5, three gets bring it to 2 and one more put to 3. The peak stays at 5,
  // since it keeps the highest depth and does not follow the gets.
  EXPECT_EQ(gauge_get(g_counters.tag_queue.depth), 5);
  uint32_t serial = 0;
  uint16_t value = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(queue_tag_get(&serial, &value), 0);
  ASSERT_EQ(queue_tag_put(9, 1), 0);
  EXPECT_EQ(gauge_get(g_counters.tag_queue.depth), 3);
  EXPECT_EQ(gauge_get(g_counters.tag_queue.peak), 5);
  // Empties the queue, which outlives this test, so that no later test finds these tags in it.
  while (gauge_get(g_counters.tag_queue.depth) > 0)
    ASSERT_EQ(queue_tag_get(&serial, &value), 0);
  EXPECT_EQ(gauge_get(g_counters.message_queue.depth), 0);
}

TEST_F(Counters, ManyWritersOneReaderLoseNothing) {
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        count_add(g_counters.head_written);
        count_add(counters_line(-1).bytes_skipped, 2);
        // Each writer begins 20 commands, 80 in all, so the log of twenty wraps several times
        // while the views are being read.
        if (i % 1000 == 0)
          command_log_begin("3015", ("w" + std::to_string(t)).c_str());
      }
    });
  }
  std::string page;
  // Builds the status page while the writers run. Its text is not checked, as the counts in it
  // depend on timing; the exact totals are compared after the join, 80000 heads and 160000 skipped
  // bytes.
  for (int i = 0; i < 20; ++i) {
    page.clear();
    status_view_json(page);
  }
  for (auto &w : writers)
    w.join();
  EXPECT_EQ(counter_get(g_counters.head_written), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(counter_get(g_counters.line[kCounterLineOther].bytes_skipped),
            static_cast<uint64_t>(2 * kThreads * kEach));
}

TEST_F(Counters, ControlRequestsAnswerViewsOrOneErrorLine) {
  settings_defaults();
  (void)snprintf(g_settings.app_key, sizeof g_settings.app_key, "%s", "KEY-never-shown");
  (void)snprintf(g_settings.app_secret, sizeof g_settings.app_secret, "%s", "SECRET-never-shown");
  struct Case {
    const char *request;
    int rc;
    const char *starts;
  };
  // Requests must match exactly: a doubled blank or upper case makes them unknown. A control
  // character or a byte outside ASCII is answered as malformed instead.
  const Case cases[] = {
      {"status", 0, "tagstation "},
      {"status --json", 0, "{"},
      {"tags", 0, "0 tags heard"},
      {"tags --json", 0, "{\"tags\":[]}"},
      {"", -1, "error: unknown request"},
      {"status  --json", -1, "error: unknown request"},
      {"STATUS", -1, "error: unknown request"},
      {"set isLightEnable 0", -1, "error: unknown request"},
      {"status\t", -1, "error: malformed request"},
      {"tags\x7f", -1, "error: malformed request"},
      {"\xc3\xa9", -1, "error: malformed request"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    std::string out;
    EXPECT_EQ(control_answer(c.request, out), c.rc);
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    // Both values set above contain this text, so one search covers the key and the secret in
    // views and error answers alike.
    EXPECT_EQ(out.find("never-shown"), std::string::npos);
    if (c.rc != 0) {
      EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
    }
  }
  std::string json;
  ASSERT_EQ(control_answer("status --json", json), 0);
  json_object *o = json_tokener_parse(json.c_str());
  ASSERT_NE(o, nullptr) << json;
  for (const char *section : {"station", "cloud", "link", "gate", "queues", "tags", "commands"})
    EXPECT_TRUE(json_object_object_get_ex(o, section, nullptr)) << section;
  json_object_put(o);
  // The fixture resets only the counters, so the planted key and secret have to be cleared here.
  settings_defaults();
}

TEST_F(Counters, PrometheusTextDeclaresEveryFamilyOnceBeforeItsSamples) {
  count_add(g_counters.messages_dropped[DROP_NO_MSG], 3);
  std::string text;
  metrics_view_text(text);
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> type;  // family -> TYPE
  std::set<std::string> help;
  int samples = 0;
  // One pass in file order: help and type hold only what came before the current line, so a lookup
  // in them also checks the order.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, name, kind;
    words >> first;
    if (first == "#") {
      words >> kind >> name;
      if (kind == "HELP") {
        EXPECT_TRUE(help.insert(name).second) << "HELP twice: " << name;
      } else {
        ASSERT_EQ(kind, "TYPE") << line;
        std::string t;
        words >> t;
        EXPECT_TRUE(help.count(name)) << "TYPE before HELP: " << name;
        EXPECT_TRUE(type.emplace(name, t).second) << "TYPE twice: " << name;
        EXPECT_TRUE(t == "counter" || t == "gauge") << line;
        // The length test comes first because size() - 6 would wrap around for a shorter name.
        EXPECT_EQ(t == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total")
            << "counters and only counters end in _total: " << name;
      }
      continue;
    }
    ++samples;
    // Cuts the labels off: name{reason="no_msg"} gives name, and a sample without labels is kept
    // whole. A blank line would give an empty family and fail below.
    const std::string family = first.substr(0, first.find('{'));
    EXPECT_TRUE(type.count(family)) << "sample before its TYPE: " << line;
    EXPECT_EQ(family.rfind("tagstation_", 0), 0u) << line;
  }
  // The checks in the loop would all pass on an empty text; this one would not.
  EXPECT_GT(samples, 40);
  EXPECT_NE(text.find("tagstation_cloud_messages_dropped_total{reason=\"no_msg\"} 3\n"),
            std::string::npos);
}

}  // namespace
