// Where the link's tag reports go: a table of entries that the composition
// root (app/) installs at start-up, before any link thread runs. The link
// calls through it and knows nothing of the cloud message formats or the
// session.
//
// Installed once by main; read by "uart_back" and "tag_search" afterwards.
// With nothing installed (unit tests of the link alone) reports are dropped.
#pragma once

#include <cstdint>

#include "link/tag_events.h"

struct report_sink {
  // A tag switched its light off (event 0x82): its serial and battery as
  // heard. Caller: "uart_back". Returns what the sender returned, for tests.
  int (*light_off)(uint32_t serial, uint16_t battery);
  // One message of a search report: `n` tags (0 or more) of the search
  // snapshot, already logged. Caller: "tag_search".
  void (*search_batch)(const seen_tag *tags, int n);
  // Every batch of the search report has been handed over: the search
  // command is answered. Caller: "tag_search".
  void (*search_done)();
  // A tag's key was pressed (event 0x81): its serial and battery as heard;
  // the sink decides whether the cloud hears of it. Caller: "uart_back".
  // Returns what the sender returned (0 when nothing was sent), for tests.
  int (*key_press)(uint32_t serial, uint16_t battery);
};

// Installs `sink` (static storage; null uninstalls). Main, before the threads.
void report_sink_install(const report_sink *sink);
