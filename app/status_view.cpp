// Status views: the page, JSON, tag table and Prometheus text. See
// status_view.h.
#include "app/status_view.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/startup.h"
#include "base/clock.h"
#include "base/counters.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_buffer.h"
#include "link/tag_events.h"
#include "link/transmit.h"

namespace {

std::atomic<int64_t> g_start_mono_ms{0};
std::atomic<int64_t> g_start_wall_s{0};

// The tag table copy of a tag view, held by g_tags_lock while one is built
// (the views run on "control", tests may call them from several threads).
std::mutex g_tags_lock;
seen_tag g_tag_copy[kOnlyTagsCapacity];

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string &out, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0)
    out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

uint64_t get(const counter_t &c) {
  return counter_get(c);
}

int64_t uptime_s() {
  return (monotonic_ms() - g_start_mono_ms.load()) / 1000;
}

// The counters of line `l` of the views: the link's lines, then (at
// LINE_COUNT) the descriptors never named.
const line_counters &line_slot(int l) {
  return g_counters.line[l >= 0 && l < LINE_COUNT ? l : kCounterLineOther];
}

bool gate_open() {
  return module_gate_is_open();
}

// Milliseconds the gate has been held now; 0 when open.
int64_t gate_held_ms() {
  if (gate_open())
    return 0;
  int64_t held = monotonic_ms() - gauge_get(g_counters.gate_closed_at_ms);
  return held > 0 ? held : 0;
}

// What the module is busy with, as the pending kind says.
const char *gate_mode() {
  const transmit_flags f = transmit_flags_get();
  if (f.ota_mode != 0)
    return "tag firmware update";
  if (const tag_command_row *row = tag_command_row_of(f.pending); row != nullptr)
    return row->waiting_text;
  return gate_open() ? "idle" : "waits for closing word";
}

const char *board_name() {
  return g_settings.board == BOARD_SIM ? "sim" : g_settings.board == BOARD_REAL ? "real" : "unset";
}

// Local date and time of epoch seconds, "YYYY-MM-DD hh:mm:ss"; "-" for 0.
void local_time_text(int64_t epoch_s, char *buf, size_t size) {
  if (epoch_s <= 0) {
    (void)snprintf(buf, size, "-");
    return;
  }
  auto t = static_cast<time_t>(epoch_s);
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr || strftime(buf, size, "%Y-%m-%d %H:%M:%S", &lt) == 0)
    (void)snprintf(buf, size, "%" PRId64, epoch_s);
}

// ---- JSON helpers ----

void put(json_object *o, const char *key, json_object *v) {
  (void)json_object_object_add(o, key, v);
}
void put_text(json_object *o, const char *key, const char *text) {
  put(o, key, json_object_new_string(text != nullptr ? text : ""));
}

void finish_json(json_object *top, std::string &out) {
  const char *text = json_object_to_json_string_ext(top, JSON_C_TO_STRING_PLAIN);
  out.append(text != nullptr ? text : "{}");
  out.push_back('\n');
}

// The tag table copy as `opt` asks: those heard within opt.since_s (all
// for -1), newest first or lowest battery first. Returns the count. Under
// g_tags_lock.
int sorted_tags(const tags_view_options &opt) {
  int n = tag_table_copy(g_tag_copy, kOnlyTagsCapacity);
  if (opt.since_s >= 0) {
    const int64_t now = clock_epoch_s();
    seen_tag *end = std::remove_if(g_tag_copy, g_tag_copy + n, [&](const seen_tag &t) {
      return now - static_cast<int64_t>(t.last_seen) > opt.since_s;
    });
    n = static_cast<int>(end - g_tag_copy);
  }
  std::stable_sort(g_tag_copy, g_tag_copy + n,
                   [](const seen_tag &a, const seen_tag &b) { return a.last_seen > b.last_seen; });
  if (opt.by_battery)
    std::stable_sort(g_tag_copy, g_tag_copy + n,
                     [](const seen_tag &a, const seen_tag &b) { return a.value < b.value; });
  return n;
}

const queue_gauges &queue_at(int i) {
  return i == 0 ? g_counters.tag_queue : g_counters.message_queue;
}

int64_t depth_now(const queue_gauges &q) {
  int64_t d = gauge_get(q.depth);
  return d > 0 ? d : 0;
}

// ---- the enums a family runs over ----

enum class over : uint8_t { none, line, refusal, frame, word, event, drop, report, queue };

struct enum_names {
  const char *label;         // Prometheus label name
  int count;                 // values
  const char *(*key)(int);   // JSON key and label value of a value
  const char *(*page)(int);  // its name on the page
};

constexpr const char *kRefusalKeys[] = {"preamble", "length"};
constexpr const char *kFrameKeys[] = {"head", "payload", "ota"};
constexpr const char *kFrameNames[] = {"head", "payload", "firmware"};
constexpr const char *kWordNames[CLOSE_WORD_COUNT] = {"FF", "TT", "OO", "RR"};
constexpr const char *kEventKeys[EVENT_KIND_COUNT] = {"key", "light_off", "other"};
constexpr const char *kEventNames[EVENT_KIND_COUNT] = {"key presses", "lights off", "other"};
constexpr const char *kReportKeys[REPORT_KIND_COUNT] = {"9007", "9008"};
constexpr const char *kReportNames[REPORT_KIND_COUNT] = {"tag reports", "station reports"};
constexpr const char *kQueueNames[] = {"tag_events", "cloud_messages"};

// The frame kinds' counters, in the order of kFrameKeys.
constexpr counter_t station_counters::*kFramesWritten[] = {&station_counters::head_written,
                                                           &station_counters::payload_written,
                                                           &station_counters::ota_written};
constexpr counter_t station_counters::*kFramesFailed[] = {&station_counters::head_failed,
                                                          &station_counters::payload_failed,
                                                          &station_counters::ota_failed};

// Indexed by `over`.
constexpr enum_names kEnums[] = {
    {nullptr, 1, nullptr, nullptr},
    {"line", LINE_COUNT + 1, uart_line_name, uart_line_name},
    {"reason", 2, [](int i) { return kRefusalKeys[i]; }, [](int i) { return kRefusalKeys[i]; }},
    {"kind", 3, [](int i) { return kFrameKeys[i]; }, [](int i) { return kFrameNames[i]; }},
    {"word", CLOSE_WORD_COUNT, [](int i) { return kWordNames[i]; },
     [](int i) { return kWordNames[i]; }},
    {"type", EVENT_KIND_COUNT, [](int i) { return kEventKeys[i]; },
     [](int i) { return kEventNames[i]; }},
    {"reason", DROP_REASON_COUNT, drop_reason_name, drop_reason_text},
    {"type", REPORT_KIND_COUNT, [](int i) { return kReportKeys[i]; },
     [](int i) { return kReportNames[i]; }},
    {"queue", 2, [](int i) { return kQueueNames[i]; }, [](int i) { return kQueueNames[i]; }},
};
static_assert(std::size(kEnums) == static_cast<size_t>(over::queue) + 1);

constexpr const enum_names &names_of(over e) {
  return kEnums[static_cast<int>(e)];
}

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

struct page_line_def {
  const char *head;
  over each = over::none;
  const char *item = "";
  const char *join = "";
  const char *tail = "\n";
  int quiet = -1;
};

constexpr page_line_def kPage[] = {
    {""},                                         // PL_NONE
    {"tagstation "},                              // PL_VERSION
    {"  station       "},                         // PL_STATION
    {"  waiting for   "},                         // PL_WAITING
    {"  uptime        "},                         // PL_UPTIME
    {"  lights        "},                         // PL_LIGHTS
    {"\ncloud link      "},                       // PL_CLOUD
    {"  "},                                       // PL_SINCE
    {"  connections   "},                         // PL_CONNECTIONS
    {"  messages      "},                         // PL_MESSAGES
    {"  published     "},                         // PL_PUBLISHED
    {"  uplink buffer "},                         // PL_UPLINK
    {"\nmodule gate     "},                       // PL_GATE
    {"  closings      "},                         // PL_CLOSINGS
    {"  words         "},                         // PL_WORDS
    {"  frames out    ", over::frame, "", ", "},  // PL_FRAMES_OUT
    {"\nserial lines    frames read / refused preamble / refused length / bytes skipped\n",
     over::line, "  %-12n  ", "\n", "\n", LINE_COUNT},  // PL_LINES
    {"  line failures ", over::line, "%n ", ", "},      // PL_LINE_FAILURES
    {"  tag events    ", over::event, "", ", "},        // PL_EVENTS
    {"  tags heard    "},                               // PL_TAGS
    {"\nqueues          now / peak / times full\n", over::queue, "  %-14n ", "\n"},  // PL_QUEUES
};
static_assert(std::size(kPage) == PL_COUNT, "one entry per page line");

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

// A value as the table's accessors return it: counters as they are, signed
// values as their two's complement (number_text reads them back by shape).
uint64_t raw(const counter_t &c) {
  return get(c);
}
uint64_t raw(int64_t v) {
  return static_cast<uint64_t>(v);
}
bool buffer_on() {
  return uplink_buffer_on();
}
bool waiting() {
  return startup_waiting_key()[0] != '\0';
}

void page_since(std::string &out, const fact &f) {
  char when[32];
  local_time_text(static_cast<int64_t>(f.number(0, 0)), when, sizeof when);
  bool up = gauge_get(g_counters.cloud_connected) != 0;
  appendf(out, "%s  %s", up ? "since        " : "last up      ", when);
}

void page_dropped(std::string &out, const fact &f) {
  const enum_names &e = names_of(f.outer);
  uint64_t total = 0;
  for (int r = 0; r < e.count; ++r)
    total += f.number(r, 0);
  appendf(out, ", %" PRIu64 " dropped", total);
  const char *sep = " (";
  for (int r = 0; r < e.count; ++r) {
    uint64_t v = f.number(r, 0);
    if (v == 0)
      continue;
    appendf(out, "%s%s %" PRIu64, sep, e.page(r), v);
    sep = ", ";
  }
  if (sep[0] == ',')
    out.push_back(')');
}

// Shown on the page only once a retained command was refused.
void page_retained(std::string &out, const fact &f) {
  const uint64_t v = f.number(0, 0);
  if (v != 0)
    appendf(out, ", %" PRIu64 " retained not run", v);
}

void page_held(std::string &out, const fact &f) {
  if (!gate_open())
    appendf(out, ", for %" PRId64 " ms", static_cast<int64_t>(f.number(0, 0)));
}

void page_gate_timeout(std::string &out, const fact &f) {
  auto limit = static_cast<int>(static_cast<int64_t>(f.number(0, 0)));
  if (limit > 0) {
    appendf(out, " (time-out after %d s)", limit);
  } else {
    out.append(" (time-out off)");
  }
}

// Every counter and gauge the views show. To add one: a row here.
constexpr fact kFacts[] = {
    // ---- station ----
    {.json = "station.serial",
     .kind = shape::text,
     .text = [](char *, size_t) { return status_view_serial(); },
     .line = PL_STATION,
     .page = "%v"},
    {.json = "station.product_id",
     .kind = shape::text,
     .text = [](char *, size_t) -> const char * { return g_settings.product_id; },
     .line = PL_STATION,
     .page = " (product %v"},
    {.json = "station.version",
     .kind = shape::text,
     .text = [](char *, size_t) -> const char * { return kSoftwareVersion; },
     .line = PL_VERSION,
     .page = "%v"},
    {.json = "station.board",
     .kind = shape::text,
     .text = [](char *, size_t) { return board_name(); },
     .line = PL_STATION,
     .page = ", board %v)"},
    // What start-up (or the session) waits for: a key in the JSON, "" when
    // nothing; a line on the page only while it waits.
    {.json = "station.waiting_for",
     .kind = shape::text,
     .text = [](char *, size_t) { return startup_waiting_key(); }},
    {.kind = shape::text,
     .text = startup_waiting_text,
     .line = PL_WAITING,
     .page = "%v",
     .shown = waiting},
    {.json = "station.started",
     .kind = shape::epoch,
     .number = [](int, int) { return raw(g_start_wall_s.load()); },
     .line = PL_UPTIME,
     .page = " (since %v)",
     .page_rank = 1},
    {.json = "station.uptime_s",
     .kind = shape::gauge,
     .number = [](int, int) { return raw(uptime_s()); },
     .line = PL_UPTIME,
     .page = "%v s",
     .metric = "tagstation_uptime_seconds",
     .help = "Seconds since the station process started.",
     .block = MB_STATION},
    {.json = "station.lights_enabled",
     .kind = shape::flag,
     .number = [](int, int) { return raw(dispatcher_light_enable()); },
     .line = PL_LIGHTS,
     .page = "enabled|disabled"},
    {.json = "station.search_open",
     .kind = shape::flag,
     .number = [](int, int) { return raw(tag_search_is_open() ? 1 : 0); },
     .line = PL_LIGHTS,
     .page = ", search window open|"},
    // ---- cloud ----
    {.json = "cloud.broker",
     .kind = shape::text,
     .text = [](char *buf, size_t size) -> const char * {
       // With mqtt_hosts: the broker of the list in use (the first before any).
       const char *host = g_settings.mqtt_host;
       int port = g_settings.mqtt_port;
       if (g_settings.mqtt_hosts_count > 0) {
         const int at = mqtt_utils_current_server();
         const settings_broker &b = g_settings.mqtt_hosts[at > 0 ? at : 0];
         host = b.host;
         port = b.port;
       }
       (void)snprintf(buf, size, "%s:%d", host, port);
       return buf;
     },
     .line = PL_CLOUD,
     .page = ", broker %v",
     .page_rank = 1},
    {.json = "cloud.connected",
     .kind = shape::flag,
     .number = [](int, int) { return raw(gauge_get(g_counters.cloud_connected)); },
     .line = PL_CLOUD,
     .page = "connected|not connected",
     .metric = "tagstation_cloud_connected",
     .help = "1 while the MQTT connection is up.",
     .block = MB_CLOUD},
    {.json = "cloud.connected_since",
     .kind = shape::epoch,
     .number = [](int, int) { return raw(gauge_get(g_counters.cloud_connected_since)); },
     .line = PL_SINCE,
     .page_hook = page_since},
    {.json = "cloud.connections",
     .number = [](int, int) { return raw(g_counters.cloud_connections); },
     .line = PL_CONNECTIONS,
     .page = "%v",
     .metric = "tagstation_cloud_connections_total",
     .help = "Successful MQTT connections, the first one included.",
     .block = MB_CLOUD},
    {.json = "cloud.connection_failures",
     .number = [](int, int) { return raw(g_counters.cloud_connection_failures); },
     .line = PL_CONNECTIONS,
     .page = ", failures %v",
     .metric = "tagstation_cloud_connection_failures_total",
     .help = "MQTT connection failures as the five-failure rule counts them (failed attempts and "
             "lost connections).",
     .block = MB_CLOUD},
    {.json = "cloud.failures_in_a_row",
     .kind = shape::gauge,
     .number = [](int, int) { return raw(mqtt_connect_failures()); },
     .line = PL_CONNECTIONS,
     .page = " (%v in a row)"},
    {.json = "cloud.disconnections",
     .number = [](int, int) { return raw(g_counters.cloud_disconnections); },
     .line = PL_CONNECTIONS,
     .page = ", lost %v",
     .metric = "tagstation_cloud_disconnections_total",
     .help = "Established MQTT connections lost.",
     .block = MB_CLOUD},
    {.json = "cloud.messages_received",
     .number = [](int, int) { return raw(g_counters.messages_received); },
     .line = PL_MESSAGES,
     .page = "%v received",
     .metric = "tagstation_cloud_messages_received_total",
     .help = "Messages received on the command topic.",
     .block = MB_CLOUD},
    {.json = "cloud.messages_dropped.%",
     .outer = over::drop,
     .number = [](int r, int) { return raw(g_counters.messages_dropped[r]); },
     .line = PL_MESSAGES,
     .page_hook = page_dropped,
     .metric = "tagstation_cloud_messages_dropped_total",
     .help = "Cloud messages dropped without a reply, by reason.",
     .block = MB_CLOUD},
    {.json = "cloud.commands_retained",
     .number = [](int, int) { return raw(g_counters.commands_retained); },
     .line = PL_MESSAGES,
     .page_hook = page_retained,
     .metric = "tagstation_cloud_commands_retained_total",
     .help = "Commands delivered with the retain flag, refused and not run.",
     .block = MB_CLOUD},
    {.json = "cloud.replies_published",
     .number = [](int, int) { return raw(g_counters.replies_published); },
     .line = PL_PUBLISHED,
     .page = "%v replies",
     .metric = "tagstation_cloud_replies_published_total",
     .help = "Command replies handed to the MQTT library.",
     .block = MB_CLOUD},
    {.json = "cloud.reports_published.%",
     .outer = over::report,
     .number = [](int k, int) { return raw(g_counters.reports_published[k]); },
     .line = PL_PUBLISHED,
     .page = ", %v %n",
     .metric = "tagstation_cloud_reports_published_total",
     .help = "Reports handed to the MQTT library, by message type (9007 tags, 9008 station).",
     .block = MB_CLOUD},
    {.json = "cloud.publish_failures",
     .number = [](int, int) { return raw(g_counters.publish_failures); },
     .line = PL_PUBLISHED,
     .page = ", %v failures",
     .metric = "tagstation_cloud_publish_failures_total",
     .help = "Publishes the MQTT library refused or reported as failed.",
     .block = MB_CLOUD},
    {.json = "cloud.uplink.buffered",
     .number = [](int, int) { return raw(g_counters.uplink_buffered); },
     .line = PL_UPLINK,
     .page = ", %v kept to wait",
     .metric = "tagstation_uplink_buffered_total",
     .help = "Uplink messages kept in the buffer to wait (link down or older ones waiting).",
     .block = MB_CLOUD,
     .shown = buffer_on},
    {.json = "cloud.uplink.dropped",
     .number = [](int, int) { return uplink_buffer_dropped_total(); },
     .line = PL_UPLINK,
     .page = ", %v dropped",
     .metric = "tagstation_uplink_dropped_total",
     .help = "Uplink messages the buffer had to give up.",
     .block = MB_CLOUD,
     .shown = buffer_on},
    {.json = "cloud.uplink.set_aside",
     .number = [](int, int) { return uplink_buffer_set_aside_total(); },
     .line = PL_UPLINK,
     .page = ", %v set aside",
     .metric = "tagstation_uplink_set_aside_total",
     .help = "Uplink messages set aside after the connection was lost 3 times in a row before "
             "their confirmation.",
     .block = MB_CLOUD,
     .shown = buffer_on},
    {.json = "cloud.uplink.depth",
     .kind = shape::gauge,
     .number = [](int, int) { return raw(uplink_buffer_buffered()); },
     .line = PL_UPLINK,
     .page = "%v waiting",
     .page_rank = -1,
     .metric = "tagstation_uplink_buffer_depth",
     .help = "Uplink messages in the buffer now.",
     .block = MB_CLOUD,
     .shown = buffer_on},
    // ---- link ----
    {.json = "link.lines.%.frames_read",
     .outer = over::line,
     .number = [](int l, int) { return raw(line_slot(l).frames_read); },
     .line = PL_LINES,
     .page = "%v",
     .metric = "tagstation_frames_read_total",
     .help = "Whole frames with a good preamble read from a serial line.",
     .block = MB_LINES},
    {.json = "link.lines.%.refused_%",
     .outer = over::line,
     .inner = over::refusal,
     .number =
         [](int l, int r) {
           const line_counters &c = line_slot(l);
           return raw(r == 0 ? c.refused_preamble : c.refused_length);
         },
     .line = PL_LINES,
     .page = " / %v",
     .metric = "tagstation_frames_refused_total",
     .help = "Frames refused on a serial line, by reason (wrong preamble, cut short).",
     .block = MB_REFUSALS},
    {.json = "link.lines.%.bytes_skipped",
     .outer = over::line,
     .number = [](int l, int) { return raw(line_slot(l).bytes_skipped); },
     .line = PL_LINES,
     .page = " / %v",
     .metric = "tagstation_bytes_skipped_total",
     .help = "Bytes dropped on a serial line while hunting for the next frame preamble.",
     .block = MB_LINES},
    {.json = "link.lines.%.failures",
     .outer = over::line,
     .number = [](int l, int) { return raw(line_slot(l).failures); },
     .line = PL_LINE_FAILURES,
     .page = "%v",
     .metric = "tagstation_serial_line_failures_total",
     .help = "Times a serial line stopped working (not open, read error, device gone).",
     .block = MB_LINES},
    {.json = "link.frames_written.%",
     .outer = over::frame,
     .number = [](int k, int) { return raw(g_counters.*kFramesWritten[k]); },
     .line = PL_FRAMES_OUT,
     .page = "%n %v",
     .metric = "tagstation_frames_written_total",
     .help = "Frames written whole to the radio module, by kind.",
     .block = MB_MODULE},
    {.json = "link.frame_write_failures.%",
     .outer = over::frame,
     .number = [](int k, int) { return raw(g_counters.*kFramesFailed[k]); },
     .line = PL_FRAMES_OUT,
     .page = " (%v failed)",
     .metric = "tagstation_frame_write_failures_total",
     .help = "Frames to the radio module whose write failed or was short, by kind.",
     .block = MB_MODULE},
    {.json = "link.ready_words",
     .number = [](int, int) { return raw(g_counters.ready_words); },
     .line = PL_WORDS,
     .page = "%v ready",
     .metric = "tagstation_ready_words_total",
     .help = "Ready words (##) from the radio module.",
     .block = MB_MODULE},
    {.json = "link.closing_words.%",
     .outer = over::word,
     .number = [](int w, int) { return raw(g_counters.closing[w]); },
     .line = PL_WORDS,
     .page = ", %n %v",
     .metric = "tagstation_closing_words_total",
     .help = "Closing words from the radio module, by word.",
     .block = MB_MODULE},
    {.json = "link.tag_events.%",
     .outer = over::event,
     .number = [](int e, int) { return raw(g_counters.tag_events[e]); },
     .line = PL_EVENTS,
     .page = "%v %n",
     .metric = "tagstation_tag_events_total",
     .help = "Tag event frames handled, by type.",
     .block = MB_MODULE},
    // ---- gate ----
    {.json = "gate.open",
     .kind = shape::flag,
     .number = [](int, int) { return raw(gate_open() ? 1 : 0); },
     .line = PL_GATE,
     .page = "open|held"},
    {.kind = shape::gauge,
     .number = [](int, int) { return raw(gate_open() ? 0 : 1); },
     .metric = "tagstation_gate_closed",
     .help = "1 while the module gate is held.",
     .block = MB_GATE},
    {.json = "gate.mode",
     .kind = shape::text,
     .text = [](char *, size_t) { return gate_mode(); },
     .line = PL_GATE,
     .page = ", %v"},
    {.json = "gate.held_ms",
     .kind = shape::ms,
     .number = [](int, int) { return raw(gate_held_ms()); },
     .line = PL_GATE,
     .page_hook = page_held,
     .metric = "tagstation_gate_held_seconds",
     .help = "Seconds the module gate has been held now; 0 when open.",
     .block = MB_GATE},
    {.json = "gate.closings",
     .number = [](int, int) { return raw(g_counters.gate_closings); },
     .line = PL_CLOSINGS,
     .page = "%v",
     .metric = "tagstation_gate_closings_total",
     .help = "Times a sender took the module gate.",
     .block = MB_GATE},
    {.json = "gate.timeouts",
     .number = [](int, int) { return raw(g_counters.gate_timeouts); },
     .line = PL_CLOSINGS,
     .page = ", time-outs %v",
     .metric = "tagstation_gate_timeouts_total",
     .help = "Times the gate time-out reopened the module gate.",
     .block = MB_GATE},
    {.json = "gate.line_returns",
     .number = [](int, int) { return raw(g_counters.gate_line_returns); },
     .line = PL_CLOSINGS,
     .page = ", line returns %v",
     .metric = "tagstation_gate_line_returns_total",
     .help = "Times the send line came back after a failure and reopened the module gate.",
     .block = MB_GATE},
    {.json = "gate.timeout_s",
     .kind = shape::gauge,
     .number = [](int, int) { return raw(g_settings.gate_timeout_s); },
     .line = PL_CLOSINGS,
     .page_hook = page_gate_timeout},
    // ---- queues ----
    {.json = "queues.%.depth",
     .kind = shape::gauge,
     .outer = over::queue,
     .number = [](int q, int) { return raw(depth_now(queue_at(q))); },
     .line = PL_QUEUES,
     .page = "%v",
     .metric = "tagstation_queue_depth",
     .help = "Entries waiting in a queue now.",
     .block = MB_QUEUES},
    {.json = "queues.%.peak",
     .kind = shape::gauge,
     .outer = over::queue,
     .number = [](int q, int) { return raw(gauge_get(queue_at(q).peak)); },
     .line = PL_QUEUES,
     .page = " / %v",
     .metric = "tagstation_queue_peak_depth",
     .help = "Highest depth of a queue since start.",
     .block = MB_QUEUES},
    {.json = "queues.%.full",
     .outer = over::queue,
     .number = [](int q, int) { return raw(queue_at(q).full); },
     .line = PL_QUEUES,
     .page = " / %v",
     .metric = "tagstation_queue_full_total",
     .help = "Times a producer found a queue full and had to wait.",
     .block = MB_QUEUES},
    // ---- tags ----
    {.json = "tags.heard",
     .kind = shape::gauge,
     .number = [](int, int) { return raw(tag_count()); },
     .line = PL_TAGS,
     .page = "%v",
     .metric = "tagstation_tags_heard",
     .help = "Distinct tags in the table of tags heard.",
     .block = MB_MODULE},
    {.json = "tags.capacity",
     .kind = shape::gauge,
     .number = [](int, int) { return raw(kOnlyTagsCapacity); },
     .line = PL_TAGS,
     .page = " (of %v)"},
};

// ---- what every row must be ----

constexpr bool has(const char *text, char c) {
  for (; text != nullptr && *text != '\0'; ++text)
    if (*text == c)
      return true;
  return false;
}

constexpr int percents(const char *text) {
  int count = 0;
  for (; text != nullptr && *text != '\0'; ++text)
    count += *text == '%' ? 1 : 0;
  return count;
}

constexpr bool ends_total(const char *name) {
  const char *end = name;
  while (*end != '\0')
    ++end;
  constexpr char kTotal[] = "_total";
  for (int i = 0; i < 6; ++i)
    if (end - name < 6 || end[i - 6] != kTotal[i])
      return false;
  return true;
}

// A text has a text accessor and every other value a number accessor; a
// family runs over its outer enum before an inner one; its JSON path names
// one key per enum; a flag on the page says both of its texts; a metric has
// its HELP, is a number, and ends in _total exactly when it is a counter.
constexpr bool well_formed(const fact &f) {
  const bool text = f.kind == shape::text;
  const int enums = (f.outer != over::none ? 1 : 0) + (f.inner != over::none ? 1 : 0);
  return (text ? f.text != nullptr && f.number == nullptr
               : f.number != nullptr && f.text == nullptr) &&
         (f.inner == over::none || f.outer != over::none) &&
         (f.json == nullptr || percents(f.json) == enums) &&
         (f.kind != shape::flag || f.line == PL_NONE || f.page_hook != nullptr ||
          has(f.page, '|')) &&
         (f.metric == nullptr || (f.help != nullptr && !text && f.kind != shape::epoch &&
                                  ends_total(f.metric) == (f.kind == shape::count)));
}

constexpr bool all_well_formed() {
  for (const fact &f : kFacts)
    if (!well_formed(f))
      return false;
  return true;
}
static_assert(all_well_formed(), "a row of kFacts breaks the rules of well_formed");

bool shown(const fact &f) {
  return f.shown == nullptr || f.shown();
}

// ---- rendering the rows ----

// The value of f at (a, b) as the page and the metrics text write numbers:
// counters unsigned, everything else signed.
void number_text(const fact &f, uint64_t v, char *buf, size_t size) {
  if (f.kind == shape::count) {
    (void)snprintf(buf, size, "%" PRIu64, v);
  } else {
    (void)snprintf(buf, size, "%" PRId64, static_cast<int64_t>(v));
  }
}

// Appends a page fragment: %v the value, %n the name, %-Nn the name
// left-aligned in N columns.
void expand(std::string &out, const char *tmpl, const char *value, const char *name) {
  for (const char *p = tmpl; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    int width = 0;
    const char *q = p + 1;
    if (*q == '-') {
      while (*++q >= '0' && *q <= '9')
        width = width * 10 + (*q - '0');
    }
    if (*q == 'v') {
      out.append(value);
    } else if (*q == 'n') {
      out.append(name);
      for (int pad = width - static_cast<int>(strlen(name)); pad > 0; --pad)
        out.push_back(' ');
    } else {
      out.push_back('%');
      continue;
    }
    p = q;
  }
}

// The fragment of f for outer value a and inner value b.
void page_value(std::string &out, const fact &f, int a, int b) {
  char buf[320];
  const char *value = buf;
  if (f.kind == shape::text) {
    value = f.text(buf, sizeof buf);
  } else if (f.kind == shape::epoch) {
    local_time_text(static_cast<int64_t>(f.number(a, b)), buf, sizeof buf);
  } else if (f.kind == shape::flag) {
    const char *bar = strchr(f.page, '|');
    if (f.number(a, b) != 0) {
      out.append(f.page, static_cast<size_t>(bar - f.page));
    } else {
      out.append(bar + 1);
    }
    return;
  } else {
    number_text(f, f.number(a, b), buf, sizeof buf);
  }
  const char *name = "";
  if (f.inner != over::none) {
    name = names_of(f.inner).page(b);
  } else if (f.outer != over::none) {
    name = names_of(f.outer).page(a);
  }
  expand(out, f.page, value != nullptr ? value : "", name);
}

// The fragment(s) of f on its line; item is the line's enum value, -1 on a
// line without one (then a family writes one fragment per value).
void page_fragment(std::string &out, const fact &f, int item) {
  if (f.page_hook != nullptr) {
    f.page_hook(out, f);
    return;
  }
  int from = item >= 0 ? item : 0;
  int to = item >= 0 ? item + 1 : names_of(f.outer).count;
  for (int a = from; a < to; ++a)
    for (int b = 0; b < names_of(f.inner).count; ++b)
      page_value(out, f, a, b);
}

// True when every value of the facts for the line's enum value item is 0.
bool all_zero(const std::array<const fact *, std::size(kFacts)> &on, size_t count, int item) {
  for (size_t i = 0; i < count; ++i)
    for (int b = 0; b < names_of(on[i]->inner).count; ++b)
      if (on[i]->number(item, b) != 0)
        return false;
  return true;
}

// Looks up, or makes, the object at the keys of path before its last one;
// *last gets the last key (inside path, which is cut at the dots).
json_object *json_parent(json_object *top, char *path, char **last) {
  json_object *at = top;
  char *key = path;
  for (char *dot = strchr(key, '.'); dot != nullptr; dot = strchr(key, '.')) {
    *dot = '\0';
    json_object *next = nullptr;
    if (!json_object_object_get_ex(at, key, &next)) {
      next = json_object_new_object();
      (void)json_object_object_add(at, key, next);
    }
    at = next;
    key = dot + 1;
  }
  *last = key;
  return at;
}

// path with its '%' replaced by the keys of a and b, into buf.
void json_path(const fact &f, int a, int b, char *buf, size_t size) {
  const char *keys[2] = {f.outer != over::none ? names_of(f.outer).key(a) : "",
                         f.inner != over::none ? names_of(f.inner).key(b) : ""};
  size_t used = 0;
  int k = 0;
  for (const char *p = f.json; *p != '\0' && used + 1 < size; ++p) {
    if (*p == '%' && k < 2) {
      int w = snprintf(buf + used, size - used, "%s", keys[k++]);
      used = std::min(size - 1, used + static_cast<size_t>(w > 0 ? w : 0));
    } else {
      buf[used++] = *p;
    }
  }
  buf[used] = '\0';
}

json_object *json_value(const fact &f, int a, int b) {
  if (f.kind == shape::text) {
    char buf[320];
    const char *text = f.text(buf, sizeof buf);
    return json_object_new_string(text != nullptr ? text : "");
  }
  uint64_t v = f.number(a, b);
  if (f.kind == shape::flag)
    return json_object_new_boolean(v != 0);
  return json_object_new_int64(static_cast<int64_t>(v));
}

// ---- Prometheus helpers ----

// A label value with \, " and newline escaped as the text format wants.
std::string label_value(const char *text) {
  std::string v;
  for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\\' || *p == '"') {
      v.push_back('\\');
      v.push_back(*p);
    } else if (*p == '\n') {
      v.append("\\n");
    } else {
      v.push_back(*p);
    }
  }
  return v;
}

void metric_family(std::string &out, const fact &f) {
  const char *type = f.kind == shape::count ? "counter" : "gauge";
  appendf(out, "# HELP %s %s\n# TYPE %s %s\n", f.metric, f.help, f.metric, type);
  const enum_names &outer = names_of(f.outer), &inner = names_of(f.inner);
  for (int a = 0; a < outer.count; ++a) {
    for (int b = 0; b < inner.count; ++b) {
      out.append(f.metric);
      if (f.outer != over::none) {
        appendf(out, "{%s=\"%s\"", outer.label, outer.key(a));
        if (f.inner != over::none)
          appendf(out, ",%s=\"%s\"", inner.label, inner.key(b));
        out.push_back('}');
      }
      uint64_t v = f.number(a, b);
      char buf[32];
      if (f.kind == shape::ms) {
        (void)snprintf(buf, sizeof buf, "%.3f",
                       static_cast<double>(static_cast<int64_t>(v)) / 1000.0);
      } else {
        number_text(f, v, buf, sizeof buf);
      }
      appendf(out, " %s\n", buf);
    }
  }
}

}  // namespace

const char *status_view_serial() {
  return station_identity_ready() ? station_serial() : "";
}

void status_view_mark_start() {
  g_start_mono_ms.store(monotonic_ms());
  g_start_wall_s.store(clock_epoch_s());
}

void status_view_json(std::string &out) {
  json_guard top(json_object_new_object());
  if (top.get() == nullptr) {
    out.append("{}\n");
    return;
  }
  for (const fact &f : kFacts) {
    if (f.json == nullptr || !shown(f))
      continue;
    for (int a = 0; a < names_of(f.outer).count; ++a) {
      for (int b = 0; b < names_of(f.inner).count; ++b) {
        char path[128];
        char *key = nullptr;
        json_path(f, a, b, path, sizeof path);
        json_object *parent = json_parent(top.get(), path, &key);
        (void)json_object_object_add(parent, key, json_value(f, a, b));
      }
    }
  }

  command_record cmds[kCommandLogSize];
  int count = command_log_copy(cmds, kCommandLogSize);
  json_object *list = json_object_new_array();
  for (int i = 0; i < count; ++i) {
    json_object *c = json_object_new_object();
    put_text(c, "type", cmds[i].type);
    put_text(c, "id", cmds[i].id);
    put_text(c, "result", cmds[i].result);
    put(c, "time_ms", json_object_new_int64(cmds[i].time_ms));
    (void)json_object_array_add(list, c);
  }
  put(top.get(), "commands", list);
  finish_json(top.get(), out);
}

void status_view_text(std::string &out) {
  for (int l = PL_NONE + 1; l < PL_COUNT; ++l) {
    std::array<const fact *, std::size(kFacts)> on{};
    size_t count = 0;
    for (const fact &f : kFacts)
      if (f.line == l && shown(f))
        on[count++] = &f;
    if (count == 0)
      continue;
    std::stable_sort(on.begin(), on.begin() + count,
                     [](const fact *a, const fact *b) { return a->page_rank < b->page_rank; });
    const page_line_def &line = kPage[l];
    out.append(line.head);
    const enum_names &each = names_of(line.each);
    const char *join = "";
    for (int item = 0; item < each.count; ++item) {
      if (line.each != over::none) {
        if (item == line.quiet && all_zero(on, count, item))
          continue;
        out.append(join);
        join = line.join;
        expand(out, line.item, "", each.page(item));
      }
      for (size_t i = 0; i < count; ++i)
        page_fragment(out, *on[i], line.each != over::none ? item : -1);
    }
    out.append(line.tail);
  }

  char when[32];
  command_record cmds[kCommandLogSize];
  int count = command_log_copy(cmds, kCommandLogSize);
  appendf(out, "\nlast cloud commands (newest first)\n");
  if (count == 0)
    appendf(out, "  none\n");
  for (int i = 0; i < count; ++i) {
    char id[sizeof cmds[i].id], type[sizeof cmds[i].type], result[sizeof cmds[i].result];
    station_printable(cmds[i].id, id, sizeof id);
    station_printable(cmds[i].type, type, sizeof type);
    station_printable(cmds[i].result, result, sizeof result);
    local_time_text(cmds[i].time_ms / 1000, when, sizeof when);
    appendf(out, "  %s.%03d  %-4s  %-20s  %s\n", when, static_cast<int>(cmds[i].time_ms % 1000),
            type[0] != '\0' ? type : "-", id[0] != '\0' ? id : "-",
            result[0] != '\0' ? result : "(no reply)");
  }
}

void tags_view_text(std::string &out, const tags_view_options &opt) {
  std::lock_guard<std::mutex> hold(g_tags_lock);
  int n = sorted_tags(opt);
  int64_t now = clock_epoch_s();
  char since[48] = "";
  if (opt.since_s >= 0)
    (void)snprintf(since, sizeof since, " in the last %" PRId64 " s", opt.since_s);
  appendf(out, "%d tags heard%s, %s first\n", n, since,
          opt.by_battery ? "lowest battery" : "newest");
  appendf(out, "serial    battery  last heard\n");
  char when[32];
  for (int i = 0; i < n; ++i) {
    local_time_text(g_tag_copy[i].last_seen, when, sizeof when);
    appendf(out, "%08X  %7u  %s (%" PRId64 " s ago)\n", g_tag_copy[i].serial,
            static_cast<unsigned>(g_tag_copy[i].value), when,
            now - static_cast<int64_t>(g_tag_copy[i].last_seen));
  }
}

void tags_view_json(std::string &out, const tags_view_options &opt) {
  std::lock_guard<std::mutex> hold(g_tags_lock);
  int n = sorted_tags(opt);
  json_guard top(json_object_new_object());
  json_object *list = json_object_new_array();
  if (top.get() == nullptr || list == nullptr) {
    if (list != nullptr)
      (void)json_object_put(list);
    out.append("{}\n");
    return;
  }
  for (int i = 0; i < n; ++i) {
    char sn[16];
    (void)snprintf(sn, sizeof sn, "%08X", g_tag_copy[i].serial);
    json_object *t = json_object_new_object();
    put_text(t, "sn", sn);
    put(t, "battery", json_object_new_int64(g_tag_copy[i].value));
    put(t, "last_heard", json_object_new_int64(g_tag_copy[i].last_seen));
    (void)json_object_array_add(list, t);
  }
  put(top.get(), "tags", list);
  finish_json(top.get(), out);
}

void metrics_view_text(std::string &out) {
  appendf(out,
          "# HELP tagstation_info Station identity; always 1.\n# TYPE tagstation_info gauge\n");
  appendf(out, "tagstation_info{station=\"%s\",product=\"%s\",version=\"%s\"} 1\n",
          label_value(status_view_serial()).c_str(), label_value(g_settings.product_id).c_str(),
          label_value(kSoftwareVersion).c_str());
  for (int block = 0; block < MB_COUNT; ++block)
    for (const fact &f : kFacts)
      if (f.metric != nullptr && f.block == block && shown(f))
        metric_family(out, f);
}
