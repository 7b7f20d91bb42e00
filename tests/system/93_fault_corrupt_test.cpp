// A noisy radio link with the real station and the virtual module: the
// module drops, adds and corrupts bytes on every line it sends on (each at
// TAGSTATION_CORRUPT_RATE per byte, default 0.01) while the cloud sends tag
// commands and the tags send events, for TAGSTATION_CORRUPT_SECONDS (default
// 60; scripts/fault-corrupt.sh runs the long form).
//
// Events: every 100 ms one to three light-off events of six event tags, each
// with a battery value of its own, so every report the station sends names
// the one frame it came from. Frames lost = events sent − reports that name
// them; the loss must stay bounded and reports must keep coming in every
// part of the run. Commands: light-on, label and rule commands, at most
// three waiting at a time, on six other tags.
//
// A closing word the noise destroys leaves the module gate closed. Without a
// gate time-out that holds every later command in the queue for good (until
// a closing word comes: the test sends one once the noise is off, and the
// held commands are then served); with gate_timeout_s = 2 the gate reopens
// and every command is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ts_sys::command;
using ts_sys::TagRig;

namespace {

int run_seconds() {
  return ts_test::env_count("TAGSTATION_CORRUPT_SECONDS", 60);
}

std::string rate() {
  const char *v = getenv("TAGSTATION_CORRUPT_RATE");
  return v != nullptr && *v != '\0' ? v : "0.01";
}

// Tags 00A1B2C3 .. 00A1B2CE: the first six send the scripted events, the
// other six are lit and labelled by the commands.
const std::vector<std::string> kEventTags = {"00A1B2C3", "00A1B2C4", "00A1B2C5",
                                             "00A1B2C6", "00A1B2C7", "00A1B2C8"};
const std::vector<std::string> kCommandTags = {"00A1B2C9", "00A1B2CA", "00A1B2CB",
                                               "00A1B2CC", "00A1B2CD", "00A1B2CE"};
constexpr int kFirstBattery = 10000;  // event k carries battery kFirstBattery + k
constexpr int kSlices = 6;

std::string next_command(int n, std::string *id) {
  *id = "77" + std::to_string(1000000 + n);
  const std::string &a = kCommandTags[n % 6];
  const std::string &b = kCommandTags[(n + 1) % 6];
  switch (n % 3) {
    case 0:
      return command(*id, "3015",
                     R"({"lights":[{"sn":")" + a + R"("},{"sn":")" + b +
                         R"("}],"color":"2","sound":"1","flash":"1","lightDuration":"2"})");
    case 1:
      return command(*id, "3022",
                     R"({"sn":")" + a + R"(","label1":"3","label2":"12","label3":"99"})");
    default:
      return command(*id, "3023", R"({"labelConfig":{"label1Rule":"1"},"color":"4"})");
  }
}

struct Figures {
  int commands_sent = 0, answered = 0, carried_out = 0, heads = 0;
  int module_closes = 0, closes_seen = 0, timeouts = 0;
  int events_sent = 0, events_reported = 0, altered_reports = 0;
  int intact_sent = 0, intact_reported = 0;  // frames the noise left whole
  int lightoffs_sent = 0, lightoffs_reported = 0;
  int slice_intact[kSlices] = {}, slice_intact_reported[kSlices] = {};
  double last_answer_s = 0;  // run time of the last answer seen during the run
  std::string status;        // the module's fault counters
};

class CorruptRun {
 public:
  explicit CorruptRun(TagRig &rig) : rig_(rig) {}

  bool set_faults(const std::string &r) {
    return rig_.vradio.command("drop " + r) && rig_.vradio.command("add " + r) &&
           rig_.vradio.command("corrupt " + r);
  }

  // Events and commands for `seconds`.
  void traffic(int seconds) {
    start_ = Clock::now();
    const auto end = start_ + std::chrono::seconds(seconds);
    auto last_cmd = start_ - 1s;
    int tick = 0;
    size_t seen_answers = 0;
    while (Clock::now() < end) {
      const double t = std::chrono::duration<double>(Clock::now() - start_).count();
      const int slice = std::min(kSlices - 1, static_cast<int>(t * kSlices / seconds));
      for (int k = 0; k <= tick % 3; k++) {
        const int battery = kFirstBattery + events_;
        const std::string &sn = kEventTags[events_ % kEventTags.size()];
        if (rig_.vradio.command("report " + sn + " 82 " + std::to_string(battery)))
          sent_[sn + ":" + std::to_string(battery)] = slice;
        events_++;
      }
      const size_t answers = rig_.replies().size();
      if (answers != seen_answers) {
        seen_answers = answers;
        f_.last_answer_s = t;
      }
      if (ids_.size() - answers < 3 && Clock::now() - last_cmd >= 300ms) {
        std::string id;
        const std::string msg = next_command(static_cast<int>(ids_.size()), &id);
        if (rig_.publish(msg))
          ids_.push_back(id);
        last_cmd = Clock::now();
      }
      tick++;
      std::this_thread::sleep_for(100ms);
    }
  }

  // True when every command's sequence is over at the station (each head
  // frame ended by a closing word the station saw or by its gate time-out)
  // and every closing word the station missed was made up for by a
  // time-out; counted as figures() counts.
  bool sequences_over() const {
    int heads = 0, module_closes = 0;
    for (const auto &fr : rig_.vradio.frames()) {
      if (fr.dir == "rx" && fr.line == "send" && fr.kind == "head")
        heads++;
      if (fr.dir == "tx" && fr.line == "send" && fr.kind == "ack" &&
          (fr.field("why") == "payload" || fr.field("why") == "refused"))
        module_closes++;
    }
    const std::string out = rig_.station.output();
    const int closes_seen = ts_test::count_occurrences(out, "ack:4646\n") +
                            ts_test::count_occurrences(out, "ack:5454\n");
    const int timeouts = ts_test::count_occurrences(out, "module gate time-out after");
    return heads >= static_cast<int>(ids_.size()) && closes_seen + timeouts >= heads &&
           timeouts >= module_closes - closes_seen;
  }

  // Counts everything; call after the traffic has drained.
  Figures figures() {
    f_.commands_sent = static_cast<int>(ids_.size());
    std::set<std::string> ours(ids_.begin(), ids_.end());
    for (const auto &r : rig_.replies())
      f_.answered += ours.count(r.message_id) != 0 && r.msg == "ok" ? 1 : 0;
    std::set<std::string> intact;
    for (const auto &fr : rig_.vradio.frames()) {
      if (fr.dir == "tx" && fr.line == "back" && fr.kind == "event" &&
          fr.field("why") == "report" && fr.field("faults").empty())
        intact.insert(fr.field("sn") + ":" + fr.field("battery"));
      if (fr.dir == "rx" && fr.line == "send" && fr.kind == "head")
        f_.heads++;
      if (fr.dir == "rx" && fr.line == "send" && fr.kind == "payload" && fr.status == "ok")
        f_.carried_out++;
      if (fr.dir == "tx" && fr.line == "send" && fr.kind == "ack" &&
          (fr.field("why") == "payload" || fr.field("why") == "refused"))
        f_.module_closes++;
      if (fr.dir == "tx" && fr.line == "back" && fr.kind == "event" &&
          fr.field("why") == "light-off")
        f_.lightoffs_sent++;
    }
    const std::string out = rig_.station.output();
    f_.closes_seen = ts_test::count_occurrences(out, "ack:4646\n") +
                     ts_test::count_occurrences(out, "ack:5454\n");
    f_.timeouts = ts_test::count_occurrences(out, "module gate time-out after");
    f_.events_sent = static_cast<int>(sent_.size());
    for (const auto &key : intact) {
      auto it = sent_.find(key);
      if (it == sent_.end())
        continue;
      f_.intact_sent++;
      f_.slice_intact[it->second]++;
    }
    std::set<std::string> reported;
    std::set<std::string> command_tags(kCommandTags.begin(), kCommandTags.end());
    for (const auto &rep : rig_.tag_reports()) {
      if (rep.scene != "2")
        continue;
      for (const auto &[sn, battery] : rep.lights) {
        const std::string key = sn + ":" + battery;
        auto it = sent_.find(key);
        if (it != sent_.end() && reported.insert(key).second) {
          f_.events_reported++;
        } else if (command_tags.count(sn) != 0 && battery == "3000") {
          f_.lightoffs_reported++;
        } else {
          f_.altered_reports++;
        }
      }
    }
    for (const auto &key : intact) {
      auto it = sent_.find(key);
      if (it == sent_.end() || reported.count(key) == 0)
        continue;
      f_.intact_reported++;
      f_.slice_intact_reported[it->second]++;
    }
    std::vector<std::string> lines;
    if (rig_.vradio.command("status", &lines) && !lines.empty())
      f_.status = lines[0];
    return f_;
  }

  const std::vector<std::string> &ids() const {
    return ids_;
  }

 private:
  TagRig &rig_;
  Figures f_;
  Clock::time_point start_;
  int events_ = 0;
  std::map<std::string, int> sent_;  // "sn:battery" -> slice of the run
  std::vector<std::string> ids_;
};

// The module's counter `key` from its status line (0 when absent).
long status_value(const std::string &status, const std::string &key) {
  const size_t at = status.find(" " + key + "=");
  return at == std::string::npos ? 0 : strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

void print(const char *name, const Figures &f, int seconds) {
  const int lost = f.events_sent - f.events_reported;
  printf(
      "corrupt run %s: %d s, rate %s per byte each of drop/add/corrupt (module: drop %ld add %ld "
      "corrupt %ld bytes)\n"
      "  commands: sent %d, answered %d, carried out %d (payload accepted), head frames %d\n"
      "  closing words: module sent %d, station acted on %d, lost %d; gate time-outs %d; last "
      "answer during the run at %.1f s\n"
      "  event frames: sent %d, reported %d, lost %d (%.1f %%), reports with altered contents %d; "
      "light-offs of lit tags: sent %d, reported %d\n"
      "  frames the noise left whole: %d, reported %d\n",
      name, seconds, rate().c_str(), status_value(f.status, "fault_drop"),
      status_value(f.status, "fault_add"), status_value(f.status, "fault_corrupt"), f.commands_sent,
      f.answered, f.carried_out, f.heads, f.module_closes, f.closes_seen,
      f.module_closes - f.closes_seen, f.timeouts, f.last_answer_s, f.events_sent,
      f.events_reported, lost, f.events_sent > 0 ? 100.0 * lost / f.events_sent : 0.0,
      f.altered_reports, f.lightoffs_sent, f.lightoffs_reported, f.intact_sent, f.intact_reported);
  printf("  whole frames reported/sent per sixth of the run:");
  for (int s = 0; s < kSlices; s++)
    printf(" %d/%d", f.slice_intact_reported[s], f.slice_intact[s]);
  printf("\n");
  (void)fflush(stdout);
}

// Events kept flowing and their loss stayed bounded, in every part of the
// run: the frames lost are the ones the noise damaged, and a few whole ones
// behind them (a frame that lost a byte takes the first byte of the next,
// which then comes up short and is dropped with its bytes).
void expect_events_flowed(const Figures &f) {
  ASSERT_GT(f.intact_sent, 0);
  EXPECT_GE(f.intact_reported * 10, f.intact_sent * 8) << "whole frames lost";
  EXPECT_LE(f.events_sent - f.events_reported, f.events_sent - f.intact_sent + f.intact_sent / 5)
      << "frames lost";
  for (int s = 0; s < kSlices; s++) {
    EXPECT_GE(f.slice_intact_reported[s] * 10, f.slice_intact[s] * 7)
        << "sixth " << s + 1 << " of the run";
  }
  EXPECT_GT(f.lightoffs_reported, 0);
}

TEST(CorruptLink, WithGateTimeOutEveryCommandIsAnsweredAndEventsKeepFlowing) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({{"gate_timeout_s", "2"}}, {"--unit-ms", "50", "--seed", "93"}))
      << rig.why();
  CorruptRun run(rig);
  ASSERT_TRUE(run.set_faults(rate()));
  const int seconds = run_seconds();
  run.traffic(seconds);
  ASSERT_TRUE(run.set_faults("0"));
  // What is still queued is served: at most three commands, each held for
  // at most the time-out.
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        int n = 0;
        for (const auto &r : rig.replies())
          n += r.msg == "ok" ? 1 : 0;
        return n >= static_cast<int>(run.ids().size());
      },
      20s))
      << "commands still waiting";
  // A closing word lost in the last sequence (already answered, since the
  // reply precedes the head frame) is ended by its time-out before anything
  // is counted.
  (void)ts_test::wait_until([&] { return run.sequences_over(); }, 30s);
  ASSERT_TRUE(rig.station.running());
  const Figures f = run.figures();
  print("with gate_timeout_s = 2", f, seconds);
  EXPECT_EQ(f.answered, f.commands_sent);
  EXPECT_EQ(f.heads, f.commands_sent);
  EXPECT_GE(f.carried_out * 2, f.commands_sent) << "most commands reach the tags";
  // Every sequence whose closing word the station missed was ended by the
  // time-out (a sequence also ends when the time-out comes first).
  EXPECT_GE(f.timeouts, f.module_closes - f.closes_seen);
  expect_events_flowed(f);
}

TEST(CorruptLink, WithoutGateTimeOutALostClosingWordHoldsCommandsUntilAClosingWordComes) {
  REQUIRE_RIG();
  TagRig rig;
  ASSERT_TRUE(rig.start({}, {"--unit-ms", "50", "--seed", "94"})) << rig.why();
  CorruptRun run(rig);
  ASSERT_TRUE(run.set_faults(rate()));
  const int seconds = run_seconds();
  run.traffic(seconds);
  ASSERT_TRUE(run.set_faults("0"));
  std::this_thread::sleep_for(1s);
  const Figures f = run.figures();
  print("without gate time-out", f, seconds);
  expect_events_flowed(f);
  // The gate held: the last sequence was never closed at the station, no
  // command came after it, and the commands behind it wait unanswered.
  EXPECT_EQ(f.timeouts, 0);
  EXPECT_EQ(f.closes_seen, f.heads - 1);
  EXPECT_EQ(f.answered, f.heads) << "each answered command sent one head frame";
  EXPECT_LT(f.answered, f.commands_sent);
  EXPECT_LT(f.last_answer_s, seconds - 10.0) << "the hold came late or not at all";
  ASSERT_TRUE(rig.station.running());

  // A closing word frees the gate; the waiting commands are then served,
  // in order.
  ASSERT_TRUE(rig.vradio.command("ack FF"));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return static_cast<int>(rig.replies().size()) >= f.commands_sent; }, 20s));
  std::vector<std::string> answered;
  for (const auto &r : rig.replies())
    answered.push_back(r.message_id);
  EXPECT_EQ(answered, run.ids());
}

}  // namespace
