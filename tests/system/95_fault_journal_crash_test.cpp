// Crash consistency of the uplink journal: the journal in a process of its
// own (tests/journal/uplink_journal_driver: the buffer module on real files,
// the link and the confirmations driven as the MQTT library would) is
// killed with SIGKILL during a write burst, then the next start reads the
// journal back and the driver's check holds: nothing kept is lost, nothing
// confirmed is sent again, nothing twice, in order, and the buffer starts
// and serves every time.
//
// Two ways of killing: after a random line of the writer's report (a seeded
// random count; TAGSTATION_JOURNAL_KILLS trials, default 30;
// scripts/fault-journal.sh runs the long form), and at every file system
// call of a small burst in turn, by strace fault injection (a SIGKILL
// delivered when the call is made: before it takes effect).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support_common.h"

using namespace std::chrono_literals;

namespace {

constexpr char kDriver[] = TAGSTATION_JOURNAL_DRIVER;

struct trial_result {
  bool finished = false;  // the writer ran to its end (the kill came too late)
  int status = -1;        // of the check
  std::string figures;    // the check's line
};

// Runs the check on what a killed writer left in tmp: dir "up", report "report".
void check(const ts_test::TempDir &tmp, trial_result *r) {
  ts_test::Child c;
  ASSERT_TRUE(c.start({kDriver, "check", tmp.file("up"), tmp.file("report")}, {},
                      tmp.file("check.out"), tmp.path()));
  ASSERT_TRUE(c.wait_exit(30s, &r->status));
  const std::string out = ts_test::read_file(tmp.file("check.out"));
  const size_t at = out.find("check: ");
  r->figures = at != std::string::npos ? out.substr(at, out.find('\n', at) - at) : out;
  r->finished = ts_test::read_file(tmp.file("report")).find("end\n") != std::string::npos;
}

int lines(const std::string &path) {
  return ts_test::count_occurrences(ts_test::read_file(path), "\n");
}

TEST(JournalCrash, KilledAtRandomPointsOfABurstNothingKeptIsLost) {
  const int trials = ts_test::env_count("TAGSTATION_JOURNAL_KILLS", 30);
  int killed = 0;
  for (int t = 0; t < trials; ++t) {
    std::mt19937 rng(static_cast<unsigned>(t));
    const int after = std::uniform_int_distribution<int>(1, 2500)(rng);
    SCOPED_TRACE("trial " + std::to_string(t) + ", killed after report line " +
                 std::to_string(after));
    ts_test::TempDir tmp;
    {
      ts_test::Child w;
      ASSERT_TRUE(w.start({kDriver, "write", tmp.file("up"), "4000", "20", tmp.file("report")}, {},
                          tmp.file("write.out"), tmp.path()));
      ASSERT_TRUE(ts_test::wait_until([&] { return lines(tmp.file("report")) >= after; }, 30s));
      w.kill_now(SIGKILL);
      int status = 0;
      ASSERT_TRUE(w.wait_exit(10s, &status));
    }
    trial_result r;
    check(tmp, &r);
    killed += r.finished ? 0 : 1;
    EXPECT_EQ(r.status, 0) << r.figures << "\n" << ts_test::read_file(tmp.file("check.out"));
  }
  EXPECT_EQ(killed, trials) << "every kill came during the burst";
  printf("journal crash: %d kills at random points, every check held\n", killed);
}

// The environment of a driver run under strace: LeakSanitizer cannot work
// under ptrace and ends such a process with a fatal error, so a sanitized
// build leaves its leak check off there (the other checks stay on).
std::map<std::string, std::string> traced_env() {
  const char *asan = getenv("ASAN_OPTIONS");
  if (asan == nullptr)
    return {};
  return {{"ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0"}};
}

// The file system calls the writer of a small burst makes (from strace -c).
std::vector<std::string> calls_made(const ts_test::TempDir &tmp) {
  static const std::set<std::string> kFileCalls = {
      "write",     "pwrite64",   "pread64",    "read",      "openat",    "open",
      "close",     "fstat",      "newfstatat", "lseek",     "fdatasync", "fsync",
      "ftruncate", "unlinkat",   "unlink",     "renameat2", "renameat",  "mkdir",
      "mkdirat",   "getdents64", "dup",        "fcntl"};
  ts_test::Child c;
  std::vector<std::string> out;
  if (!c.start({"/usr/bin/strace", "-f", "-qq", "-c", "-o", tmp.file("summary"), kDriver, "write",
                tmp.file("up0"), "16", "4", tmp.file("report0")},
               traced_env(), tmp.file("strace.out"), tmp.path()))
    return out;
  int status = -1;
  if (!c.wait_exit(30s, &status) || status != 0)
    return out;
  std::istringstream in(ts_test::read_file(tmp.file("summary")));
  std::string line;
  const std::regex row(R"(^\s*[0-9.]+\s+[0-9.]+\s+\d+\s+\d+(\s+\d+)?\s+([a-z0-9_]+)\s*$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row) && kFileCalls.count(m[2]) != 0)
      out.push_back(m[2]);
  }
  return out;
}

TEST(JournalCrash, KilledAtEveryFileCallOfASmallBurstNothingKeptIsLost) {
  ts_test::TempDir probe;
  const auto calls = calls_made(probe);
  if (calls.empty())
    GTEST_SKIP() << "strace cannot trace here (missing, or ptrace not allowed): "
                 << ts_test::read_file(probe.file("strace.out"));
  int points = 0;
  for (const std::string &call : calls) {
    for (int n = 1; n < 2000; ++n) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      ts_test::TempDir tmp;
      {
        ts_test::Child w;
        ASSERT_TRUE(
            w.start({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                     "inject=" + call + ":signal=KILL:when=" + std::to_string(n), kDriver, "write",
                     tmp.file("up"), "16", "4", tmp.file("report")},
                    traced_env(), tmp.file("write.out"), tmp.path()));
        int status = 0;
        ASSERT_TRUE(w.wait_exit(30s, &status));
      }
      trial_result r;
      check(tmp, &r);
      EXPECT_EQ(r.status, 0) << r.figures << "\n" << ts_test::read_file(tmp.file("check.out"));
      if (r.finished)
        break;  // past the last such call: nothing was killed
      ++points;
    }
  }
  EXPECT_GT(points, 0);
  printf("journal crash: killed at %d file system calls (%zu kinds), every check held\n", points,
         calls.size());
}

}  // namespace
