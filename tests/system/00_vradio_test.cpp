// The virtual radio module against the station's own frame functions, on
// real pseudo-terminals: the answers it gives, what it refuses, and that its
// frame log records what came in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/day.h"
#include "link/read_utils.h"
#include "link/serial_frames.h"
#include "link/uart_utils.h"
#include "support_common.h"
#include "system/harness/vradio_fixture.h"

using namespace std::chrono_literals;
using ts_test::Vradio;
using ts_test::VradioFrame;

namespace {

class VradioLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The frame functions log into the day's log file of the working folder.
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    ASSERT_TRUE(radio_.start({"--unit-ms", "20"}));
    ASSERT_GE(uart_open(&send_, radio_.send_path().c_str()), 0);
    ASSERT_GE(uart_init(&send_, 115200, 8, 1, 'N', 0), 0);
    ASSERT_GE(uart_open(&back_, radio_.back_path().c_str()), 0);
    ASSERT_GE(uart_init(&back_, 115200, 8, 1, 'N', 0), 0);
  }
  void TearDown() override {
    if (send_.fd >= 0)
      close(send_.fd);
    if (back_.fd >= 0)
      close(back_.fd);
  }
  uint16_t next_word() {
    uint16_t word = 0;
    EXPECT_EQ(uart_data_receive_ack(&send_, &word), 8);
    return word;
  }

  ts_test::TempDir work_;
  Vradio radio_;
  uart_port send_{-1, 0, {}};
  uart_port back_{-1, 0, {}};
};

TEST_F(VradioLink, LightOnSequenceIsAnsweredAndTheTagReportsLightOff) {
  tag_command one{};
  one.colour = 0x54;
  one.flash_interval = 500;
  one.light_duration = 10;
  one.lightsn_num = 1;
  one.lightsn[0] = 0x00A1B2C3;
  ASSERT_EQ(uart_data_send_head_lighton(&send_, one), 0);
  EXPECT_EQ(next_word(), 0x2323);
  ASSERT_EQ(uart_data_send_lighton(&send_, one), 0);
  EXPECT_EQ(next_word(), 0x4646);

  VradioFrame payload;
  ASSERT_TRUE(radio_.wait_frame("rx", "send", "payload", "ok", "00000b5401f4000a00a1b2c39f83", 2s,
                                &payload));
  EXPECT_EQ(payload.field("colour"), "4");
  EXPECT_EQ(payload.field("sound"), "1");
  EXPECT_EQ(payload.field("flash"), "1");
  EXPECT_EQ(payload.field("sns"), "00A1B2C3");

  // Duration 10 at 20 ms a unit: the light goes off and the tag says so.
  tag_event_frame ev{};
  ASSERT_EQ(uart_data_receive_data_back(&back_, &ev), 32);
  EXPECT_EQ(ev.serial, 0x00A1B2C3u);
  EXPECT_EQ(ev.type, 0x82);
  EXPECT_EQ(ev.battery, 3000);

  VradioFrame event;
  ASSERT_TRUE(radio_.wait_frame("tx", "back", "event", "ok", "", 2s, &event));
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < event.hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(strtoul(event.hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  ASSERT_EQ(bytes.size(), 32u);
  int crc = frame_crc16(reinterpret_cast<const char *>(bytes.data() + 15), 15);
  EXPECT_EQ(bytes[30], crc >> 8);
  EXPECT_EQ(bytes[31], crc & 0xFF);
}

TEST_F(VradioLink, PayloadWithBadCrcIsRefusedAndLogged) {
  tag_command one{};
  one.lightsn_num = 1;
  ASSERT_EQ(uart_data_send_head_lighton(&send_, one), 0);
  EXPECT_EQ(next_word(), 0x2323);
  const unsigned char bad[] = {0x00, 0x00, 0x0B, 0x54, 0x01, 0xF4, 0x00,
                               0x0A, 0x00, 0xA1, 0xB2, 0xC3, 0x9F, 0x84};
  ASSERT_EQ(write(send_.fd, bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
  EXPECT_EQ(next_word(), 0x5454);  // the refusal word, TT by default

  VradioFrame f;
  ASSERT_TRUE(radio_.wait_frame("rx", "send", "payload", "bad-crc", "", 2s, &f));
  EXPECT_EQ(f.field("want"), "9f83");
  EXPECT_EQ(f.field("got"), "9f84");
  std::vector<std::string> tags;
  ASSERT_TRUE(radio_.command("tags", &tags));
  ASSERT_FALSE(tags.empty());
  EXPECT_NE(tags[0].find("sn=00A1B2C3 lit=0"), std::string::npos) << tags[0];
}

TEST_F(VradioLink, ClosingWordOfChoiceAndVersionFrameAfterRr) {
  ASSERT_TRUE(radio_.command("close RR"));
  ASSERT_TRUE(radio_.command("rrversion 01020304"));
  tag_command label{};
  label.sn = 0x00A1B2C3;
  label.label1 = 7;
  label.label2 = 0x1234;
  label.label3 = 0x5678;
  ASSERT_EQ(uart_data_send_head_label(&send_, label), 0);
  EXPECT_EQ(next_word(), 0x2323);
  ASSERT_EQ(uart_data_send_label(&send_, label), 0);
  EXPECT_EQ(next_word(), 0x5252);
  EXPECT_EQ(uart_data_receive_version(&send_), 4);
  std::string log = ts_test::read_file(work_.file("Log." + [] {
    char day[16] = {};
    day_string(day, sizeof day);
    return std::string(day);
  }()));
  EXPECT_NE(log.find("uart_data_receive_version success:0201,0403\n"), std::string::npos);
  std::vector<std::string> tags;
  ASSERT_TRUE(radio_.command("tags", &tags));
  EXPECT_NE(tags[0].find("label1=7 label2=1234 label3=00005678"), std::string::npos) << tags[0];

  // The rule frame's fields are shown as they came; no tag lights up.
  ASSERT_TRUE(radio_.command("close OO"));
  tag_command rule_cmd{};
  rule_cmd.label3 = 0x386CD300;
  rule_cmd.label1_rule = 4;
  rule_cmd.label2_rule = 4;
  rule_cmd.label3_rule = 3;
  rule_cmd.colour = 0x54;
  rule_cmd.flash_interval = 500;
  rule_cmd.light_duration = 10;
  ASSERT_EQ(uart_data_send_head_lightonrule(&send_, rule_cmd), 0);
  EXPECT_EQ(next_word(), 0x2323);
  ASSERT_EQ(uart_data_send_light_rule(&send_, rule_cmd), 0);
  EXPECT_EQ(next_word(), 0x4F4F);
  VradioFrame rule;
  ASSERT_TRUE(radio_.wait_frame("rx", "send", "payload", "ok",
                                "000011000000386cd3000404035401f4000a1374", 2s, &rule));
  EXPECT_EQ(rule.field("label3"), "386cd300");
  EXPECT_EQ(rule.field("rule1"), "4");
  EXPECT_EQ(rule.field("rule3"), "3");
  EXPECT_EQ(rule.field("duration"), "10");
}

TEST_F(VradioLink, HeadWithoutPayloadEndsWithTheRefusalWordAfterItsWait) {
  ASSERT_TRUE(radio_.command("payload_timeout 100"));
  tag_command seven{};
  seven.colour = 0x54;
  seven.flash_interval = 500;
  seven.light_duration = 10;
  seven.lightsn_num = 7;
  for (uint32_t i = 0; i < 5; ++i)
    seven.lightsn[i] = i + 1;
  ASSERT_EQ(uart_data_send_head_lighton(&send_, seven), 0);  // length byte 0
  EXPECT_EQ(next_word(), 0x2323);
  EXPECT_EQ(uart_data_send_lighton(&send_, seven), 0);  // sends nothing
  EXPECT_EQ(next_word(), 0x5454);
  EXPECT_TRUE(radio_.wait_frame("rx", "send", "payload", "timeout", "", 2s));
}

TEST_F(VradioLink, KeyPressAndReportsComeOnBothEventLines) {
  uart_port data{-1, 0, {}};
  ASSERT_GE(uart_open(&data, radio_.data_path().c_str()), 0);
  ASSERT_GE(uart_init(&data, 115200, 8, 1, 'N', 0), 0);
  ASSERT_TRUE(radio_.command("press 00A1B2C4"));
  ASSERT_TRUE(radio_.command("report 00A1B2C5 83 2900"));
  EXPECT_FALSE(radio_.command("press 12345678"));
  struct expect {
    uint32_t serial;
    uint8_t type;
    uint16_t battery;
  } const want[] = {{0x00A1B2C4, 0x81, 3000}, {0x00A1B2C5, 0x83, 2900}};
  for (uart_port *line : {&back_, &data}) {
    for (const auto &w : want) {
      tag_event_frame ev{};
      ASSERT_EQ(uart_data_receive_data_back(line, &ev), 32);
      EXPECT_EQ(ev.serial, w.serial);
      EXPECT_EQ(ev.type, w.type);
      EXPECT_EQ(ev.battery, w.battery);
    }
  }
  close(data.fd);
}

TEST_F(VradioLink, FirmwareTransferIsCheckedAndConfirmedWithOneOoWord) {
  std::vector<char> image(5000);
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<char>(i * 7 + 3);
  const int crc = frame_crc16(image.data(), static_cast<int>(image.size()));
  ASSERT_EQ(uart_data_send_head_ledota(&send_, 5000, static_cast<uint16_t>(crc), 7), 0);
  ASSERT_EQ(uart_data_send_ledota(&send_, image.data(), 4096), 0);
  ASSERT_EQ(uart_data_send_ledota(&send_, image.data() + 4096, 904), 0);
  EXPECT_EQ(next_word(), 0x4F4F);
  VradioFrame f;
  ASSERT_TRUE(radio_.wait_frame("rx", "send", "otadata", "ok", "", 2s, &f));
  EXPECT_EQ(f.field("len"), "5000");
  EXPECT_EQ(f.field("version"), "7");

  // A transfer whose file does not match the head's CRC is refused.
  ASSERT_EQ(uart_data_send_head_ledota(&send_, 10, static_cast<uint16_t>(crc), 7), 0);
  ASSERT_EQ(uart_data_send_ledota(&send_, image.data(), 10), 0);
  EXPECT_EQ(next_word(), 0x5454);
  EXPECT_TRUE(radio_.wait_frame("rx", "send", "otadata", "bad-crc", "", 2s));
}

}  // namespace

namespace {

TEST_F(VradioLink, EventReaderSurvivesNoiseAndBrokenFramesFromTheModule) {
  // Noise, a wrong preamble, a wrong CRC and a frame cut off by silence,
  // each followed by key presses: every press is read whole, after at most
  // two reads that yield no press (for the wrong CRC that is the 0x83 frame
  // itself, accepted since the station applies no CRC check).
  struct {
    const char *fault;
    bool reader_sees_silence;  // read while the line is silent after the fault
  } const cases[] = {{"noise back 45", false},
                     {"broken back preamble", false},
                     {"broken back crc", false},
                     {"broken back short", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(radio_.command(c.fault));
    if (c.reader_sees_silence) {
      // The half frame is dropped once the line stays silent for 50 ms.
      EXPECT_EQ(uart_data_receive_data_back(&back_, nullptr), -1);
    }
    ASSERT_TRUE(radio_.command("press 00A1B2C6"));
    // Two more presses keep the reader from waiting on an idle line should
    // the first one be lost.
    ASSERT_TRUE(radio_.command("press 00A1B2C7"));
    ASSERT_TRUE(radio_.command("press 00A1B2C8"));
    std::vector<uint32_t> pressed;
    int no_frame = 0;
    while (pressed.size() < 3 && no_frame < 10) {
      tag_event_frame ev{};
      int rc = uart_data_receive_data_back(&back_, &ev);
      if (rc == 32 && ev.type == 0x81) {
        pressed.push_back(ev.serial);
      } else {
        ++no_frame;
      }
    }
    EXPECT_EQ(pressed, (std::vector<uint32_t>{0x00A1B2C6, 0x00A1B2C7, 0x00A1B2C8}));
    EXPECT_LE(no_frame, 2);  // 45 noise bytes fill one frame and part of the next
  }
}

TEST_F(VradioLink, ControlChannelRefusesBadCommands) {
  std::vector<std::string> reply;
  for (const char *bad : {"close XX", "press zz", "report 00A1B2C3 1FF 10", "noise nowhere 3",
                          "drop 2", "send back 1", "frobnicate", "unit -1"}) {
    EXPECT_FALSE(radio_.command(bad, &reply)) << bad;
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("err", 0), 0u) << reply.back();
  }
  ASSERT_TRUE(radio_.command("status", &reply));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_NE(reply[0].find("close=FF"), std::string::npos) << reply[0];
  EXPECT_TRUE(radio_.running());
}

}  // namespace
