// Console command interpreter: word splitting, the command table in the
// "command" section, results and log lines.
#include "app/command.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "unit/support/station_fixture.h"

// Sends whole lines through execute_command() and compares the result code, the captured standard
// output and the log text. run() does this with the console table and leaves the output in out_
// for the test to read, so each run replaces the previous output. Expected texts in the main table
// carry no time stamps, because strip_stamps() removes them first.
class CommandTest : public ts_test::StationFixture {
 protected:
  // Runs one line through the console table; returns the result and stores
  // what went to standard output.
  int run(const std::string &text) {
    std::string buf = text;
    // The interpreter gets a writable copy, with the closing zero byte counted in the string's own
    // size.
    buf.push_back('\0');
    ::testing::internal::CaptureStdout();
    int rc = execute_command(buf.data(), console_commands(), console_command_count());
    out_ = ::testing::internal::GetCapturedStdout();
    return rc;
  }
  // n counts the first word too: words(3, "help") gives "help x x".
  static std::string words(int n, const char *first) {
    std::string s = first;
    for (int i = 1; i < n; ++i)
      s += " x";
    return s;
  }
  std::string out_;
};

// Messages are logged with the time-stamp prefix; this strips it.
static std::string strip_stamps(const std::string &s) {
  std::string r;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      size_t close = s.find("] ", i);
      // A stamp has its closing bracket 19 characters after the opening one; other bracketed text
      // is kept.
      if (close != std::string::npos && close - i == 19) {
        i = close + 2;
        continue;
      }
    }
    r.push_back(s[i++]);
  }
  return r;
}

TEST_F(CommandTest, TableHoldsExactlyTheTwoCommands) {
  ASSERT_EQ(console_command_count(), 2);
  std::set<std::string> names;
  for (int i = 0; i < console_command_count(); ++i)
    names.insert(console_commands()[i].name);
  // The set would hide a duplicate name, so the count of 2 checked above is needed as well.
  EXPECT_EQ(names, (std::set<std::string>{"RON", "help"}));
}

TEST_F(CommandTest, Lines) {
  const std::string help = std::string(kHelpText) + "\n";
  struct Case {
    std::string line;
    int result;
    std::string out;  // standard output without time stamps
  };
  // 0 means the command ran or the text was empty, -1 no match or no words, -2 more than 128
  // words. Blanks and \r separate words but a tab does not, so "help\t" is an unknown word. An
  // unknown word prints nothing.
  const Case cases[] = {
      {"", 0, ""},
      {"help\n", 0, help},
      {"  help\r\n", 0, help},
      {"help me please\n", 0, help},
      {"RON\n", 0, ""},
      {"RON", 0, ""},
      {"HELP\n", -1, ""},
      {"Help\n", -1, ""},
      {"SND 05\n", -1, ""},
      {"help\t\n", -1, ""},
      {"\n", -1, "No orders\n"},
      {"    \r \n", -1, "No orders\n"},
      {words(128, "help") + "\n", 0, help},
      {words(129, "help") + "\n", -2, "Too many argument\n"},
      {words(400, "help") + "\n", -2, "Too many argument\n"},
      {"\xff\xfe\x01\x02 help\n", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(run(c.line), c.result);
    EXPECT_EQ(strip_stamps(out_), c.out);
  }
}

TEST_F(CommandTest, HelpTextIsByteExactAndNotLogged) {
  EXPECT_EQ(run("help\n"), 0);
  const std::string stars(60, '*');
  // Both descriptions start at column 32: 4 + 28 characters for help, 11 + 21 for SND.
  EXPECT_EQ(out_, stars + "\r\nall commands are case insensitive\r\n" + "help" +
                      std::string(28, ' ') + "print this message\r\n" + "SND [01-60]" +
                      std::string(21, ' ') + "set sound S01-S60\r\n" + stars + "\r\n");
  EXPECT_EQ(log_text(), "");
}

TEST_F(CommandTest, MessagesGoToTheDailyLogWithTimeStamp) {
  EXPECT_EQ(run("\n"), -1);
  std::string log = log_text();
  // 19 characters up to the closing bracket, then "] No orders\n" with 12, make 31.
  ASSERT_EQ(log.size(), 31u) << log;
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log.substr(19), "] No orders\n");
}

TEST_F(CommandTest, EmptyTableMatchesNothing) {
  char line[] = "help\n";
  // With a count of 0 the null table must not be read, even for a word the console knows.
  EXPECT_EQ(execute_command(line, nullptr, 0), -1);
}
