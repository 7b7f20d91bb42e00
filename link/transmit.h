// Command transmit sequencing: the tag command hand-off, the acknowledgement
// thread and the module gate.
//
// A tag command reaches the radio module in two frames. The dispatcher
// ("mqtt_recv") reads the cloud's message, turns it into a typed tag_command
// (numbers and bytes already read from the texts) and hands it over with one
// call, transmit_tag_command: the link takes the module gate, stores the
// command as the pending one and sets its mode flag under the payload lock,
// then writes the head frame on uartSend. The acknowledgement thread
// ("uart_ack", the only reader of uartSend) reads the module's words: on the
// ready word it builds the pending payload frame from the stored command
// (under the same lock) and sends it, on a closing word it opens the gate
// again, and in tag firmware update mode it counts the OO words that end the
// update. The cloud writes none of this module's state and no serial line.
//
// The module gate (isSendComEnd, file-private like every flag here) is
// taken only by a compare-and-exchange
// from 1 to 0, so the dispatcher and the tag firmware sender ("do_ota") can
// never both send head frames. With the setting gate_timeout_s > 0 a tag
// command sequence whose closing word never comes reopens the gate after that
// many seconds (never in tag firmware update mode). A head frame that could
// not be written (a line that failed to open, a failing driver) ends its
// sequence at once: mode flags cleared, gate open.
//
// The acknowledgement thread pauses 100 ms after a recognised word or a
// failed read; after bytes without a preamble (noise) it reads on at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/read_utils.h"
#include "link/uart_utils.h"

// ---- The tag-command hand-off ----

// What a tag command does on the link.
enum tag_command_kind : uint8_t {
  TAG_CMD_LIGHT_ON = 1,   // "3015": light-on head for lightsnNum tags, light-on payload
  TAG_CMD_LABEL = 2,      // "3022": label head for one tag, label payload
  TAG_CMD_RULE = 3,       // "3023": rule head, rule payload
  TAG_CMD_BROADCAST = 4,  // "3027": two rule heads 100 ms apart, rule payload
};

// One tag command with its frame fields already cut to their widths; the
// fields a kind does not use are ignored. Written by the dispatcher from
// its texts (cloud/tag_command.h), copied by transmit_tag_command.
struct tag_command {
  uint8_t kind;            // tag_command_kind
  uint8_t colour;          // colour byte (light-on, rule, broadcast)
  uint16_t flashInterval;  // flash interval (light-on, rule, broadcast)
  uint16_t lightDuration;  // light duration (light-on, rule, broadcast)
  uint8_t label1;          // label 1, 8-bit (label, rule, broadcast)
  uint16_t label2;         // label 2, 16-bit (label, rule, broadcast)
  uint32_t label3;         // label 3, 32-bit (label, rule, broadcast)
  uint8_t label1Rule;      // rules for the three labels (rule, broadcast)
  uint8_t label2Rule;
  uint8_t label3Rule;
  uint32_t sn;          // the tag of a label update
  int32_t lightsnNum;   // light-on: entries of the lights array, not limited to
                        // five; the head frame carries its low 16 bits, the
                        // payload goes out only for 1..5
  uint32_t lightsn[5];  // light-on: serial numbers of the first five entries
};

// Hands a tag command to the link, on the dispatcher thread ("mqtt_recv"):
// takes the module gate (waiting while the tag firmware sender holds it),
// stores a copy of *cmd as the pending command and sets its mode flag
// (clearing the other two) under the payload lock, then writes the head
// frame on uartSend; a broadcast logs "Broadcasting light on command\n"
// before its first head and, after 100 ms with no log lines held,
// "Sending second broadcast\n" before the second. A head frame that was not
// written ends the sequence at once (transmit_head_sent); a broadcast then
// sends no second head. Returns the number of head frames written, sent or
// failed (1, or 2 for a broadcast whose first head went out); -1, with
// nothing done, when cmd is null or its kind unknown.
int transmit_tag_command(const tag_command *cmd);

// Drops the pending command: clears the three mode flags under the payload
// lock, so a ready word that comes later sends nothing. Caller: the
// dispatcher when a search starts ("5005").
void transmit_clear_pending();

// The module's flags as one snapshot, each field named after its flag. The
// flags are file-private to transmit.cpp and written there only: the mode
// flags by transmit_tag_command ("mqtt_recv") and "uart_ack" (and cleared by
// the time-out, an unwritten head frame and transmit_clear_pending); the
// gate by module_gate_try_take/module_gate_open; update mode by
// transmit_ota_begin ("ota") and "uart_ack".
struct transmit_flags {
  uint8_t isSendComEnd;     // the module gate: 1 = module free
  uint8_t isLightOn;        // "3015" waits for its payload
  uint8_t isLightOnByRule;  // "3023"/"3027" wait for their payload
  uint8_t isLabelUp;        // "3022" waits for its payload
  uint8_t isOtaEnable;      // tag firmware update mode
  uint8_t isLEDOtaSuccess;  // the update's confirmation
  int32_t otaCount;         // update acknowledgements counted
};

// Reads every flag (one load each, no lock; the fields may be microseconds
// apart). Readers: the status view, "do_ota", tests. Any thread.
transmit_flags transmit_flags_get();

// Enters tag firmware update mode: update mode on, its confirmation
// cleared, the module gate opened (in that order). Caller: "ota".
void transmit_ota_begin();

// Entry of "uart_ack": reads the module's words on uartSend for ever.
void *thread_uart_recv_ack(void *arg);

// Payload frames of a tag command, laid out from the fields of `cmd` and
// written on `port`. Return the frame
// sender's result (0 also when nothing was sent because the tag count is
// outside 1..5). Caller: "uart_ack" for the pending command (under the
// payload lock), tests and benchmarks.
int transmit_send_lighton_payload(uart_port *port, const tag_command *cmd);
int transmit_send_rule_payload(uart_port *port, const tag_command *cmd);
int transmit_send_label_payload(uart_port *port, const tag_command *cmd);

// Acts on one acknowledgement word read from `port` (logs "ack:%x\n" first):
// ready word -> pending payload frames, closing words -> gate open, OO in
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
// "module gate time-out after %d s, gate reopened\n", clears the three mode
// flags and opens the gate. Returns 1 when it reopened the gate, else 0.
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
// failure, gate reopened\n", clears the three mode flags and opens the
// gate, whatever gate_timeout_s says. A holding begun during the failure is
// left alone (its head frame either failed, which ends it, or went to the
// module that is back).
void transmit_send_line_changed(int fd, uart_line_change change);

// Ends a tag command sequence whose head frame `rc` (the frame sender's
// result) was not written: logs "head frame not written, gate reopened\n",
// clears the three mode flags and opens the gate, so the station goes on
// serving later messages. Returns rc; does nothing for rc 0. Caller: the
// sender of the head frame ("mqtt_recv"), right after the write.
int transmit_head_sent(int rc);

// Test seams. Stores `value` into the flag that `flag` names (otaCount is
// not settable); puts every flag back to its start value (gate open, the
// rest 0).
void transmit_flag_set_for_tests(uint8_t transmit_flags::*flag, uint8_t value);
void transmit_reset_for_tests();
