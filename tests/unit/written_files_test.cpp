// The files the station writes, each with a symbolic link planted under its
// temporary or final name before the write: the file the link names stays
// as it was, and a refused write is said (in the log, on the console for
// the log file itself, or in the refusal text of the key maker). Real files
// in a temporary working folder; the clock and time zone are fixed, so the
// day's log name is known.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "app/metrics.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/station_files.h"
#include "cloud/package.h"
#include "support_common.h"
#include "unit/support/station_fixture.h"
#include "unit/support/stdout_capture.h"

namespace {

// 2025-05-21 14:03:07 UTC.
constexpr long kMay21 = 1747836187;
constexpr char kDayLog[] = "Log.2025-05-21";
constexpr char kPrecious[] = "precious, not to be overwritten\n";

// What lies under the planted name after the write.
enum class After { kLink, kFile, kNothing };

After what_lies_at(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return After::kNothing;
  return S_ISLNK(st.st_mode) ? After::kLink : After::kFile;
}

class WrittenFiles : public ts_test::StationFixture {
 protected:
  // Temporary files of the metrics writer ("m.prom.tmp-" and 12 digits) in
  // the working folder.
  int leftover_temporaries() const {
    int n = 0;
    DIR *d = opendir(work_.path().c_str());
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name.rfind("m.prom.tmp-", 0) == 0 && name.size() == 23 &&
          name.find_first_not_of("0123456789", 11) == std::string::npos)
        ++n;
    }
    if (d != nullptr)
      closedir(d);
    return n;
  }
  void SetUp() override {
    StationFixture::SetUp();
    set_tz("UTC0");
    set_clock(kMay21, 0);
  }
};

TEST_F(WrittenFiles, APlantedLinkNeverLeadsAWriteToTheFileItNames) {
  struct Case {
    const char *name;
    const char *planted;                          // where the link is put
    std::function<int(std::string *said)> write;  // the station's write; *said gets refusals
    int rc;
    const char *said;  // null: nothing is refused
    After after;       // what lies under the planted name afterwards
  };
  const Case cases[] = {
      {"day's log file", kDayLog,
       [](std::string *) {
         station_log("a line of the station\n");
         return 0;
       },
       0, "log file Log.2025-05-21 cannot be opened: a symbolic link, not followed\n",
       After::kLink},
      {"buffer_to_file, replacing", "state",
       [](std::string *) { return buffer_to_file("state", "new", 3, "wb"); }, -1,
       "file state cannot be written: a symbolic link, not followed\n", After::kLink},
      {"buffer_to_file, appending", "state",
       [](std::string *) { return buffer_to_file("state", "new", 3, "a"); }, -1,
       "file state cannot be written: a symbolic link, not followed\n", After::kLink},
      {"atomic replacement, final name", "LightEnable",
       [](std::string *) { return file_replace_atomic("LightEnable", "enable", 6, 0644); }, 0,
       nullptr, After::kFile},
      {"startUpTime", "startUpTime", [](std::string *) { return station_save_start_time(); }, 0,
       nullptr, After::kFile},
      // The station draws its own temporary name: a link under the old
      // fixed one is neither followed nor in the way.
      {"metrics file, planted temporary name", "m.prom.tmp",
       [](std::string *) { return metrics_write("m.prom"); }, 0, nullptr, After::kLink},
      {"metrics file, final name", "m.prom", [](std::string *) { return metrics_write("m.prom"); },
       0, nullptr, After::kFile},
      {"package signing key", "key.pem",
       [](std::string *said) {
         char why[512] = {};
         int rc = package_generate_keys("key.pem", "key.pub", why, sizeof why);
         *said += why;
         return rc;
       },
       -1, "cannot write key.pem (Too many levels of symbolic links)", After::kLink},
      {"package public key", "key.pub",
       [](std::string *said) {
         char why[512] = {};
         int rc = package_generate_keys("key.pem", "key.pub", why, sizeof why);
         *said += why;
         return rc;
       },
       -1, "cannot write key.pub (Too many levels of symbolic links)", After::kLink},
  };
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a folder of its own; the link's target lies beside it.
    const std::string folder = work_file("case" + std::to_string(row));
    const std::string target = work_file("target" + std::to_string(row));
    ++row;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    ASSERT_TRUE(ts_test::write_file(target, kPrecious));
    ASSERT_EQ(symlink(target.c_str(), c.planted), 0);

    std::string said;
    {
      ts_test::StdoutCapture out(work_file("stdout"));
      EXPECT_EQ(c.write(&said), c.rc);
      said += out.text();
    }
    EXPECT_EQ(ts_test::read_file(target), kPrecious) << "written through the link";
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof kPrecious - 1));
    if (c.said != nullptr) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    EXPECT_EQ(what_lies_at(c.planted), c.after);
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
  }
}

// The metrics file is written every interval: a lasting refusal (here a
// folder that is not empty under the file's own name, which no rename
// replaces) is logged once, not on every pass, and the recovery once.
TEST_F(WrittenFiles, ARefusedMetricsFileIsLoggedOnceUntilItIsWrittenAgain) {
  ASSERT_EQ(mkdir("m.prom", 0755), 0);
  ASSERT_TRUE(ts_test::write_file(work_file("m.prom/inside"), "x"));
  bool failing = false;
  for (int pass = 0; pass < 4; ++pass)
    EXPECT_EQ(metrics_pass("m.prom", &failing), -1) << pass;
  EXPECT_TRUE(failing);
  std::string log = log_text();
  EXPECT_EQ(ts_test::count_occurrences(log, "metrics file m.prom: cannot write: "), 1) << log;

  ASSERT_EQ(unlink(work_file("m.prom/inside").c_str()), 0);
  ASSERT_EQ(rmdir("m.prom"), 0);
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_EQ(metrics_pass("m.prom", &failing), 0) << pass;
  EXPECT_FALSE(failing);
  log = log_text();
  EXPECT_EQ(ts_test::count_occurrences(log, "metrics file m.prom: written again\n"), 1) << log;
  EXPECT_EQ(ts_test::count_occurrences(log, "cannot write"), 1) << log;
  EXPECT_EQ(what_lies_at(work_file("m.prom")), After::kFile);
  EXPECT_EQ(leftover_temporaries(), 0);
}

// Regression: whoever owns the metrics folder could stop the metrics file
// for good by planting "<file>.tmp" again before every pass, and each pass
// logged a line about it. Whatever is planted under that name (a file, a
// link, a folder), planted again before every pass, every pass writes the
// file, logs nothing and leaves the planted thing alone; temporary files of
// a killed run (and only those) go when the thread starts.
TEST_F(WrittenFiles, APlantedMetricsTemporaryNeitherStopsNorFloodsTheLog) {
  const std::function<void()> plants[] = {
      [] { ASSERT_TRUE(ts_test::write_file("m.prom.tmp", kPrecious)); },
      [] { ASSERT_EQ(symlink("target", "m.prom.tmp"), 0); },
      [] { ASSERT_EQ(mkdir("m.prom.tmp", 0755), 0); },
  };
  ASSERT_TRUE(ts_test::write_file(work_file("target"), kPrecious));
  bool failing = false;
  for (const auto &plant : plants) {
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      if (what_lies_at(work_file("m.prom.tmp")) == After::kNothing)
        plant();
      EXPECT_EQ(metrics_pass("m.prom", &failing), 0);
      EXPECT_FALSE(failing);
      EXPECT_NE(what_lies_at(work_file("m.prom.tmp")), After::kNothing);
    }
    if (rmdir("m.prom.tmp") != 0) {
      ASSERT_EQ(unlink("m.prom.tmp"), 0);
    }
  }
  EXPECT_EQ(ts_test::read_file(work_file("target")), kPrecious);
  EXPECT_EQ(what_lies_at(work_file("m.prom")), After::kFile);
  EXPECT_EQ(log_text().find("metrics file"), std::string::npos) << log_text();
  EXPECT_EQ(leftover_temporaries(), 0);

  // A killed run's temporaries go; names that only look alike stay.
  for (const char *name : {"m.prom.tmp-123456789012", "m.prom.tmp-000000000000"})
    ASSERT_TRUE(ts_test::write_file(work_file(name), "half"));
  for (const char *name :
       {"m.prom.tmp-12345", "m.prom.tmp-12345678901x", "n.prom.tmp-123456789012"})
    ASSERT_TRUE(ts_test::write_file(work_file(name), "other"));
  EXPECT_EQ(metrics_cleanup("m.prom"), 2);
  EXPECT_EQ(leftover_temporaries(), 0);
  EXPECT_TRUE(ts_test::file_exists(work_file("m.prom.tmp-12345")));
  EXPECT_TRUE(ts_test::file_exists(work_file("n.prom.tmp-123456789012")));
  EXPECT_NE(
      log_text().find("metrics file m.prom: removed 2 temporary files left by an earlier run\n"),
      std::string::npos);
}

// The unit runs the station with UMask=0077; the metrics file is read by the
// exporter, another user, so it must still come out 0644 (a file the umask
// narrowed to 0600 would leave the exporter without the station's metrics).
TEST_F(WrittenFiles, TheMetricsFileStaysReadableByOthersUnderTheUnitsUmask) {
  mode_t old = umask(077);
  int rc = metrics_write("m.prom");
  (void)umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(stat(work_file("m.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
