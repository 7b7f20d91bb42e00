// Command transmit sequencing: the tag command hand-off, the acknowledgement
// thread and the module gate.
//
// A tag command reaches the radio module in two frames. The dispatcher
// ("mqtt_recv") reads the cloud's message, turns it into a typed tag_command
// (numbers and bytes already read from the texts) and hands it over with one
// call, transmit_tag_command: the link takes the module gate, stores the
// command as the pending one (one pending kind) under the payload lock,
// then writes the head frame on uartSend. The acknowledgement thread
// ("uart_ack", the only reader of uartSend) reads the module's words: on the
// ready word it builds the pending payload frame from the stored command
// (under the same lock) and sends it, on a closing word it opens the gate
// again, and in tag firmware update mode it counts the OO words that end the
// update. The cloud writes none of this module's state and no serial line.
//
// The module gate (gate_open, file-private like every flag here) is
// taken only by a compare-and-exchange
// from 1 to 0, so the dispatcher and the tag firmware sender ("do_ota") can
// never both send head frames. With the setting gate_timeout_s > 0 a tag
// command sequence whose closing word never comes reopens the gate after that
// many seconds (never in tag firmware update mode). A head frame that could
// not be written (a line that failed to open, a failing driver) ends its
// sequence at once: nothing pending, gate open.
//
// The acknowledgement thread pauses 100 ms after a recognised word or a
// failed read; after bytes without a preamble (noise) it reads on at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/read_utils.h"
#include "link/serial_frames.h"
#include "link/uart_utils.h"

// ---- The tag-command hand-off ----

// One kind of tag command, as the link sends it and the views name it.
struct tag_command_row {
  uint8_t kind;              // tag_command_kind
  const char *msg_type;      // the cloud's msg_type of the command
  const char *waiting_text;  // the status page's gate mode while its payload waits
  // Head frame; sent `heads` times (2: a broadcast, 100 ms apart, with
  // first_text logged before the first and repeat_text before the second).
  int (*send_head)(uart_port *port, const tag_command &cmd);
  int heads;
  const char *first_text;
  const char *repeat_text;
  // Payload frame, sent on the ready word.
  int (*send_payload)(uart_port *port, const tag_command &cmd);
};

// The tag commands, one row per kind in the order of tag_command_kind
// (row k - 1 is kind k). A new command is a row here, its fields in
// tag_command and its frame builders (link/serial_frames), and its reading in
// cloud/tag_command.cpp.
inline constexpr tag_command_row kTagCommands[] = {
    {TAG_CMD_LIGHT_ON, "3015", "light-on waits for ready word", uart_data_send_head_lighton, 1,
     nullptr, nullptr, uart_data_send_lighton},
    {TAG_CMD_LABEL, "3022", "label update waits for ready word", uart_data_send_head_label, 1,
     nullptr, nullptr, uart_data_send_label},
    {TAG_CMD_RULE, "3023", "rule light-on waits for ready word", uart_data_send_head_lightonrule, 1,
     nullptr, nullptr, uart_data_send_light_rule},
    {TAG_CMD_BROADCAST, "3027", "rule light-on waits for ready word",
     uart_data_send_head_lightonrule, 2, "Broadcasting light on command\n",
     "Sending second broadcast\n", uart_data_send_light_rule},
};
static_assert(sizeof kTagCommands / sizeof kTagCommands[0] == TAG_CMD_COUNT - 1,
              "a row for every tag command kind");

// The row of `kind`; null for TAG_CMD_NONE and unknown kinds.
constexpr const tag_command_row *tag_command_row_of(uint8_t kind) {
  return kind >= 1 && kind < TAG_CMD_COUNT ? &kTagCommands[kind - 1] : nullptr;
}

// Hands a tag command to the link, on the dispatcher thread ("mqtt_recv"):
// takes the module gate (waiting while the tag firmware sender holds it),
// stores a copy of *cmd as the pending command (its kind the one pending
// kind) under the payload lock, then writes the row's head frame on
// uartSend; a row of two heads (a broadcast) logs its first_text before the
// first and, after 100 ms with no log lines held, its repeat_text before the
// second. A head frame that was not
// written ends the sequence at once (transmit_head_sent); a broadcast then
// sends no second head. Returns the number of head frames written, sent or
// failed (1, or 2 for a broadcast whose first head went out); -1, with
// nothing done, when cmd is null or its kind unknown.
int transmit_tag_command(const tag_command *cmd);

// Drops the pending command: clears the pending kind under the payload
// lock, so a ready word that comes later sends nothing. Caller: the
// dispatcher when a search starts ("5005").
void transmit_clear_pending();

// The module's flags as one snapshot, each field named after its flag. The
// flags are file-private to transmit.cpp and written there only: the pending
// kind by transmit_tag_command ("mqtt_recv") and "uart_ack" (and cleared by
// the time-out, an unwritten head frame and transmit_clear_pending); the
// gate by module_gate_try_take/module_gate_open; update mode by
// transmit_ota_begin ("ota") and "uart_ack".
struct transmit_flags {
  uint8_t gate_open;      // the module gate: 1 = module free
  uint8_t pending;        // tag_command_kind waiting for its payload; 0 none
  uint8_t ota_mode;       // tag firmware update mode
  uint8_t ota_confirmed;  // the update's confirmation
  int32_t ota_acks;       // update acknowledgements counted
};

// Reads every flag (one load each, no lock; the fields may be microseconds
// apart). Readers: the status view, "do_ota", tests. Any thread.
transmit_flags transmit_flags_get();

// Enters tag firmware update mode: update mode on, its confirmation
// cleared, the module gate opened (in that order). Caller: "ota".
void transmit_ota_begin();

// Entry of "uart_ack": reads the module's words on uartSend for ever.
void *thread_uart_recv_ack(void *arg);

// Acts on one acknowledgement word read from `port` (logs "ack:%x\n" first):
// ready word -> the pending kind's payload frame, closing words -> gate open, OO in
// update mode -> update count, RR -> reads the version frame from `port`.
// Caller: "uart_ack" (tests may call it directly).
void transmit_handle_ack(uart_port *port, uint16_t word);

// Module gate.
// Takes the gate if it is open: compare-and-exchange 1 -> 0. Returns true
// when this caller took it. Records the time for the gate time-out.
bool module_gate_try_take();
// Takes the gate, waiting in 10 ms steps until it is open. Any thread.
void module_gate_take();
// Opens the gate (closing words; update mode entry). Any thread.
void module_gate_open();
// True while the gate is open (one load). Readers: "mqtt_recv" in its wait
// for the gate, "do_ota". Any thread.
bool module_gate_is_open();

// Gate time-out check, with `now_ms` a monotonic time in milliseconds (see
// monotonic_ms in base/pause.h). When g_settings.gate_timeout_s > 0, update mode is
// off and the gate has been closed for at least that long, logs
// "module gate time-out after %d s, gate reopened\n", clears the pending
// kind and opens the gate. Returns 1 when it reopened the gate, else 0.
// Caller: "mqtt_recv", in its wait for the gate (the acknowledgement thread
// may sit in a read for as long as the module is silent).
int transmit_check_gate_timeout(int64_t now_ms);

// The send line's watcher (uart_line_watch), installed by "uart_ack" and
// called by it from its reads of uartSend; changes of any other line are
// ignored. When the line starts failing it notes the holding of the gate
// that is on (none in tag firmware update mode). When the line works again
// (opened again, or bytes came) and the gate is still held by that same
// holding, the closing word of its head frame, sent before the failure, can
// no longer come: it counts gate_line_returns, logs "send line back after a
// failure, gate reopened\n", clears the pending kind and opens the
// gate, whatever gate_timeout_s says. A holding begun during the failure is
// left alone (its head frame either failed, which ends it, or went to the
// module that is back).
void transmit_send_line_changed(int fd, uart_line_change change);

// Ends a tag command sequence whose head frame `rc` (the frame sender's
// result) was not written: logs "head frame not written, gate reopened\n",
// clears the pending kind and opens the gate, so the station goes on
// serving later messages. Returns rc; does nothing for rc 0. Caller: the
// sender of the head frame ("mqtt_recv"), right after the write.
int transmit_head_sent(int rc);

// Test seams. Stores `value` into the flag that `flag` names (ota_acks is
// not settable; for pending, a tag_command_kind); puts every flag back to its start value (gate
// open, the rest 0).
void transmit_flag_set_for_tests(uint8_t transmit_flags::*flag, uint8_t value);
void transmit_reset_for_tests();
