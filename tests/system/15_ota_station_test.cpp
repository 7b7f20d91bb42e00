// Tag firmware update through the station binary with the virtual radio
// module: the simulated update key is held for three polls, the station
// blinks the status LED and sends the image; the module confirms each
// complete transfer with one OO word, the first brings the second transfer
// and the second ends update mode with the LED lit. The station is left
// unprovisioned, so no MQTT session runs and only update mode drives the
// status LED.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "support_common.h"
#include "system/harness/station_cmds_rig.h"

using namespace std::chrono_literals;
using ts_test::read_file;
using ts_test::VradioFrame;
using ts_test::write_file;

namespace {

constexpr char kLedOn[] = "echo 1 > /sys/class/gpio/gpio113/value\n";
constexpr char kLedOff[] = "echo 0 > /sys/class/gpio/gpio113/value\n";

// True once start-up has finished setting up the key line, so a press
// written now is not overwritten by it. A command is recorded before it
// runs, and setting a line's direction rewrites its value, so the sign is
// the command that follows the key's direction.
bool key_ready(ts_test::CmdRig &rig) {
  return ts_test::wait_until(
      [&] {
        const std::string log = rig.board_log();
        const size_t dir = log.find("echo in > /sys/class/gpio/gpio63/direction\n");
        return dir != std::string::npos &&
               log.find("echo 113 > /sys/class/gpio/export\n", dir) != std::string::npos &&
               read_file(rig.tmp.file("sim/gpio/gpio63/value")) == "1\n";
      },
      10s);
}

std::string image(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 37 + (i >> 9)) & 0xFF);
  return s;
}

TEST(OtaStation, KeyHeldSendsTheImageTwiceAndTheSecondConfirmationEndsUpdateMode) {
  ts_test::CmdRig rig;
  rig.provision = false;
  ASSERT_EQ(system(("mkdir -p '" + rig.work("ota") + "'").c_str()), 0);
  ASSERT_TRUE(write_file(rig.work("ota/F8_TAG_1.0.7.bin"), image(5000)));
  ASSERT_TRUE(write_file(rig.work("ota/F8_TAG_1.0.9.bin"), image(100)));
  ASSERT_TRUE(rig.start(true)) << rig.output();
  const std::string key = rig.tmp.file("sim/gpio/gpio63/value");
  ASSERT_TRUE(key_ready(rig)) << rig.board_log();

  // Pressed for a moment: three polls of 100 ms see it.
  ASSERT_TRUE(write_file(key, "0\n"));
  ASSERT_TRUE(rig.wait_output("OTA enable\n", 10s)) << rig.output();
  ASSERT_TRUE(write_file(key, "1\n"));

  VradioFrame head1, data1, head2, data2;
  ASSERT_TRUE(rig.radio.wait_frame("rx", "send", "otahead", "ok", "", 10s, &head1));
  EXPECT_EQ(head1.field("len"), "5000");
  EXPECT_EQ(head1.field("version"), "7");
  ASSERT_TRUE(rig.radio.wait_frame("rx", "send", "otadata", "ok", "", 10s, &data1, head1.seq));
  EXPECT_EQ(data1.field("got"), head1.field("crc"));
  // The first OO frees the module; update mode is still on, so the same
  // file goes again a second later.
  ASSERT_TRUE(rig.radio.wait_frame("rx", "send", "otahead", "ok", "", 10s, &head2, data1.seq));
  EXPECT_EQ(head2.hex, head1.hex);
  ASSERT_TRUE(rig.radio.wait_frame("rx", "send", "otadata", "ok", "", 10s, &data2, head2.seq));
  // The second OO ends update mode: the LED is switched on and stays on
  // (the blink of update mode stops), and no third transfer follows.
  std::this_thread::sleep_for(3s);
  const size_t quiet_from = rig.board_log().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(rig.radio.wait_frame("rx", "send", "otahead", "", "", 10ms, nullptr, data2.seq));
  const std::string board = rig.board_log();
  EXPECT_EQ(board.find("gpio113/value", quiet_from), std::string::npos) << board.substr(quiet_from);
  size_t last_led = board.rfind("> /sys/class/gpio/gpio113/value");
  ASSERT_NE(last_led, std::string::npos);
  EXPECT_EQ(board.compare(board.rfind('\n', last_led) + 1, strlen(kLedOn), kLedOn), 0);
  const std::string out = rig.output();
  EXPECT_NE(out.find("write size:4096 success\n"), std::string::npos);
  EXPECT_NE(out.find("write size:904 success\n"), std::string::npos);
  EXPECT_EQ(ts_test::count_occurrences(out, "write size:904 success\n"), 2);
  // Blinking while update mode was on.
  EXPECT_NE(rig.board_log().find(kLedOff), std::string::npos);

  // Update mode has ended, so the key is read again and enters it anew.
  ASSERT_TRUE(write_file(key, "0\n"));
  EXPECT_TRUE(ts_test::wait_until(
      [&] { return ts_test::count_occurrences(rig.output(), "OTA enable\n") == 2; }, 5s));
  ASSERT_TRUE(write_file(key, "1\n"));
}

TEST(OtaStation, EmptyOtaFolderNeverCrashesTheSender) {
  ts_test::CmdRig rig;
  rig.provision = false;
  ASSERT_EQ(system(("mkdir -p '" + rig.work("ota") + "'").c_str()), 0);
  ASSERT_TRUE(rig.start(true)) << rig.output();
  const std::string key = rig.tmp.file("sim/gpio/gpio63/value");
  ASSERT_TRUE(key_ready(rig)) << rig.board_log();
  ASSERT_TRUE(write_file(key, "0\n"));
  ASSERT_TRUE(rig.wait_output("OTA enable\n", 10s)) << rig.output();
  ASSERT_TRUE(write_file(key, "1\n"));
  // It keeps trying about once a second, sending nothing.
  EXPECT_TRUE(ts_test::wait_until(
      [&] { return ts_test::count_occurrences(rig.output(), "ota  ver:0\n") >= 3; }, 20s))
      << rig.output();
  EXPECT_FALSE(rig.radio.wait_frame([](const VradioFrame &fr) { return fr.dir == "rx"; }, 10ms));
  int status = 0;
  EXPECT_FALSE(rig.wait_exit(10ms, &status));
}

}  // namespace
