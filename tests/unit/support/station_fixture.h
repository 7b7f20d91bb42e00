// Unit-test fixture for station modules: a temporary working directory that
// the test process enters, a simulated board inside it, and a settable
// clock. Everything is restored on tear-down.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "support_common.h"

namespace ts_test {

class StationFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs a fixed wall clock (seconds and microseconds since the epoch).
  static void set_clock(long sec, long usec = 0);
  // Sets TZ for the test process and re-reads it; restored on tear-down.
  void set_tz(const char *tz);

  std::string work_file(const std::string &name) const {
    return work_.file(name);
  }
  std::string board_file(const std::string &name) const {
    return board_dir_ + "/" + name;
  }
  std::string board_log() const {
    return read_file(board_file("board.log"));
  }
  // Everything this test logged into today's log file (by the fake clock's
  // date when one is set).
  std::string log_text() const;

  TempDir work_;
  std::string board_dir_;
  std::string old_cwd_;
  std::string old_tz_;
  bool had_tz_ = false;
};

}  // namespace ts_test
