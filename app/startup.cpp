// Start-up steps: the single-instance lock, provisioning files, the clock
// check and what start-up waits for. See startup.h.
#include "app/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"

namespace {

// The limit itself still counts as unset, because timeNew compares with a strict greater-than.
constexpr int64_t kClockSetAfterMs = 1743999999999LL;
constexpr int kClockChecks = 100;

// The stage main has reached (writer: main; readers: the status views).
std::atomic<int> g_stage{STAGE_BOOT};

// The current folder, absolute ("." when it cannot be told).
void current_folder(char *buf, size_t size) {
  if (getcwd(buf, size) == nullptr)
    (void)snprintf(buf, size, ".");
}

void text_serial(char *buf, size_t size) {
  char folder[512];
  current_folder(folder, sizeof folder);
  (void)snprintf(buf, size, "no serial number: no readable savedDevSn in %s (qm_test writes it)",
                 folder);
}

void text_password(char *buf, size_t size) {
  (void)snprintf(buf, size, "the MQTT password: mqttRawPassword or the device service");
}

void text_network(char *buf, size_t size) {
  (void)snprintf(buf, size,
                 "net not ready: probe hosts %s and %s do not answer (setting probe_hosts)",
                 g_settings.probe_hosts[0], g_settings.probe_hosts[1]);
}

void text_clock(char *buf, size_t size) {
  (void)snprintf(buf, size, "clock not set: the wall clock is before 2025-04-07");
}

void text_broker(char *buf, size_t size) {
  if (g_settings.mqtt_hosts_count > 0) {
    (void)snprintf(buf, size, "no broker connection: none of the %d brokers of mqtt_hosts",
                   static_cast<int>(g_settings.mqtt_hosts_count));
  } else {
    (void)snprintf(buf, size, "no broker connection: mqtt_host %s:%d", g_settings.mqtt_host,
                   static_cast<int>(g_settings.mqtt_port));
  }
}

void text_start(char *buf, size_t size) {
  (void)snprintf(buf, size, "start-up: the board, the serial lines and the threads");
}

// One row per thing start-up can wait for, by stage; the broker row is the
// cloud stage while the session is not connected.
struct waiting_row {
  const char *key;
  void (*text)(char *buf, size_t size);
};

constexpr waiting_row kWaiting[] = {
    {"start", text_start},        // STAGE_BOOT
    {"serial", text_serial},      // STAGE_SERIAL
    {"password", text_password},  // STAGE_PASSWORD
    {"network", text_network},    // STAGE_NETWORK
    {"clock", text_clock},        // STAGE_CLOCK
    {"broker", text_broker},      // STAGE_CLOUD, not connected
};
static_assert(sizeof kWaiting / sizeof kWaiting[0] == STAGE_CLOUD + 1, "one row per stage");

// The row start-up waits on now, or null.
const waiting_row *waiting_now() {
  const int stage = g_stage.load(std::memory_order_relaxed);
  if (stage < STAGE_BOOT || stage > STAGE_CLOUD)
    return nullptr;
  if (stage == STAGE_CLOUD && gauge_get(g_counters.cloud_connected) != 0)
    return nullptr;
  if (stage == STAGE_CLOUD && credentials_waiting_for_password())
    return &kWaiting[STAGE_PASSWORD];  // the sign-in waits for a raw password
  return &kWaiting[stage];
}

// The process id a lock file names ("pid <n>" line), or 0.
long lock_holder(int fd) {
  char text[128];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0)
    return 0;
  text[n] = '\0';
  const char *at = strstr(text, "pid ");
  if (at == nullptr)
    return 0;
  char *end = nullptr;
  long pid = strtol(at + 4, &end, 10);
  return end != at + 4 && pid > 0 ? pid : 0;
}

}  // namespace

int startup_lock_workdir(char *err, size_t errlen) {
  char folder[512];
  current_folder(folder, sizeof folder);
  // Never through a link, never blocking on a FIFO planted under the name.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(kStartupLockFile, O_RDWR | O_CREAT | flags, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = open(kStartupLockFile, O_RDONLY | flags);
  if (fd < 0) {
    (void)snprintf(err, errlen,
                   "workdir %s: cannot open the lock file %s: %s; running without the "
                   "single-instance lock",
                   folder, kStartupLockFile, strerror(errno));
    return -2;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)close(fd);
    (void)snprintf(err, errlen,
                   "workdir %s: %s is not a regular file; running without the single-instance "
                   "lock",
                   folder, kStartupLockFile);
    return -2;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why != EWOULDBLOCK) {
      (void)close(fd);
      (void)snprintf(err, errlen,
                     "workdir %s: cannot lock %s: %s; running without the single-instance lock",
                     folder, kStartupLockFile, strerror(why));
      return -2;
    }
    const long holder = lock_holder(fd);
    (void)close(fd);
    char who[48] = "";
    if (holder > 0)
      (void)snprintf(who, sizeof who, ", process %ld", holder);
    (void)snprintf(err, errlen,
                   "another station runs on the working folder %s (it holds the lock %s/%s%s): "
                   "not started",
                   folder, folder, kStartupLockFile, who);
    return -1;
  }
  // Held: the holder's id for the next one that finds it taken. The
  // descriptor stays open for the life of the process; the lock goes with it.
  char text[64];
  const int n =
      snprintf(text, sizeof text, "tagstation lock 1\npid %ld\n", static_cast<long>(getpid()));
  // (A lock file opened read-only, in a read-only folder, keeps what it holds.)
  if (n > 0 && ftruncate(fd, 0) == 0) {
    const ssize_t written = pwrite(fd, text, static_cast<size_t>(n), 0);
    (void)written;
  }
  return fd;
}

void startup_stage_set(startup_stage stage) {
  g_stage.store(stage, std::memory_order_relaxed);
}

startup_stage startup_stage_now() {
  return static_cast<startup_stage>(g_stage.load(std::memory_order_relaxed));
}

const char *startup_waiting_key() {
  const waiting_row *row = waiting_now();
  return row != nullptr ? row->key : "";
}

const char *startup_waiting_text(char *buf, size_t size) {
  if (size == 0)
    return buf;
  buf[0] = '\0';
  const waiting_row *row = waiting_now();
  if (row != nullptr)
    row->text(buf, size);
  return buf;
}

bool startup_clock_is_set() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  long ms = static_cast<long>(tv.tv_sec) * 1000L + static_cast<long>(tv.tv_usec) / 1000L;
  station_log("gettime:%ld\n", ms);
  return ms > kClockSetAfterMs;
}

int startup_wait_for_clock(void (*sleeper)(long ms)) {
  for (int i = 1; i <= kClockChecks; ++i) {
    if (startup_clock_is_set())
      return i;
    if (i < kClockChecks)
      sleeper(1000);
  }
  return kClockChecks;
}

int startup_read_station_sn() {
  char buf[kStationSnSize];
  size_t len = 0;
  bool more = false;
  if (station_read_file("savedDevSn", buf, sizeof buf - 1, &len, &more) != 0)
    return -1;
  station_serial_set(buf);
  if (more) {
    char shown[kStationSnSize];
    station_printable(buf, shown, sizeof shown);
    station_log("savedDevSn holds more than %zu characters: cut to %s\n", sizeof buf - 1, shown);
  }
  return 0;
}

int startup_read_saved_password() {
  char buf[kRawPasswordSize];
  size_t len = 0;
  if (station_read_file("mqttRawPassword", buf, sizeof buf - 1, &len, nullptr) != 0)
    return -1;
  if (len == 0)
    return -1;
  station_raw_password_set(buf);
  memset(buf, 0, sizeof buf);
  return 0;
}

int startup_read_light_enable() {
  char buf[8];
  size_t len = 0;
  bool more = false;
  if (station_read_file("LightEnable", buf, 7, &len, &more) != 0)
    return -1;
  bool enable = len == 6 && !more && memcmp(buf, "enable", 6) == 0;
  dispatcher_set_light_enable(enable ? 1 : 0);
  return 0;
}
