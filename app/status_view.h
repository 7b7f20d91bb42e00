// Status views of the running station: the technician's page, the same as
// JSON, the table of tags heard, and the Prometheus text of the counters.
//
// Built from the counters (base/counters.h), the shared flags and the tag
// table, all read without holding any lock of a hot path: the counters and
// flags are relaxed atomic loads, the tag table is copied under its own lock
// (tag_table_copy) and the list of the last cloud commands under its short
// lock. No view holds a secret: passwords, keys and the MQTT client id are
// never read here. Callers: the control socket thread ("control") and the
// metrics writer ("metrics"); each view fills the caller's string.
//
// The page, the JSON and the Prometheus text are rendered from one table of
// facts, kFacts in status_view.cpp: per row its JSON path, its page line and
// fragment, its metric family (name, HELP; TYPE from the value's shape),
// the enums it runs over (line, kind, reason, ...: the labels and keys) and
// an accessor of its value. Adding a counter is one row there: its place in
// the table is its place in the JSON; `line` and `page_rank` place it on the
// page, `block` in the metrics text; `shown` keeps it out of all three while
// a feature is off (the uplink buffer). A new page line or metrics block is
// an entry in kPage (status_view_text.cpp) or metrics_block
// (status_view_internal.h). Each view has its own file: status_view_text,
// status_view_json, tags_view, metrics_view. Only the identity family of the
// metrics text and the list of the last commands are written by hand.
#pragma once

#include <cstdint>
#include <string>

// Records the process start (monotonic and wall clock) for the uptime.
// main(), once, early.
void status_view_mark_start();

// stationsn once start-up has made it final (station_identity_publish), ""
// before: the views answer while start-up still waits for savedDevSn. Any
// thread.
const char *status_view_serial();

// The readable status page: identity, version, uptime, cloud link, module
// gate, queues, counters, the last cloud commands.
void status_view_text(std::string &out);
// The same facts as one JSON object (one line, then a newline).
void status_view_json(std::string &out);
// Which tags a tag view shows, in which order.
struct tags_view_options {
  int64_t since_s = -1;     // only those heard in the last since_s seconds (inclusive); -1: all
  bool by_battery = false;  // lowest battery first (ties newest first); else newest first
};

// The distinct tags heard (newest first unless opt says otherwise): serial,
// battery (as the table keeps it: that of the tag's first sighting), last
// heard.
void tags_view_text(std::string &out, const tags_view_options &opt = {});
// The same as a JSON object {"tags":[{"sn","battery","last_heard"}...]}.
void tags_view_json(std::string &out, const tags_view_options &opt = {});
// The counters in the Prometheus text exposition format (HELP and TYPE
// lines, one family after the other).
void metrics_view_text(std::string &out);
