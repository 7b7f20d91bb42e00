// The serial lines to the radio module as one table: per line its settings
// key, its name in logs, views and metrics, and its reading thread.
//
// A line is a row here and its reader; opening (uart_lines_open), failure
// counting (counters_line, by the row's index) and coming back again
// (read_utils, through the descriptor) take every row alike, and start-up
// starts every row's reader in the order of the table.
#pragma once

#include "base/settings.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"

struct serial_line_row {
  uart_line line;                       // its index in the table
  const char *setting;                  // settings key of its device path
  char (station_settings::*path)[256];  // that setting
  const char *name;                     // in logs, views and metrics
  void *(*reader)(void *);              // its reading thread's entry
  const char *reader_fail;              // start-up's lines for that thread
  const char *reader_success;
};

inline constexpr serial_line_row kSerialLines[] = {
    {LINE_SEND, "uart_send", &station_settings::uart_send, "send", thread_uart_recv_ack,
     "pthread_create uart_recv_ack fail\n", "pthread_create uart_recv_ack success\n"},
    {LINE_DATA, "uart_recv_data", &station_settings::uart_recv_data, "data", thread_uart_recv_data,
     "pthread_create uart_recv_data fail\n", "pthread_create uart_recv_data success\n"},
    {LINE_BACK, "uart_recv_back", &station_settings::uart_recv_back, "back", thread_uart_recv_back,
     "pthread_create uart_recv_back fail\n", "pthread_create uart_recv_back success\n"},
};
static_assert(sizeof kSerialLines / sizeof kSerialLines[0] == LINE_COUNT, "a row for every line");

constexpr bool serial_lines_in_order() {
  for (int i = 0; i < LINE_COUNT; ++i) {
    if (kSerialLines[i].line != i)
      return false;
  }
  return true;
}
static_assert(serial_lines_in_order(), "row i is line i");
