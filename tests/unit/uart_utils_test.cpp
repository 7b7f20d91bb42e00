// Opening and configuring a serial line, on a real pseudo-terminal: the
// attributes uart_init leaves, the saved first attributes, the speed table
// and its message, parity and flow settings outside the known characters,
// and a device that does not exist.
#include "link/uart_utils.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <set>
#include <string>

#include "base/counters.h"
#include "base/settings.h"
#include "link/read_utils.h"
#include "link/serial_lines.h"
#include "unit/support/link_pty.h"

namespace {

using ts_test::bytes_of;
using ts_test::LinkPty;
using ts_test::WorkDir;

// Reads the attributes back from the terminal, so the checks see what it accepted and not what was
// asked for. If the call fails, the test is marked as failed and a zeroed block is returned.
struct termios attrs_of(int fd) {
  struct termios t {};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

speed_t out_speed(int fd) {
  struct termios t = attrs_of(fd);
  return cfgetospeed(&t);
}

speed_t in_speed(int fd) {
  struct termios t = attrs_of(fd);
  return cfgetispeed(&t);
}

TEST(UartInit, StartUpSettingsGiveARaw115200Line) {
  LinkPty pty;
  ASSERT_TRUE(pty.ok());
  // Unread input and cooked attributes before the configuration.
  ASSERT_TRUE(pty.put(bytes_of("01 02 03")));
  // The line is first given the very settings that uart_init has to remove, so a flag found clear
  // afterwards was cleared by it and was not simply off from the start.
  struct termios cooked = attrs_of(pty.port().fd);
  cooked.c_iflag |= ICRNL | IXON;
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_oflag |= OPOST;
  cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  (void)cfsetispeed(&cooked, B9600);
  (void)cfsetospeed(&cooked, B9600);
  // TCSANOW changes the attributes without discarding input, so the three unread bytes are not
  // lost at this step.
  ASSERT_EQ(tcsetattr(pty.port().fd, TCSANOW, &cooked), 0);

  EXPECT_EQ(uart_init(&pty.port(), 115200, 8, 1, 'N', 0), pty.port().fd);

  struct termios t = attrs_of(pty.port().fd);
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  // VMIN 1 with VTIME 0 makes a read wait without limit for at least one byte.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  int pending = -1;
  ASSERT_EQ(ioctl(pty.port().fd, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);  // the unread input was discarded

  // The attributes from before the first configuration are kept, and a
  // second configuration does not overwrite them.
  EXPECT_EQ(pty.port().attr_saved, 1);
  EXPECT_NE(pty.port().orig_attr.c_lflag & ICANON, 0u);
  EXPECT_EQ(cfgetospeed(&pty.port().orig_attr), static_cast<speed_t>(B9600));
  // Asks for the opposite of the first call: two stop bits, even parity, and flow '1', which turns
  // on both hardware and software flow control. Flow is a character here; the number 0 used above
  // leaves both off.
  EXPECT_EQ(uart_init(&pty.port(), 57600, 7, 2, 'E', '1'), pty.port().fd);
  EXPECT_NE(pty.port().orig_attr.c_lflag & ICANON, 0u);
  EXPECT_EQ(cfgetospeed(&pty.port().orig_attr), static_cast<speed_t>(B9600));
  EXPECT_EQ(out_speed(pty.port().fd), static_cast<speed_t>(B57600));
  // The terminal keeps these bits, so their absence above was uart_init's
  // doing. (A pseudo-terminal always runs 8 bits without parity; the size
  // and parity bits are checked on the attribute blocks below.)
  struct termios second = attrs_of(pty.port().fd);
  EXPECT_EQ(second.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB | CRTSCTS));
  EXPECT_EQ(second.c_iflag & (INPCK | ISTRIP | IXON | IXOFF | IXANY),
            static_cast<tcflag_t>(INPCK | ISTRIP | IXON | IXOFF | IXANY));
}

TEST(UartInit, NullPortIsRefused) {
  EXPECT_EQ(uart_init(nullptr, 115200, 8, 1, 'N', 0), -1);
}

// Nothing is logged, and the result equals the descriptor held in the port, -1, just as a working
// line returns its own. attr_saved is 1 even here, so that field alone does not show that
// orig_attr was read from a terminal.
TEST(UartInit, LineThatFailedToOpenGoesThroughSilently) {
  WorkDir work;
  uart_port port{-1, 0, {}};
  EXPECT_EQ(uart_init(&port, 115200, 8, 1, 'N', 0), -1);
  EXPECT_EQ(port.attr_saved, 1);
  EXPECT_EQ(work.log(), "");
}

TEST(UartOpen, MissingDeviceGivesMinus1AndTheFatalMessage) {
  WorkDir work;
  // Starts with a descriptor and a set flag, so that both resets are visible: after a failed open
  // the port holds -1 and no longer counts its attributes as saved.
  uart_port port{5, 1, {}};
  EXPECT_EQ(uart_open(&port, "/nonexistent/ttyS0"), -1);
  EXPECT_EQ(port.fd, -1);
  EXPECT_EQ(port.attr_saved, 0);
  EXPECT_EQ(uart_open(nullptr, "/nonexistent/ttyS0"), -1);
  std::string log = work.log();
  EXPECT_NE(log.find("] uart_open FATAL\n"), std::string::npos) << log;
}

// Fault guarded against: a missing serial line said only "uart_open FATAL"
// and, at its first read, "read_data_until_time:seclect error", naming
// neither the device nor the setting to mend. Start-up opens the lines
// with one of them missing; both specified texts stay as they are, and each is
// followed by a line naming that line's setting and path (the lines that
// opened are not named).
TEST(UartLinesOpen, AMissingLineIsNamedBySettingAndPath) {
  for (const serial_line_row &c : kSerialLines) {
    SCOPED_TRACE(c.setting);
    WorkDir work;
    LinkPty present[LINE_COUNT - 1];
    const std::string missing = work.dir().file("no-such-line");
    station_settings settings{};
    for (int l = 0, p = 0; l < LINE_COUNT; ++l) {
      const std::string path = l == c.line ? missing : present[p++].slave_path();
      (void)snprintf(settings.*kSerialLines[l].path, sizeof(settings.*kSerialLines[l].path), "%s",
                     path.c_str());
    }
    uart_lines_open(settings);
    const int fd = uart_line_port(c.line)->fd;
    EXPECT_STREQ(uart_line_setting(fd), c.setting);
    // Every line counts into its own slot, the missing one too.
    for (int l = 0; l < LINE_COUNT; ++l)
      EXPECT_EQ(&counters_line(uart_line_port(static_cast<uart_line>(l))->fd), &g_counters.line[l])
          << uart_line_name(l);
    char buf[4];
    EXPECT_EQ(read_data_until_time(fd, buf, 4, 20, 50), -1);
    const std::string log = work.log();
    EXPECT_NE(log.find("] uart_open FATAL\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] uart_open: " + std::string(c.setting) + " = " + missing +
                       ": No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] read_data_until_time:seclect error\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] read_data_until_time: " + std::string(c.setting) + " = " + missing +
                       " cannot be read\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ts_test::count_occurrences(log, "uart_open FATAL"), 1) << log;
    EXPECT_EQ(ts_test::count_occurrences(log, "uart_open: "), 1) << log;
    for (const serial_line_row &row : kSerialLines) {
      const uart_line l = row.line;
      uart_port *port = uart_line_port(l);
      (void)close(port->fd);
      uart_line_set_for_tests(l, uart_port{-1, 0, {}});
    }
  }
}

// Each row of the table of lines reads its device path from its own
// settings key, and is named on its own: a row whose key and field part
// ways, or two rows sharing a key or a name, fail here.
TEST(SerialLines, EachRowReadsItsPathFromItsKeyAndHasANameOfItsOwn) {
  WorkDir work;
  std::string text = "board = sim\nboard_sim_dir = " + work.dir().path() + "\n";
  for (const serial_line_row &row : kSerialLines)
    text += std::string(row.setting) + " = /dev/line-" + row.name + "\n";
  const std::string file = work.dir().file("lines.conf");
  ts_test::write_file(file, text);
  settings_defaults();
  char err[256] = {};
  ASSERT_EQ(settings_load(file.c_str(), err, sizeof err), 0) << err;
  std::set<std::string> names, keys;
  for (const serial_line_row &row : kSerialLines) {
    SCOPED_TRACE(row.setting);
    EXPECT_EQ(std::string(g_settings.*row.path), std::string("/dev/line-") + row.name);
    EXPECT_STREQ(uart_line_name(row.line), row.name);
    EXPECT_NE(row.reader, nullptr);
    names.insert(row.name);
    keys.insert(row.setting);
  }
  EXPECT_EQ(names.size(), std::size(kSerialLines));
  EXPECT_EQ(keys.size(), std::size(kSerialLines));
  EXPECT_EQ(names.count("other"), 0u) << "the name of descriptors never named";
  EXPECT_STREQ(uart_line_name(LINE_COUNT), "other");
  settings_defaults();
}

// On Linux the B constants are codes and not the rates themselves, hence a table. The rows must
// stay in the order of valid_terminal_speeds(), since the expected list is built from them, with a
// line feed, a tab and a space before each rate.
TEST(SpeedTable, EveryRateMapsToItsConstant) {
  struct {
    int rate;
    speed_t constant;
  } const table[] = {
      {0, B0},
      {50, B50},
      {75, B75},
      {110, B110},
      {134, B134},
      {150, B150},
      {200, B200},
      {300, B300},
      {600, B600},
      {1200, B1200},
      {1800, B1800},
      {2400, B2400},
      {4800, B4800},
      {9600, B9600},
      {19200, B19200},
      {38400, B38400},
      {57600, B57600},
      {115200, B115200},
      {230400, B230400},
      {460800, B460800},
      {500000, B500000},
      {576000, B576000},
      {921600, B921600},
      {1000000, B1000000},
      {1152000, B1152000},
      {1500000, B1500000},
      {2000000, B2000000},
      {2500000, B2500000},
      {3000000, B3000000},
      {3500000, B3500000},
      {4000000, B4000000},
  };
  WorkDir work;
  std::string list;
  for (const auto &e : table) {
    EXPECT_EQ(check_speed_parameter(e.rate), e.constant) << e.rate;
    list += "\n\t " + std::to_string(e.rate);
  }
  EXPECT_EQ(work.log(), "");
  EXPECT_EQ(std::string(valid_terminal_speeds()), list);
}

// An unknown rate does not make uart_init fail: it still returns the descriptor, and the line runs
// at 9600 in both directions. The log message is the only hint that 100000 was not applied.
TEST(SpeedTable, RateOutsideTheTableLogsTheListAndRunsAt9600) {
  WorkDir work;
  LinkPty pty;
  EXPECT_EQ(uart_init(&pty.port(), 100000, 8, 1, 'N', 0), pty.port().fd);
  EXPECT_EQ(out_speed(pty.port().fd), static_cast<speed_t>(B9600));
  EXPECT_EQ(in_speed(pty.port().fd), static_cast<speed_t>(B9600));
  std::string want =
      std::string("] invalid speed parameters, valid values are ") + valid_terminal_speeds() + "\n";
  EXPECT_NE(work.log().find(want), std::string::npos) << work.log();
  EXPECT_NE(work.log().find("\n\t 2400\n\t 4800\n\t 9600\n"), std::string::npos);
}

// Covers the fallbacks next to the normal values: 9 data bits give CS8, and stop values 0 and 3
// count as one stop bit, since 2 alone sets CSTOPB. Of the flow values used here, '1' turns flow
// control on, while 0, '0' and '2' leave it off. Size and parity are checked on plain blocks
// because a pseudo-terminal would not keep them.
TEST(SetAttr, DataStopParityAndFlowSettings) {
  struct {
    int data, stop, parity, flow;
    tcflag_t size;
    bool cstopb, parenb, parodd, inpck, crtscts, ixon;
  } const cases[] = {
      {8, 1, 'N', 0, CS8, false, false, false, false, false, false},
      {5, 2, 'O', '1', CS5, true, true, true, true, true, true},
      {6, 3, 'E', '0', CS6, false, true, false, true, false, false},
      {7, 1, 'N', '1', CS7, false, false, false, false, true, true},
      {9, 0, 'N', '2', CS8, false, false, false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    // With a null block the function allocates one, which the caller must free; given a block, it
    // fills that one and returns the same pointer, as the next test checks.
    struct termios *t = uart_set_attr(115200, c.data, c.stop, c.parity, c.flow, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->c_cflag & CSIZE, c.size);
    EXPECT_EQ((t->c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t->c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((t->c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t->c_iflag & INPCK) != 0, c.inpck);
    // ISTRIP shares the expectation for INPCK because parity switches the two together: the parity
    // bit is checked and the eighth bit is then stripped.
    EXPECT_EQ((t->c_iflag & ISTRIP) != 0, c.inpck);
    EXPECT_EQ((t->c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((t->c_iflag & (IXON | IXOFF | IXANY)) != 0, c.ixon);
    EXPECT_EQ(t->c_iflag & IGNBRK, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t->c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    free(t);
  }
}

// Parity is matched in upper case. With 'e', 'o', 'n' or 0 the bits already in the block stay as
// they were, so odd parity set beforehand survives even 'n'.
TEST(SetAttr, LowerCaseParityTouchesNothingAndFlow2TurnsFlowControlOff) {
  struct termios t {};
  t.c_cflag = PARENB | PARODD | CRTSCTS;
  t.c_iflag = INPCK | IXON | IXOFF | IXANY;
  // The letters are converted to int because the loop list needs a single element type and 0 is
  // already an int.
  for (int parity : {int{'e'}, int{'o'}, int{'n'}, 0}) {
    struct termios copy = t;
    ASSERT_EQ(uart_set_attr(115200, 8, 1, parity, '2', &copy), &copy);
    EXPECT_EQ(copy.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
    EXPECT_NE(copy.c_iflag & INPCK, 0u);
    EXPECT_EQ(copy.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(copy.c_iflag & (IXON | IXOFF | IXANY), 0u);
  }
}

// The block is not complete by itself: on Linux, clear size bits mean CS5, five data bits, so a
// size has to be set before it is used for 8-bit data. The caller owns the block and frees it.
TEST(DefaultAttr, RawBlockWithoutSizeBits) {
  struct termios *t = uart_default_attr();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(t->c_cflag & CSIZE, 0u);
  EXPECT_EQ(t->c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t->c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t->c_oflag & OPOST, 0u);
  EXPECT_EQ(t->c_cc[VMIN], 1);
  EXPECT_EQ(t->c_cc[VTIME], 0);
  free(t);
}

}  // namespace
