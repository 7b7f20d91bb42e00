// A connected pair of stream sockets standing in for a serial line in unit
// tests: the station side goes into a uart_port, the test plays the module
// on the other side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/uart_utils.h"

namespace ts_test {

class LinePair {
 public:
  LinePair();
  ~LinePair();
  LinePair(const LinePair &) = delete;
  LinePair &operator=(const LinePair &) = delete;
  // A uart_port whose descriptor is the station side.
  uart_port port() const;
  int module_fd() const {
    return module_;
  }
  // Everything the station wrote that arrives within `quiet_ms` of silence.
  std::vector<uint8_t> drain(int quiet_ms = 150);
  // Bytes written by the module side (the station reads them).
  void send(const std::vector<uint8_t> &bytes);

 private:
  int station_ = -1;
  int module_ = -1;
};

// Bytes from a text of hexadecimal pairs separated by blanks ("23 23 05").
std::vector<uint8_t> hex_bytes(const std::string &text);
// "23 23 05" form of bytes, upper case, for readable failures.
std::string hex_text(const std::vector<uint8_t> &bytes);

}  // namespace ts_test
