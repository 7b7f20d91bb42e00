// The timed byte reader and the frame readers' return to step, on a real
// pseudo-terminal: bytes in bursts, end of file, silence inside a frame, an
// idle line, and streams of frames with one lost byte, one added byte or a
// burst of noise (how many frames each costs).
#include "link/read_utils.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/counters.h"
#include "link/serial_frames.h"
#include "link/uart_utils.h"
#include "unit/support/link_pty.h"

namespace {

using namespace std::chrono_literals;
using ts_test::bytes_of;
using ts_test::LinkPty;
using ts_test::WorkDir;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// True once the station side's input queue is empty and the reading thread
// `reader` sleeps: it has taken everything and waits for more.
bool drained_and_waiting(LinkPty &pty, pid_t reader) {
  int pending = -1;
  return ioctl(pty.port().fd, FIONREAD, &pending) == 0 && pending == 0 &&
         ts_test::thread_asleep(reader);
}

TEST(ReadUntilTime, BytesInTwoBurstsMakeOneFrame) {
  // The second burst comes once the reader has taken the first and waits
  // for more; the gap limit is far longer than a loaded machine takes to
  // get the writer there.
  LinkPty pty;
  ASSERT_TRUE(pty.put(bytes_of("24 24 24")));
  const pid_t reader = ts_test::this_thread_id();
  std::thread writer([&] {
    if (ts_test::wait_until([&] { return drained_and_waiting(pty, reader); }, 30s))
      (void)pty.put_now(bytes_of("24 24 24 46 46"));
  });
  char buf[8];
  EXPECT_EQ(uart_read_until_time(pty.port().fd, buf, 8, 1000, 2000), 8);
  writer.join();
  EXPECT_EQ(Bytes(buf, buf + 8), bytes_of("24 24 24 24 24 24 46 46"));
}

TEST(ReadUntilTime, EndOfFilePartWayReturnsTheCountAndZeroesTheRest) {
  // A pipe gives a clean end of file: a pty's far side closing races the
  // kernel's hang-up (the read may fail with EIO instead of returning 0).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "\x01\x02\x03", 3), 3);
  ASSERT_EQ(close(fds[1]), 0);
  char buf[8];
  memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(read_data_until_time(fds[0], buf, 8, 1000, 50), 3);
  (void)close(fds[0]);
  EXPECT_EQ(Bytes(buf, buf + 8), bytes_of("01 02 03 00 00 00 00 00"));
}

TEST(ReadUntilTime, SilenceInsideAFrameEndsTheReadAfterTheGapLimit) {
  LinkPty pty;
  ASSERT_TRUE(pty.put(bytes_of("24 24 24 24 24")));
  char buf[8];
  auto t0 = Clock::now();
  EXPECT_EQ(read_data_until_time(pty.port().fd, buf, 8, 1000, 50), 5);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 45ms);  // the gap limit was waited for, not skipped
  EXPECT_LT(waited, 5s);    // and the read did not hang
}

TEST(ReadUntilTime, TheFirstByteIsWaitedForWithoutALimit) {
  // A module idle for longer than the callers' 1000 ms costs no time-out:
  // the frame that finally comes is read whole.
  // The silence starts once the reader waits for the first byte.
  LinkPty pty;
  const pid_t reader = ts_test::this_thread_id();
  std::thread writer([&] {
    (void)ts_test::wait_until([&] { return drained_and_waiting(pty, reader); }, 30s);
    std::this_thread::sleep_for(1200ms);
    (void)pty.put_now(bytes_of("24 24 24 24 24 24 23 23"));
  });
  char buf[8];
  EXPECT_EQ(uart_read_until_time(pty.port().fd, buf, 8, 1000, 50), 8);
  writer.join();
  EXPECT_EQ(Bytes(buf, buf + 8), bytes_of("24 24 24 24 24 24 23 23"));
}

TEST(ReadUntilTime, DescriptorThatCannotBeWatchedIsASelectError) {
  WorkDir work;
  char buf[4];
  int closed_fd = dup(0);
  ASSERT_GE(closed_fd, 0);
  close(closed_fd);
  for (int fd : {-1, closed_fd, FD_SETSIZE + 5}) {
    EXPECT_EQ(read_data_until_time(fd, buf, 4, 1000, 50), -1) << fd;
  }
  std::string log = work.log();
  EXPECT_NE(log.find("] read_data_until_time:seclect error\n"), std::string::npos) << log;
}

// ------------------------------------------------------------ failing lines

// Fault guarded against: a serial line that is gone flooded the log with one
// line per read (about 20 a second). A line whose module side goes away is
// logged once, counted once, read quietly and slowly while it stays gone
// (also while its path does not exist), and logged once more when the path
// leads to a module again: the line is opened again under the same
// descriptor, configured as before, and carries bytes.
struct gone_case {
  const char *name;
  bool remove_path;  // the link to the line is removed while it is gone
};

TEST(FailingLine, GoneLineIsLoggedOnceCountedAndLoggedAgainWhenItComesBack) {
  static const gone_case kCases[] = {
      {"far side closed", false},
      {"far side closed and the path removed", true},
  };
  for (const gone_case &c : kCases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    counters_reset();
    auto first = std::make_unique<LinkPty>();
    ASSERT_TRUE(first->ok());
    const std::string link = work.dir().file("ttyS4");
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    uart_port port{-1, 0, {}};
    ASSERT_GE(uart_open(&port, link.c_str()), 0);
    ASSERT_GE(uart_init(&port, 115200, 8, 1, 'N', 0), 0);
    counters_name_line(port.fd, LINE_DATA);
    const int fd = port.fd;
    char buf[4];

    ASSERT_TRUE(first->put(bytes_of("24 24 24 24")));
    EXPECT_EQ(read_data_until_time(fd, buf, 4, 20, 50), 4);

    first->close_master();
    first.reset();
    if (c.remove_path) {
      ASSERT_EQ(unlink(link.c_str()), 0);
    }
    for (int i = 0; i < 5; ++i)
      EXPECT_LE(read_data_until_time(fd, buf, 4, 20, 50), 0) << i;
    const std::string closed = "] read_data_until_time:" + link + " closed\n";
    std::string log = work.log();
    EXPECT_EQ(ts_test::count_occurrences(log, closed), 1) << log;
    EXPECT_EQ(counter_get(g_counters.line[LINE_DATA].failures), 1u);

    LinkPty second;
    ASSERT_TRUE(second.ok());
    (void)unlink(link.c_str());
    ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
    int got = -2;
    std::thread reader([&] { got = read_data_until_time(fd, buf, 4, 20, 50); });
    const std::string again = "] read_data_until_time:" + link + " works again\n";
    EXPECT_TRUE(
        ts_test::wait_until([&] { return work.log().find(again) != std::string::npos; }, 5000ms));
    EXPECT_TRUE(second.put_now(bytes_of("24 24 23 23")));
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(memcmp(buf, "\x24\x24\x23\x23", 4), 0);
    struct termios now {};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B115200));
    EXPECT_EQ(now.c_iflag, static_cast<tcflag_t>(IGNBRK));
    log = work.log();
    EXPECT_EQ(ts_test::count_occurrences(log, closed), 1) << log;
    EXPECT_EQ(ts_test::count_occurrences(log, again), 1) << log;
    EXPECT_EQ(counter_get(g_counters.line[LINE_DATA].failures), 1u);
    (void)close(fd);
  }
}

// Fault guarded against: a line whose device was missing at start stayed
// failed until the station restarted, while a line that went away later
// came back by itself. Held at start (uart_line_hold), the line fails every
// read and write as a closed one, is logged and counted once under its own
// name, and once a terminal appears at its path (a link made late, or a
// dangling link that comes to point at one) it is opened under the same
// descriptor, configured as uart_init asked, and carries bytes both ways.
struct missing_case {
  const char *name;
  bool dangling_link;  // the path is a link to a device not there yet
};

TEST(FailingLine, LineMissingAtStartIsOpenedWhenItsDeviceAppears) {
  static const missing_case kCases[] = {
      {"no file at the path", false},
      {"a dangling link at the path", true},
  };
  for (const missing_case &c : kCases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    counters_reset();
    const std::string link = work.dir().file("ttyS4");
    const std::string target = work.dir().file("module-ttyS4");
    if (c.dangling_link) {
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
    uart_port port{-1, 0, {}};
    EXPECT_EQ(uart_open(&port, link.c_str()), -1);
    const int fd = uart_line_hold(&port, link.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(port.fd, fd);
    EXPECT_EQ(uart_init(&port, 115200, 8, 1, 'N', 0), fd);
    counters_name_line(fd, LINE_DATA);
    char buf[4];
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(read_data_until_time(fd, buf, 4, 20, 50), -1) << i;
    EXPECT_EQ(write(fd, "x", 1), -1);
    const std::string failed = "] read_data_until_time:seclect error\n";
    const std::string again = "] read_data_until_time:" + link + " works again\n";
    std::string log = work.log();
    EXPECT_EQ(ts_test::count_occurrences(log, "] uart_open FATAL\n"), 1) << log;
    EXPECT_EQ(ts_test::count_occurrences(log, failed), 1) << log;
    EXPECT_EQ(counter_get(g_counters.line[LINE_DATA].failures), 1u);
    EXPECT_EQ(counter_get(g_counters.line[kCounterLineOther].failures), 0u);

    LinkPty module;
    ASSERT_TRUE(module.ok());
    if (c.dangling_link) {
      ASSERT_EQ(symlink(module.slave_path().c_str(), target.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(module.slave_path().c_str(), link.c_str()), 0);
    }
    int got = -2;
    std::thread reader([&] { got = read_data_until_time(fd, buf, 4, 20, 50); });
    EXPECT_TRUE(
        ts_test::wait_until([&] { return work.log().find(again) != std::string::npos; }, 5000ms));
    EXPECT_TRUE(module.put_now(bytes_of("24 24 23 23")));
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(memcmp(buf, "\x24\x24\x23\x23", 4), 0);
    EXPECT_EQ(write(fd, "\x24\x46", 2), 2);
    EXPECT_EQ(module.take(), bytes_of("24 46"));
    struct termios now {};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B115200));
    EXPECT_EQ(now.c_iflag, static_cast<tcflag_t>(IGNBRK));
    log = work.log();
    EXPECT_EQ(ts_test::count_occurrences(log, failed), 1) << log;
    EXPECT_EQ(ts_test::count_occurrences(log, again), 1) << log;
    EXPECT_EQ(counter_get(g_counters.line[LINE_DATA].failures), 1u);
    (void)close(fd);
  }
}

// A line that could not be opened (descriptor -1) fails every read with the
// specified message: it is logged the first time only, counted once, and the
// reads go on at the pace of the first-byte wait instead of flat out.
TEST(FailingLine, LineThatIsNotOpenIsLoggedOnceAndCountedOnce) {
  WorkDir work;
  counters_reset();
  uart_port port{0, 0, {}};
  EXPECT_EQ(uart_open(&port, (work.dir().path() + "/no-such-line").c_str()), -1);
  char buf[4];
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(read_data_until_time(port.fd, buf, 4, 20, 50), -1) << i;
  std::string log = work.log();
  EXPECT_EQ(ts_test::count_occurrences(log, "] uart_open FATAL\n"), 1) << log;
  EXPECT_EQ(ts_test::count_occurrences(log, "] read_data_until_time:seclect error\n"), 1) << log;
  EXPECT_EQ(counter_get(g_counters.line[kCounterLineOther].failures), 1u);
}

// ------------------------------------------------------------ resync

// Event frame number i of a test stream: its own serial and counter and the
// CRC of bytes 15-29 in bytes 30-31, as the radio module sends them.
Bytes event_frame(uint32_t i) {
  Bytes f(32, 0);
  for (int k = 0; k < 6; ++k)
    f[k] = 0x24;
  f[7] = 1;
  const uint32_t serial = 0x00A1B200u + i;
  for (int k = 0; k < 4; ++k)
    f[10 + k] = static_cast<unsigned char>(serial >> (24 - 8 * k));
  f[16] = static_cast<unsigned char>(0x81 + i % 3);
  f[18] = 0x0B;
  f[19] = static_cast<unsigned char>(0xB8 + i);
  f[20] = 1;
  f[21] = 2;
  f[29] = static_cast<unsigned char>(i);
  int crc = frame_crc16(reinterpret_cast<const char *>(&f[15]), 15);
  f[30] = static_cast<unsigned char>(crc >> 8);
  f[31] = static_cast<unsigned char>(crc);
  return f;
}

enum class Fault { kLose, kAdd, kNoise };

struct ResyncCase {
  const char *name;
  Fault fault;
  int offset;        // byte of the touched frame: lost, or the added byte goes before it
  int value;         // added byte
  int noise_len;     // noise burst length (before the touched frame)
  bool noise_all24;  // a burst made only of preamble bytes
};

constexpr int kFrames = 12;
constexpr int kTouched = 5;

struct ResyncResult {
  int correct = 0;           // sent frames read back exactly
  int bogus = 0;             // accepted frames that match no sent frame
  int bad_preamble = 0;      // -2 results
  int first_bad = -1;        // index of the first sent frame not read
  int last_bad = -1;         // index of the last sent frame not read
  bool bogus_after = false;  // a bogus frame after the line was back in step
};

ResyncResult run_resync(const ResyncCase &c) {
  Bytes stream;
  uint32_t seed = 12345u + static_cast<uint32_t>(c.noise_len);
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = event_frame(static_cast<uint32_t>(i));
    if (i == kTouched) {
      if (c.fault == Fault::kLose)
        f.erase(f.begin() + c.offset);
      if (c.fault == Fault::kAdd)
        f.insert(f.begin() + c.offset, static_cast<unsigned char>(c.value));
      if (c.fault == Fault::kNoise) {
        Bytes noise;
        for (int k = 0; k < c.noise_len; ++k) {
          seed = seed * 1103515245u + 12345u;
          unsigned char b = static_cast<unsigned char>(seed >> 16);
          if (c.noise_all24 || (seed >> 8) % 5 == 0)
            b = 0x24;  // plenty of preamble bytes
          noise.push_back(b);
        }
        f.insert(f.begin(), noise.begin(), noise.end());
      }
    }
    stream.insert(stream.end(), f.begin(), f.end());
  }
  LinkPty pty;
  EXPECT_TRUE(pty.put(stream));
  std::thread closer([&] { pty.close_master_when_drained(); });
  std::vector<bool> seen(kFrames, false);
  ResyncResult r;
  int highest = -1;
  for (int reads = 0; reads < 4 * kFrames; ++reads) {
    tag_event_frame ev{};
    int rc = uart_data_receive_data_back(&pty.port(), &ev);
    const uint16_t out1 = ev.u16_at6, battery = ev.battery, version = ev.version,
                   out11 = ev.u16_at24;
    const uint32_t serial = ev.serial, out12 = ev.u32_at26;
    const uint8_t out3 = ev.u8_at14, out4 = ev.u8_at15, type = ev.type, out6 = ev.u8_at17,
                  out9 = ev.u8_at22, out10 = ev.u8_at23;
    if (rc == -1)
      break;
    if (rc == -2) {
      ++r.bad_preamble;
      continue;
    }
    // Compare every decoded field with the frame its counter names.
    uint32_t i = out12 & 0xFF;
    bool exact = false;
    if (i < kFrames) {
      const Bytes f = event_frame(i);
      exact = out1 == 1 && serial == 0x00A1B200u + i && out3 == 0 && out4 == 0 && type == f[16] &&
              out6 == 0 && battery == ((f[18] << 8) | f[19]) && version == 0x0102 && out9 == 0 &&
              out10 == 0 && out11 == 0 && out12 == i;
    }
    if (exact && !seen[i]) {
      seen[i] = true;
      ++r.correct;
      highest = static_cast<int>(i);
    } else {
      ++r.bogus;
      if (highest > kTouched)
        r.bogus_after = true;
    }
  }
  closer.join();
  for (int i = 0; i < kFrames; ++i) {
    if (seen[i])
      continue;
    if (r.first_bad < 0)
      r.first_bad = i;
    r.last_bad = i;
  }
  return r;
}

TEST(Resync, EventLineRegainsStepAfterLostAddedAndNoisyBytes) {
  const ResyncCase cases[] = {
      {"lose byte 0", Fault::kLose, 0, 0, 0, false},
      {"lose byte 3", Fault::kLose, 3, 0, 0, false},
      {"lose byte 5", Fault::kLose, 5, 0, 0, false},
      {"lose byte 6", Fault::kLose, 6, 0, 0, false},
      {"lose byte 13", Fault::kLose, 13, 0, 0, false},
      {"lose byte 16", Fault::kLose, 16, 0, 0, false},
      {"lose byte 31", Fault::kLose, 31, 0, 0, false},
      {"add 00 before frame", Fault::kAdd, 0, 0x00, 0, false},
      {"add 24 before frame", Fault::kAdd, 0, 0x24, 0, false},
      {"add 55 in preamble", Fault::kAdd, 3, 0x55, 0, false},
      {"add 24 after preamble", Fault::kAdd, 6, 0x24, 0, false},
      {"add 00 in data", Fault::kAdd, 20, 0x00, 0, false},
      {"add 24 before CRC", Fault::kAdd, 30, 0x24, 0, false},
      {"noise 1", Fault::kNoise, 0, 0, 1, false},
      {"noise 5", Fault::kNoise, 0, 0, 5, false},
      {"noise 13", Fault::kNoise, 0, 0, 13, false},
      {"noise 31", Fault::kNoise, 0, 0, 31, false},
      {"noise 32", Fault::kNoise, 0, 0, 32, false},
      {"noise 33", Fault::kNoise, 0, 0, 33, false},
      {"noise 100", Fault::kNoise, 0, 0, 100, false},
      {"noise 7 preamble bytes", Fault::kNoise, 0, 0, 7, true},
  };
  int worst = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResyncResult r = run_resync(c);
    const int lost = kFrames - r.correct;
    std::cout << "resync " << c.name << ": lost " << lost << " of " << kFrames << ", bogus "
              << r.bogus << ", bad preamble reads " << r.bad_preamble << "\n";
    worst = std::max(worst, lost);
    // Only the touched frame and the one after it may be lost; every frame
    // before and from two after is read exactly, and no frame is taken from
    // the middle of another once the line is back in step.
    EXPECT_LE(lost, 2);
    if (r.first_bad >= 0) {
      EXPECT_GE(r.first_bad, kTouched);
      EXPECT_LE(r.last_bad, kTouched + 1);
    }
    EXPECT_LE(r.bogus, 1);
    EXPECT_FALSE(r.bogus_after);
  }
  std::cout << "resync worst case: " << worst << " frames lost per fault\n";
  RecordProperty("worst_lost_frames", worst);
}

TEST(Resync, AckLineRegainsStepAndReportsTheBadReadAsMinus2) {
  WorkDir work;
  struct {
    const char *name;
    const char *stream;
    std::vector<uint16_t> words;  // results 8 in order
    int bad;                      // results -2
  } const cases[] = {
      {"lost byte in the ready word's preamble",
       "24 24 24 24 24 23 23 24 24 24 24 24 24 46 46 24 24 24 24 24 24 54 54",
       {0x4646, 0x5454},
       1},
      {"added byte before a frame",
       "4F 24 24 24 24 24 24 23 23 24 24 24 24 24 24 46 46",
       {0x2323, 0x4646},
       1},
      {"noise burst",
       "11 22 24 33 24 24 99 24 24 24 24 24 24 52 52 24 24 24 24 24 24 46 46",
       {0x5252, 0x4646},
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LinkPty pty;
    ASSERT_TRUE(pty.put(bytes_of(c.stream)));
    std::thread closer([&] { pty.close_master_when_drained(); });
    std::vector<uint16_t> words;
    int bad = 0;
    for (int i = 0; i < 10; ++i) {
      uint16_t w = 0;
      int rc = uart_data_receive_ack(&pty.port(), &w);
      if (rc == -1)
        break;
      if (rc == -2)
        ++bad;
      if (rc == 8)
        words.push_back(w);
    }
    closer.join();
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(bad, c.bad);
  }
  EXPECT_NE(work.log().find("uart_data_receive_ack failed\n"), std::string::npos);
}

// Fault guarded against: the bytes kept after a bad frame start were shared
// by all lines, so one line's leftover could start another line's frame (a
// wrong serial or battery, or a lost closing word and a held gate). Two
// event lines and the acknowledgement line each meet an added byte before a
// frame and are read in turns, so that all three hold kept bytes at once:
// every line goes on with its own frames.
TEST(Resync, ThreeLinesResyncingAtOnceEachKeepItsOwnBytes) {
  WorkDir work;
  LinkPty data, back, send;
  Bytes data_stream = bytes_of("55"), back_stream = bytes_of("66");
  for (uint32_t i : {0u, 1u}) {
    const Bytes d = event_frame(i), b = event_frame(i + 2);
    data_stream.insert(data_stream.end(), d.begin(), d.end());
    back_stream.insert(back_stream.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(data.put(data_stream));
  ASSERT_TRUE(back.put(back_stream));
  ASSERT_TRUE(send.put(bytes_of("77 24 24 24 24 24 24 46 46 24 24 24 24 24 24 54 54")));
  auto event = [](LinkPty &line, uint32_t *serial) {
    tag_event_frame ev{};
    const int rc = uart_data_receive_data_back(&line.port(), &ev);
    *serial = ev.serial;
    return rc;
  };
  uint32_t serial = 0;
  uint16_t word = 0;
  EXPECT_EQ(event(data, &serial), -2);
  EXPECT_EQ(event(back, &serial), -2);
  EXPECT_EQ(uart_data_receive_ack(&send.port(), &word), -2);
  for (uint32_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(event(data, &serial), 32);
    EXPECT_EQ(serial, 0x00A1B200u + i);
    EXPECT_EQ(event(back, &serial), 32);
    EXPECT_EQ(serial, 0x00A1B202u + i);
    EXPECT_EQ(uart_data_receive_ack(&send.port(), &word), 8);
    EXPECT_EQ(word, i == 0 ? 0x4646 : 0x5454);
  }
}

// ------------------------------------------------------------ one byte

// Runs `read` on a thread of its own and lets the test wait for its
// results (at most two).
struct ReaderThread {
  std::atomic<pid_t> tid{0};
  std::atomic<int> done{0};
  int rc[2] = {0, 0};
  std::thread thread;
  ReaderThread(int reads, const std::function<int(int)> &read)
      : thread([this, reads, read] {
          tid.store(ts_test::this_thread_id());
          for (int i = 0; i < reads; ++i) {
            rc[i] = read(i);
            done.fetch_add(1);
          }
        }) {}
  bool wait_done(int n) {
    return ts_test::wait_until([&] { return done.load() >= n; }, 10s);
  }
};

// Fault guarded against: after exactly one byte the 50 ms gap limit was not
// armed, so a lone noise byte waited for the next frame and became its first
// byte (a frame read one byte off, accepted when that byte is 0x24). A lone
// 0x24 and, once its read has given up, a whole frame: the frame is read
// whole and exact, on the acknowledgement and the event readers.
TEST(OneByte, ALoneByteIsDroppedAtTheGapLimitNotTakenIntoTheNextFrame) {
  WorkDir work;
  const Bytes event = event_frame(7);
  const struct {
    const char *name;
    Bytes frame;
    int whole;
  } cases[] = {
      {"acknowledgement", bytes_of("24 24 24 24 24 24 46 46"), 8},
      {"tag event", event, 32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LinkPty pty;
    uint16_t word = 0;
    uint32_t serial = 0;
    ReaderThread reader(2, [&](int) {
      if (c.whole == 8)
        return uart_data_receive_ack(&pty.port(), &word);
      tag_event_frame ev{};
      const int rc = uart_data_receive_data_back(&pty.port(), &ev);
      serial = ev.serial;
      return rc;
    });
    ASSERT_TRUE(pty.put_now(bytes_of("24")));
    const bool gave_up = reader.wait_done(1);
    EXPECT_TRUE(gave_up) << "the read of one byte waits for more";
    ASSERT_TRUE(pty.put_now(c.frame));
    if (!reader.wait_done(2))
      pty.close_master();  // the reader waits for bytes that never come
    reader.thread.join();
    EXPECT_EQ(reader.rc[0], -1) << "one byte is no frame";
    EXPECT_EQ(reader.rc[1], c.whole);
    if (c.whole == 8) {
      EXPECT_EQ(word, 0x4646);
    } else {
      EXPECT_EQ(serial, 0x00A1B207u);
    }
  }
}

// Reads of exactly one byte, and frames split at every offset: the module's
// bytes reach the reader in pieces (the driver hands over what has come).
// Each piece is written once the reader has taken everything before it and
// waits; the frame readers' wait between bytes is raised so that a loaded
// machine cannot turn a piece into a time-out. Every reader gets the frame
// whole and exact from every split, and from one byte at a time.
TEST(OneByte, FramesFedInPiecesAtEveryOffsetAndOneByteAtATimeReadWhole) {
  WorkDir work;
  struct GapRaised {
    GapRaised() {
      uart_frame_gap_set_for_tests(10000);
    }
    ~GapRaised() {
      uart_frame_gap_set_for_tests(50);
    }
  } raised;
  const struct {
    const char *name;
    Bytes frame;
  } kinds[] = {
      {"acknowledgement", bytes_of("24 24 24 24 24 24 52 52")},
      {"version", bytes_of("01 02 03 04")},
      {"tag event", event_frame(9)},
  };
  for (const auto &k : kinds) {
    const int len = static_cast<int>(k.frame.size());
    std::vector<std::vector<int>> splits;
    for (int at = 1; at < len; ++at)
      splits.push_back({at, len - at});
    splits.push_back(std::vector<int>(static_cast<size_t>(len), 1));
    for (const auto &pieces : splits) {
      SCOPED_TRACE(std::string(k.name) + ", first piece " + std::to_string(pieces[0]) + " of " +
                   std::to_string(pieces.size()));
      LinkPty pty;
      uint16_t word = 0;
      uint32_t serial = 0;
      uint16_t battery = 0;
      ReaderThread reader(1, [&](int) {
        if (len == 8)
          return uart_data_receive_ack(&pty.port(), &word);
        if (len == 4)
          return uart_data_receive_version(&pty.port());
        tag_event_frame ev{};
        const int rc = uart_data_receive_data_back(&pty.port(), &ev);
        serial = ev.serial;
        battery = ev.battery;
        return rc;
      });
      ASSERT_TRUE(ts_test::wait_until([&] { return reader.tid.load() != 0; }, 10s));
      size_t at = 0;
      for (int n : pieces) {
        ASSERT_TRUE(ts_test::wait_until(
            [&] { return reader.done.load() > 0 || drained_and_waiting(pty, reader.tid.load()); },
            10s));
        if (reader.done.load() > 0)
          break;  // the reader gave up early: its result says so below
        ASSERT_TRUE(pty.put_now(Bytes(k.frame.begin() + static_cast<long>(at),
                                      k.frame.begin() + static_cast<long>(at) + n)));
        at += static_cast<size_t>(n);
      }
      if (!reader.wait_done(1))
        pty.close_master();
      reader.thread.join();
      EXPECT_EQ(reader.rc[0], len);
      if (len == 8) {
        EXPECT_EQ(word, 0x5252);
      }
      if (len == 32) {
        EXPECT_EQ(serial, 0x00A1B209u);
        EXPECT_EQ(battery, 0x0BB8 + 9);
      }
    }
  }
  EXPECT_NE(work.log().find("uart_data_receive_version success:0201,0403\n"), std::string::npos);
}

}  // namespace
