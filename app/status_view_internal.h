// Internals of the status views, shared by their files:
//   status_view.cpp          the facts table (kFacts), the enums its families
//                            run over, the helpers every view uses, the API's
//                            serial and start mark
//   status_view_text.cpp     the technician's page (status_view_text)
//   status_view_json.cpp     the same facts as JSON (status_view_json)
//   tags_view.cpp            the table of tags heard (tags_view_text/_json)
//   metrics_view.cpp         the Prometheus text (metrics_view_text)
// Only these files include it; everyone else calls status_view.h.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace status_view_internal {

// Appends printf-style text to out (at most 511 bytes per call).
void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Local date and time of epoch seconds, "YYYY-MM-DD hh:mm:ss"; "-" for 0.
void local_time_text(int64_t epoch_s, char *buf, size_t size);

// ---- JSON helpers ----

inline void put(json_object *o, const char *key, json_object *v) {
  (void)json_object_object_add(o, key, v);
}
inline void put_text(json_object *o, const char *key, const char *text) {
  put(o, key, json_object_new_string(text != nullptr ? text : ""));
}

// Appends top as one plain JSON line and a newline.
void finish_json(json_object *top, std::string &out);

// ---- the enums a family runs over ----

enum class over : uint8_t { none, line, refusal, frame, word, event, drop, report, queue };

struct enum_names {
  const char *label;         // Prometheus label name
  int count;                 // values
  const char *(*key)(int);   // JSON key and label value of a value
  const char *(*page)(int);  // its name on the page
};

const enum_names &names_of(over e);

// ---- the facts ----

// What a value is and so how each view writes it.
enum class shape : uint8_t {
  count,  // a counter: unsigned; TYPE counter
  gauge,  // a signed value now; TYPE gauge
  flag,   // a gauge read as yes/no: JSON true/false, the page's "set|clear" text
  ms,     // a gauge in milliseconds: the metrics text shows seconds, three decimals
  epoch,  // wall-clock seconds: the page shows the local time, "-" for 0
  text,   // a text: JSON string, never a metric
};

// The lines of the page, in page order. A line is written when one of its
// facts is shown; head, then the fragments of its facts, then tail. A line
// over an enum writes, per value, `item` (its name in place of %n or %-Nn)
// and the fragments of its facts for that value, with `join` between values;
// the value `quiet` is left out while all its values are zero.
enum page_line : uint8_t {
  PL_NONE,
  PL_VERSION,
  PL_STATION,
  PL_WAITING,
  PL_UPTIME,
  PL_LIGHTS,
  PL_CLOUD,
  PL_SINCE,
  PL_CONNECTIONS,
  PL_MESSAGES,
  PL_PUBLISHED,
  PL_UPLINK,
  PL_GATE,
  PL_CLOSINGS,
  PL_WORDS,
  PL_FRAMES_OUT,
  PL_LINES,
  PL_LINE_FAILURES,
  PL_EVENTS,
  PL_TAGS,
  PL_QUEUES,
  PL_COUNT,
};

// Where a family falls in the metrics text, in that order.
enum metrics_block : uint8_t {
  MB_STATION,
  MB_LINES,
  MB_REFUSALS,
  MB_MODULE,
  MB_GATE,
  MB_CLOUD,
  MB_QUEUES,
  MB_COUNT,
};

struct fact;
using number_fn = uint64_t (*)(int a, int b);  // a: outer enum value, b: inner
using text_fn = const char *(*)(char *buf, size_t size);
using page_fn = void (*)(std::string &out, const fact &f);

// One fact of the station and its place in each view. The table's order is
// the JSON's order (objects are made where their first key lands).
struct fact {
  const char *json = nullptr;  // path, '.' between keys; '%' takes the enum keys (outer, inner)
  shape kind = shape::count;
  over outer = over::none;  // a family over an enum: one value per enum value
  over inner = over::none;  // and over a second one (labels in this order)
  number_fn number = nullptr;
  text_fn text = nullptr;  // for shape::text
  page_line line = PL_NONE;
  // Fragment on its page line: %v the value, %n the enum value's name; for
  // a flag "text when set|text when clear".
  const char *page = "";
  int page_rank = 0;             // order on its line (lower first), then table order
  page_fn page_hook = nullptr;   // writes the fragment itself
  const char *metric = nullptr;  // Prometheus family; TYPE from kind
  const char *help = nullptr;
  metrics_block block = MB_STATION;
  bool (*shown)() = nullptr;  // null: always
};

// The most rows kFacts may have (a view keeps a fixed array of row pointers).
constexpr size_t kMaxFacts = 256;

// The rows of kFacts, in table order.
std::span<const fact> facts();

// False while the feature a row belongs to is off.
bool shown(const fact &f);

// The value of f as the page and the metrics text write numbers: counters
// unsigned, everything else signed.
void number_text(const fact &f, uint64_t v, char *buf, size_t size);

}  // namespace status_view_internal
