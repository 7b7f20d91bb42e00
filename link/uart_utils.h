// Serial line layer: the lines to the radio module.
//
// The lines are the rows of one table (kSerialLines, link/serial_lines.h):
// each row gives a line its settings key, its name and its reading thread.
// Start-up (main thread) opens and configures the lines before any worker
// thread runs (uart_lines_open) and never closes them. Afterwards each line
// has one reading thread ("uart_ack" on uartSend, "uart_data" on
// uartRecvData, "uart_back" on uartRecvBack); writers send each frame in one
// write() call. The line records are file-private to uart_utils.cpp; the
// senders and readers reach them through uart_line_port.
#pragma once

#include <termios.h>

#include <cstddef>

#include "base/counters.h"
#include "base/settings.h"

// One opened serial line.
struct uart_port {
  int fd;                    // descriptor; -1 when the open failed
  int attr_saved;            // 1 once orig_attr holds the line's first attributes
  struct termios orig_attr;  // attributes before the first configuration
};

// The serial lines to the radio module, by their index in kSerialLines
// (link/serial_lines.h), which is also their slot in the line counters.
enum uart_line : int {
  LINE_SEND = 0,  // uartSend: command frames out, acknowledgement words in ("uart_ack")
  LINE_DATA = 1,  // uartRecvData: data frames in ("uart_data")
  LINE_BACK = 2,  // uartRecvBack: tag event frames in ("uart_back")
  LINE_COUNT = 3,
};
static_assert(LINE_COUNT < kCounterLineOther, "a counter slot for every line");

// The name of line `line` in logs, views and metrics ("send", "data",
// "back"); "other" for kCounterLineOther and any other value.
const char *uart_line_name(int line);

// The record of line `line`; null for any other value. Zero at process
// start. The record is written only here (uart_lines_open, the test seam);
// callers read and write frames on its descriptor. Any thread; no lock.
uart_port *uart_line_port(uart_line line);

// The settings key that names the line with descriptor fd ("uart_send",
// "uart_recv_data", "uart_recv_back"); null when fd is none of the lines.
// Any thread.
const char *uart_line_setting(int fd);

// Opens and configures every line of kSerialLines, in its order, each
// 115200 baud, 8 data bits, 1 stop bit, no parity, no flow control, its
// device the path `settings` gives its key (each open logs as uart_open
// does, and a line that cannot be opened is named in
// "uart_open: <setting> = <path>: <reason>\n" after it and held with
// uart_line_hold), then names their descriptors for the counters
// (counters_name_line, the line's index as its slot). Caller: start-up
// (main thread), before any worker thread runs.
void uart_lines_open(const station_settings &settings);

// Test seam: replaces the record of `line` with `port`; the descriptor is
// not named for the counters.
void uart_line_set_for_tests(uart_line line, const uart_port &port);

// Opens path read/write, no controlling terminal, blocking, close-on-exec
// (no child the station starts inherits a line). Returns the
// descriptor or -1 (logs "uart_open FATAL\n"). Stores fd and clears
// attr_saved in *port when port is not null.
int uart_open(uart_port *port, const char *path);

// Configures an opened line as a raw channel: speed (a rate of the speed
// table, otherwise 9600 after a message), data bits 5-8 (others: 8), stop bits
// (2, otherwise 1), parity 'N'/'O'/'E' (others leave parity alone), flow '1'
// (RTS/CTS and XON/XOFF) or anything else (no flow control). Saves the line's
// attributes into orig_attr on the first call only, flushes pending input and
// applies the new attributes at once. Returns the descriptor, or -1 when port
// is null or no attribute block could be allocated (line untouched).
int uart_init(uart_port *port, int speed, int data_bits, int stop_bits, int parity, int flow);

// Applies the five settings to attr and returns it. With attr null a new
// default block (uart_default_attr) is used and returned: the caller frees
// it; null when none could be allocated.
struct termios *uart_set_attr(int speed, int data_bits, int stop_bits, int parity, int flow,
                              struct termios *attr);

// A new raw attribute block (IGNBRK only, CREAD|CLOCAL, no size bits, VMIN 1,
// VTIME 0) owned by the caller (free()). Null after logging
// "uart_default_attr calloc\n" when it cannot be allocated.
struct termios *uart_default_attr();

// The terminal speed constant of rate `speed`; for a rate outside the table
// logs "invalid speed parameters, valid values are %s\n" and returns B9600.
speed_t check_speed_parameter(int speed);

// The path uart_open opened descriptor fd from, into out (cap bytes). False
// when fd is not a line uart_open opened. Any thread.
bool uart_line_path(int fd, char *out, size_t cap);

// Opens the path of line fd again, configures it as the last uart_init did
// and puts it in place of the failed file under the same descriptor number
// (dup3), so the line's writers carry on with the same fd. Bytes kept for
// the frame reader are dropped. Returns 0, or -1 when fd is not a line
// uart_open opened (or its number now names another file), the path cannot
// be opened or is not a terminal, or it cannot be configured; the line is
// then left as it was. Called by the line's reading thread while the line
// fails.
int uart_line_reopen(int fd);

// For a line whose uart_open failed (port->fd -1): puts a placeholder in
// port->fd, a descriptor of the line's own that fails every read, write,
// select and terminal call with EBADF as -1 does, and records path for it,
// so that the line is counted under its own name and its reader opens the
// device onto that number once it exists (uart_line_reopen). Returns the
// descriptor; port->fd unchanged when it was open, or stays -1 when no
// descriptor was left. Caller: start-up (main thread), before uart_init.
int uart_line_hold(uart_port *port, const char *path);

// "\n\t 0\n\t 50...\n\t 4000000": the 31 accepted rates in ascending order.
const char *valid_terminal_speeds();
