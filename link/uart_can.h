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
int CRC16_XMODEM(const char *data, int len);

// Every sender logs its frame, then writes it in one write call and returns
// 0 when the whole frame went out, -2 when the write fell short or failed,
// -1 (with "uart NULL pointer") for a null line.

// Head frame of a light-on ("3015") for `count` tags; count outside 1..5
// announces a zero payload length.
int uart_data_send_head_lighton(uart_port *port, uint8_t param, uint16_t count);
// Head frame of a label update ("3022") for `count` tag records.
int uart_data_send_head_lableup(uart_port *port, uint8_t param, uint16_t count);
// Head frame of a light-on by rule ("3023", "3027").
int uart_data_send_head_lightonrule(uart_port *port, uint8_t param);
// Light-on payload for the first `count` serials (1..5; otherwise nothing
// is written and 0 is returned); dumps the bytes before the CRC.
int uart_data_send_lighton(uart_port *port, uint8_t colour, uint16_t interval, uint16_t duration,
                           uint32_t sn1, uint32_t sn2, uint32_t sn3, uint32_t sn4, uint32_t sn5,
                           int count);
// Light-on-by-rule payload: the three labels, their rules, the colour byte,
// flash interval and duration; dumps the bytes before the CRC.
int uart_data_send_light_rule(uart_port *port, uint8_t label1, uint16_t label2, uint32_t label3,
                              uint8_t rule1, uint8_t rule2, uint8_t rule3, uint8_t colour,
                              uint16_t interval, uint16_t duration);
// Label payload with the first `count` of five tag records (1..5;
// otherwise nothing is written and 0 is returned).
int uart_data_send_lable(uart_port *port, uint32_t sn1, uint8_t label1_1, uint16_t label2_1,
                         uint32_t label3_1, uint32_t sn2, uint8_t label1_2, uint16_t label2_2,
                         uint32_t label3_2, uint32_t sn3, uint8_t label1_3, uint16_t label2_3,
                         uint32_t label3_3, uint32_t sn4, uint8_t label1_4, uint16_t label2_4,
                         uint32_t label3_4, uint32_t sn5, uint8_t label1_5, uint16_t label2_5,
                         uint32_t label3_5, int count);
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
// Reads one tag event frame. 32 and all outputs on success (multi-byte
// fields big-endian on the line); -2 wrong preamble; -1 fewer than 32 bytes;
// on -2 and -1 nothing is written. serial, type, battery and version are
// the fields the station uses; the u*_at<offset> outputs take the frame's
// other fields, which it passes on uninterpreted. Any output may be null.
int uart_data_receive_data_back(uart_port *port, uint16_t *u16_at6, uint32_t *serial,
                                uint8_t *u8_at14, uint8_t *u8_at15, uint8_t *type, uint8_t *u8_at17,
                                uint16_t *battery, uint16_t *version, uint8_t *u8_at22,
                                uint8_t *u8_at23, uint16_t *u16_at24, uint32_t *u32_at26);
