// Serial line layer: the three lines to the radio module.
#pragma once

#include <termios.h>

// One opened serial line.
struct uart_port {
  int fd;                   // descriptor; -1 when the open failed
  int attr_saved;           // 1 once orig_attr holds the line's first attributes
  struct termios orig_attr; // attributes before the first configuration
};

extern uart_port uartSend;      // command frames out, acknowledgement words in ("uart_ack")
extern uart_port uartRecvData;  // data frames in ("uart_data")
extern uart_port uartRecvBack;  // tag event frames in ("uart_back")

// Opens path read/write, no controlling terminal, blocking. Returns the
// descriptor or -1 (logs "uart_open FATAL\n"). Stores fd and clears
// attr_saved in *port when port is not null.
int uart_open(uart_port *port, const char *path);

// Configures an opened line. Returns the descriptor, or -1 when port is null.
int uart_init(uart_port *port, int speed, int data_bits, int stop_bits, int parity, int flow);
