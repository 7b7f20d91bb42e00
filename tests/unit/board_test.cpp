// The simulated board: command texts recorded and carried out on gpio/,
// strict parsing (no shell), reboot as a process end, path mapping.
#include "base/board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "support_common.h"
#include "unit/support/station_fixture.h"

using ts_test::file_exists;
using ts_test::read_file;

// Passes literal shell-style texts to board_system() and compares the return code, the files below
// the board folder and the recorded text from board_log(). State builds up within a test, since a
// GPIO line has to be exported before its direction or value can be written. The two reboot tests
// make the call inside a gtest exit assertion, because a carried-out reboot ends the process. The
// last tests switch g_settings.board, map paths without running anything, and record from many
// threads at once.
class BoardTest : public ts_test::StationFixture {};

TEST_F(BoardTest, ExportCreatesLineFilesAndDirectionSetsValue) {
  EXPECT_EQ(board_system("echo 63 > /sys/class/gpio/export"), 0);
  EXPECT_EQ(read_file(board_file("gpio/gpio63/direction")), "in\n");
  EXPECT_EQ(read_file(board_file("gpio/gpio63/value")), "1\n");
  EXPECT_EQ(board_gpio_read(63), 1);
  EXPECT_EQ(board_system("echo in > /sys/class/gpio/gpio63/direction"), 0);
  // The key is pressed by writing "0\n" to the value file.
  ASSERT_TRUE(ts_test::write_file(board_file("gpio/gpio63/value"), "0\n"));
  EXPECT_EQ(board_gpio_read(63), 0);

  EXPECT_EQ(board_system("echo 113 > /sys/class/gpio/export"), 0);
  EXPECT_EQ(board_system("echo out > /sys/class/gpio/gpio113/direction"), 0);
  EXPECT_EQ(read_file(board_file("gpio/gpio113/direction")), "out\n");
  EXPECT_EQ(read_file(board_file("gpio/gpio113/value")), "0\n");
  EXPECT_EQ(board_system("echo 1 > /sys/class/gpio/gpio113/value"), 0);
  EXPECT_EQ(read_file(board_file("gpio/gpio113/value")), "1\n");
  EXPECT_EQ(board_gpio_read(113), 1);

  // The log holds only what went through board_system(), in call order. The key press written
  // straight to the value file and the board_gpio_read() calls leave no line.
  EXPECT_EQ(board_log(),
            "echo 63 > /sys/class/gpio/export\n"
            "echo in > /sys/class/gpio/gpio63/direction\n"
            "echo 113 > /sys/class/gpio/export\n"
            "echo out > /sys/class/gpio/gpio113/direction\n"
            "echo 1 > /sys/class/gpio/gpio113/value\n");
}

TEST_F(BoardTest, CommandResults) {
  ASSERT_EQ(board_system("echo 1 > /sys/class/gpio/export"), 0);
  struct Case {
    const char *text;
    int result;
  };
  // 256 is the wait status of a command that exited with 1 (1 << 8), as system() reports it: the
  // text was well formed but the board state did not allow it. -1 means the text itself was
  // refused, down to a leading zero or a second blank.
  const Case cases[] = {
      {"insmod /system/lib/modules/wk2xxx_spi.ko", 0},
      {"timedatectl set-timezone Asia/Shanghai", 0},
      {"sync", 0},
      {"echo 1 > /sys/class/gpio/export", 256},             // exported twice
      {"echo 1 > /sys/class/gpio/gpio7/value", 256},        // not exported
      {"echo out > /sys/class/gpio/gpio7/direction", 256},  // not exported
      {"echo 2 > /sys/class/gpio/gpio1/value", -1},
      {"echo up > /sys/class/gpio/gpio1/direction", -1},
      {"echo 063 > /sys/class/gpio/export", -1},
      {"echo 10000 > /sys/class/gpio/export", -1},
      {"echo -1 > /sys/class/gpio/export", -1},
      {"echo 1  > /sys/class/gpio/gpio1/value", -1},
      {"echo 1 >> /sys/class/gpio/gpio1/value", -1},
      {"echo 1 > /sys/class/gpio/gpio1/value; rm -rf /", -1},
      {"echo 1 > /sys/class/gpio/gpio1/../../../x/value", -1},
      {"echo 1 > /tmp/value", -1},
      {"echo $(id) > /sys/class/gpio/export", -1},
      {"rm -rf /", -1},
      {"syncx", -1},
      {"insmodx y", -1},
      {"", -1},
  };
  // Begins with the export made before the table. Refused rows are added too, and the empty text
  // adds a bare line break.
  std::string expected_log = "echo 1 > /sys/class/gpio/export\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(board_system(c.text), c.result);
    expected_log += std::string(c.text) + "\n";
  }
  // Every text is recorded exactly, and nothing outside the board folder
  // appeared.
  EXPECT_EQ(board_log(), expected_log);
  EXPECT_EQ(read_file(board_file("gpio/gpio1/value")), "1\n");
  // /tmp is shared with other programs, so a file that happens to exist there fails the test only
  // when it holds exactly what the row would have written.
  EXPECT_FALSE(file_exists("/tmp/value") && read_file("/tmp/value") == "1\n");
}

TEST_F(BoardTest, LineBreakInTextIsRefusedAndNotRecorded) {
  // The log has one text per line, so this one would read back as two commands, the second a
  // reboot. That is why it leaves no record, unlike the other refused texts.
  EXPECT_EQ(board_system("sync\nreboot"), -1);
  EXPECT_EQ(board_system(nullptr), -1);
  EXPECT_EQ(board_log(), "");
}

TEST_F(BoardTest, RebootIsRecordedThenEndsTheProcessWithItsStatus) {
  // The call runs in a child process, and the empty pattern accepts whatever the child prints to
  // stderr. The parent can still read the child's record afterwards.
  EXPECT_EXIT((void)board_system("reboot"), ::testing::ExitedWithCode(kSimRebootExitStatus), "");
  EXPECT_EQ(board_log(), "reboot\n");
}

TEST_F(BoardTest, NothingIsRecordedAfterTheReboot) {
  // Regression: other threads could still append to board.log between the
  // recorded reboot and the end of the process.
  auto reboot_while_busy = [] {
    // Never set to false: the threads run until the reboot ends the process. If that call
    // returned, destroying the unjoined threads would terminate the child and the expected exit
    // status would not appear.
    std::atomic<bool> go{true};
    std::atomic<int> started{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
      busy.emplace_back([&go, &started] {
        (void)board_system("sync");
        // Counted only after the first sync has returned, so four started threads mean at least
        // four sync lines in the log.
        started.fetch_add(1);
        while (go.load())
          (void)board_system("sync");
      });
    }
    // Every thread has recorded a line and is still recording when the
    // reboot comes.
    while (started.load() < 4)
      std::this_thread::yield();
    (void)board_system("reboot");
  };
  EXPECT_EXIT(reboot_while_busy(), ::testing::ExitedWithCode(kSimRebootExitStatus), "");
  std::string log = board_log();
  // "reboot\n" has 7 characters; a shorter log would make the subtraction below wrap around.
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log.substr(log.size() - 7), "reboot\n");
  // The first match is also the last line, so the reboot was recorded once.
  EXPECT_EQ(log.find("reboot"), log.size() - 7);
  EXPECT_GE(ts_test::count_occurrences(log, "sync\n"), 4);
}

TEST_F(BoardTest, UnsetBoardRunsNothing) {
  g_settings.board = BOARD_UNSET;
  EXPECT_EQ(board_system("sync"), -1);
  EXPECT_FALSE(file_exists(board_file("board.log")));
}

TEST_F(BoardTest, PathMapping) {
  char out[1024];
  EXPECT_EQ(std::string(board_path("/sys/class/gpio/gpio63/value", out, sizeof out)),
            board_dir_ + "/gpio/gpio63/value");
  // A path that climbs out with ".." gives an empty string, as does one outside the GPIO folder.
  EXPECT_EQ(std::string(board_path("/sys/class/gpio/../../etc/passwd", out, sizeof out)), "");
  EXPECT_EQ(std::string(board_path("/etc/passwd", out, sizeof out)), "");
  char small[8];
  // A buffer too small for the mapped path gives an empty string, not a cut path that could name
  // another file.
  EXPECT_EQ(std::string(board_path("/sys/class/gpio/gpio63/value", small, sizeof small)), "");
  EXPECT_EQ(board_gpio_read(64), -1);  // not exported
  g_settings.board = BOARD_REAL;
  EXPECT_EQ(std::string(board_path("/sys/class/gpio/gpio63/value", out, sizeof out)),
            "/sys/class/gpio/gpio63/value");
}

TEST_F(BoardTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, from 100 times 'a' for thread 0 to 100 times 'h' for
      // thread 7, so a mixed line shows.
      std::string text =
          "timedatectl set-timezone Zone/" + std::string(100, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i)
        (void)board_system(text.c_str());
    });
  }
  for (auto &th : threads)
    th.join();
  std::istringstream in(board_log());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // The fixed part has 30 characters, so a whole line has 130; a torn or joined record has
    // another length.
    ASSERT_EQ(line.size(), std::string("timedatectl set-timezone Zone/").size() + 100) << line;
    // From position 30 on, each character must equal the last one, which finds letters of two
    // threads in one line.
    ASSERT_EQ(line.find_first_not_of(line.back(), 30), std::string::npos) << line;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}
