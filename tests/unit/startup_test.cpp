// Start-up readers of the provisioning files and the clock check.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "unit/support/station_fixture.h"

using ts_test::write_file;

// Each test puts a provisioning file or a clock value in place, runs the start-up reader on it,
// and compares the return code, the stored value or the log with a table of cases. place() sets up
// the file, the reader picks it up by its bare name, and the getters show what was kept. The
// serial, the password and the light flag outlive a single test, so TearDown puts known values
// back.
class StartupTest : public ts_test::StationFixture {
 protected:
  void TearDown() override {
    station_serial_set("");
    station_raw_password_set("");
    dispatcher_set_light_enable(1);
    StationFixture::TearDown();
  }
  // Gives `name` the content, or makes it a folder, or removes it.
  void place(const std::string &name, const std::string &content, bool folder = false) {
    (void)unlink(work_file(name).c_str());
    (void)rmdir(work_file(name).c_str());
    // The old entry is gone by now: unlink takes a file, rmdir an empty folder, and whichever does
    // not fit simply fails.
    if (folder) {
      ASSERT_EQ(mkdir(work_file(name).c_str(), 0755), 0);
    } else if (content != "<missing>") {
      // The marker "<missing>" matches neither branch, so nothing is created; an empty string
      // still makes an empty file.
      ASSERT_TRUE(write_file(work_file(name), content));
    }
  }
};

TEST_F(StartupTest, StationSerialNumber) {
  struct Case {
    const char *name;
    std::string content;
    bool folder;
    int result;
    std::string sn;
  };
  const Case cases[] = {
      {"3 bytes", "ABC", false, 0, "ABC"},
      {"15 bytes", "123456789012345", false, 0, "123456789012345"},
      {"more than 15", "1234567890123456789", false, 0, "123456789012345"},
      {"newline kept", "SN1\n", false, 0, "SN1\n"},
      {"empty", "", false, 0, ""},
      {"huge", std::string(4 << 20, 'Z'), false, 0, std::string(15, 'Z')},
      {"missing", "<missing>", false, -1, "before"},
      {"folder", "", true, -1, "before"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    station_serial_set("before");
    place("savedDevSn", c.content, c.folder);
    EXPECT_EQ(startup_read_station_sn(), c.result);
    EXPECT_EQ(std::string(station_serial()), c.sn);
  }
}

TEST_F(StartupTest, SavedPassword) {
  struct Case {
    const char *name;
    std::string content;
    bool folder;
    int result;
    std::string password;
  };
  const Case cases[] = {
      {"stored", "pw-1", false, 0, "pw-1"},
      {"63 kept", std::string(70, 'p'), false, 0, std::string(63, 'p')},
      {"empty file counts as none", "", false, -1, ""},
      {"missing", "<missing>", false, -1, ""},
      {"folder", "", true, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    station_raw_password_set("");
    place("mqttRawPassword", c.content, c.folder);
    EXPECT_EQ(startup_read_saved_password(), c.result);
    EXPECT_EQ(std::string(station_raw_password_for_tests()), c.password);
  }
}

TEST_F(StartupTest, LightEnable) {
  struct Case {
    const char *name;
    std::string content;
    bool folder;
    uint8_t initial;
    uint8_t flag;
  };
  const Case cases[] = {
      {"enable", "enable", false, 0, 1},
      {"enable and newline", "enable\n", false, 1, 0},
      {"disable", "disable", false, 1, 0},
      {"Enable", "Enable", false, 1, 0},
      {"enabl", "enabl", false, 1, 0},
      {"enable and NUL", std::string("enable\0", 7), false, 1, 0},
      {"empty", "", false, 1, 0},
      {"binary", "\xff\xfe", false, 1, 0},
      {"missing keeps the flag", "<missing>", false, 1, 1},
      {"folder keeps the flag", "", true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_set_light_enable(c.initial);
    place("LightEnable", c.content, c.folder);
    (void)startup_read_light_enable();
    EXPECT_EQ(dispatcher_light_enable(), c.flag);
  }
}

TEST_F(StartupTest, ClockCheckBoundary) {
  struct Case {
    long sec;
    long usec;
    bool set;
    const char *logged;
  };
  const Case cases[] = {
      {1743999999, 999999, false, "gettime:1743999999999\n"},
      {1744000000, 0, true, "gettime:1744000000000\n"},
      {0, 0, false, "gettime:0\n"},
      {1797907028, 500, true, "gettime:1797907028000\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sec);
    set_clock(c.sec, c.usec);
    ::testing::internal::CaptureStdout();
    bool set = startup_clock_is_set();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(set, c.set);
    EXPECT_NE(out.find(std::string("] ") + c.logged), std::string::npos) << out;
  }
}

namespace {
int g_sleeps = 0;
void count_sleep(long ms) {
  EXPECT_EQ(ms, 1000);
  ++g_sleeps;
}
}  // namespace

TEST_F(StartupTest, ClockWait) {
  struct Case {
    long sec;
    int checks;
    int sleeps;
  };
  const Case cases[] = {{1797907028, 1, 0}, {1700000000, 100, 99}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sec);
    set_clock(c.sec);
    g_sleeps = 0;
    ::testing::internal::CaptureStdout();
    int checks = startup_wait_for_clock(count_sleep);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(g_sleeps, c.sleeps);
    int logged = 0;
    for (size_t at = out.find("] gettime:"); at != std::string::npos;
         at = out.find("] gettime:", at + 1)) {
      ++logged;
    }
    EXPECT_EQ(logged, c.checks);
  }
}

// A serial file longer than the 15 characters kept is cut as before, but
// no longer without a word: the cut is logged once per read, with the
// serial that is kept; a file that fits is read silently.
TEST_F(StartupTest, StationSerialCutIsLogged) {
  struct Case {
    const char *name;
    std::string content;
    std::string kept;
    bool logged;
  };
  const Case cases[] = {
      {"15 bytes fit", "123456789012345", "123456789012345", false},
      {"3 bytes fit", "ABC", "ABC", false},
      {"16 bytes", "123456789012345X", "123456789012345", true},
      {"15 and a newline", "123456789012345\n", "123456789012345", true},
      {"40 bytes", std::string(40, 'Q'), std::string(15, 'Q'), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log_text().size();
    place("savedDevSn", c.content);
    ASSERT_EQ(startup_read_station_sn(), 0);
    EXPECT_EQ(std::string(station_serial()), c.kept);
    const std::string added = log_text().substr(before);
    const std::string line = "savedDevSn holds more than 15 characters: cut to " + c.kept + "\n";
    EXPECT_EQ(ts_test::count_occurrences(added, line), c.logged ? 1 : 0) << added;
    EXPECT_EQ(ts_test::count_occurrences(added, "savedDevSn holds"), c.logged ? 1 : 0) << added;
  }
}

// One station per working folder: the second taker of the lock is refused
// with a line naming the folder, the lock file and the holder; once the
// holder's descriptor is gone the lock can be taken again. A name that is
// not a plain file (a link planted there, a FIFO) is never written through:
// the station runs without the lock and says so.
TEST_F(StartupTest, WorkingFolderLock) {
  char folder[512];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  char err[512] = {};
  const int held = startup_lock_workdir(err, sizeof err);
  ASSERT_GE(held, 0) << err;
  EXPECT_EQ(ts_test::read_file(work_file(kStartupLockFile)),
            "tagstation lock 1\npid " + std::to_string(getpid()) + "\n");
  // flock locks belong to the open file: a second open in this process is
  // refused as a second process would be.
  memset(err, 0, sizeof err);
  EXPECT_EQ(startup_lock_workdir(err, sizeof err), -1);
  EXPECT_EQ(std::string(err), std::string("another station runs on the working folder ") + folder +
                                  " (it holds the lock " + folder + "/tagstation.lock, process " +
                                  std::to_string(getpid()) + "): not started");
  ASSERT_EQ(close(held), 0);
  memset(err, 0, sizeof err);
  const int again = startup_lock_workdir(err, sizeof err);
  ASSERT_GE(again, 0) << err;
  ASSERT_EQ(close(again), 0);

  struct Case {
    const char *name;
    void (*plant)(const std::string &path, const std::string &target);
    std::string warning;  // after "workdir <folder>: "
  };
  const Case cases[] = {
      {"link",
       [](const std::string &p, const std::string &t) {
         ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
       },
       "cannot open the lock file tagstation.lock: Too many levels of symbolic links; running "
       "without the single-instance lock"},
      {"fifo",
       [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "tagstation.lock is not a regular file; running without the single-instance lock"},
  };
  const std::string target = work_file("precious");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(target, "keep me"));
    ASSERT_EQ(unlink(work_file(kStartupLockFile).c_str()), 0);
    c.plant(work_file(kStartupLockFile), target);
    memset(err, 0, sizeof err);
    EXPECT_EQ(startup_lock_workdir(err, sizeof err), -2);
    EXPECT_EQ(std::string(err), std::string("workdir ") + folder + ": " + c.warning);
    EXPECT_EQ(ts_test::read_file(target), "keep me");
  }
}
