// The Prometheus rules (packaging/prometheus/tagstation-rules.yml) against
// what the station really writes: every tagstation_ metric a rule names is a
// family of metrics_view_text (with the uplink buffer on, since its families
// exist only then) and a name in the Metrics table of docs/operators.md;
// every recorded name (tagstation:...:...) a rule reads is recorded in the
// file; every node_ metric is one node_exporter's textfile collector writes;
// every alert has its entry in that guide's Alerts subsection. A renamed or
// misspelt metric would otherwise leave an alert that can never fire.
// promtool checks the rules themselves (the ctest prometheus_rules).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/status_view.h"
#include "base/counters.h"
#include "cloud/uplink_buffer.h"
#include "unit/support/station_fixture.h"

namespace {

const std::string kRulesPath =
    std::string(TAGSTATION_SOURCE_DIR) + "/packaging/prometheus/tagstation-rules.yml";
// The operators' guide, which holds the Metrics table and the Alerts entries.
const std::string kGuidePath = std::string(TAGSTATION_SOURCE_DIR) + "/docs/operators.md";

// The metrics node_exporter's textfile collector writes itself.
const std::set<std::string> kTextfileCollectorMetrics = {"node_textfile_mtime_seconds",
                                                         "node_textfile_scrape_error"};

std::set<std::string> matches(const std::string &text, const std::regex &re, int group = 0) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.insert((*it)[group].str());
  return out;
}

// What a rules text names, by kind.
struct rule_names {
  std::set<std::string> station;   // tagstation_...
  std::set<std::string> node;      // node_...
  std::set<std::string> read;      // tagstation:... in an expression
  std::set<std::string> recorded;  // tagstation:... after "record:"
  std::set<std::string> alerts;    // after "alert:"
};

// The PromQL of a rules text: every "expr:" value, a block (expr: | or >)
// with the lines indented below it. Comments and annotations are prose and
// are left out.
std::string expressions(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  size_t block_indent = std::string::npos;  // indent of the expr: line of a block
  while (std::getline(in, line)) {
    const size_t indent = line.find_first_not_of(' ');
    if (block_indent != std::string::npos) {
      if (indent == std::string::npos || indent > block_indent) {
        out += line + "\n";
        continue;
      }
      block_indent = std::string::npos;
    }
    if (indent == std::string::npos || line.compare(indent, 5, "expr:") != 0)
      continue;
    const std::string value = line.substr(indent + 5);
    const size_t first = value.find_first_not_of(' ');
    if (first != std::string::npos && (value[first] == '|' || value[first] == '>'))
      block_indent = indent;
    else
      out += value + "\n";
  }
  return out;
}

rule_names names_in_rules(const std::string &text) {
  rule_names n;
  const std::string promql = expressions(text);
  // A metric name starts after a character that cannot be part of one, so a
  // recorded name's middle part never counts.
  n.station = matches(promql, std::regex(R"((^|[^A-Za-z0-9_:])(tagstation_[a-z0-9_]+))"), 2);
  n.node = matches(promql, std::regex(R"((^|[^A-Za-z0-9_:])(node_[a-z0-9_]+))"), 2);
  const std::string recorded_name = R"(tagstation:[a-z0-9_]+(:[a-z0-9_]+)?)";
  n.read = matches(promql, std::regex(recorded_name));
  n.recorded = matches(text, std::regex("record:\\s*(" + recorded_name + ")"), 1);
  n.alerts = matches(text, std::regex(R"(alert:\s*([A-Za-z0-9_]+))"), 1);
  return n;
}

// The families of a Prometheus text, from its TYPE lines.
std::set<std::string> families(const std::string &metrics) {
  return matches(metrics, std::regex(R"(# TYPE ([a-z0-9_]+) )"), 1);
}

// The guide's "## Metrics" section, up to the next section.
std::string metrics_section(const std::string &guide) {
  size_t from = guide.find("\n## Metrics\n");
  if (from == std::string::npos)
    return "";
  size_t to = guide.find("\n## ", from + 1);
  return guide.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// What a rules text names that the station, the guide or the file itself does
// not have: one line each.
std::set<std::string> unknown_names(const std::string &rules, const std::string &metrics,
                                    const std::string &guide_metrics) {
  std::set<std::string> bad;
  const rule_names n = names_in_rules(rules);
  const std::set<std::string> written = families(metrics);
  // The table comes before the section's subsections (### Alerts).
  const std::string table = guide_metrics.substr(0, guide_metrics.find("\n### "));
  const std::set<std::string> documented =
      matches(table, std::regex(R"(`(tagstation_[a-z0-9_]+)`)"), 1);
  for (const auto &name : n.station) {
    if (!written.count(name))
      bad.insert(name + ": not in the station's metrics");
    if (!documented.count(name))
      bad.insert(name + ": not in the guide's Metrics table");
  }
  for (const auto &name : n.node)
    if (!kTextfileCollectorMetrics.count(name))
      bad.insert(name + ": not a textfile collector metric");
  for (const auto &name : n.read)
    if (!n.recorded.count(name))
      bad.insert(name + ": not recorded in the file");
  return bad;
}

class AlertRules : public ts_test::StationFixture {
 protected:
  void SetUp() override {
    StationFixture::SetUp();
    counters_reset();
  }
  void TearDown() override {
    uplink_buffer_stop();
    counters_reset();
    StationFixture::TearDown();
  }
  // The station's metrics text, with the uplink buffer on or off.
  std::string metrics(bool buffer_on) {
    if (buffer_on) {
      EXPECT_EQ(uplink_buffer_start(work_file("uplink").c_str(), 10), 0);
    }
    std::string text;
    metrics_view_text(text);
    uplink_buffer_stop();
    return text;
  }
};

TEST_F(AlertRules, EveryNameTheRulesUseIsWrittenDocumentedOrRecorded) {
  const std::string rules = ts_test::read_file(kRulesPath);
  const std::string guide = metrics_section(ts_test::read_file(kGuidePath));
  ASSERT_FALSE(rules.empty()) << kRulesPath;
  ASSERT_FALSE(guide.empty()) << "no \"## Metrics\" section in " << kGuidePath;
  const rule_names n = names_in_rules(rules);
  // The scan found the rules at all: a few names of each kind.
  EXPECT_GE(n.station.size(), 8u);
  EXPECT_EQ(n.node, std::set<std::string>{"node_textfile_mtime_seconds"});
  EXPECT_GE(n.recorded.size(), 5u);
  EXPECT_GE(n.alerts.size(), 10u);
  EXPECT_EQ(unknown_names(rules, metrics(true), guide), std::set<std::string>{});
  for (const auto &alert : n.alerts)
    EXPECT_NE(guide.find("`" + alert + "`"), std::string::npos)
        << alert << " has no entry in the guide's Alerts subsection";
}

// The check itself: a rule on a name the station does not write, or one the
// guide does not list, or a recorded name nobody records, is reported; a
// good rule is not.
TEST_F(AlertRules, TheCheckReportsEveryNameThatIsNotThere) {
  const std::string written = metrics(true);
  const std::string off = metrics(false);
  const std::string guide = metrics_section(ts_test::read_file(kGuidePath));
  struct planted {
    const char *why, *rules;
    bool buffer_on;
    std::set<std::string> expected;
  } const cases[] = {
      {"a good rule", "expr: tagstation_cloud_connected == 0", true, {}},
      {"a misspelt name",
       "expr: tagstation_cloud_conected == 0",
       true,
       {"tagstation_cloud_conected: not in the station's metrics",
        "tagstation_cloud_conected: not in the guide's Metrics table"}},
      {"a counter without _total",
       "expr: increase(tagstation_uplink_dropped[5m]) > 0",
       true,
       {"tagstation_uplink_dropped: not in the station's metrics",
        "tagstation_uplink_dropped: not in the guide's Metrics table"}},
      {"the set-aside count is written with the buffer on",
       "expr: increase(tagstation_uplink_set_aside_total[1h]) > 0",
       true,
       {}},
      {"and only then",
       "expr: increase(tagstation_uplink_set_aside_total[1h]) > 0",
       false,
       {"tagstation_uplink_set_aside_total: not in the station's metrics"}},
      {"a node_exporter metric of another collector",
       "expr: node_load1 > 4",
       true,
       {"node_load1: not a textfile collector metric"}},
      {"a recorded name nobody records",
       "expr: tagstation:gate_held:max5m > 60",
       true,
       {"tagstation:gate_held:max5m: not recorded in the file"}},
      {"a recorded name recorded",
       "record: tagstation:gate_held:max5m\nexpr: max_over_time(tagstation_gate_held_seconds[5m])\n"
       "expr: tagstation:gate_held:max5m > 60",
       true,
       {}},
      {"a name inside an expression block",
       "    expr: |\n      tagstation_cloud_connected == 0\n        and tagstation_gate_opened\n"
       "    for: 5m\n    labels: {severity: warning}\n",
       true,
       {"tagstation_gate_opened: not in the station's metrics",
        "tagstation_gate_opened: not in the guide's Metrics table"}},
      {"prose is no expression", "description: node_exporter and tagstation_whatever", true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(unknown_names(c.rules, c.buffer_on ? written : off, guide), c.expected);
  }
}

}  // namespace
