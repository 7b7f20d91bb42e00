// The station's small files replaced again and again in the working folder,
// by the station's own functions, for the power-cut replay
// (tests/powercut/replay.py):
//
//   replace_driver write <count> <report>
//     Rounds 1..count, in the current folder: LightEnable (as the light
//     command stores it: file_replace_atomic), logTime (as the daily log
//     check stores it), startUpTime (station_save_start_time) and a renewed raw
//     password (credentials_replace_password: the stored one set aside as
//     raw_password.refused, then the new one stored). After each
//     replacement returns, one line goes to the report: "<file> <round>".
//   replace_driver check <report>
//     What a power cut left in the current folder: every file whole and
//     holding one round's text, no older than the last round the report
//     names for it; the set-aside password the one before the stored one,
//     or the same. Prints one line per file (never a password's text);
//     exit status 0 when all hold.
//
// Round k writes "<k>" to LightEnable and logTime, the password "pw-<k>"
// (test values, not secrets of any station); the folder starts with round 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "base/file_io.h"
#include "base/station_files.h"
#include "cloud/credentials.h"

namespace {

int g_report = -1;

void say(const char *file, int round) {
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %d\n", file, round);
  if (write(g_report, line, static_cast<size_t>(n)) != n)
    _exit(4);
}

int run_write(int count, const char *report) {
  g_report = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_report < 0)
    return 2;
  for (int k = 1; k <= count; ++k) {
    char text[32];
    const int n = snprintf(text, sizeof text, "%d", k);
    if (file_replace_atomic("LightEnable", text, static_cast<unsigned>(n), 0644) != 0)
      return 3;
    say("LightEnable", k);
    if (file_replace_atomic("logTime", text, static_cast<unsigned>(n), 0644) != 0)
      return 3;
    say("logTime", k);
    if (station_save_start_time() != 0)
      return 3;
    say("startUpTime", k);
    char pw[32];
    (void)snprintf(pw, sizeof pw, "pw-%d", k);
    if (credentials_replace_password(pw, 3) != 0)
      return 3;
    say("password", k);
  }
  return 0;
}

// The round a file's text names ("<k>", or "pw-<k>" with prefix), or -1
// when it is missing, empty, torn or not one a round wrote.
int round_of(const char *path, const char *prefix) {
  char buf[64];
  size_t len = 0;
  bool more = false;
  if (station_read_file(path, buf, sizeof buf - 1, &len, &more) != 0 || len == 0 || more)
    return -1;
  const size_t p = strlen(prefix);
  if (strncmp(buf, prefix, p) != 0 || buf[p] == '\0')
    return -1;
  char *end = nullptr;
  const long k = strtol(buf + p, &end, 10);
  return *end == '\0' && k >= 0 ? static_cast<int>(k) : -1;
}

int run_check(const char *report) {
  std::map<std::string, int> last;  // the last round the report names for each file
  std::ifstream in(report);
  std::string file;
  int k = 0;
  while (in >> file >> k)
    last[file] = k;
  int bad = 0;
  auto expect = [&](const char *name, int got, int at_least) {
    const bool ok = got >= 0 && got >= at_least;
    printf("%s: round %d, reported %d: %s\n", name, got, at_least, ok ? "ok" : "FAILED");
    bad += ok ? 0 : 1;
  };
  expect("LightEnable", round_of("LightEnable", ""), last["LightEnable"]);
  expect("logTime", round_of("logTime", ""), last["logTime"]);
  // startUpTime holds wall-clock seconds: whole digits, any round.
  expect("startUpTime", round_of("startUpTime", "") > 0 ? 1 : -1, 0);
  const int stored = round_of("mqttRawPassword", "pw-");
  expect("mqttRawPassword", stored, last["password"]);
  const int aside = round_of(kRefusedPasswordFile, "pw-");
  const bool pair =
      stored == 0 ? aside == -1 || aside == 0 : aside == stored - 1 || aside == stored;
  printf("%s: round %d beside %d: %s\n", kRefusedPasswordFile, aside, stored,
         pair ? "ok" : "FAILED");
  bad += pair ? 0 : 1;
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "write") == 0)
    return run_write(static_cast<int>(strtol(argv[2], nullptr, 10)), argv[3]);
  if (argc == 3 && strcmp(argv[1], "check") == 0)
    return run_check(argv[2]);
  fprintf(stderr, "usage: %s write <count> <report>\n       %s check <report>\n", argv[0], argv[0]);
  return 2;
}
