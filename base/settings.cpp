// Station settings: the table of keys, the defaults and reading the
// settings file line by line. The values are parsed in settings_values.cpp,
// the checks of the whole file made in settings_checks.cpp; what they share
// is in settings_internal.h. See settings.h.
#include "base/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/raii.h"
#include "base/settings_file.h"
#include "base/settings_internal.h"

// Holds the station's settings and fills them from a text file. settings_load resets g_settings to
// the defaults, reads the file line by line, finds each key in kKeys and hands its value to
// parse_value, which checks it and writes it straight into the field at the table's offset. The
// line number of each key is kept, so that checks spanning several keys can run after the last
// line and still point at a line. The first problem ends the load with one message, and g_settings
// then keeps whatever was written before it, so a failed load must not be used.
station_settings g_settings;

using namespace settings_internal;

namespace {

// The file the last settings_load read (writer: settings_load, main thread
// before any other thread runs).
char g_settings_path[512];

constexpr char kDefaultPath[] = "/etc/tagstation.conf";

constexpr long kMaxFileBytes = 1 << 20;

// The field's name is also the key's spelling in the file, so renaming a field changes what the
// file must say. The capacity comes from sizeof and follows the array when it is resized.
#define TEXT_KEY(field) \
  { #field, TEXT, offsetof(station_settings, field), sizeof(station_settings::field) }
#define PATH_KEY(field, kind) \
  { #field, kind, offsetof(station_settings, field), sizeof(station_settings::field) }

constexpr setting_key kKeys[] = {
    PATH_KEY(workdir, PATH),
    PATH_KEY(uart_send, PATH),
    PATH_KEY(uart_recv_data, PATH),
    PATH_KEY(uart_recv_back, PATH),
    {"board", BOARD, offsetof(station_settings, board), 0},
    PATH_KEY(board_sim_dir, ABS_PATH),
    {"probe_hosts", HOSTS, offsetof(station_settings, probe_hosts), 0},
    TEXT_KEY(mqtt_host),
    {"mqtt_port", PORT, offsetof(station_settings, mqtt_port), 0},
    {"mqtt_hosts", BROKERS, offsetof(station_settings, mqtt_hosts), 0},
    TEXT_KEY(device_service_url),
    TEXT_KEY(app_key),
    TEXT_KEY(app_secret),
    TEXT_KEY(old_password),
    PATH_KEY(product_id, NAME),
    PATH_KEY(package_public_key, PATH),
    {"package_max_bytes", INT64, offsetof(station_settings, package_max_bytes), 0},
    {"gate_timeout_s", INT32, offsetof(station_settings, gate_timeout_s), 0},
    {"uplink_buffer", UPLINK_COUNT, offsetof(station_settings, uplink_buffer), 0},
    {"mqtt_tls", ONOFF, offsetof(station_settings, mqtt_tls), 0},
    TEXT_KEY(mqtt_ca_file),
    TEXT_KEY(mqtt_cert_file),
    TEXT_KEY(mqtt_key_file),
    {"mqtt_availability", ONOFF, offsetof(station_settings, mqtt_availability), 0},
    {"mqtt_qos", QOS, offsetof(station_settings, mqtt_qos), 0},
    {"mqtt_reboot_failures", REBOOT_FAILURES, offsetof(station_settings, mqtt_reboot_failures), 0},
    {"mqtt_keepalive_s", KEEPALIVE, offsetof(station_settings, mqtt_keepalive_s), 0},
    {"mqtt_connect_timeout_s", SECONDS, offsetof(station_settings, mqtt_connect_timeout_s), 0},
    {"mqtt_retry_max_s", SECONDS, offsetof(station_settings, mqtt_retry_max_s), 0},
    {"mqtt_prefer_first_s", INT32, offsetof(station_settings, mqtt_prefer_first_s), 0},
    PATH_KEY(report_interface, NAME),
    PATH_KEY(control_socket, OPT_ABS_PATH),
    TEXT_KEY(control_socket_group),
    PATH_KEY(metrics_file, OPT_ABS_PATH),
    {"metrics_interval_s", SECONDS, offsetof(station_settings, metrics_interval_s), 0},
    {"log_max_mb", LOG_MB, offsetof(station_settings, log_max_mb), 0},
    {"command_fields", FIELDS, offsetof(station_settings, command_fields), 0},
    {"report_key_presses", ZERO_ONE, offsetof(station_settings, report_key_presses), 0},
    {"report_firmware_outcome", ZERO_ONE, offsetof(station_settings, report_firmware_outcome), 0},
    {"uplink_window", UPLINK_WINDOW, offsetof(station_settings, uplink_window), 0},
    {"mqtt_broker_inflight", BROKER_INFLIGHT, offsetof(station_settings, mqtt_broker_inflight), 0},
};

#undef TEXT_KEY
#undef PATH_KEY

// Works in place: the result points into s, and the trailing blanks are overwritten with
// terminators. The '\r' is dropped at the end only, which lets files with CRLF line ends load.
// Text of blanks alone comes back empty, as n > 0 stops the loop.
char *trim(char *s) {
  while (*s == ' ' || *s == '\t')
    ++s;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r'))
    s[--n] = '\0';
  return s;
}

// True when a text found where a key belongs may be shown in a message: it
// looks like a key name (lower-case letters and '_'), so it is not a value
// pasted on a line of its own, such as a Base64 secret ending in '='.
bool key_like(const char *key) {
  size_t n = strlen(key);
  // The limit keeps a long lower-case secret out of the message. An empty key passes and is shown
  // as "".
  if (n > 32)
    return false;
  for (size_t i = 0; i < n; ++i) {
    if ((key[i] < 'a' || key[i] > 'z') && key[i] != '_')
      return false;
  }
  return true;
}

constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

}  // namespace

void settings_internal::set_text(char *dst, size_t cap, const char *src) {
  (void)snprintf(dst, cap, "%s", src);
}

// The line of the file that set key `name` (0: not given), from the lines
// settings_load recorded per key.
int settings_internal::line_of(const int *key_line, const char *name) {
  for (size_t k = 0; k < kKeyCount; ++k) {
    if (strcmp(kKeys[k].name, name) == 0)
      return key_line[k];
  }
  return 0;
}

void settings_defaults() {
  memset(&g_settings, 0, sizeof g_settings);
  set_text(g_settings.workdir, sizeof g_settings.workdir, "/root");
  set_text(g_settings.uart_send, sizeof g_settings.uart_send, "/dev/ttyS0");
  set_text(g_settings.uart_recv_data, sizeof g_settings.uart_recv_data, "/dev/ttyS4");
  set_text(g_settings.uart_recv_back, sizeof g_settings.uart_recv_back, "/dev/ttysWK0");
  g_settings.board = BOARD_UNSET;
  set_text(g_settings.probe_hosts[0], sizeof g_settings.probe_hosts[0], "8.8.8.8");
  set_text(g_settings.probe_hosts[1], sizeof g_settings.probe_hosts[1], "8.8.4.4");
  g_settings.mqtt_port = 1883;
  set_text(g_settings.product_id, sizeof g_settings.product_id, "10045");
  set_text(g_settings.package_public_key, sizeof g_settings.package_public_key,
           "/etc/tagstation/package.pub");
  g_settings.package_max_bytes = 67108864;
  g_settings.gate_timeout_s = 0;
  g_settings.uplink_buffer = 0;
  g_settings.mqtt_tls = 0;
  g_settings.mqtt_availability = 0;
  g_settings.mqtt_qos = 2;
  g_settings.mqtt_reboot_failures = 5;
  g_settings.mqtt_keepalive_s = 30;
  g_settings.mqtt_connect_timeout_s = 30;
  g_settings.mqtt_retry_max_s = 60;
  g_settings.mqtt_prefer_first_s = 0;
  set_text(g_settings.report_interface, sizeof g_settings.report_interface, "eth0");
  g_settings.metrics_interval_s = 15;
  g_settings.log_max_mb = 0;
  g_settings.command_fields = COMMAND_FIELDS_KEPT;
  g_settings.report_key_presses = 0;
  g_settings.report_firmware_outcome = 0;
  g_settings.uplink_window = 16;
  g_settings.mqtt_broker_inflight = 20;
}

namespace {
settings_file_info g_settings_file;  // written by settings_load
}  // namespace

const settings_file_info *settings_file() {
  return &g_settings_file;
}

namespace {

// Applies one line of the file: a comment or blank line, or "key = value"
// for a known key not given before (key_line records where each was).
// Returns 0, or -1 with err written.
int apply_settings_line(const char *path, int lineno, char *line, int *key_line, char *err,
                        size_t errlen) {
  char *hash = strchr(line, '#');
  if (hash != nullptr)
    *hash = '\0';
  char *s = trim(line);
  if (*s == '\0')
    return 0;
  char *eq = strchr(s, '=');
  if (eq == nullptr) {
    (void)snprintf(err, errlen, "settings %s line %d: expected \"key = value\"", path, lineno);
    return -1;
  }
  *eq = '\0';
  char *key = trim(s);
  char *value = trim(eq + 1);
  size_t k = 0;
  for (; k < kKeyCount; ++k) {
    if (strcmp(kKeys[k].name, key) == 0)
      break;
  }
  if (k == kKeyCount) {
    if (key_like(key)) {
      (void)snprintf(err, errlen, "settings %s line %d: unknown key \"%s\"", path, lineno, key);
    } else {
      (void)snprintf(err, errlen,
                     "settings %s line %d: unknown key (not shown: a key name is lower-case "
                     "letters and '_')",
                     path, lineno);
    }
    return -1;
  }
  if (key_line[k] != 0) {
    (void)snprintf(err, errlen, "settings %s line %d: key \"%s\" given twice", path, lineno,
                   kKeys[k].name);
    return -1;
  }
  key_line[k] = lineno;
  char problem_text[256];
  const char *problem = parse_value(kKeys[k], value, problem_text, sizeof problem_text);
  if (problem != nullptr) {
    (void)snprintf(err, errlen, "settings %s line %d: %s: %s", path, lineno, kKeys[k].name,
                   problem);
    return -1;
  }
  return 0;
}

// The checks that need the whole file read: the board, the brokers, the
// TLS files.
int check_settings_whole(const char *path, const int *key_line, char *err, size_t errlen) {
  if (g_settings.board == BOARD_UNSET) {
    (void)snprintf(err, errlen, "settings %s: missing key \"board\" (real or sim)", path);
    return -1;
  }
  if (g_settings.board == BOARD_SIM && g_settings.board_sim_dir[0] == '\0') {
    (void)snprintf(err, errlen, "settings %s: board = sim needs board_sim_dir", path);
    return -1;
  }
  if (check_brokers(path, key_line, err, errlen) != 0)
    return -1;
  return check_tls_files(path, key_line, err, errlen);
}

}  // namespace

int settings_load(const char *path, char *err, size_t errlen) {
  settings_defaults();
  g_settings_file = settings_file_info{};
  // The line that set each key (0: not given), for the duplicate check and
  // the checks that can only run once the whole file is read.
  int key_line[kKeyCount] = {};
  bool named = true;
  if (path == nullptr)
    path = getenv("TAGSTATION_CONFIG");
  if (path == nullptr || *path == '\0') {
    path = kDefaultPath;
    named = false;
  }
  set_text(g_settings_path, sizeof g_settings_path, path);
  file_guard f;
  int opened = settings_file_open(path, named, kMaxFileBytes, &g_settings_file, &f, err, errlen);
  if (opened < 0)
    return -1;
  char line[2048];
  bool last = opened == 0;
  for (int lineno = 1; !last; ++lineno) {
    int got = settings_file_read_line(f.get(), path, lineno, line, sizeof line, &last, err, errlen);
    if (got < 0)
      return -1;
    if (got == 0)
      break;
    if (apply_settings_line(path, lineno, line, key_line, err, errlen) != 0)
      return -1;
  }
  return check_settings_whole(path, key_line, err, errlen);
}

const char *settings_path() {
  return g_settings_path[0] != '\0' ? g_settings_path : kDefaultPath;
}

int settings_check_station(char *err, size_t errlen) {
  if (g_settings.mqtt_host[0] == '\0' && g_settings.mqtt_hosts_count == 0) {
    (void)snprintf(err, errlen,
                   "settings %s: no broker: set mqtt_host (and mqtt_port, 1883 if left out) or "
                   "mqtt_hosts",
                   settings_path());
    return -1;
  }
  return 0;
}
