// A full disk under the station's working folder (a 256 KiB tmpfs mounted
// inside the test's own temporary folder, unmounted afterwards; skipped when
// the test may not mount): the station starts and keeps running with every
// log file write failing, a replacement of logTime that cannot be written
// keeps the old text and leaves no temporary file, and once space is free
// again the log lines reach the day's file; and a disk that fills up while
// the day's file is held open loses whole lines only, until there is space;
// and with the uplink buffer on, reports made while the link is down and
// the disk full wait behind the kept ones and arrive after them, in order,
// also those made at the reconnection while the disk is still full.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"
#include "system/harness/tag_rig.h"
#include "system/harness/vradio_fixture.h"

using namespace std::chrono_literals;

namespace {

struct TmpfsMount {
  std::string path;
  bool mounted = false;
  explicit TmpfsMount(const std::string &p) : path(p) {
    std::filesystem::create_directories(path);
    mounted = mount("tagstation-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=256k,mode=0700") == 0;
  }
  ~TmpfsMount() {
    if (mounted)
      (void)umount2(path.c_str(), MNT_DETACH);
  }
};

// Fills the file system of `dir` until a write fails for lack of space.
void fill(const std::string &dir) {
  FILE *f = fopen((dir + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string block(4096, 'f');
  while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
  }
  (void)fclose(f);
  // Smaller writes take the last partial blocks too.
  f = fopen((dir + "/filler2").c_str(), "wb");
  if (f != nullptr) {
    while (fputc('f', f) != EOF && fflush(f) == 0) {
    }
    (void)fclose(f);
  }
}

std::string day_logs(const std::string &dir) {
  std::string all;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("Log.", 0) == 0)
      all += ts_test::read_file(e.path());
  }
  return all;
}

// Writes the provisioning files into `work` and the settings file
// tmp/station.conf (simulated board, loopback, no broker listening).
void prepare_station(const ts_test::TempDir &tmp, const std::string &work) {
  std::filesystem::create_directories(tmp.file("sim"));
  ASSERT_TRUE(ts_test::write_file(work + "/savedDevSn", "SN0001"));
  ASSERT_TRUE(ts_test::write_file(work + "/mqttRawPassword", "RAW-stored"));
  ASSERT_TRUE(ts_test::write_file(work + "/logTime", "1000"));
  std::ostringstream conf;
  conf << "workdir = " << work << "\nboard = sim\nboard_sim_dir = " << tmp.file("sim")
       << "\nprobe_hosts = 127.0.0.1 127.0.0.1\nuart_send = " << tmp.file("n0")
       << "\nuart_recv_data = " << tmp.file("n1") << "\nuart_recv_back = " << tmp.file("n2")
       << "\nmqtt_host = 127.0.0.1\nmqtt_port = " << ts_test::free_port() << "\n";
  ASSERT_TRUE(ts_test::write_file(tmp.file("station.conf"), conf.str()));
}

bool start_station(ts_test::Child &station, const ts_test::TempDir &tmp, const std::string &work,
                   bool stdin_pipe = false) {
  return station.start(
      {TAGSTATION_BIN},
      {{"TAGSTATION_CONFIG", tmp.file("station.conf")}, {"TZ", ts_test::far_from_midnight_tz()}},
      tmp.file("station.out"), work, stdin_pipe);
}

TEST(DiskFaults, FullDiskForTheLogTheStationCarriesOn) {
  ts_test::TempDir tmp;
  TmpfsMount disk(tmp.file("disk"));
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  const std::string work = disk.path;
  prepare_station(tmp, work);
  fill(work);

  ts_test::Child station;
  ASSERT_TRUE(start_station(station, tmp, work));
  // Past start-up: it tries the (absent) broker, so every start-up step ran.
  ASSERT_TRUE(ts_test::wait_until(
      [&] {
        return ts_test::read_file(tmp.file("station.out")).find("mqtt net failure_times = 1") !=
               std::string::npos;
      },
      20s))
      << ts_test::read_file(tmp.file("station.out"));
  EXPECT_TRUE(station.running());
  EXPECT_EQ(ts_test::read_file(work + "/logTime"), "1000");
  for (const auto &e : std::filesystem::directory_iterator(work))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Space again: the next log lines reach the day's file.
  std::filesystem::remove(work + "/filler");
  std::filesystem::remove(work + "/filler2");
  const size_t before = day_logs(work).size();
  EXPECT_TRUE(ts_test::wait_until(
      [&] { return day_logs(work).find("failure_times = 2") != std::string::npos; }, 20s))
      << "log size before " << before;
  EXPECT_TRUE(station.running());
  station.kill_now(9);
}

int answers(const std::string &text) {
  return ts_test::count_occurrences(text, "unsupport command!\r\n");
}

// True when `text` is whole log lines, each with its time stamp.
bool whole_lines(const std::string &text) {
  static const std::regex kLine(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] [^\n]*\n)");
  std::string rest = text;
  std::smatch m;
  while (!rest.empty()) {
    if (!std::regex_search(rest, m, kLine, std::regex_constants::match_continuous))
      return false;
    rest = m.suffix();
  }
  return true;
}

TEST(DiskFaults, DiskFillsUpUnderTheHeldLogFileAndLinesComeBackWithSpace) {
  // The day's file is open and being written when the disk fills up: lines
  // are lost whole while it is full (the console still has them), and with
  // space again the next ones reach the same file.
  ts_test::TempDir tmp;
  TmpfsMount disk(tmp.file("disk"));
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  const std::string work = disk.path;
  prepare_station(tmp, work);
  ts_test::Child station;
  ASSERT_TRUE(start_station(station, tmp, work, true));
  const auto out = [&] { return ts_test::read_file(tmp.file("station.out")); };
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return out().find("pthread_create mqtt success") != std::string::npos; }, 20s))
      << out();
  // Answers to console lines that are no command mark what reached the file.
  const auto answered = [&](const std::string &line, int in_output) {
    EXPECT_TRUE(station.write_stdin(line + "\n"));
    return ts_test::wait_until([&] { return answers(out()) >= in_output; }, 5s);
  };
  ASSERT_TRUE(answered("before", 1)) << out();
  ASSERT_EQ(answers(day_logs(work)), 1) << day_logs(work);

  fill(work);
  // The held file's last page still takes a few lines; far more than a page
  // of them cannot all fit, and one straddles the page's end.
  std::string many;
  for (int i = 0; i < 200; ++i)
    many += "while-full\n";
  ASSERT_TRUE(answered(many.substr(0, many.size() - 1), 201)) << out();
  const int kept = answers(day_logs(work));
  EXPECT_LT(kept, 201);
  EXPECT_TRUE(whole_lines(day_logs(work))) << day_logs(work);

  std::filesystem::remove(work + "/filler");
  std::filesystem::remove(work + "/filler2");
  ASSERT_TRUE(answered("with-space", 202)) << out();
  EXPECT_TRUE(ts_test::wait_until([&] { return answers(day_logs(work)) == kept + 1; }, 5s))
      << day_logs(work);
  EXPECT_TRUE(whole_lines(day_logs(work))) << day_logs(work);
  EXPECT_TRUE(station.running());
  station.kill_now(9);
}

// Battery values of the light-off reports (9007) the cloud got, in order.
std::vector<int> light_off_batteries(const ts_test::CloudSubscriber &sub) {
  static const std::regex kLightOff("\"msgType\" ?: ?\"9007\"");
  static const std::regex kValue("\"battery\" ?: ?\"([0-9]+)\"");
  std::vector<int> out;
  for (const auto &m : sub.messages()) {
    std::smatch v;
    if (std::regex_search(m.payload, kLightOff) && std::regex_search(m.payload, v, kValue))
      out.push_back(std::stoi(v[1].str()));
  }
  return out;
}

TEST(DiskFaults, FullDiskDuringAnOutageReportsKeepTheirOrder) {
  ts_test::TempDir tmp;
  TmpfsMount disk(tmp.file("disk"));
  if (!disk.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  const std::string work = disk.path;
  ts_test::Vradio vradio;
  ASSERT_TRUE(vradio.start({"--unit-ms", "50", "--events", "back"}));
  ts_test::Broker broker(tmp.file("broker"));
  ts_test::CloudSubscriber reports;
  std::filesystem::create_directories(tmp.file("sim"));
  ASSERT_TRUE(ts_test::write_file(work + "/savedDevSn", ts_sys::kStationSn));
  ASSERT_TRUE(ts_test::write_file(work + "/mqttRawPassword", "test-raw-password"));
  std::ostringstream conf;
  conf << "workdir = " << work << "\nboard = sim\nboard_sim_dir = " << tmp.file("sim")
       << "\nprobe_hosts = 127.0.0.1 127.0.0.1\nuart_send = " << vradio.send_path()
       << "\nuart_recv_data = " << vradio.data_path() << "\nuart_recv_back = " << vradio.back_path()
       << "\nmqtt_host = 127.0.0.1\nmqtt_port = " << broker.port() << "\nuplink_buffer = 1000\n";
  ASSERT_TRUE(ts_test::write_file(tmp.file("station.conf"), conf.str()));
  ts_test::Child station;
  ASSERT_TRUE(start_station(station, tmp, work));
  const auto out = [&] { return ts_test::read_file(tmp.file("station.out")); };
  const auto light_offs = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      ASSERT_TRUE(vradio.command("report 00A1B2C3 82 " + std::to_string(i)));
  };
  const auto reported = [&](int n) {
    return ts_test::wait_until(
        [&] { return ts_test::count_occurrences(out(), "mqtt_server_light_status_report\n") >= n; },
        20s);
  };
  ASSERT_TRUE(
      ts_test::wait_until([&] { return out().find("mqtt url=") != std::string::npos; }, 10s))
      << out();

  // Kept in the journal, then the disk fills and more come.
  light_offs(1, 40);
  ASSERT_TRUE(reported(40)) << out();
  fill(work);
  light_offs(41, 80);
  ASSERT_TRUE(reported(80)) << out();
  EXPECT_NE(out().find("held in memory until the journal takes it"), std::string::npos) << out();

  // The broker and the cloud's subscriber come up right after a failed
  // attempt; reports made during the reconnection, the disk still full,
  // come after all the others.
  const int failures = ts_test::count_occurrences(out(), "mqtt net failure_times = ");
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return ts_test::count_occurrences(out(), "mqtt net failure_times = ") > failures; },
      20s))
      << out();
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(reports.start(broker.port(), ts_sys::kReportTopic, tmp.path(), false));
  ASSERT_TRUE(ts_test::wait_until(
      [&] { return out().find("mqtt_utils_connected") != std::string::npos; }, 20s))
      << out();
  light_offs(81, 100);
  ASSERT_TRUE(ts_test::wait_until([&] { return light_off_batteries(reports).size() >= 100; }, 30s))
      << light_off_batteries(reports).size() << " of 100\n"
      << out();
  std::vector<int> want;
  for (int i = 1; i <= 100; ++i)
    want.push_back(i);
  EXPECT_EQ(light_off_batteries(reports), want) << "every report once, in order";
  EXPECT_EQ(out().find("dropped in total"), std::string::npos) << out();
  station.kill_now(9);
}

}  // namespace
