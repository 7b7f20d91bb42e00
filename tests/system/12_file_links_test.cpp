// The real station with symbolic links planted under the names of files it
// writes, as someone with write access to its folders could plant them for
// a station that runs as root: the metrics file's former fixed temporary
// name "<file>.tmp" and the day's log file. The files the links name stay
// intact, the station says what it refused, and it goes on writing its
// metrics under temporary names of its own drawing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/station_harness.h"

using namespace std::chrono_literals;
using ts_sys::Station;

namespace {

constexpr char kPrecious[] = "precious, not to be overwritten\n";

bool is_link(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_file(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "Log.YYYY-MM-DD" for the UTC date `days` away from now: yesterday, today
// and tomorrow cover the station's local date in any time zone.
std::string log_name(int days) {
  time_t t = time(nullptr) + static_cast<time_t>(days) * 86400;
  struct tm tmv {};
  (void)gmtime_r(&t, &tmv);
  char name[32];
  (void)strftime(name, sizeof name, "Log.%Y-%m-%d", &tmv);
  return name;
}

TEST(FileLinks, PlantedLinksLeaveTheirTargetsIntactAndAreSaid) {
  ts_test::TempDir outside;
  Station st;
  const std::string metrics = st.work_file("tagstation.prom");
  const std::string metrics_tmp = metrics + ".tmp";
  st.set("metrics_file", metrics);
  st.set("metrics_interval_s", "1");

  struct Planted {
    std::string at, target;
  };
  std::vector<Planted> planted;
  // Tried until the name is free: while the station runs, its own
  // temporary lies there for a moment in every pass.
  auto plant = [&](const std::string &at) {
    const std::string target = outside.file("target" + std::to_string(planted.size()));
    ASSERT_TRUE(ts_test::write_file(target, kPrecious));
    ASSERT_TRUE(ts_test::wait_until([&] { return symlink(target.c_str(), at.c_str()) == 0; }, 10s))
        << at;
    planted.push_back({at, target});
  };
  plant(metrics_tmp);
  for (int days : {-1, 0, 1})
    plant(st.work_file(log_name(days)));

  ASSERT_TRUE(st.start());
  ASSERT_TRUE(ts_test::wait_until([&] { return is_file(metrics); }, 10s)) << st.output();
  ASSERT_TRUE(st.wait_for("cannot be opened: a symbolic link, not followed\n")) << st.output();

  // Pass after pass the file is replaced (a new inode each time) while the
  // planted link stays where it is, and nothing is said about it.
  struct stat first {};
  ASSERT_EQ(stat(metrics.c_str(), &first), 0);
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        struct stat now {};
        return stat(metrics.c_str(), &now) == 0 && now.st_ino != first.st_ino;
      },
      10s));
  EXPECT_TRUE(is_link(metrics_tmp));
  EXPECT_EQ(st.count("metrics file "), 0) << st.output();

  for (const Planted &p : planted) {
    SCOPED_TRACE(p.at);
    EXPECT_EQ(ts_test::read_file(p.target), kPrecious);
  }
  // The log links are left in place, refused once for the day's name (not
  // once per line), and the metrics file is the station's own.
  for (int days : {-1, 0, 1})
    EXPECT_TRUE(is_link(st.work_file(log_name(days))));
  EXPECT_EQ(st.count("cannot be opened: a symbolic link, not followed"), 1) << st.output();
  EXPECT_NE(ts_test::read_file(metrics).find("# TYPE tagstation_"), std::string::npos);
}

}  // namespace
