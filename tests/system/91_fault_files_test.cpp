// Power-cut safety of the station's files with the real binary: the station
// is killed (SIGKILL) at random moments while it writes logTime (the pruning
// record, written at start when the saved one is five days old),
// mqttRawPassword (fetched from the device-service double at start) and
// LightEnable (rewritten by the cloud's "1001" and "1002"), and in other runs
// its flushes or renames fail on purpose (strace -e inject=...). After every
// run each file holds the old or the new content, never a part; a stored
// password keeps owner-only permissions; and a later clean start leaves no
// temporary file behind.
//
// Runs per file: TAGSTATION_FAULT_FILE_RUNS (default 70, so 210 in all);
// the random seed is printed and can be set with TAGSTATION_FAULT_SEED.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"
#include "system/harness/devservice_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr char kRaw[] = "RAW-from-the-service-5f1a9c";
constexpr char kOldLogTime[] = "1000";
constexpr char kCommand[] = "iot/10045/SN0001/message/adviceDevice";

int runs() {
  return ts_test::env_count("TAGSTATION_FAULT_FILE_RUNS", 70);
}

unsigned seed() {
  const char *v = getenv("TAGSTATION_FAULT_SEED");
  unsigned s = v != nullptr ? static_cast<unsigned>(strtoul(v, nullptr, 10))
                            : static_cast<unsigned>(time(nullptr));
  printf("fault seed %u (TAGSTATION_FAULT_SEED)\n", s);
  return s;
}

enum class Fault { kKill, kFsync, kRename };

const char *fault_name(Fault f) {
  return f == Fault::kKill ? "kill" : f == Fault::kFsync ? "fsync EIO" : "rename EIO";
}

// The station with its own settings; under strace when a fault is injected.
struct Station {
  ts_test::TempDir tmp;
  std::string work = tmp.file("work");
  std::string out_path = tmp.file("station.out");
  std::string strace_log = tmp.file("strace.log");
  std::unique_ptr<ts_test::Child> child;
  std::string device_service_url, ca_bundle;
  int mqtt_port = 0;  // 0: a free port where no broker listens

  Station() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(tmp.file("sim"));
    EXPECT_TRUE(ts_test::write_file(work + "/savedDevSn", "SN0001"));
  }
  bool start(Fault fault, bool inject) {
    std::ostringstream conf;
    conf << "workdir = " << work << "\nboard = sim\nboard_sim_dir = " << tmp.file("sim")
         << "\nprobe_hosts = 127.0.0.1 127.0.0.1\n"
         << "uart_send = " << tmp.file("none0") << "\nuart_recv_data = " << tmp.file("none1")
         << "\nuart_recv_back = " << tmp.file("none2") << "\nmqtt_host = 127.0.0.1\n"
         << "mqtt_port = " << (mqtt_port > 0 ? mqtt_port : ts_test::free_port()) << "\n"
         << "app_key = AK-files\napp_secret = AS-files\nold_password = 1357\n";
    if (!device_service_url.empty())
      conf << "device_service_url = " << device_service_url << "\n";
    if (!ts_test::write_file(tmp.file("station.conf"), conf.str()))
      return false;
    std::vector<std::string> argv;
    if (inject) {
      std::string what = fault == Fault::kFsync ? "fsync,fdatasync" : "rename,renameat,renameat2";
      argv = {"/usr/bin/strace",
              "-f",
              "-qq",
              "-o",
              strace_log,
              "-e",
              "trace=" + what,
              "-e",
              "inject=" + what + ":error=EIO"};
    }
    argv.push_back(TAGSTATION_BIN);
    std::map<std::string, std::string> env = {{"TAGSTATION_CONFIG", tmp.file("station.conf")},
                                              {"TZ", ts_test::far_from_midnight_tz()}};
    if (!ca_bundle.empty())
      env["CURL_CA_BUNDLE"] = ca_bundle;
    (void)unlink(out_path.c_str());
    (void)unlink(strace_log.c_str());
    child = std::make_unique<ts_test::Child>();
    return child->start(argv, env, out_path, work);
  }
  void stop() {
    if (child) {
      child->kill_now(9);
      (void)child->wait_exit(5s, nullptr);
      child.reset();
    }
  }
  std::string output() const {
    return ts_test::read_file(out_path);
  }
  // The station is past its start-up writes once it tries the (absent) broker.
  bool wait_started() const {
    return ts_test::wait_until(
        [&] { return output().find("mqtt net failure_times = 1") != std::string::npos; }, 20s);
  }
  bool injected() const {
    return ts_test::read_file(strace_log).find("(INJECTED)") != std::string::npos;
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(work)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos)
        found.push_back(e.path().filename().string());
    }
    return found;
  }
};

Fault pick(std::mt19937 &rng) {
  int r = static_cast<int>(rng() % 4);
  return r < 2 ? Fault::kKill : r == 2 ? Fault::kFsync : Fault::kRename;
}

// logTime holds the old text, or the seconds of this run.
void expect_log_time(const std::string &content, long t0, long t1, const std::string &what) {
  if (content == kOldLogTime)
    return;
  static const std::regex digits("[0-9]{10}");
  ASSERT_TRUE(std::regex_match(content, digits)) << what << ": \"" << content << "\"";
  long v = strtol(content.c_str(), nullptr, 10);
  EXPECT_GE(v, t0) << what;
  EXPECT_LE(v, t1) << what;
}

TEST(FileFaults, LogTimeIsOldOrNewAfterKillsAndFailedFlushesOrRenames) {
  Station st;
  // The stored password keeps the start-up from asking a device service.
  ASSERT_TRUE(ts_test::write_file(st.work + "/mqttRawPassword", "RAW-stored"));
  std::mt19937 rng(seed());
  int old_kept = 0, new_written = 0, injected = 0;
  for (int i = 0; i < runs(); i++) {
    Fault f = pick(rng);
    std::string what = std::string("run ") + std::to_string(i) + " " + fault_name(f);
    ASSERT_TRUE(ts_test::write_file(st.work + "/logTime", kOldLogTime));
    long t0 = static_cast<long>(time(nullptr));
    ASSERT_TRUE(st.start(f, f != Fault::kKill)) << what;
    if (f == Fault::kKill) {
      // The pruning thread starts writing logTime a few milliseconds after
      // start; its flush to storage takes tens of milliseconds more.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
    } else {
      ASSERT_TRUE(st.wait_started()) << what << st.output();
      EXPECT_TRUE(st.injected()) << what;
      injected++;
    }
    st.stop();
    long t1 = static_cast<long>(time(nullptr));
    std::string content = ts_test::read_file(st.work + "/logTime");
    expect_log_time(content, t0, t1, what);
    if (f != Fault::kKill) {
      EXPECT_EQ(content, kOldLogTime) << what << ": a failed replacement must keep the old text";
    }
    (content == kOldLogTime ? old_kept : new_written)++;
  }
  // A clean start removes what killed runs left behind. Its own pruning may
  // still be replacing logTime when the broker is first tried on a loaded
  // machine, so its temporary file is given a moment to go; a leftover of a
  // killed run never goes.
  ASSERT_TRUE(st.start(Fault::kKill, false));
  ASSERT_TRUE(st.wait_started()) << st.output();
  (void)ts_test::wait_until([&] { return st.temp_files().empty(); }, 5s);
  EXPECT_EQ(st.temp_files(), std::vector<std::string>{});
  st.stop();
  printf("logTime: %d runs: old kept %d, new written %d, faults injected %d\n", runs(), old_kept,
         new_written, injected);
}

TEST(FileFaults, StoredPasswordIsAbsentOrWholeAfterKillsAndFailedFlushesOrRenames) {
  Station st;
  ts_test::DevService svc(st.tmp.file("svc"));
  ts_test::DevServiceOptions o;
  o.app_key = "AK-files";
  o.app_secret = "AS-files";
  o.serial = "SN0001";
  o.old_password = "1357";
  o.password = kRaw;
  ASSERT_TRUE(svc.start(o));
  st.device_service_url = svc.url();
  st.ca_bundle = svc.ca_bundle();
  std::mt19937 rng(seed() + 1);
  int absent = 0, whole = 0;
  for (int i = 0; i < runs(); i++) {
    Fault f = pick(rng);
    std::string what = std::string("run ") + std::to_string(i) + " " + fault_name(f);
    (void)unlink((st.work + "/mqttRawPassword").c_str());
    ASSERT_TRUE(st.start(f, f != Fault::kKill)) << what;
    if (f == Fault::kKill) {
      // The fetch (curl over TLS) and the store take some tens of milliseconds.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300000));
    } else {
      ASSERT_TRUE(st.wait_started()) << what << st.output();
      EXPECT_TRUE(st.injected()) << what;
    }
    st.stop();
    const std::string path = st.work + "/mqttRawPassword";
    if (!ts_test::file_exists(path)) {
      absent++;
      continue;
    }
    EXPECT_EQ(ts_test::read_file(path), kRaw) << what;
    EXPECT_NE(f, Fault::kFsync) << what << ": stored although its flush failed";
    struct stat sb {};
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << what;
    whole++;
  }
  ASSERT_TRUE(st.start(Fault::kKill, false));
  ASSERT_TRUE(st.wait_started()) << st.output();
  EXPECT_EQ(st.temp_files(), std::vector<std::string>{});
  EXPECT_EQ(ts_test::read_file(st.work + "/mqttRawPassword"), kRaw);
  st.stop();
  printf("mqttRawPassword: %d runs: absent %d, whole %d\n", runs(), absent, whole);
}

// "1001" / "1002" as the cloud sends them.
std::string light_command(const std::string &id, bool disable) {
  return "{\"messageId\":\"" + id +
         "\",\"deviceId\":\"SN0001\",\"timestamp\":1,\"msg\":\"{\\\"msgType\\\":\\\"" +
         (disable ? "1001" : "1002") + "\\\",\\\"data\\\":{}}\"}";
}

TEST(FileFaults, LightEnableIsOldOrNewAfterKillsAndFailedFlushesOrRenames) {
  Station st;
  ASSERT_TRUE(ts_test::write_file(st.work + "/mqttRawPassword", "RAW-stored"));
  ts_test::Broker broker(st.tmp.file("broker"));
  ASSERT_TRUE(broker.start());
  st.mqtt_port = broker.port();
  ts_test::CloudSubscriber replies;
  ASSERT_TRUE(replies.start(broker.port(), "iot/10045/adviceDevice/reply", st.tmp.path(), false));
  const std::string path = st.work + "/LightEnable";
  const std::string subscribed = "iot/10045/SN0001/message/adviceDevice (QoS 2)";
  ASSERT_TRUE(ts_test::write_file(path, "enable"));
  std::mt19937 rng(seed() + 2);
  int old_kept = 0, new_written = 0, killed = 0;
  for (int i = 0; i < runs(); i++) {
    Fault f = pick(rng);
    std::string what = std::string("run ") + std::to_string(i) + " " + fault_name(f);
    killed += f == Fault::kKill ? 1 : 0;
    const std::string old = ts_test::read_file(path);
    ASSERT_TRUE(old == "enable" || old == "disable") << what << ": \"" << old << "\"";
    const bool disable = old == "enable";
    const std::string wanted = disable ? "disable" : "enable";
    const int sessions = ts_test::count_occurrences(broker.log(), subscribed);
    const size_t answered = replies.messages().size();
    ASSERT_TRUE(st.start(f, f != Fault::kKill)) << what;
    ASSERT_TRUE(broker.wait_log(subscribed, sessions + 1, 20s)) << what << st.output();
    const std::string cmd = light_command("7100" + std::to_string(100000 + i), disable);
    if (f == Fault::kKill) {
      // The command crosses the broker, is handled and written (with its
      // flush to storage) within some tens of milliseconds of the publish.
      std::thread pub(
          [&] { (void)ts_test::cloud_publish(broker.port(), kCommand, cmd, 2, false); });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 120000));
      st.stop();
      pub.join();
    } else {
      ASSERT_TRUE(ts_test::cloud_publish(broker.port(), kCommand, cmd, 2, false)) << what;
      // The reply goes out after the write has been tried.
      ASSERT_TRUE(replies.wait_count(answered + 1, 10s)) << what << st.output();
      EXPECT_TRUE(st.injected()) << what;
      st.stop();
    }
    const std::string content = ts_test::read_file(path);
    ASSERT_TRUE(content == old || content == wanted) << what << ": \"" << content << "\"";
    if (f != Fault::kKill) {
      EXPECT_EQ(content, old) << what << ": a failed replacement must keep the old state";
    }
    (content == old ? old_kept : new_written)++;
  }
  const int sessions = ts_test::count_occurrences(broker.log(), subscribed);
  ASSERT_TRUE(st.start(Fault::kKill, false));
  ASSERT_TRUE(broker.wait_log(subscribed, sessions + 1, 20s)) << st.output();
  EXPECT_EQ(st.temp_files(), std::vector<std::string>{});
  st.stop();
  printf("LightEnable: %d runs (%d killed): old kept %d, new written %d\n", runs(), killed,
         old_kept, new_written);
}

}  // namespace
