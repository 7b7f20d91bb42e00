// Fuzz target: the inbound frame readers on any byte stream from the radio
// module. The bytes come through a real pipe, read by the same timed reader as
// a serial line: the acknowledgement line (with the version frame after an RR
// word, as the acknowledgement thread reads it) and an event line.
//
// Beyond memory safety: every frame a reader accepts must stand in the stream
// as it was sent, preamble included, so that no frame is ever put together
// from pieces of others.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "link/read_utils.h"
#include "link/serial_frames.h"
#include "link/uart_utils.h"

namespace {

constexpr size_t kMaxStream = 60000;  // below the pipe's capacity: written whole before reading

bool stream_has(const uint8_t *data, size_t size, const uint8_t *frame, size_t len,
                const bool *known) {
  for (size_t p = 0; p + len <= size; ++p) {
    size_t i = 0;
    while (i < len && (!known[i] || data[p + i] == frame[i]))
      ++i;
    if (i == len)
      return true;
  }
  return false;
}

// A pipe holding the whole stream, its write end closed: the reader meets end
// of file after the last byte.
uart_port stream_port(const uint8_t *data, size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    abort();
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size))
    abort();
  (void)close(fds[1]);
  uart_frame_reset(fds[0]);
  uart_port port{};
  port.fd = fds[0];
  return port;
}

void read_ack_line(const uint8_t *data, size_t size) {
  uart_port port = stream_port(data, size);
  for (;;) {
    uint16_t word = 0;
    int rc = uart_data_receive_ack(&port, &word);
    if (rc == -1)
      break;
    if (rc == 8) {
      uint8_t frame[8] = {0x24,
                          0x24,
                          0x24,
                          0x24,
                          0x24,
                          0x24,
                          static_cast<uint8_t>(word & 0xff),
                          static_cast<uint8_t>(word >> 8)};
      bool known[8] = {true, true, true, true, true, true, true, true};
      if (!stream_has(data, size, frame, 8, known))
        abort();
      if (word == 0x5252)
        (void)uart_data_receive_version(&port);
    } else if (rc != -2) {
      abort();
    }
  }
  uart_frame_reset(port.fd);
  (void)close(port.fd);
}

void read_event_line(const uint8_t *data, size_t size) {
  uart_port port = stream_port(data, size);
  for (;;) {
    tag_event_frame ev{};
    int rc = uart_data_receive_data_back(&port, &ev);
    const uint16_t out1 = ev.u16_at6, battery = ev.battery, version = ev.version,
                   out11 = ev.u16_at24;
    const uint32_t serial = ev.serial, out12 = ev.u32_at26;
    const uint8_t out3 = ev.u8_at14, out4 = ev.u8_at15, type = ev.type, out6 = ev.u8_at17,
                  out9 = ev.u8_at22, out10 = ev.u8_at23;
    if (rc == -1)
      break;
    if (rc == 32) {
      uint8_t f[32] = {};
      bool known[32] = {};
      for (int i = 0; i < 6; ++i)
        f[i] = 0x24;
      f[6] = static_cast<uint8_t>(out1 >> 8);
      f[7] = static_cast<uint8_t>(out1);
      f[10] = static_cast<uint8_t>(serial >> 24);
      f[11] = static_cast<uint8_t>(serial >> 16);
      f[12] = static_cast<uint8_t>(serial >> 8);
      f[13] = static_cast<uint8_t>(serial);
      f[14] = out3;
      f[15] = out4;
      f[16] = type;
      f[17] = out6;
      f[18] = static_cast<uint8_t>(battery >> 8);
      f[19] = static_cast<uint8_t>(battery);
      f[20] = static_cast<uint8_t>(version >> 8);
      f[21] = static_cast<uint8_t>(version);
      f[22] = out9;
      f[23] = out10;
      f[24] = static_cast<uint8_t>(out11 >> 8);
      f[25] = static_cast<uint8_t>(out11);
      f[26] = static_cast<uint8_t>(out12 >> 24);
      f[27] = static_cast<uint8_t>(out12 >> 16);
      f[28] = static_cast<uint8_t>(out12 >> 8);
      f[29] = static_cast<uint8_t>(out12);
      for (int i = 0; i < 30; ++i)
        known[i] = i != 8 && i != 9;  // bytes 8-9 and 30-31 are not read
      if (!stream_has(data, size, f, 32, known))
        abort();
    } else if (rc != -2) {
      abort();
    }
  }
  uart_frame_reset(port.fd);
  (void)close(port.fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxStream)
    size = kMaxStream;
  read_ack_line(data, size);
  read_event_line(data, size);
  return 0;
}
