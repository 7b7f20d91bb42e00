// The parsers of the station settings' values, one per kind of key (text,
// path, numbers with their ranges, choices, the broker list, the probe
// hosts): each checks the text and writes the field of g_settings. Called
// by settings_load (settings.cpp) through parse_value. See settings.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/raii.h"
#include "base/settings.h"
#include "base/settings_file.h"
#include "base/settings_internal.h"

using namespace settings_internal;

namespace {

// A host of mqtt_hosts: a host name or dotted IPv4 address, letters, digits,
// '-', '_' and '.', not starting with '-' or '.'.
bool broker_host_ok(const char *host, size_t len) {
  // The length test comes first so that host[0] is read only from a non-empty entry. A host
  // exactly as long as the field is refused too, because parse_brokers still adds a terminator
  // after it.
  if (len == 0 || len >= sizeof settings_broker::host || host[0] == '-' || host[0] == '.')
    return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = host[i];
    // Plain ASCII ranges rather than isalnum, so the answer doesn't depend on the locale and a
    // byte above 127 is refused.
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
  // The list is built here and copied to g_settings only once every entry has passed, so a refused
  // value leaves the earlier brokers as they were. Zeroing it keeps the unused slots empty after
  // the copy.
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
    // The entry is a slice of value without a terminator of its own: it ends at p. The length is
    // an int because the %.*s in the message below takes an int precision.
    const int len = static_cast<int>(p - entry);
    // Tested only once a further entry has been found, so a full list followed by trailing blanks
    // still passes. It also keeps brokers[n] below within the array.
    if (n == kSettingsBrokersMax) {
      (void)snprintf(buf, size, "at most %d brokers", kSettingsBrokersMax);
      return buf;
    }
    const char *problem = nullptr;
    const char *colon = static_cast<const char *>(memchr(entry, ':', static_cast<size_t>(len)));
    const char *last_colon = colon;
    // Finds the last ':' of the entry. When it differs from the first there are several, as in
    // "a:1:2" or "::1".
    for (const char *q = entry; q < p; ++q) {
      if (*q == ':')
        last_colon = q;
    }
    long port = 0;
    // Tested before the colons are counted, so "[::1]:1883" gets the message about IPv6 and not
    // the one about a single ':'.
    if (entry[0] == '[') {
      problem = "IPv6 addresses are not supported (the station resolves IPv4)";
    } else if (colon == nullptr) {
      problem = "must be host:port";
    } else if (colon != last_colon) {
      problem = "must be host:port (one ':'; IPv6 addresses are not supported)";
    } else if (!broker_host_ok(entry, static_cast<size_t>(colon - entry))) {
      // An entry such as ":1883" fails the host check with length 0 and gets the shorter message.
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
      // "host:" has no digits and "host:0" gives port 0; both end here.
      if (problem == nullptr && (ndigits == 0 || port < 1 || port > 65535))
        problem = "port must be a number, 1 to 65535";
    }
    if (problem == nullptr) {
      const size_t hlen = static_cast<size_t>(colon - entry);
      for (int i = 0; i < n; ++i) {
        // Lengths are compared first because strncasecmp looks at hlen characters only: without
        // that, "node" would match a listed "node2". Case is ignored, as in DNS names, and the
        // same host on another port counts as a different broker.
        if (brokers[i].port == port && strlen(brokers[i].host) == hlen &&
            strncasecmp(brokers[i].host, entry, hlen) == 0)
          problem = "is listed twice";
      }
      if (problem == nullptr) {
        memcpy(brokers[n].host, entry, hlen);
        brokers[n].host[hlen] = '\0';
        brokers[n].port = static_cast<int32_t>(port);
        ++n;
        // A stored entry goes on to the next one; falling out of this block means a problem was
        // found, which is reported with the entry's position counted from 1.
        continue;
      }
    }
    (void)snprintf(buf, size, "entry %d \"%.*s\" %s", n + 1, len > 64 ? 64 : len, entry, problem);
    return buf;
  }
  // Copies the whole array, not just n entries, so brokers left from an earlier value are cleared.
  // The field must have the same type and length as the local array.
  memcpy(g_settings.mqtt_hosts, brokers, sizeof brokers);
  g_settings.mqtt_hosts_count = n;
  return nullptr;
}

// The text kinds: a name, a path or free text, copied into the field.
const char *parse_text_value(const setting_key &key, const char *value) {
  // key.offset counts bytes from the start of g_settings, hence the char pointer. The key's size
  // must be that of the field found there.
  char *base = reinterpret_cast<char *>(&g_settings);
  switch (key.kind) {
    case NAME:
      if (*value == '\0')
        return "value must not be empty";
      // set_text would cut a long value silently, so the length is refused first. A size of 16
      // takes at most 15 characters, the last byte being the terminator.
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
    // The path kinds stack their checks by falling through: ABS_PATH needs a leading '/', PATH a
    // non-empty value, TEXT only one that fits. TEXT therefore accepts an empty value.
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
  // strtoll sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(value, &end, 10);
  // end shows where parsing stopped: at value itself when there were no digits, before the "s" in
  // "10s".
  if (errno != 0 || end == value || *end != '\0')
    return "value must be a whole number";
  // Applies to every numeric kind, so the checks below that test only an upper bound accept 0.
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
  // 0 is refused here because parse_value stores 0 for "auto".
  if (key.kind == UPLINK_WINDOW && (v < 1 || v > kSettingsUplinkWindowMax))
    return "value must be auto or 1 to 1000 messages";
  if (key.kind == BROKER_INFLIGHT && (v < 1 || v > 65535))
    return "value must be 1 to 65535 messages";
  // This list decides the width of the write. A new kind with an int32 field must be added here,
  // or the other branch writes eight bytes and overwrites the next field.
  if (key.kind == INT32 || key.kind == PORT || key.kind == UPLINK_COUNT || key.kind == SECONDS ||
      key.kind == REBOOT_FAILURES || key.kind == KEEPALIVE || key.kind == LOG_MB ||
      key.kind == UPLINK_WINDOW || key.kind == BROKER_INFLIGHT) {
    // INT32 has no range check of its own above, so 2147483648 is stopped here before the
    // narrowing cast.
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
      // ONOFF and ZERO_ONE write through the key's offset, so several keys can share them. BOARD,
      // FIELDS and QOS each write one fixed field and ignore the offset.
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
  // strtok_r writes terminators into the text it splits, so it works on a copy.
  char copy[256];
  if (strlen(value) >= sizeof copy)
    return "value too long";
  set_text(copy, sizeof copy, value);
  char *save = nullptr;
  int n = 0;
  char hosts[2][64] = {};
  for (char *tok = strtok_r(copy, " \t", &save); tok != nullptr;
       tok = strtok_r(nullptr, " \t", &save)) {
    // Must come before the write to hosts[n], which has two slots.
    if (n >= 2)
      return "probe_hosts takes two addresses";
    in_addr addr{};
    // The parsed address is thrown away: inet_pton serves only as a check, and the text is what
    // gets stored. It wants all four parts, so "10.1" is refused.
    if (strlen(tok) >= sizeof hosts[0] || inet_pton(AF_INET, tok, &addr) != 1) {
      return "probe_hosts takes dotted-decimal IPv4 addresses";
    }
    set_text(hosts[n], sizeof hosts[n], tok);
    ++n;
  }
  if (n != 2)
    return "probe_hosts takes two addresses";
  // Reached only with two valid addresses, so a refused value changes nothing in g_settings.
  memcpy(g_settings.probe_hosts, hosts, sizeof hosts);
  return nullptr;
}

// Parses one value into the field. Returns null on success or the problem
// (a static text, or written into buf of size bytes).
}  // namespace

// Picks the parser by kind. Only the broker list writes into buf; the other parsers return static
// texts. The switch has no default, which lets a compiler warn when a new value_kind isn't
// handled.
const char *settings_internal::parse_value(const setting_key &key, const char *value, char *buf,
                                           size_t size) {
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
      // The word is taken before the number parser, which would refuse it.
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
