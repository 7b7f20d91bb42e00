// Station settings: defaults and the parser of the settings file.
#include "base/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/raii.h"
#include "base/settings_file.h"

station_settings g_settings;

namespace {

// The file the last settings_load read (writer: settings_load, main thread
// before any other thread runs).
char g_settings_path[512];

constexpr char kDefaultPath[] = "/etc/tagstation.conf";

constexpr long kMaxFileBytes = 1 << 20;

// NAME: letters, digits, '-' and '_' only (it becomes part of MQTT topics).
enum value_kind {
  TEXT,
  PATH,
  ABS_PATH,
  INT32,
  PORT,
  INT64,
  BOARD,
  HOSTS,
  BROKERS,
  NAME,
  UPLINK_COUNT,
  ONOFF,
  QOS,
  OPT_ABS_PATH,
  SECONDS,
  REBOOT_FAILURES,
  KEEPALIVE,
  LOG_MB,
  ZERO_ONE,
  FIELDS,
  UPLINK_WINDOW,
  BROKER_INFLIGHT
};

struct setting_key {
  const char *name;
  value_kind kind;
  size_t offset;
  size_t size;  // text capacity, including the terminator
};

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

void set_text(char *dst, size_t cap, const char *src) {
  (void)snprintf(dst, cap, "%s", src);
}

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
  if (n > 32)
    return false;
  for (size_t i = 0; i < n; ++i) {
    if ((key[i] < 'a' || key[i] > 'z') && key[i] != '_')
      return false;
  }
  return true;
}

// A host of mqtt_hosts: a host name or dotted IPv4 address, letters, digits,
// '-', '_' and '.', not starting with '-' or '.'.
bool broker_host_ok(const char *host, size_t len) {
  if (len == 0 || len >= sizeof settings_broker::host || host[0] == '-' || host[0] == '.')
    return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = host[i];
    if ((c < 'a' || c > 'z') && (c < 'A' || c > 'Z') && (c < '0' || c > '9') && c != '-' &&
        c != '_' && c != '.')
      return false;
  }
  return true;
}

// Parses the mqtt_hosts list ("host:port" entries separated by blanks) into
// g_settings; an empty value leaves the list empty. Returns null on success or
// the problem, written into buf (size bytes) when it names an entry.
const char *parse_brokers(const char *value, char *buf, size_t size) {
  settings_broker brokers[kSettingsBrokersMax] = {};
  int n = 0;
  const char *p = value;
  for (;;) {
    while (*p == ' ' || *p == '\t')
      ++p;
    if (*p == '\0')
      break;
    const char *entry = p;
    while (*p != '\0' && *p != ' ' && *p != '\t')
      ++p;
    const int len = static_cast<int>(p - entry);
    if (n == kSettingsBrokersMax) {
      (void)snprintf(buf, size, "at most %d brokers", kSettingsBrokersMax);
      return buf;
    }
    const char *problem = nullptr;
    const char *colon = static_cast<const char *>(memchr(entry, ':', static_cast<size_t>(len)));
    const char *last_colon = colon;
    for (const char *q = entry; q < p; ++q) {
      if (*q == ':')
        last_colon = q;
    }
    long port = 0;
    if (entry[0] == '[') {
      problem = "IPv6 addresses are not supported (the station resolves IPv4)";
    } else if (colon == nullptr) {
      problem = "must be host:port";
    } else if (colon != last_colon) {
      problem = "must be host:port (one ':'; IPv6 addresses are not supported)";
    } else if (!broker_host_ok(entry, static_cast<size_t>(colon - entry))) {
      problem = colon == entry ? "has no host"
                               : "host may hold letters, digits, '-', '_' and '.' only (at most "
                                 "253, not starting with '-' or '.')";
    } else {
      const char *digits = colon + 1;
      const int ndigits = static_cast<int>(p - digits);
      for (const char *q = digits; q < p && problem == nullptr; ++q) {
        if (*q < '0' || *q > '9')
          problem = "port must be a number, 1 to 65535";
        else if (port <= 65535)
          port = port * 10 + (*q - '0');
      }
      if (problem == nullptr && (ndigits == 0 || port < 1 || port > 65535))
        problem = "port must be a number, 1 to 65535";
    }
    if (problem == nullptr) {
      const size_t hlen = static_cast<size_t>(colon - entry);
      for (int i = 0; i < n; ++i) {
        if (brokers[i].port == port && strlen(brokers[i].host) == hlen &&
            strncasecmp(brokers[i].host, entry, hlen) == 0)
          problem = "is listed twice";
      }
      if (problem == nullptr) {
        memcpy(brokers[n].host, entry, hlen);
        brokers[n].host[hlen] = '\0';
        brokers[n].port = static_cast<int32_t>(port);
        ++n;
        continue;
      }
    }
    (void)snprintf(buf, size, "entry %d \"%.*s\" %s", n + 1, len > 64 ? 64 : len, entry, problem);
    return buf;
  }
  memcpy(g_settings.mqtt_hosts, brokers, sizeof brokers);
  g_settings.mqtt_hosts_count = n;
  return nullptr;
}

// The text kinds: a name, a path or free text, copied into the field.
const char *parse_text_value(const setting_key &key, const char *value) {
  char *base = reinterpret_cast<char *>(&g_settings);
  switch (key.kind) {
    case NAME:
      if (*value == '\0')
        return "value must not be empty";
      if (strlen(value) >= key.size)
        return "value too long";
      for (const char *p = value; *p != '\0'; ++p) {
        if ((*p < 'a' || *p > 'z') && (*p < 'A' || *p > 'Z') && (*p < '0' || *p > '9') &&
            *p != '-' && *p != '_')
          return "value may hold letters, digits, '-' and '_' only";
      }
      set_text(base + key.offset, key.size, value);
      return nullptr;
    case OPT_ABS_PATH:
      if (*value != '\0' && value[0] != '/')
        return "value must be empty or an absolute path";
      if (strlen(value) >= key.size)
        return "value too long";
      set_text(base + key.offset, key.size, value);
      return nullptr;
    case ABS_PATH:
      if (value[0] != '/')
        return "value must be an absolute path";
      [[fallthrough]];
    case PATH:
      if (*value == '\0')
        return "value must not be empty";
      [[fallthrough]];
    case TEXT:
      if (strlen(value) >= key.size)
        return "value too long";
      set_text(base + key.offset, key.size, value);
      return nullptr;
    default:
      return "unknown value kind";
  }
}

// The whole-number kinds, each with its range, into an int32 or int64 field.
const char *parse_number_value(const setting_key &key, const char *value) {
  char *base = reinterpret_cast<char *>(&g_settings);
  if (*value == '\0')
    return "value must be a whole number";
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0')
    return "value must be a whole number";
  if (v < 0)
    return "value must not be negative";
  if (key.kind == PORT && (v < 1 || v > 65535))
    return "value must be a port, 1 to 65535";
  if (key.kind == UPLINK_COUNT && v > kSettingsUplinkBufferMax)
    return "value must be 0 to 100000 (messages kept while offline)";
  if (key.kind == SECONDS && (v < 1 || v > 86400))
    return "value must be 1 to 86400 seconds";
  if (key.kind == REBOOT_FAILURES && v > kSettingsRebootFailuresMax)
    return "value must be 0 (never reboot) to 1000 failures";
  if (key.kind == KEEPALIVE && (v < kSettingsKeepaliveMin || v > kSettingsKeepaliveMax))
    return "value must be 2 to 3600 seconds";
  if (key.kind == LOG_MB && v > kSettingsLogMaxMb)
    return "value must be 0 (no bound) to 1048576 MiB";
  if (key.kind == UPLINK_WINDOW && (v < 1 || v > kSettingsUplinkWindowMax))
    return "value must be auto or 1 to 1000 messages";
  if (key.kind == BROKER_INFLIGHT && (v < 1 || v > 65535))
    return "value must be 1 to 65535 messages";
  if (key.kind == INT32 || key.kind == PORT || key.kind == UPLINK_COUNT || key.kind == SECONDS ||
      key.kind == REBOOT_FAILURES || key.kind == KEEPALIVE || key.kind == LOG_MB ||
      key.kind == UPLINK_WINDOW || key.kind == BROKER_INFLIGHT) {
    if (v > 0x7fffffffLL)
      return "value out of range";
    *reinterpret_cast<int32_t *>(base + key.offset) = static_cast<int32_t>(v);
  } else {
    *reinterpret_cast<int64_t *>(base + key.offset) = static_cast<int64_t>(v);
  }
  return nullptr;
}

// The kinds that take one of a few words: board, on/off, QoS, 0/1, kept/fresh.
const char *parse_choice_value(const setting_key &key, const char *value) {
  char *base = reinterpret_cast<char *>(&g_settings);
  switch (key.kind) {
    case BOARD:
      if (strcmp(value, "real") == 0) {
        g_settings.board = BOARD_REAL;
      } else if (strcmp(value, "sim") == 0) {
        g_settings.board = BOARD_SIM;
      } else {
        return "board must be \"real\" or \"sim\"";
      }
      return nullptr;
    case ONOFF: {
      int32_t *field = reinterpret_cast<int32_t *>(base + key.offset);
      if (strcmp(value, "on") == 0) {
        *field = 1;
      } else if (strcmp(value, "off") == 0) {
        *field = 0;
      } else {
        return "value must be \"on\" or \"off\"";
      }
      return nullptr;
    }
    case ZERO_ONE: {
      int32_t *field = reinterpret_cast<int32_t *>(base + key.offset);
      if (strcmp(value, "1") == 0) {
        *field = 1;
      } else if (strcmp(value, "0") == 0) {
        *field = 0;
      } else {
        return "value must be 0 or 1";
      }
      return nullptr;
    }
    case FIELDS:
      if (strcmp(value, "kept") == 0) {
        g_settings.command_fields = COMMAND_FIELDS_KEPT;
      } else if (strcmp(value, "fresh") == 0) {
        g_settings.command_fields = COMMAND_FIELDS_FRESH;
      } else {
        return "value must be \"kept\" or \"fresh\"";
      }
      return nullptr;
    case QOS:
      if (strcmp(value, "2") == 0) {
        g_settings.mqtt_qos = 2;
      } else if (strcmp(value, "1") == 0) {
        g_settings.mqtt_qos = 1;
      } else {
        return "value must be 2 or 1";
      }
      return nullptr;
    default:
      return "unknown value kind";
  }
}

// probe_hosts: two dotted-decimal IPv4 addresses.
const char *parse_probe_hosts(const char *value) {
  char copy[256];
  if (strlen(value) >= sizeof copy)
    return "value too long";
  set_text(copy, sizeof copy, value);
  char *save = nullptr;
  int n = 0;
  char hosts[2][64] = {};
  for (char *tok = strtok_r(copy, " \t", &save); tok != nullptr;
       tok = strtok_r(nullptr, " \t", &save)) {
    if (n >= 2)
      return "probe_hosts takes two addresses";
    in_addr addr{};
    if (strlen(tok) >= sizeof hosts[0] || inet_pton(AF_INET, tok, &addr) != 1) {
      return "probe_hosts takes dotted-decimal IPv4 addresses";
    }
    set_text(hosts[n], sizeof hosts[n], tok);
    ++n;
  }
  if (n != 2)
    return "probe_hosts takes two addresses";
  memcpy(g_settings.probe_hosts, hosts, sizeof hosts);
  return nullptr;
}

// Parses one value into the field. Returns null on success or the problem
// (a static text, or written into buf of size bytes).
const char *parse_value(const setting_key &key, const char *value, char *buf, size_t size) {
  switch (key.kind) {
    case NAME:
    case OPT_ABS_PATH:
    case ABS_PATH:
    case PATH:
    case TEXT:
      return parse_text_value(key, value);
    case INT32:
    case PORT:
    case INT64:
    case UPLINK_COUNT:
    case SECONDS:
    case REBOOT_FAILURES:
    case KEEPALIVE:
    case LOG_MB:
    case BROKER_INFLIGHT:
      return parse_number_value(key, value);
    case UPLINK_WINDOW:
      if (strcmp(value, "auto") == 0) {
        g_settings.uplink_window = 0;
        return nullptr;
      }
      return parse_number_value(key, value);
    case BOARD:
    case ONOFF:
    case QOS:
    case ZERO_ONE:
    case FIELDS:
      return parse_choice_value(key, value);
    case HOSTS:
      return parse_probe_hosts(value);
    case BROKERS:
      return parse_brokers(value, buf, size);
  }
  return "unknown value kind";
}

constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The line of the file that set key `name` (0: not given), from the lines
// settings_load recorded per key.
int line_of(const int *key_line, const char *name) {
  for (size_t k = 0; k < kKeyCount; ++k) {
    if (strcmp(kKeys[k].name, name) == 0)
      return key_line[k];
  }
  return 0;
}

// A TLS file given with mqtt_tls = on must open now, not at the first
// connection; the client key must not be readable by anyone but its owner.
int check_tls_file(const char *path, int lineno, const char *key, const char *file, bool secret,
                   char *err, size_t errlen) {
  if (file[0] == '\0')
    return 0;
  fd_guard fd(open(file, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    (void)snprintf(err, errlen, "settings %s line %d: %s: cannot open %s: %s", path, lineno, key,
                   file, strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    (void)snprintf(err, errlen, "settings %s line %d: %s: %s is not a regular file", path, lineno,
                   key, file);
    return -1;
  }
  if (st.st_size > kSettingsTlsFileMaxBytes) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: %s: %s is %lld bytes, more than the %ld MiB a TLS file "
                   "may have",
                   path, lineno, key, file, static_cast<long long>(st.st_size),
                   kSettingsTlsFileMaxBytes / (1024 * 1024));
    return -1;
  }
  if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: %s: %s must be readable by its owner only (mode %03o; "
                   "chmod 600)",
                   path, lineno, key, file, static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  return 0;
}

// A key with a pass phrase is not read: the station has none to give (and
// libcrypto's default would ask on the terminal).
int no_pass_phrase(char *, int, int, void *) {
  return 0;
}

// The client certificate (the first in its file) and the client key must be
// PEM and belong together; otherwise every TLS handshake would fail, without
// a word from the library.
int check_tls_pair(const char *path, int cert_line, int key_line, char *err, size_t errlen) {
  x509_guard cert;
  pkey_guard key;
  {
    file_guard f(fopen(g_settings.mqtt_cert_file, "re"));
    if (f != nullptr)
      cert.reset(PEM_read_X509(f.get(), nullptr, no_pass_phrase, nullptr));
  }
  {
    file_guard f(fopen(g_settings.mqtt_key_file, "re"));
    if (f != nullptr)
      key.reset(PEM_read_PrivateKey(f.get(), nullptr, no_pass_phrase, nullptr));
  }
  ERR_clear_error();
  if (cert == nullptr) {
    (void)snprintf(err, errlen, "settings %s line %d: mqtt_cert_file: no PEM certificate in %s",
                   path, cert_line, g_settings.mqtt_cert_file);
    return -1;
  }
  if (key == nullptr) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: mqtt_key_file: no PEM private key without pass phrase "
                   "in %s",
                   path, key_line, g_settings.mqtt_key_file);
    return -1;
  }
  const int match = X509_check_private_key(cert.get(), key.get());
  ERR_clear_error();
  if (match != 1) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: mqtt_key_file: the key in %s does not belong to the "
                   "certificate in %s (mqtt_cert_file)",
                   path, key_line, g_settings.mqtt_key_file, g_settings.mqtt_cert_file);
    return -1;
  }
  return 0;
}

// mqtt_hosts names every broker with its port: mqtt_host or mqtt_port beside
// it would be ignored, so they are refused.
int check_brokers(const char *path, const int *key_line, char *err, size_t errlen) {
  if (g_settings.mqtt_hosts_count == 0)
    return 0;
  const int hosts_line = line_of(key_line, "mqtt_hosts");
  const int host_line = line_of(key_line, "mqtt_host");
  const int port_line = line_of(key_line, "mqtt_port");
  if (g_settings.mqtt_host[0] != '\0' || port_line != 0) {
    const bool host = g_settings.mqtt_host[0] != '\0';
    (void)snprintf(err, errlen,
                   "settings %s line %d: %s is not used with mqtt_hosts (line %d), which names "
                   "every broker with its port: remove one of them",
                   path, host ? host_line : port_line, host ? "mqtt_host" : "mqtt_port",
                   hosts_line);
    return -1;
  }
  return 0;
}

int check_tls_files(const char *path, const int *key_line, char *err, size_t errlen) {
  const int cert_line = line_of(key_line, "mqtt_cert_file");
  const int key_file_line = line_of(key_line, "mqtt_key_file");
  const bool cert = g_settings.mqtt_cert_file[0] != '\0';
  const bool key = g_settings.mqtt_key_file[0] != '\0';
  if (cert != key) {
    (void)snprintf(err, errlen, "settings %s line %d: %s needs %s as well (both or neither)", path,
                   cert ? cert_line : key_file_line, cert ? "mqtt_cert_file" : "mqtt_key_file",
                   cert ? "mqtt_key_file" : "mqtt_cert_file");
    return -1;
  }
  if (g_settings.mqtt_tls == 0)
    return 0;
  if (check_tls_file(path, line_of(key_line, "mqtt_ca_file"), "mqtt_ca_file",
                     g_settings.mqtt_ca_file, false, err, errlen) != 0 ||
      check_tls_file(path, cert_line, "mqtt_cert_file", g_settings.mqtt_cert_file, false, err,
                     errlen) != 0 ||
      check_tls_file(path, key_file_line, "mqtt_key_file", g_settings.mqtt_key_file, true, err,
                     errlen) != 0) {
    return -1;
  }
  if (cert && check_tls_pair(path, cert_line, key_file_line, err, errlen) != 0)
    return -1;
  return 0;
}

}  // namespace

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
