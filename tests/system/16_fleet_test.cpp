// The fleet of virtual stations (scripts/fleet.sh) in its short form: five
// stations sign in from a first boot and from a simultaneous restart, a few
// seconds of workload are answered, framed and reported, the table is
// printed without any of the run's secrets, and every process the fleet
// started is gone afterwards; with --keep it stays up until Ctrl-C and then
// stops everything just the same.
//
// The fleet lists each process group it starts in DIR/groups; the guard
// below kills whatever group is still there when a test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/cloud_client.h"
#include "system/harness/cloud_station.h"
#include "system/harness/tag_rig.h"

namespace {

using namespace std::chrono_literals;

bool group_alive(pid_t pgid) {
  return pgid > 0 && (kill(-pgid, 0) == 0 || errno == EPERM);
}

// The process groups named in the fleet's groups file ("<pgid> <name>" a line).
std::vector<std::pair<pid_t, std::string>> listed_groups(const std::string &dir) {
  std::vector<std::pair<pid_t, std::string>> groups;
  std::istringstream in(ts_test::read_file(dir + "/groups"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    long pgid = 0;
    std::string name;
    if (words >> pgid >> name)
      groups.emplace_back(static_cast<pid_t>(pgid), name);
  }
  return groups;
}

class Fleet {
 public:
  Fleet(const ts_test::TempDir &tmp, const std::string &name)
      : dir_(tmp.file(name)), out_(tmp.file(name + ".out")) {}
  ~Fleet() {
    if (child_.running()) {
      child_.kill_now(SIGTERM);
      (void)child_.wait_exit(30s, nullptr);
    }
    for (const auto &g : listed_groups(dir_)) {
      if (group_alive(g.first))
        (void)kill(-g.first, SIGKILL);
    }
  }
  bool start(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/bash", TAGSTATION_SOURCE_DIR "/scripts/fleet.sh",
                                     "--no-build", "--dir", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.start(argv, {{"BUILD_DIR", TAGSTATION_BINARY_DIR}}, out_);
  }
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
  // Names of the listed groups that still have a process.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> alive;
    for (const auto &g : listed_groups(dir_)) {
      if (group_alive(g.first))
        alive.push_back(g.second);
    }
    return alive;
  }
  size_t listed() const {
    return listed_groups(dir_).size();
  }
  const std::string &dir() const {
    return dir_;
  }

 private:
  std::string dir_, out_;
  ts_test::Child child_;
};

// The fleet's tools run on Debian's python3 with python3-paho-mqtt.
bool fleet_usable(std::string *why) {
  if (std::system("/usr/bin/python3 -c 'import paho.mqtt.client' >/dev/null 2>&1") != 0) {
    *why = "Debian's python3-paho-mqtt is missing (scripts/setup.sh installs it)";
    return false;
  }
  return true;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    std::string why;
    if (!fleet_usable(&why))
      GTEST_SKIP() << why;
  }
  ts_test::TempDir tmp_;
};

TEST_F(FleetTest, FiveStationsSignInTwiceAnswerTheWorkloadAndLeaveNothingBehind) {
  Fleet fleet(tmp_, "fleet");
  ASSERT_TRUE(fleet.start({"--stations", "5", "--duration", "3", "--cmd-rate", "5", "--event-rate",
                           "2", "--press-rate", "2", "--settle", "0.5", "--check"}));
  const int status = fleet.wait(240s);
  const std::string out = fleet.output();
  ASSERT_EQ(status, 0) << out;
  for (const char *text : {
           "fleet of 5 stations",
           "first boot (asks device service)",
           "5 answered",
           "nightly restart (stored password)",
           "command -> reply",
           "command -> head frame",
           "light off -> report",
           "broker (mosquitto)",
           "stations (5)",
           "every station signed in in both storms; every command was answered ok",
           "stopped 12 processes",
       }) {
    EXPECT_NE(out.find(text), std::string::npos) << "missing: " << text << "\n" << out;
  }
  EXPECT_EQ(out.find("PROBLEM"), std::string::npos) << out;
  EXPECT_EQ(fleet.listed(), 17u);  // broker, device service, 5 modules, 2 x 5 stations
  EXPECT_EQ(fleet.left_behind(), std::vector<std::string>{});

  // Distinct serial numbers, one a station.
  std::vector<std::string> serials;
  for (int i = 0; i < 5; ++i) {
    char name[16];
    (void)snprintf(name, sizeof name, "/st/%03d", i);
    serials.push_back(ts_test::read_file(fleet.dir() + name + "/work/savedDevSn"));
    ASSERT_FALSE(serials.back().empty());
    for (int j = 0; j < i; ++j)
      EXPECT_NE(serials[static_cast<size_t>(j)], serials.back());
  }
  // None of the run's raw passwords, nor the device-service secret.
  std::vector<std::pair<std::string, std::string>> secrets;
  std::istringstream devices(ts_test::read_file(fleet.dir() + "/devices"));
  for (std::string serial, raw; devices >> serial >> raw;)
    secrets.emplace_back("raw password of " + serial, raw);
  ASSERT_EQ(secrets.size(), 5u);
  std::istringstream conf(ts_test::read_file(fleet.dir() + "/st/000/tagstation.conf"));
  for (std::string line; std::getline(conf, line);) {
    for (const char *key : {"app_secret = ", "app_key = ", "old_password = "}) {
      if (line.rfind(key, 0) == 0)
        secrets.emplace_back(key, line.substr(strlen(key)));
    }
  }
  EXPECT_EQ(secrets.size(), 8u);
  EXPECT_EQ(ts_test::secrets_in(out, secrets), "");
}

// A station that never replies (stopped for good as the workload begins):
// the cloud side sends each of its commands again with a growing wait, at
// most five times in all, then gives it up and counts it, instead of
// resending for as long as the stall lasts. A resend goes under its first
// send's id with ".<send>" added, so the test's own subscriber on the fleet's
// broker sees each command's sends.
TEST_F(FleetTest, StalledStationGetsEachCommandAtMostFiveTimesThenItIsGivenUp) {
  Fleet fleet(tmp_, "stall");
  ASSERT_TRUE(fleet.start({"--stations", "1", "--duration", "3", "--cmd-rate", "2", "--event-rate",
                           "0", "--press-rate", "0", "--settle", "0.2", "--retry-after", "0.2"}));
  ASSERT_TRUE(fleet.wait_output("(cloud side)", 60s)) << fleet.output();
  int station_port = 0, cloud_port = 0;
  const std::string out0 = fleet.output();
  const size_t at = out0.find("fleet: mosquitto 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out0;
  ASSERT_EQ(sscanf(out0.c_str() + at,
                   "fleet: mosquitto 127.0.0.1:%d (stations, sign-in checked) and 127.0.0.1:%d",
                   &station_port, &cloud_port),
            2)
      << out0;
  ts_test::CloudSubscriber commands;
  ASSERT_TRUE(commands.start(cloud_port, "iot/10045/+/message/adviceDevice", tmp_.path(), false));

  ASSERT_TRUE(fleet.wait_output("fleet: workload", 180s)) << fleet.output();
  pid_t station = -1;  // the station of the second storm: the last one listed
  for (const auto &g : listed_groups(fleet.dir())) {
    if (g.second == "station000")
      station = g.first;
  }
  ASSERT_GT(station, 0);
  ASSERT_EQ(kill(-station, SIGSTOP), 0);

  ASSERT_EQ(fleet.wait(240s), 0) << fleet.output();
  const std::string out = fleet.output();
  // Every send the broker passed on, by the command it belongs to.
  std::map<std::string, std::vector<std::string>> sends;
  for (const auto &m : commands.messages()) {
    const size_t k = m.payload.find("\"messageId\":\"");
    ASSERT_NE(k, std::string::npos) << m.payload;
    const std::string id = m.payload.substr(k + 13, m.payload.find('"', k + 13) - k - 13);
    sends[id.substr(0, id.find('.'))].push_back(id);
  }
  ASSERT_FALSE(sends.empty());
  int at_limit = 0;
  for (const auto &[first, ids] : sends) {
    EXPECT_LE(ids.size(), 5u) << first;
    if (ids.size() == 5u)
      ++at_limit;
  }
  EXPECT_GE(at_limit, 1) << "no command was sent again up to the limit\n" << out;
  // The fleet's own count of what it gave up.
  int given_up = 0;
  const size_t line = out.find("resends: ");
  ASSERT_NE(line, std::string::npos) << out;
  const size_t semi = out.find("; ", line);
  ASSERT_NE(semi, std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + semi, "; %d given up after 5 sends", &given_up), 1) << out;

  EXPECT_EQ(at_limit, given_up) << out;
  EXPECT_EQ(fleet.left_behind(), std::vector<std::string>{});
}

TEST_F(FleetTest, KeptFleetStopsEverythingOnCtrlC) {
  Fleet fleet(tmp_, "kept");
  ASSERT_TRUE(fleet.start({"--stations", "2", "--duration", "0", "--settle", "0.2", "--keep"}));
  ASSERT_TRUE(fleet.wait_output("Ctrl-C", 180s)) << fleet.output();
  const std::string out = fleet.output();
  EXPECT_NE(out.find("mosquitto_sub -h 127.0.0.1 -p "), std::string::npos) << out;
  EXPECT_NE(out.find("mosquitto_pub -h 127.0.0.1 -p "), std::string::npos) << out;
  EXPECT_NE(out.find(fleet.dir() + "/st/000"), std::string::npos) << out;
  EXPECT_EQ(fleet.left_behind().size(), 6u);  // broker, device service, 2 modules, 2 stations

  // Ctrl-C: SIGINT to the script's whole process group, as a terminal sends it.
  ASSERT_EQ(kill(-fleet.pid(), SIGINT), 0);
  EXPECT_EQ(fleet.wait(60s), 130);
  EXPECT_NE(fleet.output().find("fleet: interrupted"), std::string::npos) << fleet.output();
  EXPECT_EQ(fleet.left_behind(), std::vector<std::string>{});
}

}  // namespace
