// Housekeeping: watchdog, nightly reboot, log pruning. See housekeeping.h.
//
// Threads: "watchdog", "reboot", "removelog" run the loops; main runs
// watchdog_enable. Board commands go through board_system; every
// wall-clock read goes through the station clock seam.
#include "app/housekeeping.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/board.h"
#include "base/clock.h"
#include "base/day.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/uplink_messages.h"

namespace {

constexpr char kLogTimeFile[] = "logTime";
// The daily reboot time has come (writer and reader: the reboot thread).
std::atomic<uint8_t> housekeeping_reboot_now{0};
constexpr int kLogFilesKept = 2;
constexpr int kPruneCheckSeconds = 3600;
// With log_max_mb set, the size of the logs is checked this often, so they
// outgrow the bound by at most a minute's lines.
constexpr int kSizeCheckSeconds = 60;

// The day whose log file alone was found over log_max_mb, so that is said
// once a day, not every minute (pruning thread only).
char g_over_bound_day[16] = {};

// A plain file "Log.*" of the working folder, with its size.
struct log_file {
  std::string name;
  int64_t bytes;
};

// The plain files named "Log.*" in the working folder, in name order (the
// oldest date first). False when the folder cannot be listed.
bool list_log_files(std::vector<log_file> *out) {
  dir_guard d(opendir("."));
  if (d == nullptr)
    return false;
  while (struct dirent *e = readdir(d.get())) {
    if (strncmp(e->d_name, "Log.", 4) != 0)
      continue;
    struct stat st {};
    if (lstat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    out->push_back(log_file{e->d_name, static_cast<int64_t>(st.st_size)});
  }
  std::sort(out->begin(), out->end(),
            [](const log_file &a, const log_file &b) { return a.name < b.name; });
  return true;
}

}  // namespace

void watchdog_enable() {
  (void)board_system("echo 1 > /sys/class/gpio/export");
  (void)board_system("echo 112 > /sys/class/gpio/export");
  (void)board_system("echo out > /sys/class/gpio/gpio1/direction");
  (void)board_system("echo out > /sys/class/gpio/gpio112/direction");
  (void)board_system("echo 1 > /sys/class/gpio/gpio1/value");
  station_log("enable watchdog\n");
  (void)board_system("echo 1 > /sys/class/gpio/gpio112/value");
}

void watchdog_feed() {
  for (;;) {
    (void)board_system("echo 0 > /sys/class/gpio/gpio112/value");
    pause_ms(100);
    (void)board_system("echo 1 > /sys/class/gpio/gpio112/value");
    pause_ms(1000);
  }
}

bool housekeeping_reboot_time_reached() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  time_t sec = tv.tv_sec;
  struct tm local {};
  if (localtime_r(&sec, &local) == nullptr)
    return false;
  if (local.tm_hour != 0 || local.tm_min != 0 || local.tm_sec != 10)
    return false;
  housekeeping_reboot_now.store(1);
  station_log("prepare to reboot\n");
  return true;
}

void housekeeping_reboot() {
  while (housekeeping_reboot_now.load() == 0) {
    if (housekeeping_reboot_time_reached())
      break;
    pause_ms(1000);
  }
  // Reports still in flight go out before the board goes down.
  (void)mqtt_utils_wait_all_delivered(kRebootDeliveryWaitMs);
  mqtt_utils_announce_offline();
  (void)board_system("reboot");
}

int housekeeping_prune_check() {
  int64_t now = clock_epoch_s();
  char now_text[32];
  (void)snprintf(now_text, sizeof now_text, "%ld", static_cast<long>(now));
  char saved_text[kTimeFileCap + 1];
  if (station_read_file(kLogTimeFile, saved_text, kTimeFileCap, nullptr, nullptr) != 0) {
    (void)file_replace_atomic(kLogTimeFile, now_text, static_cast<unsigned>(strlen(now_text)),
                              0644);
    if (station_read_file(kLogTimeFile, saved_text, kTimeFileCap, nullptr, nullptr) != 0) {
      station_log("logTime cannot be read or written, no pruning\n");
      return -1;
    }
  }
  long saved = text_leading_int(saved_text);
  char shown[kTimeFileCap + 1];
  station_printable(saved_text, shown, sizeof shown);
  station_log("now=%ld,saved=%ld,nowtime=%s,savedtime=%s\n", static_cast<long>(now), saved,
              now_text, shown);
  if (now - saved <= kPruneAfterSeconds)
    return 0;
  (void)file_replace_atomic(kLogTimeFile, now_text, static_cast<unsigned>(strlen(now_text)), 0644);
  do_removelog();
  return 1;
}

int housekeeping_prune_by_size() {
  const int32_t max_mb = g_settings.log_max_mb;
  if (max_mb <= 0)
    return 0;
  const int64_t bound = static_cast<int64_t>(max_mb) * 1024 * 1024;
  std::vector<log_file> files;
  if (!list_log_files(&files))
    return 0;
  int64_t total = 0;
  for (const log_file &f : files)
    total += f.bytes;
  if (total <= bound)
    return 0;
  char day[16] = {};
  day_string(day, sizeof day);
  const std::string today = std::string("Log.") + day;
  int removed = 0;
  for (const log_file &f : files) {
    if (total <= bound)
      break;
    if (f.name == today)
      continue;  // the file being written is never removed
    if (unlink(f.name.c_str()) != 0)
      continue;
    station_log("logs hold %lld bytes, over log_max_mb = %d: removed %s (%lld bytes)\n",
                static_cast<long long>(total), static_cast<int>(max_mb), f.name.c_str(),
                static_cast<long long>(f.bytes));
    total -= f.bytes;
    ++removed;
  }
  if (total > bound && strcmp(g_over_bound_day, day) != 0) {
    (void)snprintf(g_over_bound_day, sizeof g_over_bound_day, "%s", day);
    station_log("log %s alone holds %lld bytes, over log_max_mb = %d; kept, as the day's log\n",
                today.c_str(), static_cast<long long>(total), static_cast<int>(max_mb));
  }
  if (removed > 0)
    log_file_reopen();
  return removed;
}

void housekeeping_check_secret_files() {
  const settings_file_info *f = settings_file();
  if (f->found)
    (void)station_warn_exposed("settings file", f->path, f->mode, f->uid);
  (void)station_warn_exposed_file("password file", "mqttRawPassword");
}

void housekeeping_prune_logs() {
  housekeeping_check_secret_files();
  for (;;) {
    (void)housekeeping_prune_check();
    // Between two checks of logTime: the size bound, once a minute when
    // one is set.
    for (int waited = 0; waited < kPruneCheckSeconds;) {
      (void)housekeeping_prune_by_size();
      const int step = g_settings.log_max_mb > 0 ? kSizeCheckSeconds : kPruneCheckSeconds;
      pause_ms(step * 1000L);
      waited += step;
    }
  }
}

void do_removelog() {
  station_log("%s\n", "do_removelog");
  // The log files are the plain files named "Log.*" in the working folder;
  // listing them here keeps names with blanks and folders named "Log.*" from
  // ever removing anything else.
  dir_guard d(opendir("."));
  if (d == nullptr) {
    station_log("logcount unknown, not remove\n");
    return;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d.get())) {
    if (strncmp(e->d_name, "Log.", 4) != 0)
      continue;
    struct stat st {};
    if (lstat(e->d_name, &st) != 0 || S_ISDIR(st.st_mode))
      continue;
    names.emplace_back(e->d_name);
  }
  d.reset();
  int count = static_cast<int>(names.size());
  station_log("logcount:%d\n", count);
  if (count < kLogFilesKept + 1) {
    station_log("logcount less than 3,not remove\n");
    return;
  }
  std::sort(names.begin(), names.end());
  char command[64];
  (void)snprintf(command, sizeof command, "ls Log.*|head -%d|xargs rm -fr", count - kLogFilesKept);
  station_log("%s\n", command);
  for (int i = 0; i < count - kLogFilesKept; ++i)
    (void)unlink(names[static_cast<size_t>(i)].c_str());
  // The log writer may hold one of the removed files (today's, when the
  // clock was set back behind the newest names): the next line opens the
  // day's file afresh.
  log_file_reopen();
}

bool housekeeping_reboot_due() {
  return housekeeping_reboot_now.load() != 0;
}

void housekeeping_reset_for_tests() {
  housekeeping_reboot_now.store(0);
}

void *thread_feed_watchdog(void *) {
  (void)prctl(PR_SET_NAME, "watchdog", 0, 0, 0);
  watchdog_feed();
}

void *thread_reboot(void *) {
  (void)prctl(PR_SET_NAME, "reboot", 0, 0, 0);
  housekeeping_reboot();
  return nullptr;
}

void *thread_removelog(void *) {
  (void)prctl(PR_SET_NAME, "removelog", 0, 0, 0);
  housekeeping_prune_logs();
}
