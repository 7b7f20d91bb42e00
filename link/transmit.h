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

#include <atomic>
#include <cstdint>

#include "link/uart_utils.h"

// ---- The tag-command hand-off ----
//
// mqtt_parm and the tag slots are handed from the dispatcher to the
// acknowledgement thread by the order of a tag command: the dispatcher
// finishes its writes, then stores a mode flag with release order; the
// acknowledgement thread loads the mode flags with acquire order. No lock:
// each value has one writer or that fixed hand-over.

// Parameters of the latest cloud command taken by the dispatcher (writer:
// "mqtt_recv" only; readers: "uart_ack" while a mode flag is set, "tag_search"
// for messageId). Zero at start, never cleared as a whole.
struct mqtt_parm_t {
  char deviceId[32];       // "deviceId" of every message taken; logged only
  char messageId[128];     // "messageId" (127 bytes); replies and the search report
  char msgType[32];        // "msgType"; the command type
  char zipPath[512];       // "1014": firmware package URL
  char version[32];        // "1014": logged only
  char scene[32];          // "3015", "5005": logged only
  char timeout[32];        // "5005": search window length in seconds (text)
  char label1[32];         // "3022", "3023": decimal
  char label2[32];         // "3022", "3023": hexadecimal
  char label3[32];         // "3022", "3023", "3027": hexadecimal
  char label1Rule[32];     // "3023", "3027": decimal
  char label2Rule[32];     // "3023", "3027": decimal
  char label3Rule[32];     // "3023", "3027": decimal
  char color[32];          // "3015", "3023", "3027"
  char sound[32];          // "3015", "3023", "3027"
  char flash[32];          // "3015", "3023", "3027"
  char flashInterval[32];  // "3015", "3023", "3027"
  char lightDuration[32];  // "3015", "3023", "3027"
  char sn[32];             // "3022" data sn; "3015" last lights entry sn
  char lights[128];        // "3015": logged only
  int32_t needWifi;        // "1014": logged only
  int32_t installType;     // "1014": logged only
  int32_t immediately;     // "1014": logged only
  int32_t installTime;     // "1014": logged only
  int32_t timestamp;       // every message: logged only
  int32_t lightsCount;     // "3015": size of the lights array
};

extern mqtt_parm_t mqtt_parm;

// Room for a command's "messageId": ids of up to 127 bytes are echoed whole
// (cloud/dispatcher.h tells what happens to a longer one).
constexpr int kMessageIdSize = static_cast<int>(sizeof mqtt_parm_t::messageId);

// Tag slots of the latest "3015" (writer: "mqtt_recv"; reader: "uart_ack").
// At most eight hexadecimal digits and a terminator each.
extern char lightsn1[9];
extern char lightsn2[9];
extern char lightsn3[9];
extern char lightsn4[9];
extern char lightsn5[9];
// Number of entries of the latest "3015" lights array, not limited to five.
extern std::atomic<int32_t> lightsnNum;

// Mode flags, each 0 or 1.
extern std::atomic<uint8_t> isLightOn;        // "3015" waits for its payload
extern std::atomic<uint8_t> isLightOnByRule;  // "3023"/"3027" wait for their payload
extern std::atomic<uint8_t> isLabelUp;        // "3022" waits for its payload
// The module gate: 1 = module free. Taken by compare-and-exchange 1 -> 0
// (mqtt_recv, do_ota), opened by closing words (uart_ack) and update mode.
extern std::atomic<uint8_t> isSendComEnd;
// Tag firmware update mode (ota sets, uart_ack clears) and its confirmation
// (uart_ack sets, ota clears); update acknowledgements counted (uart_ack).
extern std::atomic<uint8_t> isOtaEnable;
extern std::atomic<uint8_t> isLEDOtaSuccess;
extern std::atomic<int32_t> otaCount;

// Entry of "uart_ack": reads the module's words on uartSend for ever.
void *thread_uart_recv_ack(void *arg);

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
// monotonic_ms in base/pause.h). When g_settings.gate_timeout_s > 0, update mode is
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
