// "1014" end to end: the station binary takes the command from the broker,
// replies, fetches the package with the real curl from a loopback HTTP
// server, waits its 15 s, checks and installs (or refuses) the package and
// always ends in the recorded sync and reboot of the simulated board. Each
// case is its own station and CTest runs them in parallel. A recording
// wrapper in front of curl shows the exact arguments curl got.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/board.h"
#include "cloud/package.h"
#include "support_common.h"
#include "system/harness/station_cmds_rig.h"

using namespace std::chrono_literals;
using ts_test::file_exists;
using ts_test::read_file;
using ts_test::write_file;

namespace {

int sh(const std::string &cmd) {
  return system(cmd.c_str());
}

struct firmware_case {
  const char *name;
  // Builds the package in www/qm_ota.zip (or nothing); returns the zip_path.
  std::function<std::string(class FirmwareRig &)> prepare;
  bool installed;
  const char *log_line;  // a line the station must have logged
  bool curl_runs;
};

class FirmwareRig {
 public:
  FirmwareRig() {
    char why[256] = {};
    EXPECT_EQ(package_generate_keys(key.c_str(), pub.c_str(), why, sizeof why), 0) << why;
    EXPECT_EQ(mkdir(rig.tmp.file("www").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(rig.tmp.file("bin").c_str(), 0755), 0);
    EXPECT_TRUE(write_file(rig.tmp.file("bin/curl"),
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" +
                               rig.tmp.file("curl.args") + "'; done\nexec /usr/bin/curl \"$@\"\n"));
    EXPECT_EQ(chmod(rig.tmp.file("bin/curl").c_str(), 0755), 0);
    rig.env["PATH"] = rig.tmp.file("bin") + ":/usr/bin:/bin";
    rig.settings["package_public_key"] = pub;
    rig.settings["package_max_bytes"] = "1048576";
    port = ts_test::free_port();
    EXPECT_TRUE(server.start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                              std::to_string(port), "--directory", rig.tmp.file("www")},
                             {}, rig.tmp.file("http.log")));
    EXPECT_TRUE(ts_test::wait_until(
        [&] {
          return sh("/usr/bin/curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) +
                    "/") == 0;
        },
        10s));
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // A package made with the zip tool from a qm_ota folder, signed with `with`.
  void package(const std::string &with, const std::string &extra_cmd = "") {
    std::string src = rig.tmp.file("src");
    ASSERT_EQ(sh("mkdir -p '" + src + "/qm_ota/sub'"), 0);
    ASSERT_TRUE(write_file(src + "/qm_ota/start.sh", "#!/bin/sh\necho new\n"));
    ASSERT_TRUE(write_file(src + "/qm_ota/F8_TAG_1.0.8.bin", std::string(5000, 'f')));
    ASSERT_TRUE(write_file(src + "/qm_ota/sub/notes.txt", "notes"));
    if (!extra_cmd.empty()) {
      ASSERT_EQ(sh("cd '" + src + "' && " + extra_cmd), 0);
    }
    std::string zip = rig.tmp.file("www/qm_ota.zip");
    ASSERT_EQ(sh("cd '" + src + "' && zip -qry '" + zip + "' qm_ota"), 0);
    if (with.empty())
      return;
    char why[256] = {};
    ASSERT_EQ(package_sign(with.c_str(), zip.c_str(), zip.c_str(), why, sizeof why), 0) << why;
  }
  std::vector<std::string> curl_args() const {
    std::vector<std::string> args;
    std::string all = read_file(rig.tmp.file("curl.args"));
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  ts_test::CmdRig rig;
  std::string key = rig.tmp.file("release.pem");
  std::string pub = rig.tmp.file("release.pub");
  std::string other = rig.tmp.file("other.pem");
  int port = 0;
  ts_test::Child server;
};

std::string quote(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const firmware_case kCases[] = {
    {"SignedPackageIsInstalled",
     [](FirmwareRig &f) {
       f.package(f.key);
       return f.url("/qm_ota.zip");
     },
     true, "package installed", true},
    {"OtherKey",
     [](FirmwareRig &f) {
       char why[256] = {};
       EXPECT_EQ(package_generate_keys(f.other.c_str(), f.rig.tmp.file("other.pub").c_str(), why,
                                       sizeof why),
                 0);
       f.package(f.other);
       return f.url("/qm_ota.zip");
     },
     false, "package refused: package signature does not verify", true},
    {"Unsigned",
     [](FirmwareRig &f) {
       f.package("");
       return f.url("/qm_ota.zip");
     },
     false, "package refused: end-of-central-directory record is not where", true},
    {"SymbolicLink",
     [](FirmwareRig &f) {
       f.package(f.key, "ln -s /etc qm_ota/etc");
       return f.url("/qm_ota.zip");
     },
     false, "package refused: entry", true},
    {"DownloadFailure", [](FirmwareRig &f) { return f.url("/missing.zip"); }, false,
     "package refused:", true},
    {"UnreachableServer",
     [](FirmwareRig &) {
       return "http://127.0.0.1:" + std::to_string(ts_test::free_port()) + "/qm_ota.zip";
     },
     false, "package download failed: curl status 7", true},
    {"EmptyZipPath", [](FirmwareRig &) { return std::string(); }, false,
     "package download refused: zipPath does not begin with http:// or https://", false},
    {"OptionLikeZipPath", [](FirmwareRig &) { return std::string("-K/etc/passwd"); }, false,
     "package download refused: zipPath does not begin with http:// or https://", false},
    {"FileListZipPath", [](FirmwareRig &) { return std::string("@/etc/passwd"); }, false,
     "package download refused: zipPath does not begin with http:// or https://", false},
    {"UnreadableKey",
     [](FirmwareRig &f) {
       f.package(f.key);
       f.rig.settings["package_public_key"] = f.rig.tmp.file("no-such.pub");
       return f.url("/qm_ota.zip");
     },
     false, "package refused: public key", true},
};

void PrintTo(const firmware_case &c, std::ostream *os) {
  *os << c.name;
}

class Firmware : public ::testing::TestWithParam<firmware_case> {};

TEST_P(Firmware, EndsInTheRecordedReboot) {
  const firmware_case &c = GetParam();
  FirmwareRig f;
  std::string zip_path = c.prepare(f);
  // Leftovers of an earlier install are emptied with the ota folder.
  ASSERT_EQ(mkdir(f.rig.work("ota").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(f.rig.work("ota/F8_OLD_1.0.1.bin"), "old"));
  ASSERT_TRUE(write_file(f.rig.work("start.sh"), "#!/bin/sh\necho old\n"));
  ASSERT_TRUE(f.rig.start()) << f.rig.output();

  std::string data = "{\"needWifi\":\"0\",\"zipPath\":\"" + quote(zip_path) +
                     "\",\"installType\":\"1\",\"immediately\":\"1\",\"installTime\":\"0\","
                     "\"version\":\"1.1.13\"}";
  ASSERT_TRUE(f.rig.command("1014", data, "fw-1"));
  std::string reply;
  ASSERT_TRUE(f.rig.wait_reply("fw-1", 20s, &reply)) << f.rig.output();
  EXPECT_NE(reply.find("\"ok\""), std::string::npos) << reply;

  int status = 0;
  ASSERT_TRUE(f.rig.wait_exit(60s, &status)) << f.rig.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  const std::string out = f.rig.output();
  EXPECT_NE(out.find(c.log_line), std::string::npos) << out;
  EXPECT_NE(out.find("zipPath:" + zip_path + "\n"), std::string::npos);
  const std::string board = f.rig.board_log();
  // Other threads keep driving the board meanwhile (even between the
  // recorded reboot and the end of the process), so look for the pair.
  const size_t reboot_at = board.rfind("\nreboot\n");
  ASSERT_NE(reboot_at, std::string::npos) << board;
  const size_t sync_at = board.rfind("\nsync\n", reboot_at);
  EXPECT_NE(sync_at, std::string::npos) << board;
  EXPECT_EQ(ts_test::count_occurrences(board, "\nreboot\n"), 1);

  EXPECT_FALSE(file_exists(f.rig.work("ota/F8_OLD_1.0.1.bin")));
  EXPECT_FALSE(file_exists(f.rig.work("ota/start.sh")));
  if (c.installed) {
    EXPECT_EQ(read_file(f.rig.work("ota/F8_TAG_1.0.8.bin")), std::string(5000, 'f'));
    EXPECT_EQ(read_file(f.rig.work("ota/sub/notes.txt")), "notes");
    EXPECT_EQ(read_file(f.rig.work("start.sh")), "#!/bin/sh\necho new\n");
  } else {
    EXPECT_FALSE(file_exists(f.rig.work("ota/F8_TAG_1.0.8.bin")));
    EXPECT_EQ(read_file(f.rig.work("start.sh")), "#!/bin/sh\necho old\n");
    EXPECT_EQ(ts_test::count_occurrences(out, "package refused:"), 1) << out;
    EXPECT_EQ(ts_test::count_occurrences(out, "package installed"), 0) << out;
  }
  auto args = f.curl_args();
  if (c.curl_runs) {
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[8], f.rig.work("ota/qm_ota.zip"));
    EXPECT_EQ(args[9], "--url");
    EXPECT_EQ(args[10], zip_path);
  } else {
    EXPECT_TRUE(args.empty());
  }
  // Nothing of the staging folder is left behind.
  EXPECT_EQ(sh("ls -a '" + f.rig.work("ota") + "' | grep -q unpack"), 256);
}

INSTANTIATE_TEST_SUITE_P(Cases, Firmware, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// report_firmware_outcome: with 1 the cloud hears at once whether the
// package was installed or refused, and why, under the "1014"'s id and
// before the reboot; with 0 (the default) nothing, and a refused package
// shows only as an unchanged version in the next station report.
struct outcome_case {
  const char *name;
  const char *setting;
  bool sign_with_release_key;
  const char *data;  // the report's "data" object as the station writes it
};

const outcome_case kOutcomeCases[] = {
    {"InstalledReported", "1", true,
     R"({ "version": "1.1.13", "result": "installed", "reason": "" })"},
    {"RefusedReported", "1", false,
     R"({ "version": "1.1.13", "result": "refused", "reason": "package signature does not verify" })"},
    {"InstalledNotReported", "0", true, nullptr},
    {"RefusedNotReported", "0", false, nullptr},
};

void PrintTo(const outcome_case &c, std::ostream *os) {
  *os << c.name;
}

class FirmwareOutcome : public ::testing::TestWithParam<outcome_case> {};

TEST_P(FirmwareOutcome, IsReportedOnlyWhenAskedFor) {
  const outcome_case &c = GetParam();
  FirmwareRig f;
  if (c.sign_with_release_key) {
    f.package(f.key);
  } else {
    char why[256] = {};
    ASSERT_EQ(package_generate_keys(f.other.c_str(), f.rig.tmp.file("other.pub").c_str(), why,
                                    sizeof why),
              0);
    f.package(f.other);
  }
  f.rig.settings["report_firmware_outcome"] = c.setting;
  ASSERT_TRUE(f.rig.start()) << f.rig.output();
  const std::string data = "{\"zipPath\":\"" + f.url("/qm_ota.zip") + "\",\"version\":\"1.1.13\"}";
  ASSERT_TRUE(f.rig.command("1014", data, "fw-1"));
  int status = 0;
  ASSERT_TRUE(f.rig.wait_exit(60s, &status)) << f.rig.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  std::string report;
  if (c.data != nullptr) {
    ASSERT_TRUE(f.rig.wait_report("fw-1", 10s, &report)) << f.rig.output();
    EXPECT_NE(
        report.find(std::string("\"msg\": { \"data\": ") + c.data + ", \"msgType\": \"9009\" } }"),
        std::string::npos)
        << report;
    EXPECT_EQ(report.find("{ \"deviceId\": \"SN0001\", \"messageId\": \"fw-1\", \"productId\": "
                          "\"10045\", \"timestamp\": \""),
              0u)
        << report;
    return;
  }
  // Whatever the station sent before it went down is at the subscriber
  // once a message sent after it is.
  ASSERT_TRUE(ts_test::cloud_publish(f.rig.broker.port(), ts_test::kRigReportTopic,
                                     R"({"messageId": "after-reboot"})"));
  ASSERT_TRUE(f.rig.wait_report("after-reboot", 10s, &report));
  EXPECT_FALSE(f.rig.wait_report("fw-1", 0ms, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The URL reaches curl as one argument, unchanged, and no shell ever sees
// it; the other values are only logged, even when they are not numbers.
// (A double quote cannot take part: the data text that the dispatcher hands
// over is the unescaped object text, which a raw quote breaks.)
TEST(FirmwareInput, HostileZipPathAndMalformedValues) {
  FirmwareRig f;
  const std::string zip_path =
      f.url("/a b/'q';touch " + f.rig.tmp.file("pwned") + ";$(touch " + f.rig.tmp.file("pwned2") +
            ")`touch " + f.rig.tmp.file("pwned3") + "`");
  ASSERT_TRUE(f.rig.start()) << f.rig.output();
  std::string data = "{\"needWifi\":\"abc\",\"zipPath\":\"" + quote(zip_path) +
                     "\",\"installType\":[1],\"immediately\":{},\"installTime\":\"99999999999\"}";
  ASSERT_TRUE(f.rig.command("1014", data, "fw-2"));
  int status = 0;
  ASSERT_TRUE(f.rig.wait_exit(60s, &status)) << f.rig.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  auto args = f.curl_args();
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[10], zip_path);
  EXPECT_FALSE(file_exists(f.rig.tmp.file("pwned")));
  EXPECT_FALSE(file_exists(f.rig.tmp.file("pwned2")));
  EXPECT_FALSE(file_exists(f.rig.tmp.file("pwned3")));
  const std::string out = f.rig.output();
  EXPECT_NE(out.find("needWifi:0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("package refused:"), std::string::npos) << out;
}

TEST(FirmwareInput, OverlongZipPathIsRefusedBeforeCurl) {
  FirmwareRig f;
  ASSERT_TRUE(f.rig.start()) << f.rig.output();
  std::string data = "{\"zipPath\":\"" + f.url("/" + std::string(600, 'a')) + "\"}";
  ASSERT_TRUE(f.rig.command("1014", data, "fw-3"));
  int status = 0;
  ASSERT_TRUE(f.rig.wait_exit(60s, &status)) << f.rig.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  EXPECT_NE(f.rig.output().find("zipPath:\n"), std::string::npos);
  EXPECT_NE(f.rig.output().find("package download refused"), std::string::npos);
  EXPECT_TRUE(f.curl_args().empty());
}

// A package server whose answer never ends and announces no size.
const char kEndlessServer[] = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'application/zip')
        self.end_headers()
        block = bytes(65536)
        try:
            while True:
                self.wfile.write(block)
        except OSError:
            pass
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

// A small tmpfs over a folder, unmounted on destruction; `mounted` is false
// where the test may not mount (then the folder stays an ordinary one).
struct SmallDisk {
  std::string path;
  bool mounted = false;
  SmallDisk(const std::string &p, const char *size) : path(p) {
    std::filesystem::create_directories(path);
    mounted = mount("tagstation-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    (std::string("mode=0755,size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted)
      (void)umount2(path.c_str(), MNT_DETACH);
  }
};

std::string day_logs(const std::string &dir) {
  std::string all;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("Log.", 0) == 0)
      all += read_file(e.path());
  }
  return all;
}

// An endless answer into an 8 MiB working folder: curl stops at the
// archive limit (package_max_bytes 1 MiB + 1 MiB), the archive is removed
// at once, and after the reboot the station stores its light state, its
// start-up time and its log as before. Before, the answer filled the
// folder, the archive stayed, and the next "1001" was answered "light
// state not saved".
TEST(FirmwareDownload, EndlessAnswerOnASmallDiskLeavesTheStationWhole) {
  FirmwareRig f;
  SmallDisk disk(f.rig.work(""), "8m");
  if (!disk.mounted)
    std::cerr << "no tmpfs here (" << strerror(errno) << "): checking the limit only\n";
  ASSERT_TRUE(write_file(f.rig.tmp.file("endless.py"), kEndlessServer));
  const int port = ts_test::free_port();
  ts_test::Child endless;
  ASSERT_TRUE(
      endless.start({"/usr/bin/python3", f.rig.tmp.file("endless.py"), std::to_string(port)}, {},
                    f.rig.tmp.file("endless.log")));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/qm_ota.zip";
  ASSERT_TRUE(
      ts_test::wait_until([&] { return sh("/usr/bin/curl -s -I -o /dev/null " + url) == 0; }, 10s));

  ASSERT_TRUE(f.rig.start()) << f.rig.output();
  ASSERT_TRUE(
      f.rig.command("1014", "{\"zipPath\":\"" + url + "\",\"version\":\"1.1.13\"}", "fw-big"));
  std::string reply;
  ASSERT_TRUE(f.rig.wait_reply("fw-big", 20s, &reply)) << f.rig.output();
  int status = 0;
  ASSERT_TRUE(f.rig.wait_exit(60s, &status)) << f.rig.output();
  EXPECT_EQ(status, kSimRebootExitStatus);
  EXPECT_NE(f.rig.output().find(
                "package download refused: archive larger than the limit of 2097152 bytes\n"),
            std::string::npos)
      << f.rig.output();
  EXPECT_FALSE(file_exists(f.rig.work("ota/qm_ota.zip")));
  EXPECT_EQ(sh("ls -a '" + f.rig.work("ota") + "' | grep -q unpack"), 256);

  // The board came back.
  ASSERT_TRUE(f.rig.start()) << f.rig.output();
  ASSERT_TRUE(f.rig.command("1001", "{}", "dis-1"));
  ASSERT_TRUE(f.rig.wait_reply("dis-1", 20s, &reply)) << f.rig.output();
  EXPECT_NE(reply.find("\"ok\""), std::string::npos) << reply;
  EXPECT_EQ(read_file(f.rig.work("LightEnable")), "disable");
  EXPECT_TRUE(
      ts_test::wait_until([&] { return !read_file(f.rig.work("startUpTime")).empty(); }, 10s));
  EXPECT_TRUE(ts_test::wait_until(
      [&] {
        std::string logs = day_logs(f.rig.work(""));
        return logs.find("1014 update fw") != std::string::npos &&
               logs.find("package download refused") != std::string::npos &&
               logs.find("1001 dev disable") != std::string::npos;
      },
      10s))
      << day_logs(f.rig.work(""));
  f.rig.stop_station();
}

#ifdef TAGSTATION_PKGSIGN
// The release tool runs the station's checks: an archive from Python's
// zipfile (type bits 0) verifies, as the station installs it, and one that
// names a file twice is refused. Before, the first was refused too, so a
// release pipeline in Python could not publish.
TEST(ReleaseTool, PkgsignVerifyTakesPythonArchivesAndRefusesNamesGivenTwice) {
  ts_test::TempDir tmp;
  const std::string tool = TAGSTATION_PKGSIGN;
  ASSERT_EQ(sh("'" + tool + "' genkey '" + tmp.file("r.pem") + "' '" + tmp.file("r.pub") + "'"), 0);
  struct tool_case {
    const char *what;
    const char *second_name;
    int status;
    const char *said;
  };
  const tool_case cases[] = {
      {"writestr defaults", "qm_ota/F8_TAG_2.0.1.bin", 0, "verifies"},
      {"a name given twice", "qm_ota/start.sh", 1, "refused: entry 1 repeats the name of entry 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = tmp.file("py.zip");
    ASSERT_TRUE(write_file(tmp.file("mk.py"),
                           "import sys, warnings, zipfile\nwarnings.simplefilter('ignore')\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                           "    z.writestr('qm_ota/start.sh', '#!/bin/sh\\n')\n"
                           "    z.writestr(sys.argv[2], 'x')\n"));
    ASSERT_EQ(sh("python3 '" + tmp.file("mk.py") + "' '" + zip + "' '" + c.second_name + "'"), 0);
    ASSERT_EQ(sh("'" + tool + "' sign '" + tmp.file("r.pem") + "' '" + zip + "'"), 0);
    int rc = sh("'" + tool + "' verify '" + tmp.file("r.pub") + "' '" + zip + "' >'" +
                tmp.file("out") + "' 2>&1");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), c.status);
    EXPECT_NE(read_file(tmp.file("out")).find(c.said), std::string::npos)
        << read_file(tmp.file("out"));
  }
}
#endif

}  // namespace
