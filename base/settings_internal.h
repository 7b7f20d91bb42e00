// Internals of the station settings, shared by their files:
//   settings.cpp         the table of keys (kKeys), the defaults, reading
//                        the file line by line (settings_load)
//   settings_values.cpp  the parsers of one value per kind of key
//   settings_checks.cpp  the checks that need the whole file: brokers, TLS
// Only these files include it; everyone else calls settings.h.
#pragma once

#include <cstddef>

namespace settings_internal {

// The kinds of value a key takes; each has its parser in settings_values.cpp.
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

// Copies src into dst (cap bytes), cut to fit.
void set_text(char *dst, size_t cap, const char *src);

// Parses one value into its field of g_settings. Returns null on success or
// the problem (a static text, or written into buf of size bytes).
const char *parse_value(const setting_key &key, const char *value, char *buf, size_t size);

// The line of the file that set key `name` (0: not given), from the lines
// settings_load recorded per key (key_line is indexed as kKeys).
int line_of(const int *key_line, const char *name);

// mqtt_hosts beside mqtt_host or mqtt_port is refused. 0, or -1 with err.
int check_brokers(const char *path, const int *key_line, char *err, size_t errlen);

// The TLS files given must open now and the client pair must match. 0, or
// -1 with err.
int check_tls_files(const char *path, const int *key_line, char *err, size_t errlen);

}  // namespace settings_internal
