// The demo (scripts/demo.sh) end to end: its cloud session in the short
// form sees every expected reply, report and frame, prints no secret and
// leaves no process behind; a second demo at once is refused; an interrupt
// part way cleans up; a taken --port is named.
//
// Each demo runs with XDG_RUNTIME_DIR in the test's temporary folder (so its
// lock is the test's own) and --dir in that folder, where it keeps the pid
// files of the process groups it starts; the guard below kills whatever
// group is still there when a test ends, whatever happened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/broker_fixture.h"
#include "system/harness/cloud_station.h"
#include "system/harness/tag_rig.h"

namespace {

using namespace std::chrono_literals;

const char *const kPidFiles[] = {"broker.pid", "devservice.pid", "vradio.pid", "station.pid",
                                 "web.pid"};

pid_t read_pid(const std::string &path) {
  std::string text = ts_test::read_file(path);
  return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

bool group_alive(pid_t pgid) {
  return pgid > 0 && (kill(-pgid, 0) == 0 || errno == EPERM);
}

// One run of scripts/demo.sh with its own folder and lock place.
class Demo {
 public:
  Demo(const ts_test::TempDir &tmp, const std::string &name)
      : dir_(tmp.file(name)), out_(tmp.file(name + ".out")), runtime_(tmp.path()) {}
  ~Demo() {
    if (child_.running()) {
      child_.kill_now(SIGTERM);
      (void)child_.wait_exit(10s, nullptr);
    }
    for (const char *f : kPidFiles) {
      pid_t pg = read_pid(dir_ + "/" + f);
      if (group_alive(pg))
        (void)kill(-pg, SIGKILL);
    }
  }
  bool start(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/bash", TAGSTATION_SOURCE_DIR "/scripts/demo.sh",
                                     "--no-build", "--dir", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.start(argv, {{"BUILD_DIR", TAGSTATION_BINARY_DIR}, {"XDG_RUNTIME_DIR", runtime_}},
                        out_);
  }
  // Waits for the end; returns the exit status or -1 when it did not end.
  int wait(std::chrono::milliseconds limit) {
    int status = -1;
    return child_.wait_exit(limit, &status) ? status : -1;
  }
  bool wait_output(const std::string &text, std::chrono::milliseconds limit) {
    return ts_test::wait_until([&] { return output().find(text) != std::string::npos; }, limit);
  }
  std::string output() const {
    return ts_test::read_file(out_);
  }
  pid_t pid() const {
    return child_.pid();
  }
  // The demo's process groups that still exist.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> alive;
    for (const char *f : kPidFiles) {
      if (group_alive(read_pid(dir_ + "/" + f)))
        alive.push_back(f);
    }
    return alive;
  }
  const std::string &dir() const {
    return dir_;
  }

 private:
  std::string dir_, out_, runtime_;
  ts_test::Child child_;
};

// The value of `key = value` in a settings-style file, or "".
std::string setting(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) != 0)
      continue;
    size_t p = line.find_first_not_of(" =", key.size());
    return p == std::string::npos ? "" : line.substr(p);
  }
  return "";
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
  }
  ts_test::TempDir tmp_;
};

TEST_F(DemoTest, ShortSessionSeesEveryReplyReportAndFrameAndPrintsNoSecret) {
  Demo demo(tmp_, "demo");
  ASSERT_TRUE(demo.start({"--short", "--check"}));
  const int status = demo.wait(150s);
  const std::string out = demo.output();
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("expected replies, reports and frames seen"), std::string::npos) << out;
  EXPECT_EQ(out.find("NOT seen"), std::string::npos) << out;
  // What a person watching is shown (a few lines of each kind).
  for (const char *text : {
           "sign-in accepted for DEMO0001",
           "cloud → station   3015 light on  tags 00A1B2C3 00A1B2C4 00A1B2C5",
           "station → module  head 23 23 05 41 00 00 16 00 03 00 03  (light-on, 3 tags)",
           "module → station  ready ##",
           "tag 00A1B2C4 lit: colour 4 sound 2 flash 1",
           "tag 00A1B2C5 light off, battery",
           "tag report 9007 (light off): 00A1B2C3",
           "tag 00A1B2C6 key pressed",
           "label update: tag 00A1B2C7 labels 12 0034 00005678",
           "rule frame: label1 12 rule 1",
           "reply \"search busy\"  success false  id demo-3015-busy",
           "tag report 9007 (search result): 00A1B2C3",
           "reply \"light disabled or sn is null\"  success false  id demo-3015-8",
           "reply ok  id demo-1002-9",
           "station report 9008: version 1.1.12",
           "board.log:",
           "demo: stopped broker, device service, module and station",
           "demo: the technician's page: http://127.0.0.1:",
       }) {
    EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "\n" << out;
  }
  EXPECT_TRUE(demo.left_behind().empty());

  // None of the run's credentials, nor anything derived from them.
  const std::string conf = ts_test::read_file(demo.dir() + "/tagstation.conf");
  const std::string broker_conf = ts_test::read_file(demo.dir() + "/broker/mosquitto.conf");
  ts_test::CloudStationConfig c;
  c.serial = "DEMO0001";
  c.app_key = setting(conf, "app_key");
  c.app_secret = setting(conf, "app_secret");
  c.old_password = setting(conf, "old_password");
  const std::string raw = setting(broker_conf, "plugin_opt_device_DEMO0001");
  ASSERT_FALSE(raw.empty());
  ASSERT_FALSE(c.app_secret.empty());
  const std::string station_out = ts_test::read_file(demo.dir() + "/work/station.out");
  auto secrets = ts_test::signin_secrets(c, raw, station_out);
  secrets.emplace_back("old password", c.old_password);
  EXPECT_EQ(ts_test::secrets_in(out, secrets), "");
  EXPECT_NE(station_out.find("clientId:"), std::string::npos);  // the derived one was checked
}

TEST_F(DemoTest, TlsSessionPlaysOverTlsOnBothListeners) {
  Demo demo(tmp_, "demo-tls");
  ASSERT_TRUE(demo.start({"--short", "--check", "--tls"}));
  const int status = demo.wait(150s);
  const std::string out = demo.output();
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("expected replies, reports and frames seen"), std::string::npos) << out;
  EXPECT_NE(out.find("demo: mosquitto over TLS"), std::string::npos) << out;
  // Both listeners with the run's certificate, the station verifying it.
  const std::string broker_conf = ts_test::read_file(demo.dir() + "/broker/mosquitto.conf");
  EXPECT_EQ(
      ts_test::count_occurrences(broker_conf, "certfile " + demo.dir() + "/broker/server.pem"), 2)
      << broker_conf;
  const std::string station_out = ts_test::read_file(demo.dir() + "/work/station.out");
  EXPECT_NE(station_out.find("mqtt url=ssl://localhost:"), std::string::npos) << station_out;
  EXPECT_EQ(station_out.find("mqtt: tls:"), std::string::npos) << station_out;
  EXPECT_TRUE(demo.left_behind().empty());
}

TEST_F(DemoTest, SecondDemoAtOnceIsRefusedAndAnInterruptCleansUp) {
  Demo first(tmp_, "first");
  ASSERT_TRUE(first.start({"--short"}));
  ASSERT_TRUE(first.wait_output("── 1.", 90s)) << first.output();

  Demo second(tmp_, "second");
  ASSERT_TRUE(second.start({"--short"}));
  EXPECT_EQ(second.wait(30s), 1);
  EXPECT_NE(second.output().find("another demo"), std::string::npos) << second.output();
  EXPECT_FALSE(first.left_behind().empty());  // the first one is untouched

  // Ctrl-C: SIGINT to the demo's whole process group, as a terminal sends it.
  ASSERT_EQ(kill(-first.pid(), SIGINT), 0);
  EXPECT_EQ(first.wait(30s), 130);
  EXPECT_NE(first.output().find("demo: interrupted"), std::string::npos) << first.output();
  EXPECT_EQ(first.left_behind(), std::vector<std::string>{});
}

TEST_F(DemoTest, PortInUseIsNamed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  Demo demo(tmp_, "demo");
  ASSERT_TRUE(demo.start({"--port", port}));
  EXPECT_EQ(demo.wait(30s), 1);
  EXPECT_NE(demo.output().find("port " + port + " on 127.0.0.1 is in use"), std::string::npos)
      << demo.output();
  EXPECT_TRUE(demo.left_behind().empty());
  (void)close(fd);
}

}  // namespace
