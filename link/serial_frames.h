// Link frames to and from the radio module, and their CRC-16/XMODEM.
//
// Outbound: head frames, payload frames and tag firmware update frames, each
// written to the line in one write call. Inbound: acknowledgement words,
// version frames and tag event frames. Callers: "mqtt_recv" (head frames),
// "uart_ack" (payloads, acknowledgements), "do_ota" (update frames),
// "uart_back"/"uart_data" (event frames).
#pragma once

#include <cstdint>

#include "link/uart_utils.h"

// CRC-16/XMODEM of len bytes (0x31C3 for "123456789", 0 for no bytes).
int frame_crc16(const char *data, int len);

// Every sender writes its frame in one write call, then logs it, and returns
// 0 when the whole frame went out, -2 when the write fell short or failed,
// -1 (with "uart NULL pointer") for a null line.

// ---- Tag commands on the link ----

// What a tag command does on the link; a row of kTagCommands
// (link/transmit.h) each. 0 is no command.
enum tag_command_kind : uint8_t {
  TAG_CMD_NONE = 0,
  TAG_CMD_LIGHT_ON = 1,   // "3015": light-on head for lightsn_num tags, light-on payload
  TAG_CMD_LABEL = 2,      // "3022": label head for one tag, label payload
  TAG_CMD_RULE = 3,       // "3023": rule head, rule payload
  TAG_CMD_BROADCAST = 4,  // "3027": two rule heads 100 ms apart, rule payload
  TAG_CMD_COUNT = 5,      // one past the last kind
};

// One tag command with its frame fields already cut to their widths; the
// fields a kind does not use are ignored. Written by the dispatcher from
// its texts (cloud/tag_command.h), copied by transmit_tag_command, laid out
// by the frame builders below.
struct tag_command {
  uint8_t kind;             // tag_command_kind
  uint8_t colour;           // colour byte (light-on, rule, broadcast)
  uint16_t flash_interval;  // flash interval (light-on, rule, broadcast)
  uint16_t light_duration;  // light duration (light-on, rule, broadcast)
  uint8_t label1;           // label 1, 8-bit (label, rule, broadcast)
  uint16_t label2;          // label 2, 16-bit (label, rule, broadcast)
  uint32_t label3;          // label 3, 32-bit (label, rule, broadcast)
  uint8_t label1_rule;      // rules for the three labels (rule, broadcast)
  uint8_t label2_rule;
  uint8_t label3_rule;
  uint32_t sn;          // the tag of a label update
  int32_t lightsn_num;  // light-on: entries of the lights array, not limited to
                        // five; the head frame carries its low 16 bits, the
                        // payload goes out only for 1..5
  uint32_t lightsn[5];  // light-on: serial numbers of the first five entries
};

// The module's acknowledgement words (the last two bytes of an
// acknowledgement frame, low byte first).
constexpr uint16_t kWordReady = 0x2323;      // "##": send the payload now
constexpr uint16_t kWordClosingFF = 0x4646;  // "FF": sequence over
constexpr uint16_t kWordClosingTT = 0x5454;  // "TT": sequence over
constexpr uint16_t kWordClosingOO = 0x4F4F;  // "OO": sequence over; in update mode, an update step
constexpr uint16_t kWordClosingRR = 0x5252;  // "RR": a version frame follows

// Head frames of the tag commands, laid out from `cmd`, with the parameter
// byte 5:
// light-on (letter 'A') for cmd.lightsn_num tags (its low 16 bits; a count
// outside 1..5 announces a zero payload length), label update ('B') for one
// tag record, light-on by rule ('C', rule and broadcast).
int uart_data_send_head_lighton(uart_port *port, const tag_command &cmd);
int uart_data_send_head_label(uart_port *port, const tag_command &cmd);
int uart_data_send_head_lightonrule(uart_port *port, const tag_command &cmd);
// Light-on payload for the first cmd.lightsn_num serials (1..5; otherwise
// nothing is written and 0 is returned); dumps the bytes before the CRC.
int uart_data_send_lighton(uart_port *port, const tag_command &cmd);
// Light-on-by-rule payload: the three labels, their rules, the colour byte,
// flash interval and duration; dumps the bytes before the CRC.
int uart_data_send_light_rule(uart_port *port, const tag_command &cmd);
// Label payload with one tag record: cmd.sn and its three labels.
int uart_data_send_label(uart_port *port, const tag_command &cmd);
// Tag firmware update head: the image's 24-bit length, CRC and version;
// pauses 100 ms after a whole write (0), returns -2 without the pause.
int uart_data_send_head_ledota(uart_port *port, int length, uint16_t crc, uint16_t version);
// One chunk of the tag firmware image (`len` bytes, 0 allowed); logs
// whether the write was whole, pauses 500 ms and returns 0 either way.
int uart_data_send_ledota(uart_port *port, const void *data, int len);

// 8 and the word on success; -2 wrong preamble; -1 fewer than 8 bytes.
int uart_data_receive_ack(uart_port *port, uint16_t *word);
// 4 when a version frame came (value logged), otherwise -1.
int uart_data_receive_version(uart_port *port);
// One tag event frame as read (multi-byte fields big-endian on the line).
// serial, type, battery and version are the fields the station uses; the
// u*_at<offset> fields are the frame's other bytes, which it passes on
// uninterpreted.
struct tag_event_frame {
  uint16_t u16_at6;
  uint32_t serial;  // at 10
  uint8_t u8_at14;
  uint8_t u8_at15;
  uint8_t type;  // at 16
  uint8_t u8_at17;
  uint16_t battery;  // at 18
  uint16_t version;  // at 20
  uint8_t u8_at22;
  uint8_t u8_at23;
  uint16_t u16_at24;
  uint32_t u32_at26;
};

// Reads one tag event frame into *out (may be null). 32 on success; -2
// wrong preamble; -1 fewer than 32 bytes; on -2 and -1 *out is untouched.
int uart_data_receive_data_back(uart_port *port, tag_event_frame *out);
