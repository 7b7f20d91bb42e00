// Link frames to and from the radio module, and their CRC-16/XMODEM.
//
// Outbound frames are laid out in a buffer of the calling thread and written
// with one write() call: head frames from the dispatcher ("mqtt_recv"),
// payload frames from the acknowledgement thread ("uart_ack"), tag firmware
// update frames from "do_ota". Inbound frames are read by the one reading
// thread of each line ("uart_ack" on uartSend, "uart_data"/"uart_back" on the
// event lines). A reader that meets a wrong preamble hands the bytes that may
// begin the next frame to its next call (read_utils), so the line regains
// step after a lost, added or noisy byte. No other state is kept.
#include "link/serial_frames.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "link/read_utils.h"

namespace {

constexpr unsigned char kPreambleByte = 0x24;
constexpr int kPreambleLen = 6;
constexpr int kAckFrameLen = 8;
constexpr int kVersionFrameLen = 4;
constexpr int kEventFrameLen = 32;
constexpr int kHeadFrameLen = 11;
constexpr int kOtaHeadLen = 21;
constexpr uint8_t kHeadParam = 5;  // the parameter byte of every tag command head

void put16(unsigned char *p, unsigned v) {
  p[0] = static_cast<unsigned char>((v >> 8) & 0xFF);
  p[1] = static_cast<unsigned char>(v & 0xFF);
}

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>((v >> 24) & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 16) & 0xFF);
  p[2] = static_cast<unsigned char>((v >> 8) & 0xFF);
  p[3] = static_cast<unsigned char>(v & 0xFF);
}

bool preamble_ok(const unsigned char *frame) {
  for (int i = 0; i < kPreambleLen; ++i) {
    if (frame[i] != kPreambleByte)
      return false;
  }
  return true;
}

// 0 when all n bytes went out in one write, -2 otherwise.
int write_frame(const uart_port *port, const unsigned char *frame, int n) {
  ssize_t w = write(port->fd, frame, static_cast<size_t>(n));
  return w == n ? 0 : -2;
}

// Counts a frame write's result rc (0: written) into ok or failed; returns rc.
int counted(int rc, counter_t &ok, counter_t &failed) {
  count_add(rc == 0 ? ok : failed);
  return rc;
}

int send_head(uart_port *port, const char *name, uint8_t param, uint8_t letter, uint8_t length,
              uint16_t count) {
  if (port == nullptr) {
    station_log("uart NULL pointer\n");
    return -1;
  }
  unsigned char f[kHeadFrameLen] = {};
  f[0] = 0x23;
  f[1] = 0x23;
  f[2] = param;
  f[3] = letter;
  f[6] = length;
  put16(f + 7, 3);
  put16(f + 9, count);
  // The frame goes out first and its log line follows: the module is
  // waiting on the line, the log is not.
  int rc =
      counted(write_frame(port, f, kHeadFrameLen), g_counters.head_written, g_counters.head_failed);
  station_log("%s:HEAD:%04x,%02x,%02x,%04x,%02x,%04x,%04x\r\n", name, le16(f), f[2], f[3],
              le16(f + 4), f[6], le16(f + 7), le16(f + 9));
  return rc;
}

// Appends the CRC of the `body` bytes (high byte first), writes the frame
// and only then dumps the body to standard output and logs the CRC line:
// the module is waiting for the frame, the log is not. Returns what
// write_frame returned.
int write_payload(const uart_port *port, const char *name, unsigned char *f, int body) {
  uint16_t crc = static_cast<uint16_t>(frame_crc16(reinterpret_cast<const char *>(f), body));
  put16(f + body, crc);
  int rc = counted(write_frame(port, f, body + 2), g_counters.payload_written,
                   g_counters.payload_failed);
  static constexpr char kHex[] = "0123456789abcdef";
  char dump[64 * 3 + 1];
  int d = 0;
  for (int i = 0; i < body && i < 64; ++i) {
    dump[d++] = kHex[f[i] >> 4];
    dump[d++] = kHex[f[i] & 0xF];
    dump[d++] = ' ';
  }
  dump[d] = '\0';
  log_console("%s", dump);
  station_log("\r\n");
  station_log("%s XModem_CRC16 = %04x\r\n", name, crc);
  return rc;
}

}  // namespace

int frame_crc16(const char *data, int len) {
  unsigned crc = 0;
  for (int i = 0; data != nullptr && i < len; ++i) {
    crc ^= static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
      crc &= 0xFFFF;
    }
  }
  return static_cast<int>(crc);
}

int uart_data_send_head_lighton(uart_port *port, const tag_command &cmd) {
  const auto count = static_cast<uint16_t>(cmd.lightsn_num);
  uint8_t length = count >= 1 && count <= 5 ? static_cast<uint8_t>(10 + 4 * count) : 0;
  return send_head(port, "uart_data_send_head_lighton", kHeadParam, 0x41, length, count);
}

int uart_data_send_head_label(uart_port *port, const tag_command &) {
  return send_head(port, "uart_data_send_head_lableup", kHeadParam, 0x42, 5 + 11, 1);
}

int uart_data_send_head_lightonrule(uart_port *port, const tag_command &) {
  return send_head(port, "uart_data_send_head_lightonrule", kHeadParam, 0x43, 20, 1);
}

int uart_data_send_lighton(uart_port *port, const tag_command &cmd) {
  static const char kName[] = "uart_data_send_lighton";
  if (port == nullptr) {
    station_log("uart NULL pointer\n");
    return -1;
  }
  const int count = cmd.lightsn_num;
  if (count < 1 || count > 5)
    return 0;
  unsigned char f[30] = {};
  const int body = 8 + 4 * count;
  f[2] = static_cast<unsigned char>(4 * count + 7);
  f[3] = cmd.colour;
  put16(f + 4, cmd.flash_interval);
  put16(f + 6, cmd.light_duration);
  for (int i = 0; i < count; ++i)
    put32(f + 8 + 4 * i, cmd.lightsn[i]);
  int rc = write_payload(port, kName, f, body);
  if (count == 2) {
    station_log("%04x,%02x,%02x,%04x,%04x,%08x,%08x,%04x\r\n", le16(f), f[2], f[3], le16(f + 4),
                le16(f + 6), le32(f + 8), le32(f + 12), le16(f + body));
  }
  return rc;
}

int uart_data_send_light_rule(uart_port *port, const tag_command &cmd) {
  if (port == nullptr) {
    station_log("uart NULL pointer\n");
    return -1;
  }
  unsigned char f[20] = {};
  f[2] = 0x11;
  f[3] = cmd.label1;
  put16(f + 4, cmd.label2);
  put32(f + 6, cmd.label3);
  f[10] = cmd.label1_rule;
  f[11] = cmd.label2_rule;
  f[12] = cmd.label3_rule;
  f[13] = cmd.colour;
  put16(f + 14, cmd.flash_interval);
  put16(f + 16, cmd.light_duration);
  return write_payload(port, "uart_data_send_light_rule", f, 18);
}

int uart_data_send_label(uart_port *port, const tag_command &cmd) {
  if (port == nullptr) {
    station_log("uart NULL pointer\n");
    return -1;
  }
  unsigned char f[16] = {};
  const int body = 3 + 11;
  f[2] = static_cast<unsigned char>(11 + 2);
  unsigned char *r = f + 3;
  put32(r, cmd.sn);
  r[4] = cmd.label1;
  put16(r + 5, cmd.label2);
  put32(r + 7, cmd.label3);
  return write_payload(port, "uart_data_send_lable", f, body);
}

int uart_data_send_head_ledota(uart_port *port, int length, uint16_t crc, uint16_t version) {
  if (port == nullptr) {
    station_log("uart NULL pointer\n");
    return -1;
  }
  unsigned char f[kOtaHeadLen] = {};
  f[0] = 0x40;
  f[1] = 0x4F;
  f[2] = 0x54;
  f[3] = 0x57;
  const auto len24 = static_cast<uint32_t>(length) & 0xFFFFFFu;
  f[4] = static_cast<unsigned char>((len24 >> 16) & 0xFF);
  f[5] = static_cast<unsigned char>((len24 >> 8) & 0xFF);
  f[6] = static_cast<unsigned char>(len24 & 0xFF);
  put16(f + 7, crc);
  f[9] = 0x21;
  put16(f + 10, version);
  put16(f + 12, 3);
  f[14] = 0xF8;
  f[18] = 0xFF;
  f[19] = 0xFF;
  f[20] = 0xFF;
  station_log(
      "%s:HEAD:%08x,%02x,%02x,%02x,%04x,%02x,%04x,%04x,%02x,%02x,%02x,%02x,%02x,%02x,%02x\r\n",
      "uart_data_send_head_ledota", le32(f), f[4], f[5], f[6], le16(f + 7), f[9], le16(f + 10),
      le16(f + 12), f[14], f[15], f[16], f[17], f[18], f[19], f[20]);
  if (counted(write_frame(port, f, kOtaHeadLen), g_counters.ota_written, g_counters.ota_failed) !=
      0)
    return -2;
  pause_ms(100);
  return 0;
}

int uart_data_send_ledota(uart_port *port, const void *data, int len) {
  if (port == nullptr) {
    station_log("uart NULL pointer\n");
    return -1;
  }
  ssize_t w = -1;
  if (len >= 0 && (data != nullptr || len == 0)) {
    w = write(port->fd, data, static_cast<size_t>(len));
  }
  count_add(w == len ? g_counters.ota_written : g_counters.ota_failed);
  if (w == len) {
    station_log("write size:%d success\n", len);
  } else {
    station_log("write size:%d fail\n", len);
  }
  pause_ms(500);
  return 0;
}

int uart_data_receive_ack(uart_port *port, uint16_t *word) {
  static const char kName[] = "uart_data_receive_ack";
  unsigned char f[kAckFrameLen];
  int n = port == nullptr ? -1 : uart_read_frame(port->fd, f, kAckFrameLen);
  if (n < kAckFrameLen) {
    if (n > 0)
      count_add(counters_line(port->fd).refused_length);
    station_log("%s, failed, time out\n", kName);
    return -1;
  }
  station_log("%s success:%04x,%04x,%04x,%04x\n", kName, le16(f), le16(f + 2), le16(f + 4),
              le16(f + 6));
  if (!preamble_ok(f)) {
    count_add(counters_line(port->fd).refused_preamble);
    station_log("%s failed\n", kName);
    uart_frame_resync(port->fd, f, kAckFrameLen, kPreambleLen);
    return -2;
  }
  count_add(counters_line(port->fd).frames_read);
  if (word != nullptr)
    *word = static_cast<uint16_t>(f[6] | (f[7] << 8));
  return kAckFrameLen;
}

int uart_data_receive_version(uart_port *port) {
  static const char kName[] = "uart_data_receive_version";
  unsigned char f[kVersionFrameLen];
  int n = port == nullptr ? -1 : uart_read_frame(port->fd, f, kVersionFrameLen);
  if (n < kVersionFrameLen) {
    if (n > 0)
      count_add(counters_line(port->fd).refused_length);
    station_log("%s, failed, time out\n", kName);
    return -1;
  }
  count_add(counters_line(port->fd).frames_read);
  station_log("%s success:%04x,%04x\n", kName, le16(f), le16(f + 2));
  return kVersionFrameLen;
}

int uart_data_receive_data_back(uart_port *port, tag_event_frame *out) {
  unsigned char f[kEventFrameLen];
  int n = port == nullptr ? -1 : uart_read_frame(port->fd, f, kEventFrameLen);
  if (n < kEventFrameLen) {
    if (n > 0)
      count_add(counters_line(port->fd).refused_length);
    return -1;
  }
  if (!preamble_ok(f)) {
    count_add(counters_line(port->fd).refused_preamble);
    uart_frame_resync(port->fd, f, kEventFrameLen, kPreambleLen);
    return -2;
  }
  count_add(counters_line(port->fd).frames_read);
  if (out != nullptr) {
    out->u16_at6 = be16(f + 6);
    out->serial = be32(f + 10);
    out->u8_at14 = f[14];
    out->u8_at15 = f[15];
    out->type = f[16];
    out->u8_at17 = f[17];
    out->battery = be16(f + 18);
    out->version = be16(f + 20);
    out->u8_at22 = f[22];
    out->u8_at23 = f[23];
    out->u16_at24 = be16(f + 24);
    out->u32_at26 = be32(f + 26);
  }
  return kEventFrameLen;
}
