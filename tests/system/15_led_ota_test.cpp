// Tag firmware sender on a real pseudo-terminal with the virtual radio
// module on the other side: the update head frame (length, version from the
// file name, CRC over the whole file), the 4096-byte chunks and the last
// shorter one, the choice among several files, and the cases in which
// nothing may be sent. The key watcher runs on the simulated board.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/day.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "link/led_ota.h"
#include "link/serial_frames.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"
#include "support_common.h"
#include "system/harness/vradio_fixture.h"

using namespace std::chrono_literals;
using ts_test::read_file;
using ts_test::Vradio;
using ts_test::VradioFrame;
using ts_test::write_file;

namespace {

// CRC-16/XMODEM written out here, independent of the station's own.
uint16_t xmodem(const std::string &s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    // Each byte enters at the top and is shifted out over eight rounds. The casts drop the bits
    // that integer promotion keeps above 16. The single byte 0x01 gives 0x0100, reaches 0x8000
    // after seven shifts, and the eighth makes it 0x1021.
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// The (i >> 8) term makes neighbouring 256-byte blocks differ, since i * 131 alone repeats every
// 256 bytes: with seed 1, byte 0 is 7 and byte 256 is 8. The seed sets one file's content apart
// from another's, so the CRC shows which file went out.
std::string image(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

class LedOta : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    // The sender's paths are relative ("ota/..."), so the process has to stand in the test's own
    // folder.
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    settings_defaults();
    g_settings.board = BOARD_SIM;
    (void)snprintf(g_settings.board_sim_dir, sizeof g_settings.board_sim_dir, "%s/board",
                   work_.path().c_str());
    ASSERT_EQ(mkdir(work_.file("board").c_str(), 0755), 0);
    // The module goes first: its send_path() is what LINE_SEND opens next.
    ASSERT_TRUE(radio_.start());
    ASSERT_GE(uart_open(uart_line_port(LINE_SEND), radio_.send_path().c_str()), 0);
    ASSERT_GE(uart_init(uart_line_port(LINE_SEND), 115200, 8, 1, 'N', 0), 0);
    transmit_flag_set_for_tests(&transmit_flags::gate_open, 1);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the port may never have been
    // opened.
    if (uart_line_port(LINE_SEND)->fd >= 0)
      (void)close(uart_line_port(LINE_SEND)->fd);
    uart_line_set_for_tests(LINE_SEND, uart_port{-1, 0, {}});
    // Members are destroyed after TearDown, so the process has left the folder of work_ by then.
    EXPECT_EQ(chdir(old_cwd_), 0);
  }

  // The station's log of the day in the working folder.
  std::string log() {
    char day[16] = {};
    day_string(day, sizeof day);
    return read_file(work_.file(std::string("Log.") + day));
  }
  // The sizes of the image writes, in the order logged.
  std::vector<int> writes() {
    std::vector<int> sizes;
    std::string text = log();
    const std::string key = "write size:";
    // For "write size:904 success" stoi stops at the space, and the nine characters from that
    // space must be " success\n". A write logged otherwise fails the test, but its size is still
    // listed.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      sizes.push_back(std::stoi(text.substr(at + key.size())));
      EXPECT_EQ(text.compare(text.find(' ', at + key.size()), 9, " success\n"), 0);
    }
    return sizes;
  }
  // The mkdir result is ignored because a second file finds the folder already there. A failed
  // ASSERT here returns only from this helper; the caller goes on.
  void put_ota(const std::string &name, const std::string &content) {
    (void)mkdir(work_.file("ota").c_str(), 0755);
    ASSERT_TRUE(write_file(work_.file("ota/" + name), content));
  }

  char old_cwd_[4096] = {};
  ts_test::TempDir work_;
  Vradio radio_;
};

TEST_F(LedOta, TransfersTheImageInHeadFrameAndChunks) {
  struct transfer_case {
    std::vector<std::pair<std::string, size_t>> files;  // in ota/
    size_t sent;                                        // index of the file sent
    int version;
    std::vector<int> writes;
  };
  // 5000 bytes split into 4096 + 904. 8192 is an exact multiple of the chunk, so a write of size 0
  // closes the list. With two files, F8_A is written second but comes first by name, and it is the
  // one sent.
  const transfer_case cases[] = {
      {{{"F8_TAG_1.0.7.bin", 5000}}, 0, 7, {4096, 904}},
      {{{"F8_TAG_1.0.9.bin", 8192}}, 0, 9, {4096, 4096, 0}},
      {{{"F8_B_1.0.2.bin", 300}, {"F8_A_1.0.3.bin", 4200}}, 1, 3, {4096, 104}},
      {{{"F8.bin", 10}}, 0, 0, {10}},       // no '_' at all: version 0
      {{{"F8_X_v2.bin", 10}}, 0, 0, {10}},  // fewer '.' fields: version 0
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.files[c.sent].first);
    // Without removing the logs, writes() would also return the sizes of earlier cases.
    ASSERT_EQ(system("rm -fr ota Log.*"), 0);
    std::vector<std::string> contents;
    for (size_t i = 0; i < c.files.size(); ++i) {
      contents.push_back(image(c.files[i].second, static_cast<unsigned>(i + 1)));
      put_ota(c.files[i].first, contents.back());
    }
    const std::string &sent = contents[c.sent];
    // Taken before the transfer, so the waits below cannot match a frame of an earlier case.
    uint64_t mark = radio_.last_seq();
    // The previous transfer left the gate at 0, and with a closed gate nothing is sent.
    transmit_flag_set_for_tests(&transmit_flags::gate_open, 1);
    EXPECT_EQ(led_ota_transfer(), 0);
    EXPECT_EQ(transmit_flags_get().gate_open, 0);  // the module is busy until it confirms

    VradioFrame head, data;
    ASSERT_TRUE(radio_.wait_frame("rx", "send", "otahead", "ok", "", 2s, &head, mark));
    EXPECT_EQ(head.field("len"), std::to_string(sent.size()));
    EXPECT_EQ(head.field("version"), std::to_string(c.version));
    char crc[8];
    (void)snprintf(crc, sizeof crc, "%04x", xmodem(sent));
    EXPECT_EQ(head.field("crc"), crc);
    ASSERT_TRUE(radio_.wait_frame("rx", "send", "otadata", "ok", "", 3s, &data, mark));
    EXPECT_EQ(data.field("got"), crc);
    EXPECT_EQ(writes(), c.writes);
    EXPECT_NE(
        log().find("ota ota/" + c.files[c.sent].first + " ver:" + std::to_string(c.version) + "\n"),
        std::string::npos);
    // The module's confirmation arrives as one OO word.
    EXPECT_TRUE(radio_.wait_frame("tx", "send", "ack", "ok", "", 2s, nullptr, mark));
    uint16_t word = 0;
    // Reading the confirmation also takes it off the line, so the next case starts with none
    // pending. 0x4F is ASCII 'O', so the word reads the same in either byte order.
    ASSERT_EQ(uart_data_receive_ack(uart_line_port(LINE_SEND), &word), 8);
    EXPECT_EQ(word, 0x4F4F);
  }
}

TEST_F(LedOta, NothingIsSentWithoutAFileOrWithoutTheGate) {
  struct idle_case {
    const char *what;
    std::function<void()> prepare;
    uint8_t gate;  // the gate before and after
  };
  // The two "other files" each miss one part of the pattern: the F8 prefix or the .bin ending.
  // 16777216 is 2^24, one more than 24 bits can hold.
  const idle_case cases[] = {
      {"no ota folder", [] {}, 1},
      {"empty ota folder", [&] { ASSERT_EQ(mkdir(work_.file("ota").c_str(), 0755), 0); }, 1},
      {"only other files",
       [&] {
         put_ota("F9_TAG_1.0.1.bin", "x");
         put_ota("F8_TAG.txt", "x");
       },
       1},
      {"dangling link",
       [&] {
         ASSERT_EQ(mkdir(work_.file("ota").c_str(), 0755), 0);
         // The name matches, but the target "gone" does not exist, so the file is listed and
         // cannot be opened.
         ASSERT_EQ(symlink("gone", work_.file("ota/F8_TAG_1.0.1.bin").c_str()), 0);
       },
       1},
      {"image too large for the 24-bit length",
       [&] { put_ota("F8_TAG_1.0.7.bin", std::string(16777216, 'x')); }, 1},
      {"gate taken by the dispatcher", [&] { put_ota("F8_TAG_1.0.7.bin", image(100, 1)); }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system("rm -fr ota"), 0);
    c.prepare();
    uint64_t mark = radio_.last_seq();
    transmit_flag_set_for_tests(&transmit_flags::gate_open, c.gate);
    // The result is 0 here as after a real transfer, so only the gate and the silent radio tell
    // the two apart.
    EXPECT_EQ(led_ota_transfer(), 0);
    EXPECT_EQ(transmit_flags_get().gate_open, c.gate);
    EXPECT_FALSE(radio_.wait_frame([](const VradioFrame &f) { return f.dir == "rx"; }, 300ms,
                                   nullptr, mark));
  }
  // An empty path would leave two spaces in the log line. The log is kept across these cases, so
  // one check covers them all.
  EXPECT_NE(log().find("ota  ver:0\n"), std::string::npos);
}

TEST_F(LedOta, VersionOfTheFirstMatchingName) {
  struct version_case {
    const char *name;
    int version;
  };
  // The number is the third '.' field of the third '_' field. F8__1.2.3.bin gives 3 because the
  // empty field counts; in F8_A_B_1.0.7.bin the third field is just "B", which gives 0.
  const version_case cases[] = {
      {"F8_TAG_1.0.7.bin", 7},  {"F8_TAG_2.3.45.bin", 45}, {"F8_A_B_1.0.7.bin", 0},
      {"F8_TAG_1.0.x7.bin", 0}, {"F8__1.2.3.bin", 3},      {"F8_TAG_1.0.-4.bin", -4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system("rm -fr ota"), 0);
    put_ota(c.name, "x");
    char path[128] = {};
    EXPECT_EQ(led_ota_version(path), c.version);
    EXPECT_EQ(std::string(path), std::string("ota/") + c.name);
  }
}

}  // namespace
