/*
 * Moves the test process into a temporary folder with a simulated board, and puts it back
 * afterwards. Working directory, TZ, settings and clock are process-wide, so tests using this must
 * not run concurrently in one process.
 */
#include "unit/support/station_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/settings.h"

namespace ts_test {

namespace {

// Globals, because the clock hook is a plain function with no access to the fixture.
long g_sec = 0;
long g_usec = 0;

void fake_clock(struct timeval *tv) {
  tv->tv_sec = g_sec;
  tv->tv_usec = g_usec;
}

}  // namespace

void StationFixture::SetUp() {
  char cwd[4096];
  // Saved before the first ASSERT: TearDown runs even when SetUp stops early.
  old_cwd_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  const char *tz = getenv("TZ");
  // Tells an unset TZ from an empty one, which TearDown must restore differently.
  had_tz_ = tz != nullptr;
  old_tz_ = tz != nullptr ? tz : "";
  ASSERT_FALSE(work_.path().empty());
  board_dir_ = work_.file("board");
  ASSERT_EQ(mkdir(board_dir_.c_str(), 0755), 0);
  settings_defaults();
  g_settings.board = BOARD_SIM;
  (void)snprintf(g_settings.board_sim_dir, sizeof g_settings.board_sim_dir, "%s",
                 board_dir_.c_str());
  (void)snprintf(g_settings.workdir, sizeof g_settings.workdir, "%s", work_.path().c_str());
  ASSERT_EQ(chdir(work_.path().c_str()), 0);
}

void StationFixture::TearDown() {
  station_set_clock(nullptr);
  if (had_tz_) {
    setenv("TZ", old_tz_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  if (chdir(old_cwd_.c_str()) != 0)
    ADD_FAILURE() << "cannot return to " << old_cwd_;
  settings_defaults();
}

void StationFixture::set_clock(long sec, long usec) {
  g_sec = sec;
  g_usec = usec;
  station_set_clock(fake_clock);
}

void StationFixture::set_tz(const char *tz) {
  setenv("TZ", tz, 1);
  tzset();
}

std::string StationFixture::log_text() const {
  std::string all;
  DIR *d = opendir(work_.path().c_str());
  if (d == nullptr)
    return all;
  while (struct dirent *e = readdir(d)) {
    // Matches logs of any date; several are joined in readdir order, not by date.
    if (strncmp(e->d_name, "Log.", 4) == 0)
      all += read_file(work_.file(e->d_name));
  }
  closedir(d);
  return all;
}

}  // namespace ts_test
