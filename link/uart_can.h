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

int uart_data_send_head_lighton(uart_port *port, uint8_t param, uint16_t count);
int uart_data_send_head_lableup(uart_port *port, uint8_t param, uint16_t count);
int uart_data_send_head_lightonrule(uart_port *port, uint8_t param);
int uart_data_send_lighton(uart_port *port, uint8_t colour, uint16_t interval, uint16_t duration,
                           uint32_t sn1, uint32_t sn2, uint32_t sn3, uint32_t sn4, uint32_t sn5,
                           int count);
int uart_data_send_light_rule(uart_port *port, uint8_t label1, uint16_t label2, uint32_t label3,
                              uint8_t rule1, uint8_t rule2, uint8_t rule3, uint8_t colour,
                              uint16_t interval, uint16_t duration);
int uart_data_send_lable(uart_port *port, uint32_t sn1, uint8_t label1_1, uint16_t label2_1,
                         uint32_t label3_1, uint32_t sn2, uint8_t label1_2, uint16_t label2_2,
                         uint32_t label3_2, uint32_t sn3, uint8_t label1_3, uint16_t label2_3,
                         uint32_t label3_3, uint32_t sn4, uint8_t label1_4, uint16_t label2_4,
                         uint32_t label3_4, uint32_t sn5, uint8_t label1_5, uint16_t label2_5,
                         uint32_t label3_5, int count);
int uart_data_send_head_ledota(uart_port *port, int length, uint16_t crc, uint16_t version);
int uart_data_send_ledota(uart_port *port, const void *data, int len);

// 8 and the word on success; -2 wrong preamble; -1 fewer than 8 bytes.
int uart_data_receive_ack(uart_port *port, uint16_t *word);
// 4 when a version frame came (value logged), otherwise -1.
int uart_data_receive_version(uart_port *port);
// 32 and all outputs on success; -2 wrong preamble; -1 fewer than 32 bytes.
int uart_data_receive_data_back(uart_port *port, uint16_t *out1, uint32_t *serial, uint8_t *out3,
                                uint8_t *out4, uint8_t *type, uint8_t *out6, uint16_t *battery,
                                uint16_t *version, uint8_t *out9, uint8_t *out10, uint16_t *out11,
                                uint32_t *out12);
