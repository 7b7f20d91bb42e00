// The watch lines of the control socket: one event of the event ring as a
// text line (local time, kind, fields) or one JSON object, and the line that
// tells a watcher it lost events. Called by the thread "control" for its
// watchers (app/control_socket.cpp) and by tests. See control_socket.h.
#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/control_socket.h"
#include "app/control_socket_internal.h"
#include "app/status_view.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "link/transmit.h"

using namespace control_socket_internal;

namespace {

// Names of a kind: text form (the kind column), JSON form.
struct kind_names {
  const char *text;
  const char *json;
};
constexpr kind_names kKindNames[RING_KIND_COUNT] = {
    {"-", "none"},          {"key", "key"},          {"light-off", "light_off"},
    {"event", "tag_event"}, {"command", "command"},  {"reply", "reply"},
    {"dropped", "dropped"}, {"gate", "gate_taken"},  {"gate", "gate_open"},
    {"cloud", "cloud_up"},  {"cloud", "cloud_down"},
};

const kind_names &names_of(uint8_t kind) {
  return kKindNames[kind < RING_KIND_COUNT ? kind : 0];
}

bool is_tag_kind(uint8_t kind) {
  return kind == RING_KEY || kind == RING_LIGHT_OFF || kind == RING_TAG_OTHER;
}

// A text field of an event as one printable token ("-" when empty).
void printable_field(const char *field, size_t size, char *out, size_t n) {
  char bounded[160];
  size_t len = strnlen(field, size);
  if (len >= sizeof bounded)
    len = sizeof bounded - 1;
  memcpy(bounded, field, len);
  bounded[len] = '\0';
  if (len == 0) {
    (void)snprintf(out, n, "-");
    return;
  }
  station_printable(bounded, out, n);
}

void watch_text(const ring_event &e, std::string &out) {
  char when[32] = "--:--:--";
  auto t = static_cast<time_t>(e.time_ms / 1000);
  struct tm lt {};
  if (localtime_r(&t, &lt) != nullptr)
    (void)strftime(when, sizeof when, "%H:%M:%S", &lt);
  char kind[16];
  if (e.kind == RING_TAG_OTHER)
    (void)snprintf(kind, sizeof kind, "event-%02x", e.tag_type);
  else
    (void)snprintf(kind, sizeof kind, "%s", names_of(e.kind).text);
  char id[160], text[64], type[16], fields[400];
  printable_field(e.id, sizeof e.id, id, sizeof id);
  printable_field(e.text, sizeof e.text, text, sizeof text);
  printable_field(e.type, sizeof e.type, type, sizeof type);
  fields[0] = '\0';
  switch (e.kind) {
    case RING_KEY:
    case RING_LIGHT_OFF:
    case RING_TAG_OTHER:
      (void)snprintf(fields, sizeof fields, "%08X  battery %u  version %04x  line %s", e.serial,
                     static_cast<unsigned>(e.battery), static_cast<unsigned>(e.version),
                     uart_line_name(e.line));
      break;
    case RING_COMMAND:
      (void)snprintf(fields, sizeof fields, "%s  id %s", type, id);
      break;
    case RING_REPLY:
    case RING_DROPPED:
      (void)snprintf(fields, sizeof fields, "id %s  %s", id, text);
      break;
    case RING_GATE_TAKEN:
      (void)snprintf(fields, sizeof fields, "taken");
      break;
    case RING_GATE_OPEN:
      (void)snprintf(fields, sizeof fields, "open");
      break;
    case RING_CLOUD_UP:
      (void)snprintf(fields, sizeof fields, "up");
      break;
    case RING_CLOUD_DOWN:
      (void)snprintf(fields, sizeof fields, "down");
      break;
    default:
      break;
  }
  char line[512];
  int n = snprintf(line, sizeof line, "%s.%03d  %-9s  %s\n", when,
                   static_cast<int>(((e.time_ms % 1000) + 1000) % 1000), kind, fields);
  if (n > 0)
    out.append(line,
               static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Length of the well-formed UTF-8 sequence at s (n bytes left), 0 when the
// bytes there are not one (a stray continuation byte, a cut sequence, an
// overlong form, a surrogate, beyond U+10FFFF).
size_t utf8_sequence(const unsigned char *s, size_t n) {
  if (s[0] < 0x80)
    return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (s[0] >= 0xC2 && s[0] <= 0xDF) {
    len = 2;
  } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    len = 3;
    lo = s[0] == 0xE0 ? 0xA0 : 0x80;
    hi = s[0] == 0xED ? 0x9F : 0xBF;
  } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    len = 4;
    lo = s[0] == 0xF0 ? 0x90 : 0x80;
    hi = s[0] == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi)
    return 0;
  for (size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF)
      return 0;
  }
  return len;
}

}  // namespace

// A text as a JSON string that is always valid JSON: the cloud's ids and
// the serial are outside text, so every byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD.

json_object *control_socket_internal::json_text(const char *text, size_t len) {
  char out[4 * 160];
  size_t o = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < len && o + 3 < sizeof out;) {
    size_t k = utf8_sequence(s + i, len - i);
    if (k == 0) {
      memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
      ++i;
      continue;
    }
    if (o + k > sizeof out)
      break;
    memcpy(out + o, s + i, k);
    o += k;
    i += k;
  }
  return json_object_new_string_len(out, static_cast<int>(o));
}

namespace {

// A bounded text field of an event as a JSON string.
json_object *json_field(const char *field, size_t size) {
  return json_text(field, strnlen(field, size));
}

void watch_json(const ring_event &e, std::string &out) {
  json_guard o(json_object_new_object());
  if (o.get() == nullptr)
    return;
  auto put = [&](const char *key, json_object *v) {
    (void)json_object_object_add(o.get(), key, v);
  };
  put("seq", json_object_new_int64(static_cast<int64_t>(e.seq)));
  put("time_ms", json_object_new_int64(e.time_ms));
  put("kind", json_object_new_string(names_of(e.kind).json));
  if (is_tag_kind(e.kind)) {
    char sn[16], version[8], type[8];
    (void)snprintf(sn, sizeof sn, "%08X", e.serial);
    (void)snprintf(version, sizeof version, "%04x", static_cast<unsigned>(e.version));
    (void)snprintf(type, sizeof type, "%02x", static_cast<unsigned>(e.tag_type));
    put("sn", json_object_new_string(sn));
    put("battery", json_object_new_int(e.battery));
    put("version", json_object_new_string(version));
    put("event_type", json_object_new_string(type));
    put("line", json_object_new_string(uart_line_name(e.line)));
  } else if (e.kind == RING_COMMAND) {
    put("type", json_field(e.type, sizeof e.type));
    put("id", json_field(e.id, sizeof e.id));
  } else if (e.kind == RING_REPLY) {
    put("id", json_field(e.id, sizeof e.id));
    put("msg", json_field(e.text, sizeof e.text));
  } else if (e.kind == RING_DROPPED) {
    put("id", json_field(e.id, sizeof e.id));
    put("reason", json_field(e.text, sizeof e.text));
  }
  const char *text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
  out.append(text != nullptr ? text : "{}");
  out.push_back('\n');
}

}  // namespace

void control_watch_line(const ring_event &e, bool json, std::string &out) {
  if (json)
    watch_json(e, out);
  else
    watch_text(e, out);
}

void control_watch_lost_line(uint64_t count, bool json, std::string &out) {
  char line[80];
  int n = json ? snprintf(line, sizeof line, "{\"kind\":\"lost\",\"count\":%llu}\n",
                          static_cast<unsigned long long>(count))
               : snprintf(line, sizeof line, "lost %llu events\n",
                          static_cast<unsigned long long>(count));
  if (n > 0)
    out.append(line, static_cast<size_t>(n));
}
