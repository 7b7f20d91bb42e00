// Station settings.
//
// One settings file: the path in TAGSTATION_CONFIG, otherwise
// /etc/tagstation.conf. "key = value" lines, '#' starts a comment, blank lines
// allowed. Loaded once by main() before anything else runs; read-only after
// that, so every thread may read g_settings without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

enum board_kind : int {
  BOARD_UNSET = 0,  // no "board" key: the station refuses to start
  BOARD_REAL = 1,   // run the board's command texts through the shell
  BOARD_SIM = 2,    // act on the simulated board in board_sim_dir
};

// command_fields: what a light field ("color", "sound", "flash",
// "flashInterval", "lightDuration") that a command leaves out holds.
enum command_fields_kind : int {
  COMMAND_FIELDS_KEPT = 0,   // the text an earlier command gave it (default)
  COMMAND_FIELDS_FRESH = 1,  // the value it has at start (empty)
};

// Most brokers mqtt_hosts may list.
constexpr int kSettingsBrokersMax = 8;

// One broker of mqtt_hosts: a host name or dotted IPv4 address and a port.
struct settings_broker {
  char host[254];  // at most 253 characters
  int32_t port;    // 1..65535
};

struct station_settings {
  char workdir[512];         // working directory; default /root
  char uart_send[256];       // default /dev/ttyS0
  char uart_recv_data[256];  // default /dev/ttyS4
  char uart_recv_back[256];  // default /dev/ttysWK0
  board_kind board;          // required
  char board_sim_dir[512];   // required when board = sim
  char probe_hosts[2][64];   // reachability probe addresses, tried in order
  char mqtt_host[256];       // broker host name (hostDomain)
  int32_t mqtt_port;         // default 1883
  // mqtt_hosts: the brokers tried in order at every connection attempt, in
  // place of mqtt_host/mqtt_port; count 0 (default): the one mqtt_host.
  settings_broker mqtt_hosts[kSettingsBrokersMax];
  int32_t mqtt_hosts_count;
  char device_service_url[512];  // password endpoint (getDevRawPasswordUrl)
  char app_key[32];              // device-service application key; secret
  char app_secret[64];           // device-service application secret; secret
  char old_password[64];         // device-service old password text; secret
  char product_id[8];            // default "10045"
  char package_public_key[512];  // default /etc/tagstation/package.pub
  int64_t package_max_bytes;     // default 67108864
  int32_t gate_timeout_s;        // default 0: no gate time-out
  int32_t uplink_buffer;         // default 0: uplink messages not kept while offline
  int32_t mqtt_tls;              // 0 (off, default): plain TCP; 1: MQTT over TLS
  char mqtt_ca_file[512];        // PEM bundle the broker is verified against; empty: system store
  char mqtt_cert_file[512];      // client certificate (PEM); with mqtt_key_file or not at all
  char mqtt_key_file[512];       // client key (PEM), readable by its owner only
  int32_t mqtt_availability;     // 0 (off, default); 1: will and online/offline on availability
  int32_t mqtt_qos;              // QoS of the subscription and every uplink message: 2 (default), 1
  int32_t mqtt_reboot_failures;  // connection failures in a row that reboot the board; 5, 0: never
  int32_t mqtt_keepalive_s;      // MQTT keep-alive interval in seconds; default 30
  int32_t mqtt_connect_timeout_s;  // seconds a connection attempt to one broker may take; 30
  int32_t mqtt_retry_max_s;        // longest wait between connection attempts, seconds; 60
  int32_t mqtt_prefer_first_s;     // 0 (off): stay on any broker; else back to the first after this
  char report_interface[16];       // interface whose IPv4 address the status report carries; eth0

  // The status views.
  char control_socket[108];       // Unix socket of the status view; empty: off
  char control_socket_group[32];  // group that may use it (mode 0660); empty: owner only (0600)
  char metrics_file[512];         // Prometheus text file; empty: off
  int32_t metrics_interval_s;     // seconds between metrics writes; default 15

  // The daily logs.
  int32_t log_max_mb;  // MiB all Log.* files may hold together; 0 (default): no bound

  // What the cloud sees of its commands.
  command_fields_kind command_fields;  // kept (default): a field left out keeps the last text
  int32_t report_key_presses;          // 0 (default); 1: a tag report (scene "3") per key press
  int32_t report_firmware_outcome;     // 0 (default); 1: a "9009" report after each "1014"
  // The uplink buffer's window.
  int32_t uplink_window;  // messages on the way at once; default 16, 0: auto (follow the broker)
  int32_t mqtt_broker_inflight;  // QoS 2 messages the broker takes in flight per client; 20
};

// Largest value of the uplink_buffer setting (messages kept on disk).
constexpr int32_t kSettingsUplinkBufferMax = 100000;
// Largest value of uplink_window (messages on the way at once).
constexpr int32_t kSettingsUplinkWindowMax = 1000;
// Largest value of log_max_mb (MiB; 0: no bound).
constexpr int32_t kSettingsLogMaxMb = 1048576;
// Largest value of mqtt_reboot_failures (0 turns the reboot off).
constexpr int32_t kSettingsRebootFailuresMax = 1000;
// Range of mqtt_keepalive_s (the library's keep-alive, seconds).
constexpr int32_t kSettingsKeepaliveMin = 2;
constexpr int32_t kSettingsKeepaliveMax = 3600;
// Largest TLS file (mqtt_ca_file, mqtt_cert_file, mqtt_key_file) the station
// takes, in bytes: a CA bundle of many thousand certificates fits; a bigger
// file is a mistake (the library would parse it at every connection).
constexpr long kSettingsTlsFileMaxBytes = 4L * 1024 * 1024;

extern station_settings g_settings;

// Resets g_settings to the built-in defaults (board unset).
void settings_defaults();

// Loads the settings file at `path` over the defaults. When `path` is null the
// file is the one named by TAGSTATION_CONFIG, otherwise /etc/tagstation.conf
// (a missing default file leaves the defaults). Returns 0 on success; on any
// problem writes one line naming the file, the line number and the problem
// into `err` (at most `errlen` bytes) and returns -1. A missing "board" key,
// or board = sim without board_sim_dir, is a problem; so are mqtt_cert_file
// without mqtt_key_file (or the other way round) and, with mqtt_tls = on, a
// TLS file that cannot be opened or is larger than kSettingsTlsFileMaxBytes,
// a key file that its group or others may read, and a client certificate and
// key that are not PEM or do not belong together; and mqtt_hosts given
// together with mqtt_host or mqtt_port.
int settings_load(const char *path, char *err, size_t errlen);

// The settings file the last settings_load read: its path as given, its
// permission bits and its owner when it was opened (found false when the
// defaults were taken without a file). Written by settings_load (main
// thread, at start); any thread reads it afterwards.
struct settings_file_info {
  bool found = false;
  char path[512] = {};
  unsigned mode = 0;
  unsigned uid = 0;
};
const settings_file_info *settings_file();

// The path of the settings file the last settings_load read (or would have
// read: the default path when that file is missing). Read-only after start.
const char *settings_path();

// What the station itself needs beyond a well-formed file, checked by the
// station after settings_load (tagstationctl reads the same file without
// it): a broker, in mqtt_host or mqtt_hosts. Without one every connection
// attempt would fail and the failures reboot the board, on every start.
// Returns 0, or -1 with one line naming the file and both keys in `err`.
int settings_check_station(char *err, size_t errlen);
