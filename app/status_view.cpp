// Status views: the facts table every view is rendered from, the enums its
// families run over and the helpers the views share. The views themselves:
// status_view_text.cpp (page), status_view_json.cpp, tags_view.cpp,
// metrics_view.cpp; their internals in status_view_internal.h. See
// status_view.h.
#include "app/status_view.h"

#include <json-c/json.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/startup.h"
#include "app/status_view_internal.h"
#include "base/clock.h"
#include "base/counters.h"
#include "base/pause.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_buffer.h"
#include "link/tag_events.h"
#include "link/transmit.h"

using namespace status_view_internal;

namespace status_view_internal {

// Formats into a fixed stack buffer and copies the result, so a longer text is cut without notice.
// A caller with text of unbounded length has to split it over several calls or append to the
// string directly.
void appendf(std::string &out, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would need, not what it wrote. A 600-byte text
  // gives n = 600, but only 511 bytes and the terminator are in buf, so the append is capped at
  // 511. A format error (negative n) or an empty text leaves out as it was.
  if (n > 0)
    out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Local date and time of epoch seconds, "YYYY-MM-DD hh:mm:ss"; "-" for 0.
void local_time_text(int64_t epoch_s, char *buf, size_t size) {
  // Negative times are treated like 0, since both mean there is no moment to show.
  if (epoch_s <= 0) {
    (void)snprintf(buf, size, "-");
    return;
  }
  // The text takes 19 characters and the terminator, so a buffer needs at least 20 bytes. If the
  // conversion fails or the buffer is too small for strftime, its content can't be relied on, so
  // the plain number of seconds is written over it.
  auto t = static_cast<time_t>(epoch_s);
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr || strftime(buf, size, "%Y-%m-%d %H:%M:%S", &lt) == 0)
    (void)snprintf(buf, size, "%" PRId64, epoch_s);
}

// Appends top as one plain JSON line and a newline.
void finish_json(json_object *top, std::string &out) {
  // The returned text belongs to top and lives only as long as top does, so it is copied into out
  // here. The reference to top is not released; that stays with the caller. If the library can't
  // produce a text, an empty object keeps the output one valid JSON line.
  const char *text = json_object_to_json_string_ext(top, JSON_C_TO_STRING_PLAIN);
  out.append(text != nullptr ? text : "{}");
  out.push_back('\n');
}

}  // namespace status_view_internal

namespace {

// Start time on the monotonic clock, used only for differences: setting the wall clock forward or
// back does not move the uptime. It is 0 until status_view_mark_start() has run, and until then
// the uptime counts from that clock's own zero point.
std::atomic<int64_t> g_start_mono_ms{0};
// Start time on the wall clock, used only for display. While it is still 0 the page shows "-" for
// it.
std::atomic<int64_t> g_start_wall_s{0};

uint64_t get(const counter_t &c) {
  return counter_get(c);
}

// Whole seconds, rounded down: 1999 ms after the start is still 1.
int64_t uptime_s() {
  return (monotonic_ms() - g_start_mono_ms.load()) / 1000;
}

// The counters of line `l` of the views: the link's lines, then (at
// LINE_COUNT) the descriptors never named.
const line_counters &line_slot(int l) {
  // Every index outside the named lines, negative ones included, lands in the slot for other
  // descriptors, so the array is never read out of range. The line family in kEnums runs over
  // LINE_COUNT + 1 values to reach that slot.
  return g_counters.line[l >= 0 && l < LINE_COUNT ? l : kCounterLineOther];
}

bool gate_open() {
  return module_gate_is_open();
}

// Milliseconds the gate has been held now; 0 when open.
int64_t gate_held_ms() {
  // The gate is tested first because the closing time says nothing about now once the gate is open
  // again.
  if (gate_open())
    return 0;
  // The clock and the closing time are two separate reads, and another thread may close the gate
  // between them. The closing time can then be later than the clock value, which would give a
  // negative duration; the next line turns that into 0.
  int64_t held = monotonic_ms() - gauge_get(g_counters.gate_closed_at_ms);
  return held > 0 ? held : 0;
}

// What the module is busy with, as the pending kind says.
const char *gate_mode() {
  // One copy of the flags serves both tests below, so they judge the same moment. The order sets
  // the priority: a tag firmware update wins over a pending command, and both win over the state
  // of the gate.
  const transmit_flags f = transmit_flags_get();
  if (f.ota_mode != 0)
    return "tag firmware update";
  if (const tag_command_row *row = tag_command_row_of(f.pending); row != nullptr)
    return row->waiting_text;
  // Reached when no firmware update runs and the pending kind has no row. An open gate then means
  // there is nothing to do, and a held one means the module still owes its closing word.
  return gate_open() ? "idle" : "waits for closing word";
}

// Any setting other than the two known boards reads as "unset", so the view has a text for every
// value.
const char *board_name() {
  return g_settings.board == BOARD_SIM ? "sim" : g_settings.board == BOARD_REAL ? "real" : "unset";
}

// The index order has to match kQueueNames: 0 is tag_events, and any other index gives the message
// queue.
const queue_gauges &queue_at(int i) {
  return i == 0 ? g_counters.tag_queue : g_counters.message_queue;
}

int64_t depth_now(const queue_gauges &q) {
  // A gauge is signed and may read below zero; the views show such a reading as an empty queue.
  int64_t d = gauge_get(q.depth);
  return d > 0 ? d : 0;
}

// ---- the enums a family runs over ----

constexpr const char *kRefusalKeys[] = {"preamble", "length"};
// Keys go into the JSON paths and metric labels, names onto the page. Both arrays and the two
// counter tables below share one index, so a new frame kind needs an entry at the same place in
// all four, and the count of 3 in kEnums has to grow with them.
constexpr const char *kFrameKeys[] = {"head", "payload", "ota"};
constexpr const char *kFrameNames[] = {"head", "payload", "firmware"};
// The order must be that of g_counters.closing, which is indexed with the same number. With the
// size taken from the enum, too many entries fail to compile, but too few leave null pointers at
// the end, which the views would then use as names.
constexpr const char *kWordNames[CLOSE_WORD_COUNT] = {"FF", "TT", "OO", "RR"};
// Used as JSON keys and label values, so changing an entry renames a key and a time series for
// whoever reads them. The page texts in kEventNames can change without that effect.
constexpr const char *kEventKeys[EVENT_KIND_COUNT] = {"key", "light_off", "other"};
constexpr const char *kEventNames[EVENT_KIND_COUNT] = {"key presses", "lights off", "other"};
constexpr const char *kReportKeys[REPORT_KIND_COUNT] = {"9007", "9008"};
constexpr const char *kReportNames[REPORT_KIND_COUNT] = {"tag reports", "station reports"};
// Serves as key, label and page name alike; the order is that of queue_at().
constexpr const char *kQueueNames[] = {"tag_events", "cloud_messages"};

// The frame kinds' counters, in the order of kFrameKeys.
constexpr counter_t station_counters::*kFramesWritten[] = {&station_counters::head_written,
                                                           &station_counters::payload_written,
                                                           &station_counters::ota_written};
// Applied as g_counters.*kFramesFailed[k]: k = 2 picks ota_failed, just as the table above picks
// ota_written. The failures thus stand beside the written frames of the same kind.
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
// The queue is the last enumerator, with value 8, so nine rows are required, the one for none
// included. This catches an enumerator added before queue without its row. It does not catch two
// rows in the wrong order, and an enumerator added after queue needs this line changed too.
static_assert(std::size(kEnums) == static_cast<size_t>(over::queue) + 1);

// ---- the facts ----

// A value as the table's accessors return it: counters as they are, signed
// values as their two's complement (number_text reads them back by shape).
uint64_t raw(const counter_t &c) {
  return get(c);
}
// A signed -1 becomes 18446744073709551615 here and is read back as -1 for every shape but count.
// A row whose accessor returns a signed value must therefore not keep the default kind, or a
// negative value would appear as that huge number.
uint64_t raw(int64_t v) {
  return static_cast<uint64_t>(v);
}
bool buffer_on() {
  return uplink_buffer_on();
}
// An empty key means nothing is awaited. The first character is read directly, so the key must
// never be a null pointer. As the `shown` test of the waiting line, this runs anew for each
// rendering.
bool waiting() {
  return startup_waiting_key()[0] != '\0';
}

// One timestamp is shown under two labels: the start of the present connection while it is up,
// otherwise the last time there was one. Both labels are padded to 13 characters, so the date
// stays in the same column. With no connection so far the time is 0 and reads "-".
void page_since(std::string &out, const fact &f) {
  char when[32];
  local_time_text(static_cast<int64_t>(f.number(0, 0)), when, sizeof when);
  bool up = gauge_get(g_counters.cloud_connected) != 0;
  appendf(out, "%s  %s", up ? "since        " : "last up      ", when);
}

// Writes the total first and then, in brackets, only the reasons that occurred. Counts of 0, 3 and
// 2 give ", 5 dropped (B 3, C 2)", with B and C standing for the page texts of those reasons; all
// zeros give ", 0 dropped" with no brackets.
void page_dropped(std::string &out, const fact &f) {
  const enum_names &e = names_of(f.outer);
  // The counters are read once for the sum and again for the list, while other threads may go on
  // counting. A drop between the two passes can make the listed reasons add up to more than the
  // total for one rendering.
  uint64_t total = 0;
  for (int r = 0; r < e.count; ++r)
    total += f.number(r, 0);
  appendf(out, ", %" PRIu64 " dropped", total);
  // The separator also remembers whether anything was listed. It opens the bracket before the
  // first reason, becomes a comma after it, and the test at the end closes the bracket only if
  // that change took place.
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
  // Read once into a local, so the value tested is the value printed.
  const uint64_t v = f.number(0, 0);
  if (v != 0)
    appendf(out, ", %" PRIu64 " retained not run", v);
}

// Adds the duration only while the gate is held. The accessor tests the gate again, so a gate that
// opens in between prints "for 0 ms" once.
void page_held(std::string &out, const fact &f) {
  if (!gate_open())
    appendf(out, ", for %" PRId64 " ms", static_cast<int64_t>(f.number(0, 0)));
}

void page_gate_timeout(std::string &out, const fact &f) {
  // The setting travels as an unsigned value, so it is first turned back to signed. A setting of
  // -1 arrives as -1 and not as a large positive number, and like 0 it reads as off.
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
       // A non-empty list takes precedence over the single host and port, which then do not appear
       // at all.
       if (g_settings.mqtt_hosts_count > 0) {
         const int at = mqtt_utils_current_server();
         // A negative index, meaning no server was chosen yet, falls back to the first entry.
         // There is no upper check here: the index must stay below mqtt_hosts_count.
         const settings_broker &b = g_settings.mqtt_hosts[at > 0 ? at : 0];
         host = b.host;
         port = b.port;
       }
       (void)snprintf(buf, size, "%s:%d", host, port);
       // This row builds its text in the caller's buffer, while others return a fixed string and
       // never touch buf. A view must therefore use the returned pointer and not read buf itself,
       // and must be done with it before reusing the buffer.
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
           // The inner index follows kRefusalKeys: 0 is a wrong preamble, 1 a wrong length. The
           // second '%' of the path takes the key, which makes "refused_preamble" and
           // "refused_length" under each line.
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

// Counts the places for enum keys in a JSON path: "link.lines.%.refused_%" gives 2 and "gate.open"
// gives 0.
constexpr int percents(const char *text) {
  int count = 0;
  for (; text != nullptr && *text != '\0'; ++text)
    count += *text == '%' ? 1 : 0;
  return count;
}

// The name must not be null; well_formed() tests that before it calls this.
constexpr bool ends_total(const char *name) {
  const char *end = name;
  while (*end != '\0')
    ++end;
  constexpr char kTotal[] = "_total";
  // The length is tested before the character is read, so a name shorter than six characters is
  // refused without reading before its start. For "tagstation_tags_heard" the last six are
  // "_heard": the underscore matches, then 'h' against 't' ends the comparison with false.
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
  // Only the text shape uses the text accessor, so this one flag decides which of the two pointers
  // must be set and which must be null.
  const bool text = f.kind == shape::text;
  // The number of enums a row runs over, 0 to 2, which has to equal the number of '%' in its path.
  // A row over lines and refusals gives 2.
  const int enums = (f.outer != over::none ? 1 : 0) + (f.inner != over::none ? 1 : 0);
  // Left-out fields fall back to their defaults, and the rules build on that. A flag row with a
  // line but neither fragment nor hook has the page text "" and fails for lack of a '|'. A row
  // without a path skips the path rule, as tagstation_gate_closed does. The metric is tested for
  // null first, so ends_total() never receives a null name.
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
// A broken row stops the build instead of showing up in a view. Rows are judged one at a time, so
// two rows with the same path or metric name pass. The accessors must stay captureless lambdas or
// plain functions, as the table holds function pointers.
static_assert(all_well_formed(), "a row of kFacts breaks the rules of well_formed");

}  // namespace

namespace status_view_internal {

// The enum value is the index, with no range check; the size assertion beside kEnums makes it hold
// for the enumerators up to queue. The reference stays valid for the whole run.
const enum_names &names_of(over e) {
  return kEnums[static_cast<int>(e)];
}

// Gives a view onto the constant table without copying it, so the views may keep pointers to its
// rows.
std::span<const fact> facts() {
  return kFacts;
}

// The test is run on each call and its answer can change while a view is being built. A view that
// needs one consistent choice of rows should ask once and keep the answer.
bool shown(const fact &f) {
  return f.shown == nullptr || f.shown();
}

// The value of f at (a, b) as the page and the metrics text write numbers:
// counters unsigned, everything else signed.
void number_text(const fact &f, uint64_t v, char *buf, size_t size) {
  // The shape alone decides the reading: the same 64 bits print as 18446744073709551615 for a
  // count and as -1 for a gauge. Either form takes at most 20 characters, so 21 bytes are enough
  // for any value. Milliseconds are not converted here.
  if (f.kind == shape::count) {
    (void)snprintf(buf, size, "%" PRIu64, v);
  } else {
    (void)snprintf(buf, size, "%" PRId64, static_cast<int64_t>(v));
  }
}

}  // namespace status_view_internal

// A table that outgrows the fixed pointer array of a view fails to compile instead of writing past
// that array.
static_assert(std::size(kFacts) <= kMaxFacts, "kMaxFacts holds every row of kFacts");

const char *status_view_serial() {
  // The readiness test comes first, so station_serial() is not asked before the identity is final.
  // Callers get an empty text and never a null pointer from the early branch.
  return station_identity_ready() ? station_serial() : "";
}

// A second call would restart the uptime. The two stores are separate, so a view running at the
// same moment can see the new monotonic start with the wall-clock start still 0.
void status_view_mark_start() {
  g_start_mono_ms.store(monotonic_ms());
  g_start_wall_s.store(clock_epoch_s());
}
