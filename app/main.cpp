// The station process: settings, board preparation, the thread set, the
// start-up waits, then the operator console on standard input for ever.
// Arguments: --version and --help print and end; any other is refused. The
// working folder's lock (startup_lock_workdir) is taken before anything in
// the folder is touched, so a second station there ends at once.
//
// Runs on the process's main thread. Writes stationsn, raw_password and
// light_enabled once each (app/startup.cpp) while workers 1 to 11 already
// run; after the MQTT thread starts it touches shared state only through
// console commands. There is no orderly shutdown: the process ends when the
// board reboots (on the simulated board with kSimRebootExitStatus).
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/command.h"
#include "app/control_socket.h"
#include "app/housekeeping.h"
#include "app/metrics.h"
#include "app/startup.h"
#include "app/status_view.h"
#include "base/board.h"
#include "base/counters.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/ping.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/reports.h"
#include "cloud/uplink_buffer.h"
#include "link/led_ota.h"
#include "link/report_sink.h"
#include "link/serial_lines.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"

namespace {

struct worker {
  void *(*entry)(void *);
  const char *fail;
  const char *success;
};

// Threads in creation order: the first workers, the reader of each serial
// line (kSerialLines, in its order), the other workers; the mqtt thread
// starts after the waits.
const worker kFirstWorkers[] = {
    {thread_feed_watchdog, "pthread_create watchdog fail\n", "pthread_create watchdog success\n"},
    {thread_reboot, "pthread_create reboot fail\n", "pthread_create reboot success\n"},
};

const worker kWorkers[] = {
    {thread_mqtt_recv, "pthread_create mqtt_recv fail\n", "pthread_create mqtt_recv success\n"},
    {thread_tag_search_send, "pthread_create tag search send fail\n",
     "pthread_create tag search success\n"},
    {thread_remove_duplicate_tag, "pthread_create remove duplicate tag send fail\n",
     "pthread_create remove duplicate tag success\n"},
    {thread_removelog, "pthread_create removelog fail\n", "pthread_create removelog success\n"},
    {thread_ota, "pthread_create ota fail\n", "pthread_create ota success\n"},
    {thread_do_ota, "pthread_create doota fail\n", "pthread_create doota success\n"},
};

const worker kMqttWorker = {thread_mqtt, "pthread_create mqtt fail\n",
                            "pthread_create mqtt success\n"};

// Starts one worker, detached: nothing ever joins it, so its handle is not kept.
void start_worker(const worker &w) {
  pthread_t handle;
  if (pthread_create(&handle, nullptr, w.entry, nullptr) != 0) {
    station_log("%s", w.fail);
    (void)board_system("reboot");
    return;
  }
  (void)pthread_detach(handle);
  station_log("%s", w.success);
}

// The technician's and the operator's views, when their settings are set:
// the control socket thread "control" and the metrics writer "metrics". A
// view that cannot start is logged and left off; the station goes on.
void start_views() {
  pthread_t handle;
  if (g_settings.control_socket[0] != '\0') {
    int fd = control_socket_open(g_settings.control_socket);
    if (fd >= 0 && pthread_create(&handle, nullptr, thread_control,
                                  reinterpret_cast<void *>(static_cast<intptr_t>(fd))) == 0) {
      (void)pthread_detach(handle);
    } else if (fd >= 0) {
      station_log("pthread_create control fail\n");
      (void)close(fd);
    }
  }
  if (g_settings.metrics_file[0] != '\0') {
    if (pthread_create(&handle, nullptr, thread_metrics, nullptr) == 0) {
      (void)pthread_detach(handle);
    } else {
      station_log("pthread_create metrics fail\n");
    }
  }
}

// True when one of the two probe addresses answers; the second is tried only
// when the first does not.
bool network_answers() {
  return ping(g_settings.probe_hosts[0]) == 0 || ping(g_settings.probe_hosts[1]) == 0;
}

// Marks every descriptor the process inherited (above standard input,
// output and error) close-on-exec, so none reaches the programs the station
// starts; the station opens its own descriptors close-on-exec.
void inherited_descriptors_cloexec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  // Kernels before 5.11: one descriptor at a time.
  dir_guard d(opendir("/proc/self/fd"));
  if (d == nullptr)
    return;
  int own = dirfd(d.get());
  for (struct dirent *e = readdir(d.get()); e != nullptr; e = readdir(d.get())) {
    char *end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own)
      continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0)
      (void)fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// Loads the settings, enters the working folder and takes its lock. Returns
// 0, or writes one line to standard error and returns -1; nothing else has
// happened then (no log file, no board command, no control socket).
int prepare_process() {
  char err[1024];
  memset(err, 0, sizeof err);
  if (settings_load(nullptr, err, sizeof err) != 0 ||
      settings_check_station(err, sizeof err) != 0) {
    (void)fprintf(stderr, "tagstation: %s\n", err);
    return -1;
  }
  if (g_settings.board == BOARD_SIM) {
    struct stat st {};
    if (stat(g_settings.board_sim_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      (void)fprintf(stderr, "tagstation: board_sim_dir %s: not a folder\n",
                    g_settings.board_sim_dir);
      return -1;
    }
  }
  if (chdir(g_settings.workdir) != 0) {
    (void)fprintf(stderr, "tagstation: workdir %s: %s\n", g_settings.workdir, strerror(errno));
    return -1;
  }
  // One station per working folder, before anything here is touched.
  // The descriptor stays open (and so the lock held) until the process ends.
  const int lock = startup_lock_workdir(err, sizeof err);
  if (lock == -1) {
    (void)fprintf(stderr, "tagstation: %s\n", err);
    return -1;
  }
  if (lock == -2)
    (void)fprintf(stderr, "tagstation: %s\n", err);
  file_replace_cleanup(".");
  return 0;
}

constexpr char kUsage[] =
    "usage: tagstation [--version | --help]\n"
    "The light-tag base station. Without arguments it runs until the board reboots,\n"
    "with the settings file named by TAGSTATION_CONFIG (else /etc/tagstation.conf).\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// What the arguments ask: run (-1), or exit with the returned status after
// printing the version, the usage, or (status 2) one line naming an unknown
// argument.
int handle_arguments(int argc, char **argv) {
  bool version = false, help = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      version = true;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      help = true;
    } else {
      char shown[80];
      station_printable(argv[i], shown, sizeof shown);
      (void)fprintf(stderr, "tagstation: unknown argument \"%s\" (tagstation --help)\n", shown);
      return 2;
    }
  }
  if (help) {
    (void)fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    (void)printf("tagstation %s\n", kSoftwareVersion);
    return 0;
  }
  return -1;
}

// The console: one line of at most 255 characters at a time, each executed once.
// At the end of standard input (or on a read error) main sleeps for ever.
[[noreturn]] void console_loop() {
  const command_entry *table = console_commands();
  int count = console_command_count();
  char line[256];
  for (;;) {
    memset(line, 0, sizeof line);
    if (fgets(line, sizeof line, stdin) == nullptr)
      break;
    if (execute_command(line, table, count) < 0)
      station_log("unsupport command!\r\n");
  }
  // Standard input has ended: sleep for ever without using the processor;
  // the worker threads go on.
  for (;;)
    (void)pause();
}

// Start-up: reads savedDevSn until it holds the station serial, every 5 s,
// saying once where it looks.
void wait_for_station_serial() {
  int sn = startup_read_station_sn();
  if (sn != 0) {
    startup_stage_set(STAGE_SERIAL);
    char folder[512];
    if (getcwd(folder, sizeof folder) == nullptr)
      (void)snprintf(folder, sizeof folder, "%s", g_settings.workdir);
    station_log("waiting for the station serial number: no readable savedDevSn in %s\n", folder);
  }
  while (sn != 0) {
    sn = startup_read_station_sn();
    pause_ms(5000);
    station_log("please scan sn use qm_test\n");
  }
}

// Start-up: the saved raw password, otherwise one from the device service
// when the network answers, otherwise a 3 s pause.
void load_raw_password() {
  if (startup_read_saved_password() == 0) {
    station_log("saved mqttRawPassword loaded\n");
  } else if (network_answers()) {
    (void)credentials_fetch_raw_password(station_serial());
  } else {
    station_log("getDevRawPassword net not ready\n");
    pause_ms(3000);
  }
}

// Start-up: probes the network every 3 s until it answers, naming the probe
// hosts and their setting once.
void wait_for_network() {
  bool named = false;
  while (!network_answers()) {
    station_log("net not ready\n");
    if (!named) {
      // Once: what is probed, and where to change it.
      station_log(
          "waiting for an answer from the probe hosts %s and %s (ICMP echo; setting "
          "probe_hosts in %s)\n",
          g_settings.probe_hosts[0], g_settings.probe_hosts[1], settings_path());
      named = true;
    }
    pause_ms(3000);
  }
  station_log("net ok\n");
}

}  // namespace

int main(int argc, char **argv) {
  const int asked = handle_arguments(argc, argv);
  if (asked >= 0)
    return asked;
  inherited_descriptors_cloexec();
  if (prepare_process() != 0)
    return 2;
  // A console or log reader that goes away must not end the station.
  (void)signal(SIGPIPE, SIG_IGN);
  // libcrypto without its exit-time clean-up: the process never ends in
  // order, and the detached threads may use the library to the last moment.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  status_view_mark_start();
  station_log("version:%s\n", kSoftwareVersion);
  // Before any thread can publish: messages kept by an earlier run wait for
  // the first connection.
  if (g_settings.uplink_buffer > 0)
    (void)uplink_buffer_start("uplink", g_settings.uplink_buffer, 0, uplink_window_from_settings());

  (void)board_system("insmod /system/lib/modules/wk2xxx_spi.ko");
  (void)board_system("timedatectl set-timezone Asia/Shanghai");
  (void)board_system("echo 63 > /sys/class/gpio/export");
  (void)board_system("echo in > /sys/class/gpio/gpio63/direction");
  board_status_led_setup();

  uart_lines_open(g_settings);

  watchdog_enable();

  // The link's tag reports leave as cloud messages.
  report_sink_install(&kCloudReportSink);

  for (const worker &w : kFirstWorkers)
    start_worker(w);
  for (const serial_line_row &line : kSerialLines)
    start_worker({line.reader, line.reader_fail, line.reader_success});
  for (const worker &w : kWorkers)
    start_worker(w);

  // The views answer while start-up waits (they say what for); they show
  // the serial once it is final.
  start_views();

  wait_for_station_serial();
  // stationsn is final: reports heard meanwhile (a light went off while the
  // station waited for its serial) have waited for this and go out now.
  station_identity_publish();
  station_log("saved stationsn:%s\n", station_serial());

  startup_stage_set(STAGE_PASSWORD);
  load_raw_password();

  (void)startup_read_light_enable();
  station_log("isLightEnable:%d\n", dispatcher_light_enable());

  startup_stage_set(STAGE_NETWORK);
  wait_for_network();

  startup_stage_set(STAGE_CLOCK);
  (void)startup_wait_for_clock([](long ms) { pause_ms(ms); });

  (void)station_save_start_time();

  startup_stage_set(STAGE_CLOUD);
  start_worker(kMqttWorker);

  console_loop();
}
