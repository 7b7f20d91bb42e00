// Descriptors of the real station binary: every one it holds is opened
// close-on-exec, so the programs it starts (curl for the device service,
// the shell of the board commands, unzip) inherit none of them. The serial
// lines used to be opened without O_CLOEXEC, and the device-service curl
// held all three lines to the radio module while it ran.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support_common.h"
#include "system/harness/devservice_fixture.h"
#include "system/harness/station_harness.h"
#include "system/harness/vradio_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr char kAppKey[] = "AK-descriptor-test-key";
constexpr char kAppSecret[] = "AS-descriptor-test-secret-000000";
constexpr char kOldPassword[] = "13579";

// The descriptor numbers a process holds, each with what it names.
std::vector<std::pair<int, std::string>> descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    int fd = -1;
    if (sscanf(e.path().filename().c_str(), "%d", &fd) != 1)
      continue;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    out.emplace_back(fd, target);
  }
  return out;
}

// The close-on-exec flag of one descriptor, from /proc/<pid>/fdinfo/<fd>
// ("flags:" in octal; O_CLOEXEC is 02000000). -1 when unreadable.
int cloexec(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    unsigned long flags = 0;
    if (sscanf(line.c_str(), "flags: %lo", &flags) == 1)
      return (flags & 02000000UL) != 0 ? 1 : 0;
  }
  return -1;
}

// The station's child processes named `comm` (direct children only).
std::vector<pid_t> children_named(pid_t pid, const std::string &comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
    std::istringstream in(ts_test::read_file(t.path().string() + "/children"));
    for (pid_t child = 0; in >> child;) {
      std::string name = ts_test::read_file("/proc/" + std::to_string(child) + "/comm");
      if (name == comm + "\n")
        out.push_back(child);
    }
  }
  return out;
}

TEST(Descriptors, DeviceServiceCurlInheritsNoSerialLine) {
  ts_test::TempDir tmp;
  ts_test::Vradio vradio;
  ASSERT_TRUE(vradio.start()) << ts_test::read_file(vradio.output_path());
  ts_test::DevService service(tmp.file("service"));
  ts_test::DevServiceOptions o;
  o.app_key = kAppKey;
  o.app_secret = kAppSecret;
  o.serial = "TS0001";
  o.old_password = kOldPassword;
  o.password = "RAW-descriptor-test-password";
  o.mode = "slow";  // curl stays alive long enough to be looked at
  o.delay_s = 4;
  ASSERT_TRUE(service.start(o));

  ts_sys::Station st;
  st.set("uart_send", vradio.send_path());
  st.set("uart_recv_data", vradio.data_path());
  st.set("uart_recv_back", vradio.back_path());
  st.set("device_service_url", service.url());
  st.set("app_key", kAppKey);
  st.set("app_secret", kAppSecret);
  st.set("old_password", kOldPassword);
  st.env("CURL_CA_BUNDLE", service.ca_bundle());
  ASSERT_EQ(std::remove(st.work_file("mqttRawPassword").c_str()), 0);
  ASSERT_TRUE(st.start());
  ASSERT_TRUE(st.wait_for("send_request:")) << st.output();
  std::vector<pid_t> curl;
  ASSERT_TRUE(
      ts_test::wait_until([&] { return !(curl = children_named(st.pid(), "curl")).empty(); }, 3s))
      << st.output();

  // The station holds the three lines, and every descriptor close-on-exec
  // (those it inherited from the test included).
  int lines = 0;
  std::set<std::string> held;
  for (const auto &[fd, target] : descriptors(st.pid())) {
    if (fd <= 2)
      continue;
    EXPECT_EQ(cloexec(st.pid(), fd), 1) << "station descriptor " << fd << " -> " << target;
    if (target.rfind("/dev/pts/", 0) == 0)
      lines++;
    held.insert(target);
  }
  EXPECT_EQ(lines, 3) << "the station holds its three serial lines";
  // Beside its standard input, output and error curl holds only what it
  // opened itself (its connection, the CA file): no line, nothing of the
  // station's.
  for (const auto &[fd, target] : descriptors(curl[0])) {
    if (fd <= 2)
      continue;
    EXPECT_EQ(target.rfind("/dev/pts/", 0), std::string::npos)
        << "curl holds a serial line: descriptor " << fd << " -> " << target;
    EXPECT_EQ(held.count(target), 0u) << "curl inherited descriptor " << fd << " -> " << target;
  }
  // The answer is taken all the same.
  EXPECT_TRUE(st.wait_for("net ok", 10s)) << st.output();
  EXPECT_EQ(ts_test::read_file(st.work_file("mqttRawPassword")), o.password);
}

}  // namespace
