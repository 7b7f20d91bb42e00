// Status views: the page, JSON, tag table and Prometheus text. See
// status_view.h.
#include "app/status_view.h"

#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/counters.h"
#include "base/debug_print.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "cloud/mqtt_attempts.h"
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

bool gate_open() {
  return isSendComEnd.load() != 0;
}

// Milliseconds the gate has been held now; 0 when open.
int64_t gate_held_ms() {
  if (gate_open())
    return 0;
  int64_t held = monotonic_ms() - gauge_get(g_counters.gate_closed_at_ms);
  return held > 0 ? held : 0;
}

// What the module is busy with, as the mode flags say.
const char *gate_mode() {
  if (isOtaEnable.load() != 0)
    return "tag firmware update";
  if (isLightOn.load() != 0)
    return "light-on waits for ready word";
  if (isLightOnByRule.load() != 0)
    return "rule light-on waits for ready word";
  if (isLabelUp.load() != 0)
    return "label update waits for ready word";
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

const char *kQueueNames[2] = {"tag_events", "cloud_messages"};
const queue_gauges *queue_at(int i) {
  return i == 0 ? &g_counters.tag_queue : &g_counters.message_queue;
}
int64_t depth_now(const queue_gauges &q) {
  int64_t d = gauge_get(q.depth);
  return d > 0 ? d : 0;
}

const char *kWordNames[kClosingWords] = {"FF", "TT", "OO", "RR"};
const char *kEventNames[kEventKinds] = {"key", "light_off", "other"};
const char *kReportTypes[kReportKinds] = {"9007", "9008"};

// The tag table copy, newest first. Returns the count. Under g_tags_lock.
int sorted_tags() {
  int n = tag_table_copy(g_tag_copy, kOnlyTagsCapacity);
  std::stable_sort(g_tag_copy, g_tag_copy + n,
                   [](const seen_tag &a, const seen_tag &b) { return a.last_seen > b.last_seen; });
  return n;
}

// ---- JSON helpers ----

json_object *jint(int64_t v) {
  return json_object_new_int64(v);
}
json_object *jcount(const counter_t &c) {
  return json_object_new_int64(static_cast<int64_t>(get(c)));
}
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

// ---- Prometheus helpers ----

void family(std::string &out, const char *name, const char *type, const char *help) {
  appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A counter family of one sample without labels.
void counter_family(std::string &out, const char *name, const char *help, uint64_t value) {
  family(out, name, "counter", help);
  appendf(out, "%s %" PRIu64 "\n", name, value);
}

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

}  // namespace

void status_view_mark_start() {
  g_start_mono_ms.store(monotonic_ms());
  g_start_wall_s.store(getCurrentTime());
}

void status_view_json(std::string &out) {
  JsonGuard top(json_object_new_object());
  if (top.get() == nullptr) {
    out.append("{}\n");
    return;
  }
  json_object *station = json_object_new_object();
  put_text(station, "serial", station_serial());
  put_text(station, "product_id", g_settings.product_id);
  put_text(station, "version", softwareVersion);
  put_text(station, "board", board_name());
  put(station, "started", jint(g_start_wall_s.load()));
  put(station, "uptime_s", jint(uptime_s()));
  put(station, "lights_enabled", json_object_new_boolean(dispatcher_light_enable() != 0));
  put(station, "search_open", json_object_new_boolean(isSearchLabelOn.load() != 0));
  put(top.get(), "station", station);

  json_object *cloud = json_object_new_object();
  char broker[300];
  (void)snprintf(broker, sizeof broker, "%s:%d", g_settings.mqtt_host,
                 static_cast<int>(g_settings.mqtt_port));
  put_text(cloud, "broker", broker);
  put(cloud, "connected", json_object_new_boolean(gauge_get(g_counters.cloud_connected) != 0));
  put(cloud, "connected_since", jint(gauge_get(g_counters.cloud_connected_since)));
  put(cloud, "connections", jcount(g_counters.cloud_connections));
  put(cloud, "connection_failures", jcount(g_counters.cloud_connection_failures));
  put(cloud, "failures_in_a_row", jint(mqtt_connect_failures()));
  put(cloud, "disconnections", jcount(g_counters.cloud_disconnections));
  put(cloud, "messages_received", jcount(g_counters.messages_received));
  json_object *dropped = json_object_new_object();
  for (int r = 0; r < kDropReasons; ++r)
    put(dropped, drop_reason_name(r), jcount(g_counters.messages_dropped[r]));
  put(cloud, "messages_dropped", dropped);
  put(cloud, "replies_published", jcount(g_counters.replies_published));
  json_object *reports = json_object_new_object();
  for (int k = 0; k < kReportKinds; ++k)
    put(reports, kReportTypes[k], jcount(g_counters.reports_published[k]));
  put(cloud, "reports_published", reports);
  put(cloud, "publish_failures", jcount(g_counters.publish_failures));
  if (uplink_buffer_on()) {
    json_object *uplink = json_object_new_object();
    put(uplink, "buffered", jcount(g_counters.uplink_buffered));
    put(uplink, "dropped", jint(static_cast<int64_t>(uplink_buffer_dropped_total())));
    put(uplink, "set_aside", jint(static_cast<int64_t>(uplink_buffer_set_aside_total())));
    put(uplink, "depth", jint(uplink_buffer_buffered()));
    put(cloud, "uplink", uplink);
  }
  put(top.get(), "cloud", cloud);

  json_object *link = json_object_new_object();
  json_object *lines = json_object_new_object();
  for (int l = 0; l < kCounterLines; ++l) {
    const line_counters &c = g_counters.line[l];
    json_object *one = json_object_new_object();
    put(one, "frames_read", jcount(c.frames_read));
    put(one, "refused_preamble", jcount(c.refused_preamble));
    put(one, "refused_length", jcount(c.refused_length));
    put(one, "bytes_skipped", jcount(c.bytes_skipped));
    put(lines, counters_line_name(l), one);
  }
  put(link, "lines", lines);
  json_object *written = json_object_new_object();
  put(written, "head", jcount(g_counters.head_written));
  put(written, "payload", jcount(g_counters.payload_written));
  put(written, "ota", jcount(g_counters.ota_written));
  put(link, "frames_written", written);
  json_object *failed = json_object_new_object();
  put(failed, "head", jcount(g_counters.head_failed));
  put(failed, "payload", jcount(g_counters.payload_failed));
  put(failed, "ota", jcount(g_counters.ota_failed));
  put(link, "frame_write_failures", failed);
  put(link, "ready_words", jcount(g_counters.ready_words));
  json_object *words = json_object_new_object();
  for (int w = 0; w < kClosingWords; ++w)
    put(words, kWordNames[w], jcount(g_counters.closing[w]));
  put(link, "closing_words", words);
  json_object *events = json_object_new_object();
  for (int e = 0; e < kEventKinds; ++e)
    put(events, kEventNames[e], jcount(g_counters.tag_events[e]));
  put(link, "tag_events", events);
  put(top.get(), "link", link);

  json_object *gate = json_object_new_object();
  put(gate, "open", json_object_new_boolean(gate_open()));
  put_text(gate, "mode", gate_mode());
  put(gate, "held_ms", jint(gate_held_ms()));
  put(gate, "closings", jcount(g_counters.gate_closings));
  put(gate, "timeouts", jcount(g_counters.gate_timeouts));
  put(gate, "timeout_s", jint(g_settings.gate_timeout_s));
  put(top.get(), "gate", gate);

  json_object *queues = json_object_new_object();
  for (int i = 0; i < 2; ++i) {
    const queue_gauges &q = *queue_at(i);
    json_object *one = json_object_new_object();
    put(one, "depth", jint(depth_now(q)));
    put(one, "peak", jint(gauge_get(q.peak)));
    put(one, "full", jcount(q.full));
    put(queues, kQueueNames[i], one);
  }
  put(top.get(), "queues", queues);

  json_object *tags = json_object_new_object();
  put(tags, "heard", jint(tagCount.load()));
  put(tags, "capacity", jint(kOnlyTagsCapacity));
  put(top.get(), "tags", tags);

  command_record cmds[kCommandLogSize];
  int n = command_log_copy(cmds, kCommandLogSize);
  json_object *list = json_object_new_array();
  for (int i = 0; i < n; ++i) {
    json_object *c = json_object_new_object();
    put_text(c, "type", cmds[i].type);
    put_text(c, "id", cmds[i].id);
    put_text(c, "result", cmds[i].result);
    put(c, "time_ms", jint(cmds[i].time_ms));
    (void)json_object_array_add(list, c);
  }
  put(top.get(), "commands", list);
  finish_json(top.get(), out);
}

void status_view_text(std::string &out) {
  char when[32];
  appendf(out, "tagstation %s\n", softwareVersion);
  appendf(out, "  station       %s (product %s, board %s)\n", station_serial(),
          g_settings.product_id, board_name());
  local_time_text(g_start_wall_s.load(), when, sizeof when);
  appendf(out, "  uptime        %" PRId64 " s (since %s)\n", uptime_s(), when);
  appendf(out, "  lights        %s%s\n", dispatcher_light_enable() != 0 ? "enabled" : "disabled",
          isSearchLabelOn.load() != 0 ? ", search window open" : "");

  bool up = gauge_get(g_counters.cloud_connected) != 0;
  local_time_text(gauge_get(g_counters.cloud_connected_since), when, sizeof when);
  appendf(out, "\ncloud link      %s, broker %s:%d\n", up ? "connected" : "not connected",
          g_settings.mqtt_host, static_cast<int>(g_settings.mqtt_port));
  appendf(out, "  %s  %s\n", up ? "since        " : "last up      ", when);
  appendf(out,
          "  connections   %" PRIu64 ", failures %" PRIu64 " (%u in a row), lost %" PRIu64 "\n",
          get(g_counters.cloud_connections), get(g_counters.cloud_connection_failures),
          mqtt_connect_failures(), get(g_counters.cloud_disconnections));
  uint64_t dropped = 0;
  for (const auto &c : g_counters.messages_dropped)
    dropped += get(c);
  appendf(out, "  messages      %" PRIu64 " received, %" PRIu64 " dropped",
          get(g_counters.messages_received), dropped);
  const char *sep = " (";
  for (int r = 0; r < kDropReasons; ++r) {
    uint64_t v = get(g_counters.messages_dropped[r]);
    if (v == 0)
      continue;
    appendf(out, "%s%s %" PRIu64, sep, drop_reason_text(r), v);
    sep = ", ";
  }
  appendf(out, "%s\n", sep[0] == ',' ? ")" : "");
  appendf(out,
          "  published     %" PRIu64 " replies, %" PRIu64 " tag reports, %" PRIu64
          " station reports, %" PRIu64 " failures\n",
          get(g_counters.replies_published), get(g_counters.reports_published[REPORT_TAG_STATUS]),
          get(g_counters.reports_published[REPORT_STATION_STATUS]),
          get(g_counters.publish_failures));
  if (uplink_buffer_on()) {
    appendf(out,
            "  uplink buffer %u waiting, %" PRIu64 " kept to wait, %" PRIu64 " dropped, %" PRIu64
            " set aside\n",
            uplink_buffer_buffered(), get(g_counters.uplink_buffered),
            uplink_buffer_dropped_total(), uplink_buffer_set_aside_total());
  }

  appendf(out, "\nmodule gate     %s, %s", gate_open() ? "open" : "held", gate_mode());
  if (!gate_open())
    appendf(out, ", for %" PRId64 " ms", gate_held_ms());
  char limit[32];
  if (g_settings.gate_timeout_s > 0) {
    (void)snprintf(limit, sizeof limit, "after %d s", static_cast<int>(g_settings.gate_timeout_s));
  } else {
    (void)snprintf(limit, sizeof limit, "off");
  }
  appendf(out, "\n  closings      %" PRIu64 ", time-outs %" PRIu64 " (time-out %s)\n",
          get(g_counters.gate_closings), get(g_counters.gate_timeouts), limit);
  appendf(out, "  words         %" PRIu64 " ready", get(g_counters.ready_words));
  for (int w = 0; w < kClosingWords; ++w)
    appendf(out, ", %s %" PRIu64, kWordNames[w], get(g_counters.closing[w]));
  appendf(out,
          "\n  frames out    head %" PRIu64 " (%" PRIu64 " failed), payload %" PRIu64 " (%" PRIu64
          " failed), firmware %" PRIu64 " (%" PRIu64 " failed)\n",
          get(g_counters.head_written), get(g_counters.head_failed),
          get(g_counters.payload_written), get(g_counters.payload_failed),
          get(g_counters.ota_written), get(g_counters.ota_failed));

  appendf(out,
          "\nserial lines    frames read / refused preamble / refused length / bytes skipped\n");
  for (int l = 0; l < kCounterLines; ++l) {
    const line_counters &c = g_counters.line[l];
    if (l == LINE_OTHER && get(c.frames_read) + get(c.refused_preamble) + get(c.refused_length) +
                                   get(c.bytes_skipped) ==
                               0)
      continue;
    appendf(out, "  %-12s  %" PRIu64 " / %" PRIu64 " / %" PRIu64 " / %" PRIu64 "\n",
            counters_line_name(l), get(c.frames_read), get(c.refused_preamble),
            get(c.refused_length), get(c.bytes_skipped));
  }
  appendf(out,
          "  tag events    %" PRIu64 " key presses, %" PRIu64 " lights off, %" PRIu64 " other\n",
          get(g_counters.tag_events[EVENT_KEY]), get(g_counters.tag_events[EVENT_LIGHT_OFF]),
          get(g_counters.tag_events[EVENT_OTHER]));
  appendf(out, "  tags heard    %d (of %d)\n", tagCount.load(), kOnlyTagsCapacity);

  appendf(out, "\nqueues          now / peak / times full\n");
  for (int i = 0; i < 2; ++i) {
    const queue_gauges &q = *queue_at(i);
    appendf(out, "  %-14s %" PRId64 " / %" PRId64 " / %" PRIu64 "\n", kQueueNames[i], depth_now(q),
            gauge_get(q.peak), get(q.full));
  }

  command_record cmds[kCommandLogSize];
  int n = command_log_copy(cmds, kCommandLogSize);
  appendf(out, "\nlast cloud commands (newest first)\n");
  if (n == 0)
    appendf(out, "  none\n");
  for (int i = 0; i < n; ++i) {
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

void tags_view_text(std::string &out) {
  std::lock_guard<std::mutex> hold(g_tags_lock);
  int n = sorted_tags();
  int64_t now = getCurrentTime();
  appendf(out, "%d tags heard, newest first\n", n);
  appendf(out, "serial    battery  last heard\n");
  char when[32];
  for (int i = 0; i < n; ++i) {
    local_time_text(g_tag_copy[i].last_seen, when, sizeof when);
    appendf(out, "%08X  %7u  %s (%" PRId64 " s ago)\n", g_tag_copy[i].serial,
            static_cast<unsigned>(g_tag_copy[i].value), when,
            now - static_cast<int64_t>(g_tag_copy[i].last_seen));
  }
}

void tags_view_json(std::string &out) {
  std::lock_guard<std::mutex> hold(g_tags_lock);
  int n = sorted_tags();
  JsonGuard top(json_object_new_object());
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
    put(t, "battery", jint(g_tag_copy[i].value));
    put(t, "last_heard", jint(g_tag_copy[i].last_seen));
    (void)json_object_array_add(list, t);
  }
  put(top.get(), "tags", list);
  finish_json(top.get(), out);
}

void metrics_view_text(std::string &out) {
  family(out, "tagstation_info", "gauge", "Station identity; always 1.");
  appendf(out, "tagstation_info{station=\"%s\",product=\"%s\",version=\"%s\"} 1\n",
          label_value(station_serial()).c_str(), label_value(g_settings.product_id).c_str(),
          label_value(softwareVersion).c_str());
  family(out, "tagstation_uptime_seconds", "gauge", "Seconds since the station process started.");
  appendf(out, "tagstation_uptime_seconds %" PRId64 "\n", uptime_s());

  struct line_family {
    const char *name, *help;
    const counter_t line_counters::*field;
  };
  static const line_family kLineFamilies[] = {
      {"tagstation_frames_read_total", "Whole frames with a good preamble read from a serial line.",
       &line_counters::frames_read},
      {"tagstation_bytes_skipped_total",
       "Bytes dropped on a serial line while hunting for the next frame preamble.",
       &line_counters::bytes_skipped},
  };
  for (const auto &f : kLineFamilies) {
    family(out, f.name, "counter", f.help);
    for (int l = 0; l < kCounterLines; ++l)
      appendf(out, "%s{line=\"%s\"} %" PRIu64 "\n", f.name, counters_line_name(l),
              get(g_counters.line[l].*f.field));
  }
  family(out, "tagstation_frames_refused_total", "counter",
         "Frames refused on a serial line, by reason (wrong preamble, cut short).");
  for (int l = 0; l < kCounterLines; ++l) {
    appendf(out, "tagstation_frames_refused_total{line=\"%s\",reason=\"preamble\"} %" PRIu64 "\n",
            counters_line_name(l), get(g_counters.line[l].refused_preamble));
    appendf(out, "tagstation_frames_refused_total{line=\"%s\",reason=\"length\"} %" PRIu64 "\n",
            counters_line_name(l), get(g_counters.line[l].refused_length));
  }

  struct frame_kind {
    const char *name;
    const counter_t *written, *failed;
  };
  const frame_kind kFrameKinds[] = {
      {"head", &g_counters.head_written, &g_counters.head_failed},
      {"payload", &g_counters.payload_written, &g_counters.payload_failed},
      {"ota", &g_counters.ota_written, &g_counters.ota_failed},
  };
  family(out, "tagstation_frames_written_total", "counter",
         "Frames written whole to the radio module, by kind.");
  for (const auto &k : kFrameKinds)
    appendf(out, "tagstation_frames_written_total{kind=\"%s\"} %" PRIu64 "\n", k.name,
            get(*k.written));
  family(out, "tagstation_frame_write_failures_total", "counter",
         "Frames to the radio module whose write failed or was short, by kind.");
  for (const auto &k : kFrameKinds)
    appendf(out, "tagstation_frame_write_failures_total{kind=\"%s\"} %" PRIu64 "\n", k.name,
            get(*k.failed));
  counter_family(out, "tagstation_ready_words_total", "Ready words (##) from the radio module.",
                 get(g_counters.ready_words));
  family(out, "tagstation_closing_words_total", "counter",
         "Closing words from the radio module, by word.");
  for (int w = 0; w < kClosingWords; ++w)
    appendf(out, "tagstation_closing_words_total{word=\"%s\"} %" PRIu64 "\n", kWordNames[w],
            get(g_counters.closing[w]));
  family(out, "tagstation_tag_events_total", "counter", "Tag event frames handled, by type.");
  for (int e = 0; e < kEventKinds; ++e)
    appendf(out, "tagstation_tag_events_total{type=\"%s\"} %" PRIu64 "\n", kEventNames[e],
            get(g_counters.tag_events[e]));
  family(out, "tagstation_tags_heard", "gauge", "Distinct tags in the table of tags heard.");
  appendf(out, "tagstation_tags_heard %d\n", tagCount.load());

  family(out, "tagstation_gate_closed", "gauge", "1 while the module gate is held.");
  appendf(out, "tagstation_gate_closed %d\n", gate_open() ? 0 : 1);
  family(out, "tagstation_gate_held_seconds", "gauge",
         "Seconds the module gate has been held now; 0 when open.");
  appendf(out, "tagstation_gate_held_seconds %.3f\n", static_cast<double>(gate_held_ms()) / 1000.0);
  counter_family(out, "tagstation_gate_closings_total", "Times a sender took the module gate.",
                 get(g_counters.gate_closings));
  counter_family(out, "tagstation_gate_timeouts_total",
                 "Times the gate time-out reopened the module gate.",
                 get(g_counters.gate_timeouts));

  family(out, "tagstation_cloud_connected", "gauge", "1 while the MQTT connection is up.");
  appendf(out, "tagstation_cloud_connected %" PRId64 "\n", gauge_get(g_counters.cloud_connected));
  counter_family(out, "tagstation_cloud_connections_total",
                 "Successful MQTT connections, the first one included.",
                 get(g_counters.cloud_connections));
  counter_family(
      out, "tagstation_cloud_connection_failures_total",
      "MQTT connection failures as the five-failure rule counts them (failed attempts and "
      "lost connections).",
      get(g_counters.cloud_connection_failures));
  counter_family(out, "tagstation_cloud_disconnections_total", "Established MQTT connections lost.",
                 get(g_counters.cloud_disconnections));
  counter_family(out, "tagstation_cloud_messages_received_total",
                 "Messages received on the command topic.", get(g_counters.messages_received));
  family(out, "tagstation_cloud_messages_dropped_total", "counter",
         "Cloud messages dropped without a reply, by reason.");
  for (int r = 0; r < kDropReasons; ++r)
    appendf(out, "tagstation_cloud_messages_dropped_total{reason=\"%s\"} %" PRIu64 "\n",
            drop_reason_name(r), get(g_counters.messages_dropped[r]));
  counter_family(out, "tagstation_cloud_replies_published_total",
                 "Command replies handed to the MQTT library.", get(g_counters.replies_published));
  family(out, "tagstation_cloud_reports_published_total", "counter",
         "Reports handed to the MQTT library, by message type (9007 tags, 9008 station).");
  for (int k = 0; k < kReportKinds; ++k)
    appendf(out, "tagstation_cloud_reports_published_total{type=\"%s\"} %" PRIu64 "\n",
            kReportTypes[k], get(g_counters.reports_published[k]));
  counter_family(out, "tagstation_cloud_publish_failures_total",
                 "Publishes the MQTT library refused or reported as failed.",
                 get(g_counters.publish_failures));
  if (uplink_buffer_on()) {
    counter_family(out, "tagstation_uplink_buffered_total",
                   "Uplink messages kept in the buffer to wait (link down or older ones waiting).",
                   get(g_counters.uplink_buffered));
    counter_family(out, "tagstation_uplink_dropped_total",
                   "Uplink messages the buffer had to give up.", uplink_buffer_dropped_total());
    counter_family(out, "tagstation_uplink_set_aside_total",
                   "Uplink messages set aside after the connection was lost 3 times in a row "
                   "before their confirmation.",
                   uplink_buffer_set_aside_total());
    family(out, "tagstation_uplink_buffer_depth", "gauge", "Uplink messages in the buffer now.");
    appendf(out, "tagstation_uplink_buffer_depth %u\n", uplink_buffer_buffered());
  }

  family(out, "tagstation_queue_depth", "gauge", "Entries waiting in a queue now.");
  for (int i = 0; i < 2; ++i)
    appendf(out, "tagstation_queue_depth{queue=\"%s\"} %" PRId64 "\n", kQueueNames[i],
            depth_now(*queue_at(i)));
  family(out, "tagstation_queue_peak_depth", "gauge", "Highest depth of a queue since start.");
  for (int i = 0; i < 2; ++i)
    appendf(out, "tagstation_queue_peak_depth{queue=\"%s\"} %" PRId64 "\n", kQueueNames[i],
            gauge_get(queue_at(i)->peak));
  family(out, "tagstation_queue_full_total", "counter",
         "Times a producer found a queue full and had to wait.");
  for (int i = 0; i < 2; ++i)
    appendf(out, "tagstation_queue_full_total{queue=\"%s\"} %" PRIu64 "\n", kQueueNames[i],
            get(queue_at(i)->full));
}
