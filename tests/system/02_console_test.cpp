// The operator console of the real station binary, read through a pipe:
// commands, word limits, long lines, odd bytes and the end of input.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/command.h"
#include "system/harness/station_harness.h"

using namespace std::chrono_literals;
using ts_sys::Station;

namespace {

const std::string kHelp = std::string(kHelpText) + "\n";

int occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// A started station whose console is ready.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Station::probe_works(&why))
      GTEST_SKIP() << why;
    ASSERT_TRUE(st_.start(true));
    ASSERT_TRUE(st_.wait_for("pthread_create mqtt success\n")) << st_.output();
  }
  // Sends `text` as one line, then an empty line as a marker whose "No
  // orders" and "unsupport command!" show that everything before it has
  // been handled; `no_orders` is the number of "No orders" the line itself
  // gives, so the wait does not stop at one of those. Returns the console's
  // own lines in between (other threads' log lines left out), time stamps
  // removed.
  std::string exchange(const std::string &text, int no_orders) {
    size_t from = st_.output().size();
    EXPECT_TRUE(st_.send(text + "\n\n"));
    const std::string marker = "No orders\nunsupport command!\r\n";
    std::string view;
    EXPECT_TRUE(ts_test::wait_until(
        [&] {
          view = console_view(st_.output().substr(from));
          return occurrences(view, "No orders\n") > no_orders && view.size() >= marker.size() &&
                 view.compare(view.size() - marker.size(), marker.size(), marker) == 0;
        },
        5s))
        << view;
    return view.size() >= marker.size() ? view.substr(0, view.size() - marker.size()) : view;
  }
  // The console's lines of `raw`: its messages and the help text.
  static std::string console_view(const std::string &raw) {
    static const std::set<std::string> kMessages = {"No orders", "unsupport command!\r",
                                                    "Too many argument"};
    std::set<std::string> help_lines;
    std::istringstream help(kHelp);
    for (std::string l; std::getline(help, l);)
      help_lines.insert(l);
    std::string view;
    for (const std::string &l : ts_sys::strip_stamps(raw)) {
      if (kMessages.count(l) != 0 || help_lines.count(l) != 0)
        view += l + "\n";
    }
    return view;
  }
  Station st_;
};

// n one-letter words with single blanks: 2n - 1 characters.
std::string words(int n) {
  std::string s = "h";
  for (int i = 1; i < n; ++i)
    s += " w";
  return s;
}

}  // namespace

TEST_F(ConsoleTest, HelpIsPrintedAtOnceByteForByte) {
  // The console stays open: the text must arrive without the station's
  // output being flushed by anything else.
  ASSERT_TRUE(st_.send("help\n"));
  ASSERT_TRUE(st_.wait_for(kHelp, 3s)) << st_.output();
  EXPECT_EQ(st_.count(kHelp), 1);
  EXPECT_EQ(st_.count("unsupport command!"), 0);
  // Standard output only: the daily log file does not hold it.
  std::string log;
  for (const auto &e : std::filesystem::directory_iterator(st_.work_dir())) {
    if (e.path().filename().string().rfind("Log.", 0) == 0)
      log += ts_test::read_file(e.path());
  }
  EXPECT_NE(log.find("pthread_create mqtt success"), std::string::npos);
  EXPECT_EQ(log.find("all commands are case insensitive"), std::string::npos);
}

TEST_F(ConsoleTest, Lines) {
  struct Case {
    std::string line;
    int help;         // help texts printed
    int unsupported;  // "unsupport command!\r\n" lines
    int too_many;     // "Too many argument\n" lines
    int no_orders;    // "No orders\n" lines (besides the marker)
  };
  const Case cases[] = {
      {"RON", 0, 0, 0, 0},
      {"HELP", 0, 1, 0, 0},
      {"Help", 0, 1, 0, 0},
      {"SND 05", 0, 1, 0, 0},
      {"help\t", 0, 1, 0, 0},
      {"help extra words", 1, 0, 0, 0},
      {"", 0, 1, 0, 1},
      {"      ", 0, 1, 0, 1},
      // 128 words fill the 255 characters of a line, so even its newline
      // comes as a line of its own; a 129th word starts the next line.
      {words(128), 0, 2, 0, 1},
      {words(129), 0, 2, 0, 0},
      // 255 characters, then the rest of the line as a line of its own.
      {std::string(255, 'x') + "help", 1, 1, 0, 0},
      {std::string(255, ' ') + "help", 1, 1, 0, 1},
      {std::string(3000, 'y'), 0, 12, 0, 0},
      // A line starting with a NUL byte is an empty text: nothing happens.
      {std::string("\x00\x01\xff\xfe help", 9), 0, 0, 0, 0},
      {"\xff\xfe help", 0, 1, 0, 0},
      {std::string("help\x00RON", 8), 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40) + " (" + std::to_string(c.line.size()) + " bytes)");
    std::string out = exchange(c.line, c.no_orders);
    EXPECT_EQ(occurrences(out, kHelp), c.help) << out;
    EXPECT_EQ(occurrences(out, "unsupport command!\r\n"), c.unsupported) << out;
    EXPECT_EQ(occurrences(out, "Too many argument\n"), c.too_many) << out;
    EXPECT_EQ(occurrences(out, "No orders\n"), c.no_orders) << out;
  }
  EXPECT_TRUE(st_.running());
}

TEST_F(ConsoleTest, EndOfInputLeavesMainAsleep) {
  ASSERT_TRUE(st_.send("help\n"));
  ASSERT_TRUE(st_.wait_for(kHelp, 3s));
  st_.close_stdin();
  std::this_thread::sleep_for(300ms);
  const long main_before = ts_sys::cpu_ticks(st_.pid(), st_.pid());
  const long all_before = ts_sys::cpu_ticks(st_.pid());
  ASSERT_GE(main_before, 0);
  std::this_thread::sleep_for(1500ms);
  const long main_after = ts_sys::cpu_ticks(st_.pid(), st_.pid());
  const long all_after = ts_sys::cpu_ticks(st_.pid());
  // A spinning console would use all of the 150 ticks; a few are noise.
  EXPECT_LE(main_after - main_before, 3);
  EXPECT_LE(all_after - all_before, 20);
  EXPECT_TRUE(st_.running());
  // The last line is never run again.
  EXPECT_EQ(st_.count(kHelp), 1);
  EXPECT_EQ(st_.count("unsupport command!"), 0);
}
