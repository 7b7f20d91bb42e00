// Command transmit sequencing: the acknowledgement thread and the module gate.
//
// A tag command reaches the radio module in two frames. The dispatcher
// ("mqtt_recv") fills mqtt_parm and the tag slots, takes the module gate,
// sets one mode flag and sends the head frame. The acknowledgement thread
// ("uart_ack", the only reader of uartSend) reads the module's words: on the
// ready word it builds the pending payload frame from mqtt_parm and sends
// it, on a closing word it opens the gate again, and in tag firmware update
// mode it counts the OO words that end the update.
//
// The module gate (isSendComEnd) is taken only by a compare-and-exchange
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

#include <cstdint>

#include "link/uart_utils.h"

// Colour code of a colour text, compared whole: "1".."8" map to
// 4, 6, 1, 2, 3, 7, 5, 0; anything else (the empty text included) to 0.
// A null text gives 0.
uint8_t colour_code(const char *color);

// Colour byte = flash mode * 64 + sound * 16 + colour code, where flash mode
// and sound are the two low bits of the decimal values of the texts.
uint8_t colour_byte(const char *color, const char *sound, const char *flash);

// Decimal value of a text: leading white space skipped, an optional sign,
// the decimal digits up to the first other character; no digits give 0.
// Returns the low 32 bits of the exact value (callers cut further to their
// field width). A null text gives 0.
uint32_t text_decimal_value(const char *text);

// Hexadecimal value of a text: as text_decimal_value in base 16, with an
// optional 0x or 0X prefix after the sign.
uint32_t text_hex_value(const char *text);

// Payload frames of the pending command, built from mqtt_parm, the tag slots
// and lightsnNum as the payload table of the transmit sequencing says, and
// written on `port`. Return the frame sender's result (0 also when nothing
// was sent because the tag count is outside 1..5). Caller: "uart_ack", or a
// test, while the dispatcher does not write mqtt_parm.
int transmit_send_lighton_payload(uart_port *port);
int transmit_send_rule_payload(uart_port *port);
int transmit_send_label_payload(uart_port *port);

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

// Gate time-out check, with `now_ms` a monotonic time in milliseconds (see
// transmit_monotonic_ms). When g_settings.gate_timeout_s > 0, update mode is
// off and the gate has been closed for at least that long, logs
// "module gate time-out after %d s, gate reopened\n", clears the three mode
// flags and opens the gate. Returns 1 when it reopened the gate, else 0.
// Caller: "mqtt_recv", in its wait for the gate (the acknowledgement thread
// may sit in a read for as long as the module is silent).
int transmit_check_gate_timeout(int64_t now_ms);

// Ends a tag command sequence whose head frame `rc` (the frame sender's
// result) was not written: logs "head frame not written, gate reopened\n",
// clears the three mode flags and opens the gate, so the station goes on
// serving later messages. Returns rc; does nothing for rc 0. Caller: the
// sender of the head frame ("mqtt_recv"), right after the write.
int transmit_head_sent(int rc);

// Monotonic clock in milliseconds (CLOCK_MONOTONIC), for the gate time-out.
int64_t transmit_monotonic_ms();
