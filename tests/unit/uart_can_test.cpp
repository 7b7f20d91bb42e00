// Link frames byte for byte on a real pseudo-terminal: the CRC, every head,
// payload and update frame, the log lines with their little-endian field
// readings, the byte dumps on standard output, and the three inbound readers
// with their result codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/counters.h"
#include "link/serial_frames.h"
#include "unit/support/link_pty.h"

namespace {

using ts_test::bytes_of;
using ts_test::LinkPty;
using ts_test::WorkDir;
using Bytes = std::vector<unsigned char>;

TEST(Crc16Xmodem, CheckValues) {
  struct {
    std::string data;
    int crc;
  } const cases[] = {
      {"123456789", 0x31C3},
      {"", 0x0000},
      {std::string("\x00\x00\x0B\x54\x01\xF4\x00\x0A\x00\xA1\xB2\xC3", 12), 0x9F83},
      {std::string("\x00\x00\x0D\x00\xA1\xB2\xC3\x07\x12\x34\x00\x00\x56\x78", 14), 0xBF68},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(frame_crc16(c.data.data(), static_cast<int>(c.data.size())), c.crc) << c.data;
  }
}

// Tag commands as the frame builders take them.
tag_command light_on(int32_t count, uint8_t colour = 0x54, uint16_t interval = 500,
                     uint16_t duration = 10, uint32_t sn1 = 1, uint32_t sn2 = 2, uint32_t sn3 = 3,
                     uint32_t sn4 = 4, uint32_t sn5 = 5) {
  tag_command c{};
  c.kind = TAG_CMD_LIGHT_ON;
  c.colour = colour;
  c.flash_interval = interval;
  c.light_duration = duration;
  c.lightsn_num = count;
  const uint32_t sns[5] = {sn1, sn2, sn3, sn4, sn5};
  for (int i = 0; i < 5; ++i)
    c.lightsn[i] = sns[i];
  return c;
}

tag_command rule(uint8_t label1, uint16_t label2, uint32_t label3, uint8_t rule1, uint8_t rule2,
                 uint8_t rule3, uint8_t colour, uint16_t interval, uint16_t duration) {
  tag_command c{};
  c.kind = TAG_CMD_RULE;
  c.label1 = label1;
  c.label2 = label2;
  c.label3 = label3;
  c.label1_rule = rule1;
  c.label2_rule = rule2;
  c.label3_rule = rule3;
  c.colour = colour;
  c.flash_interval = interval;
  c.light_duration = duration;
  return c;
}

tag_command label(uint32_t sn, uint8_t label1, uint16_t label2, uint32_t label3) {
  tag_command c{};
  c.kind = TAG_CMD_LABEL;
  c.sn = sn;
  c.label1 = label1;
  c.label2 = label2;
  c.label3 = label3;
  return c;
}

// One head frame. bytes is the wire image in hex; log is the expected text, or null where the case
// checks the wire alone. In the log, two-byte fields appear with their bytes swapped, so 00 03 on
// the wire is printed as 0300.
struct HeadCase {
  const char *name;
  std::function<int(uart_port *)> send;
  const char *bytes;
  const char *log;
};

TEST(HeadFrames, BytesAndLogLine) {
  const HeadCase cases[] = {
      {"light-on 3", [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(3)); },
       "23 23 05 41 00 00 16 00 03 00 03",
       "uart_data_send_head_lighton:HEAD:2323,05,41,0000,16,0300,0300\r\n"},
      {"light-on 2", [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(2)); },
       "23 23 05 41 00 00 12 00 03 00 02",
       "uart_data_send_head_lighton:HEAD:2323,05,41,0000,12,0300,0200\r\n"},
      {"light-on 7", [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(7)); },
       "23 23 05 41 00 00 00 00 03 00 07",
       "uart_data_send_head_lighton:HEAD:2323,05,41,0000,00,0300,0700\r\n"},
      {"light-on 0", [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(0)); },
       "23 23 05 41 00 00 00 00 03 00 00", nullptr},
      {"light-on 5", [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(5)); },
       "23 23 05 41 00 00 1e 00 03 00 05", nullptr},
      {"light-on 300", [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(300)); },
       "23 23 05 41 00 00 00 00 03 01 2c",
       "uart_data_send_head_lighton:HEAD:2323,05,41,0000,00,0300,2c01\r\n"},
      {"light-on 65537: the low 16 bits",
       [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(65537)); },
       "23 23 05 41 00 00 0e 00 03 00 01", nullptr},
      {"label", [](uart_port *p) { return uart_data_send_head_label(p, label(1, 2, 3, 4)); },
       "23 23 05 42 00 00 10 00 03 00 01",
       "uart_data_send_head_lableup:HEAD:2323,05,42,0000,10,0300,0100\r\n"},
      {"rule",
       [](uart_port *p) {
         return uart_data_send_head_lightonrule(p, rule(1, 2, 3, 4, 5, 6, 7, 8, 9));
       },
       "23 23 05 43 00 00 14 00 03 00 01",
       "uart_data_send_head_lightonrule:HEAD:2323,05,43,0000,14,0300,0100\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    LinkPty pty;
    ASSERT_TRUE(pty.ok());
    EXPECT_EQ(c.send(&pty.port()), 0);
    EXPECT_EQ(pty.take(), bytes_of(c.bytes));
    if (c.log != nullptr) {
      EXPECT_NE(work.log().find(c.log), std::string::npos) << work.log();
    }
  }
}

TEST(HeadFrames, LengthByteForEveryTagCount) {
  WorkDir work;
  for (uint16_t n = 1; n <= 5; ++n) {
    LinkPty pty;
    ASSERT_EQ(uart_data_send_head_lighton(&pty.port(), light_on(n)), 0);
    Bytes got = pty.take();
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[6], 10 + 4 * n);
  }
}

// One payload frame. sender is the name that starts the CRC log line, and crc_text holds the CRC
// as lower-case hex in wire order, high byte first.
struct PayloadCase {
  const char *name;
  std::function<int(uart_port *)> send;
  const char *bytes;
  const char *sender;
  const char *crc_text;
};

TEST(PayloadFrames, BytesDumpAndCrcLine) {
  const PayloadCase cases[] = {
      {"light-on one tag",
       [](uart_port *p) {
         return uart_data_send_lighton(p, light_on(1, 0x54, 500, 10, 0x00A1B2C3, 1, 2, 3, 4));
       },
       "00 00 0B 54 01 F4 00 0A 00 A1 B2 C3 9F 83", "uart_data_send_lighton", "9f83"},
      {"rule",
       [](uart_port *p) {
         return uart_data_send_light_rule(p, rule(0, 0, 0x386CD300, 4, 4, 3, 0x54, 500, 10));
       },
       "00 00 11 00 00 00 38 6C D3 00 04 04 03 54 01 F4 00 0A 13 74", "uart_data_send_light_rule",
       "1374"},
      {"label one tag",
       [](uart_port *p) { return uart_data_send_label(p, label(0x00A1B2C3, 7, 0x1234, 0x5678)); },
       "00 00 0D 00 A1 B2 C3 07 12 34 00 00 56 78 BF 68", "uart_data_send_lable", "bf68"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir work;
    LinkPty pty;
    ASSERT_TRUE(pty.ok());
    testing::internal::CaptureStdout();
    int rc = c.send(&pty.port());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    Bytes want = bytes_of(c.bytes);
    EXPECT_EQ(pty.take(), want);
    // Every byte before the CRC as "%02x " on standard output, then the two
    // log lines; the dump itself is not in the log file.
    std::string dump;
    for (size_t i = 0; i + 2 < want.size(); ++i) {
      char b[4];
      snprintf(b, sizeof b, "%02x ", want[i]);
      dump += b;
    }
    EXPECT_EQ(out.rfind(dump, 0), 0u) << out;
    std::string crc_line = std::string(c.sender) + " XModem_CRC16 = " + c.crc_text + "\r\n";
    EXPECT_NE(out.find("] \r\n["), std::string::npos) << out;
    EXPECT_NE(out.find(crc_line), std::string::npos) << out;
    EXPECT_EQ(work.log().find(dump), std::string::npos);
    EXPECT_NE(work.log().find(crc_line), std::string::npos);
  }
}

TEST(PayloadFrames, LightOnForTwoTagsLogsItsFieldsAsLittleEndianReadings) {
  WorkDir work;
  LinkPty pty;
  testing::internal::CaptureStdout();
  EXPECT_EQ(uart_data_send_lighton(&pty.port(),
                                   light_on(2, 0x54, 500, 10, 0x00A1B2C3, 0x00A1B2C4, 0, 0, 0)),
            0);
  (void)testing::internal::GetCapturedStdout();
  Bytes got = pty.take();
  Bytes body = bytes_of("00 00 0F 54 01 F4 00 0A 00 A1 B2 C3 00 A1 B2 C4");
  int crc = frame_crc16(reinterpret_cast<const char *>(body.data()), 16);
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc & 0xFF));
  EXPECT_EQ(got, body);
  char line[96];
  snprintf(line, sizeof line, "0000,0f,54,f401,0a00,c3b2a100,c4b2a100,%02x%02x\r\n", crc & 0xFF,
           crc >> 8);
  EXPECT_NE(work.log().find(line), std::string::npos) << work.log();
}

TEST(PayloadFrames, LengthGrowsWithTheTagCountAndEndsWithTheCrc) {
  WorkDir work;
  for (int n = 1; n <= 5; ++n) {
    LinkPty pty;
    testing::internal::CaptureStdout();
    ASSERT_EQ(uart_data_send_lighton(&pty.port(), light_on(n, 1, 2, 3, 11, 12, 13, 14, 15)), 0);
    ASSERT_EQ(uart_data_send_label(&pty.port(), label(11, 1, 2, 3)), 0);
    (void)testing::internal::GetCapturedStdout();
    Bytes got = pty.take();
    const size_t a = 10 + 4 * n, b = 5 + 11;
    ASSERT_EQ(got.size(), a + b);
    EXPECT_EQ(got[2], a - 3);
    EXPECT_EQ(got[a + 2], b - 3);
    EXPECT_EQ(got[8 + 4 * (n - 1) + 3], 10 + n);  // the last serial sent is sn<n>
    for (size_t start : {size_t{0}, a}) {
      size_t len = start == 0 ? a : b;
      int crc = frame_crc16(reinterpret_cast<const char *>(&got[start]), static_cast<int>(len - 2));
      EXPECT_EQ(got[start + len - 2], crc >> 8);
      EXPECT_EQ(got[start + len - 1], crc & 0xFF);
    }
  }
}

TEST(PayloadFrames, TagCountOutsideOneToFiveSendsAndLogsNothing) {
  for (int n : {0, 6, -1}) {
    SCOPED_TRACE(n);
    WorkDir work;
    LinkPty pty;
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_data_send_lighton(&pty.port(), light_on(n)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(pty.take(100).empty());
    EXPECT_EQ(work.log(), "");
  }
}

// 70000 is 0x011170, so the length travels as 01 11 70. The log reads the first four bytes as one
// little-endian number, 57544f40, but prints the three length bytes singly and therefore in wire
// order.
TEST(UpdateFrames, HeadForA70000ByteFile) {
  WorkDir work;
  LinkPty pty;
  EXPECT_EQ(uart_data_send_head_ledota(&pty.port(), 70000, 0xBEEF, 3), 0);
  EXPECT_EQ(pty.take(), bytes_of("40 4F 54 57 01 11 70 BE EF 21 00 03 00 03 F8 00 00 00 FF FF FF"));
  EXPECT_NE(work.log().find("uart_data_send_head_ledota:HEAD:57544f40,01,11,70,efbe,21,0300,0300,"
                            "f8,00,00,00,ff,ff,ff\r\n"),
            std::string::npos)
      << work.log();
}

// The top byte 7F is dropped without an error, so lengths from 16777216 up do not arrive whole.
// ABCD also shows that the pair right after 21 carries the last argument, which the 70000-byte
// frame cannot show because both pairs there are 00 03.
TEST(UpdateFrames, OnlyTheLow24BitsOfTheLengthAreSent) {
  WorkDir work;
  LinkPty pty;
  EXPECT_EQ(uart_data_send_head_ledota(&pty.port(), 0x7F234567, 0x0102, 0xABCD), 0);
  Bytes got = pty.take();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 12), bytes_of("23 45 67 01 02 21 AB CD"));
}

// Chunks get no head, length or CRC; the sample holds zero bytes and bytes that also begin heads,
// to show that nothing is escaped or cut short. An empty chunk counts as a success.
TEST(UpdateFrames, ChunksAreWrittenUnchangedAndLogged) {
  WorkDir work;
  LinkPty pty;
  const Bytes chunk = bytes_of("00 24 23 FF 40 4F");
  EXPECT_EQ(uart_data_send_ledota(&pty.port(), chunk.data(), 6), 0);
  EXPECT_EQ(uart_data_send_ledota(&pty.port(), chunk.data(), 0), 0);
  EXPECT_EQ(pty.take(), chunk);
  uart_port closed{-1, 0, {}};
  // Unlike the other senders, this one returns 0 even when the write fails, so the log line is the
  // sole sign of the failure.
  EXPECT_EQ(uart_data_send_ledota(&closed, chunk.data(), 6), 0);
  std::string log = work.log();
  EXPECT_NE(log.find("write size:6 success\n"), std::string::npos);
  EXPECT_NE(log.find("write size:0 success\n"), std::string::npos);
  EXPECT_NE(log.find("write size:6 fail\n"), std::string::npos);
}

TEST(Senders, LineThatFailedToOpenGivesMinus2AndNullLineGivesMinus1) {
  WorkDir work;
  uart_port closed{-1, 0, {}};
  testing::internal::CaptureStdout();
  const std::function<int(uart_port *)> senders[] = {
      [](uart_port *p) { return uart_data_send_head_lighton(p, light_on(1)); },
      [](uart_port *p) { return uart_data_send_head_label(p, label(1, 1, 1, 1)); },
      [](uart_port *p) {
        return uart_data_send_head_lightonrule(p, rule(1, 2, 3, 4, 5, 6, 7, 8, 9));
      },
      [](uart_port *p) { return uart_data_send_lighton(p, light_on(1, 1, 2, 3, 4, 5, 6, 7, 8)); },
      [](uart_port *p) { return uart_data_send_light_rule(p, rule(1, 2, 3, 4, 5, 6, 7, 8, 9)); },
      [](uart_port *p) { return uart_data_send_label(p, label(1, 1, 1, 1)); },
      [](uart_port *p) { return uart_data_send_head_ledota(p, 10, 1, 1); },
  };
  for (const auto &send : senders) {
    EXPECT_EQ(send(&closed), -2);
    EXPECT_EQ(send(nullptr), -1);
  }
  EXPECT_EQ(uart_data_send_ledota(nullptr, "x", 1), -1);
  (void)testing::internal::GetCapturedStdout();
  std::string log = work.log();
  size_t count = 0;
  for (size_t at = log.find("uart NULL pointer\n"); at != std::string::npos;
       at = log.find("uart NULL pointer\n", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 8u);
}

// ------------------------------------------------------------ inbound

TEST(AckReader, ReadyWord) {
  WorkDir work;
  LinkPty pty;
  // An acknowledgement is eight bytes: six of 24 and then the two-byte word handed to the caller.
  // The result on success is the number of bytes read.
  ASSERT_TRUE(pty.put(bytes_of("24 24 24 24 24 24 23 23")));
  uint16_t word = 0;
  EXPECT_EQ(uart_data_receive_ack(&pty.port(), &word), 8);
  EXPECT_EQ(word, 0x2323);
  EXPECT_NE(work.log().find("] uart_data_receive_ack success:2424,2424,2424,2323\n"),
            std::string::npos);
}

// The success line means that eight bytes came in, not that they were accepted: it is logged
// before the preamble is judged. Here the sixth byte is 25, so the third pair is logged as 2524
// and the result is then -2.
TEST(AckReader, WrongPreambleGivesMinus2AfterTheSuccessLineAndLeavesTheWord) {
  WorkDir work;
  LinkPty pty;
  ASSERT_TRUE(pty.put(bytes_of("24 24 24 24 24 25 46 46")));
  uint16_t word = 0xABCD;
  EXPECT_EQ(uart_data_receive_ack(&pty.port(), &word), -2);
  EXPECT_EQ(word, 0xABCD);
  std::string log = work.log();
  size_t ok = log.find("uart_data_receive_ack success:2424,2424,2524,4646\n");
  size_t failed = log.find("uart_data_receive_ack failed\n");
  ASSERT_NE(ok, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(ok, failed);
}

TEST(AckReader, EndOfFileBeforeEightBytesIsATimeOut) {
  WorkDir work;
  LinkPty pty;
  ASSERT_TRUE(pty.put(bytes_of("24 24 24")));
  // The reader blocks in this thread waiting for the other five bytes, so the master side has to
  // be closed from a second one. Up to the join, use EXPECT and not ASSERT: an early return would
  // destroy a joinable thread, which ends the whole program.
  std::thread closer([&] { pty.close_master_when_drained(); });
  uint16_t word = 7;
  EXPECT_EQ(uart_data_receive_ack(&pty.port(), &word), -1);
  closer.join();
  EXPECT_EQ(word, 7);
  EXPECT_NE(work.log().find("uart_data_receive_ack, failed, time out\n"), std::string::npos);
}

TEST(VersionReader, LogsBothValuesAsLittleEndianReadings) {
  WorkDir work;
  LinkPty pty;
  // Four bytes make one version answer and the fifth is left over. The second call picks up that
  // 09 and then meets the end of file, which gives -1.
  ASSERT_TRUE(pty.put(bytes_of("01 02 03 04 09")));
  EXPECT_EQ(uart_data_receive_version(&pty.port()), 4);
  std::thread closer([&] { pty.close_master_when_drained(); });
  EXPECT_NE(work.log().find("uart_data_receive_version success:0201,0403\n"), std::string::npos);
  EXPECT_EQ(uart_data_receive_version(&pty.port()), -1);
  closer.join();
  EXPECT_NE(work.log().find("uart_data_receive_version, failed, time out\n"), std::string::npos);
}

struct EventOut {
  uint16_t out1 = 0xEEEE, battery = 0xEEEE, version = 0xEEEE, out11 = 0xEEEE;
  uint32_t serial = 0xEEEEEEEE, out12 = 0xEEEEEEEE;
  uint8_t out3 = 0xEE, out4 = 0xEE, type = 0xEE, out6 = 0xEE, out9 = 0xEE, out10 = 0xEE;
  // Reads into a record holding these values, so a reader that writes
  // on a refused frame shows in untouched().
  int read(uart_port *p) {
    tag_event_frame fr{out1,    serial,  out3, out4,  type,  out6,
                       battery, version, out9, out10, out11, out12};
    int rc = uart_data_receive_data_back(p, &fr);
    out1 = fr.u16_at6;
    serial = fr.serial;
    out3 = fr.u8_at14;
    out4 = fr.u8_at15;
    type = fr.type;
    out6 = fr.u8_at17;
    battery = fr.battery;
    version = fr.version;
    out9 = fr.u8_at22;
    out10 = fr.u8_at23;
    out11 = fr.u16_at24;
    out12 = fr.u32_at26;
    return rc;
  }
  bool untouched() const {
    return out1 == 0xEEEE && battery == 0xEEEE && version == 0xEEEE && out11 == 0xEEEE &&
           serial == 0xEEEEEEEE && out12 == 0xEEEEEEEE && out3 == 0xEE && out4 == 0xEE &&
           type == 0xEE && out6 == 0xEE && out9 == 0xEE && out10 == 0xEE;
  }
};

// A 32-byte event: six bytes of 24, then the fields. 00 A1 B2 C3 is the serial, 82 the type, 0B B8
// the battery value 3000 and 01 02 the version.
constexpr const char *kLightOffEvent =
    "24 24 24 24 24 24 00 01 00 00 00 A1 B2 C3 00 00 82 00 0B B8 01 02 00 00 00 00 00 00 00 00 "
    "00 00";

TEST(EventReader, DecodesEveryFieldBigEndian) {
  WorkDir work;
  LinkPty pty;
  ASSERT_TRUE(pty.put(bytes_of(kLightOffEvent)));
  // This second event gives the fields values that differ from one another, so swapped fields or
  // bytes show up. Its two FF FF pairs, after out1 and at the end, reach no output. As both events
  // are queued together, the first read must take exactly 32 bytes for the second to line up.
  ASSERT_TRUE(
      pty.put(bytes_of("24 24 24 24 24 24 12 34 FF FF 89 AB CD EF 05 06 81 07 00 09 "
                       "0A 0B 0C 0D 0E 0F 10 11 12 13 FF FF")));
  EventOut e;
  EXPECT_EQ(e.read(&pty.port()), 32);
  EXPECT_EQ(e.serial, 0x00A1B2C3u);
  EXPECT_EQ(e.type, 0x82);
  EXPECT_EQ(e.battery, 3000);
  EXPECT_EQ(e.version, 0x0102);
  EXPECT_EQ(e.out1, 1);
  EventOut f;
  EXPECT_EQ(f.read(&pty.port()), 32);
  EXPECT_EQ(f.out1, 0x1234);
  EXPECT_EQ(f.serial, 0x89ABCDEFu);
  EXPECT_EQ(f.out3, 5);
  EXPECT_EQ(f.out4, 6);
  EXPECT_EQ(f.type, 0x81);
  EXPECT_EQ(f.out6, 7);
  EXPECT_EQ(f.battery, 9);
  EXPECT_EQ(f.version, 0x0A0B);
  EXPECT_EQ(f.out9, 0x0C);
  EXPECT_EQ(f.out10, 0x0D);
  EXPECT_EQ(f.out11, 0x0E0F);
  EXPECT_EQ(f.out12, 0x10111213u);
}

TEST(EventReader, WrongFirstByteGivesMinus2AndEndOfFileMinus1WithOutputsUntouched) {
  WorkDir work;
  LinkPty pty;
  Bytes bad = bytes_of(kLightOffEvent);
  bad[0] = 0x25;
  ASSERT_TRUE(pty.put(bad));
  Bytes part = bytes_of(kLightOffEvent);
  // Twenty bytes, 12 short of an event. The -1 from the second read also shows that the rejected
  // event was taken off the line: had it stayed there, the 52 queued bytes would have been enough
  // for a full read.
  part.resize(20);
  ASSERT_TRUE(pty.put(part));
  EventOut e;
  EXPECT_EQ(e.read(&pty.port()), -2);
  EXPECT_TRUE(e.untouched());
  std::thread closer([&] { pty.close_master_when_drained(); });
  EXPECT_EQ(e.read(&pty.port()), -1);
  closer.join();
  EXPECT_TRUE(e.untouched());
  EXPECT_EQ(work.log(), "");  // the event reader logs nothing
}

// What each reader counts for its line, one row per reader and outcome.
// Fault guarded against: short acknowledgement frames were not counted as
// refused while the other readers' short frames and every wrong preamble
// were. A frame cut short is one whose line falls silent part way (the 50 ms
// gap limit ends the read).
TEST(Readers, EachOutcomeIsCountedForTheLine) {
  WorkDir work;
  enum reader { ACK, VERSION, EVENT };
  Bytes event_bad = bytes_of(kLightOffEvent);
  event_bad[5] = 0x25;
  Bytes event_short = bytes_of(kLightOffEvent);
  event_short.resize(20);
  const struct {
    const char *name;
    reader r;
    Bytes bytes;
    int rc;
    uint64_t read, preamble, length;
  } cases[] = {
      {"acknowledgement whole", ACK, bytes_of("24 24 24 24 24 24 46 46"), 8, 1, 0, 0},
      {"acknowledgement with a wrong preamble", ACK, bytes_of("24 24 24 24 24 25 46 46"), -2, 0, 1,
       0},
      {"acknowledgement cut short", ACK, bytes_of("24 24 24 24"), -1, 0, 0, 1},
      {"acknowledgement of one byte", ACK, bytes_of("24"), -1, 0, 0, 1},
      {"version whole", VERSION, bytes_of("01 02 03 04"), 4, 1, 0, 0},
      {"version cut short", VERSION, bytes_of("01 02"), -1, 0, 0, 1},
      {"tag event whole", EVENT, bytes_of(kLightOffEvent), 32, 1, 0, 0},
      {"tag event with a wrong preamble", EVENT, event_bad, -2, 0, 1, 0},
      {"tag event cut short", EVENT, event_short, -1, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    counters_reset();
    LinkPty pty;
    ASSERT_TRUE(pty.put(c.bytes));
    EventOut e;
    uint16_t word = 0;
    const int rc = c.r == ACK       ? uart_data_receive_ack(&pty.port(), &word)
                   : c.r == VERSION ? uart_data_receive_version(&pty.port())
                                    : e.read(&pty.port());
    EXPECT_EQ(rc, c.rc);
    const line_counters &line = counters_line(pty.port().fd);
    EXPECT_EQ(counter_get(line.frames_read), c.read);
    EXPECT_EQ(counter_get(line.refused_preamble), c.preamble);
    EXPECT_EQ(counter_get(line.refused_length), c.length);
  }
}

}  // namespace
