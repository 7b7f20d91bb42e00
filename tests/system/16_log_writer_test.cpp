// The daily log of the real station binary while it runs: the writer holds
// the day's file open, yet every line still reaches the file a reader finds
// under the day's name after someone removes or renames it, after the
// station's own pruning removed it, and across local midnight (libfaketime);
// and outside text in a cloud message cannot forge a line of the station's
// own nor put raw terminal controls into the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "system/harness/station_harness.h"
#include "system/harness/tag_rig.h"

using namespace std::chrono_literals;
using ts_sys::Station;
using ts_test::count_occurrences;
using ts_test::file_exists;
using ts_test::read_file;
using ts_test::write_file;

namespace {

constexpr const char *kAnswer = "unsupport command!\r\n";

// Names of the daily log files in `dir`, in name order.
std::vector<std::string> log_names(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("Log.", 0) == 0)
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sends a console line that is no command and waits until `file` holds one
// more answer to it than before.
bool answer_lands_in(Station &st, const std::string &file, const std::string &line) {
  int before = count_occurrences(read_file(file), kAnswer);
  if (!st.send(line + "\n"))
    return false;
  return ts_test::wait_until([&] { return count_occurrences(read_file(file), kAnswer) > before; },
                             5s);
}

// A started station whose console is ready; skips when the station's
// reachability probe cannot work here.
#define START_STATION(st)                                                              \
  do {                                                                                 \
    std::string why_;                                                                  \
    if (!Station::probe_works(&why_))                                                  \
      GTEST_SKIP() << why_;                                                            \
    ASSERT_TRUE((st).start(true));                                                     \
    ASSERT_TRUE((st).wait_for("pthread_create mqtt success\n", 20s)) << (st).output(); \
  } while (0)

TEST(LogWriter, FileRemovedOrRenamedByHandIsMadeAgainByTheNextLine) {
  Station st;
  START_STATION(st);
  ASSERT_EQ(log_names(st.work_dir()).size(), 1u);
  const std::string day = st.work_file(log_names(st.work_dir())[0]);
  ASSERT_TRUE(answer_lands_in(st, day, "first")) << st.output();

  // Removed: the next line creates the file again, with that line first.
  ASSERT_EQ(unlink(day.c_str()), 0);
  ASSERT_TRUE(answer_lands_in(st, day, "after-removal")) << st.output();
  EXPECT_EQ(read_file(day).find("pthread_create mqtt success"), std::string::npos);

  // Renamed aside: the moved file keeps what it had, the new one goes on.
  const std::string moved = st.work_file("moved.log");
  ASSERT_EQ(rename(day.c_str(), moved.c_str()), 0);
  const std::string kept = read_file(moved);
  ASSERT_TRUE(answer_lands_in(st, day, "after-rename")) << st.output();
  EXPECT_EQ(count_occurrences(read_file(day), kAnswer), 1) << read_file(day);
  EXPECT_EQ(read_file(moved), kept);
  EXPECT_TRUE(st.running());
}

TEST(LogWriter, PruningThatRemovesTheHeldFileIsFollowedByAFreshOne) {
  // Two names newer than today (a clock that was set back): the pruning at
  // start keeps those two and removes today's file, the one being written.
  Station st;
  ASSERT_TRUE(write_file(st.work_file("Log.2999-01-01"), "newer\n"));
  ASSERT_TRUE(write_file(st.work_file("Log.2999-01-02"), "newer\n"));
  ASSERT_TRUE(write_file(st.work_file("logTime"), "1000"));
  START_STATION(st);
  ASSERT_TRUE(st.wait_for("] ls Log.*|head -1|xargs rm -fr\n")) << st.output();
  EXPECT_EQ(st.count("] logcount:3\n"), 1) << st.output();
  // Console lines until one is in today's file again (one answered before
  // the removal went with the old file).
  std::string day;
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        (void)st.send("after-pruning\n");
        std::this_thread::sleep_for(100ms);
        std::vector<std::string> names = log_names(st.work_dir());
        day = names.size() == 3 ? st.work_file(names[0]) : "";
        return !day.empty() && read_file(day).find(kAnswer) != std::string::npos;
      },
      5s))
      << st.output();
  EXPECT_EQ(read_file(day).find("] version:"), std::string::npos) << "the old file was removed";
  EXPECT_TRUE(file_exists(st.work_file("Log.2999-01-01")));
  EXPECT_EQ(read_file(st.work_file("Log.2999-01-02")), "newer\n");
}

TEST(LogWriter, LinesAfterLocalMidnightGoToTheNewDaysFile) {
  const std::string lib = Station::libfaketime();
  if (lib.empty())
    GTEST_SKIP() << "libfaketime not installed (apt-get install faketime)";
  Station st;
  st.fake_wall_clock(lib, "@2026-06-01 23:59:58");
  START_STATION(st);
  const std::string old_day = st.work_file("Log.2026-06-01");
  const std::string new_day = st.work_file("Log.2026-06-02");
  // Console lines until one is answered after midnight (the nightly reboot
  // at 00:00:10 is still seconds away then).
  bool crossed = false;
  for (int i = 0; i < 40 && !crossed; ++i) {
    ASSERT_TRUE(st.send("tick\n"));
    std::this_thread::sleep_for(200ms);
    crossed = count_occurrences(read_file(new_day), kAnswer) > 0;
  }
  ASSERT_TRUE(crossed) << st.output();
  EXPECT_NE(read_file(old_day).find("] version:"), std::string::npos);
  // A line of 23:59:59.9995 or later is stamped 00:00:00.000 (rounded) but
  // still belongs to the old day.
  std::istringstream old_lines(read_file(old_day));
  for (std::string line; std::getline(old_lines, line);) {
    EXPECT_TRUE(line.rfind("[06-01 23:59:", 0) == 0 || line.rfind("[06-02 00:00:00.000]", 0) == 0)
        << line;
  }
  std::istringstream new_lines(read_file(new_day));
  for (std::string line; std::getline(new_lines, line);)
    EXPECT_EQ(line.rfind("[06-02 00:00:", 0), 0u) << line;
  EXPECT_TRUE(st.running());
}

// True when a line of `text` starts like the forged one.
bool forged_line_in(const std::string &text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[12-22 03:00:00.000]", 0) == 0)
      return true;
  }
  return false;
}

// True when every carriage return of `text` ends a line ("\r\n").
bool carriage_returns_end_lines(const std::string &text) {
  for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '\n')
      return false;
  }
  return true;
}

TEST(LogWriter, OutsideTextCannotForgeALineOrReachTheLogRaw) {
  REQUIRE_RIG();
  ts_sys::TagRig rig;
  ASSERT_TRUE(rig.start()) << rig.why();
  const std::string forged = "[12-22 03:00:00.000] package installed";
  // A raw line break in a payload that is not JSON (logged, then dropped);
  // an escaped one in the envelope's msg text, which the reader unescapes;
  // escaped ones in a field value; ESC and CR likewise.
  ASSERT_TRUE(rig.publish("not json\n" + forged + "\n"));
  ASSERT_TRUE(rig.publish(R"({"messageId":"F2","msg":"{\"msgType\":\"3099\"}\n)" + forged + "\"}"));
  ASSERT_TRUE(rig.publish(ts_sys::command(
      "F3", "3015", R"({"lights":[{"sn":"00a1b2c3"}],"color":"1\n[12-22 03:00:00.000] ok"})")));
  ASSERT_TRUE(rig.publish(ts_sys::command(
      "F4", "3015",
      R"({"lights":[{"sn":"00a1b2c3"}],"color":"\u001b[2K\r[12-22 03:00:00.000] ok"})")));
  ts_sys::Reply r;
  ASSERT_TRUE(rig.wait_reply("F4", &r, 15s)) << rig.station.output();
  std::string logs;
  const std::string work = rig.station.work_file("");
  for (const std::string &n : log_names(work))
    logs += read_file(work + n);
  for (const auto &[what, text] :
       {std::pair{"log file", logs}, std::pair{"console", rig.station.output()}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(forged_line_in(text)) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_TRUE(carriage_returns_end_lines(text));
    EXPECT_NE(text.find("] payload:not json\\n" + forged + "\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] msg_body:{\"msgType\":\"3099\"}\\n" + forged + "\n"), std::string::npos);
    EXPECT_NE(text.find("] color:1\\n[12-22 03:00:00.000] ok\n"), std::string::npos);
    EXPECT_NE(text.find("] color:\\x1b[2K\\r[12-22 03:00:00.000] ok\n"), std::string::npos);
  }
}

}  // namespace
