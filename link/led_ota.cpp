// Tag firmware update: key watcher and image sender. See led_ota.h.
//
// Both loops poll shared flags every 100 ms; no lock is taken. The sender
// tests its start conditions again after its 1 s pause, so a transfer never
// starts once update mode has ended meanwhile: such a transfer would close
// the module gate with no confirmation to come and hold every cloud command
// until the nightly reboot.
#include "link/led_ota.h"

#include <sys/prctl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/board.h"
#include "base/child.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/pause.h"
#include "base/raii.h"
#include "link/serial_frames.h"
#include "link/transmit.h"
#include "link/uart_utils.h"

namespace {

constexpr char kListCommand[] = "ls ota/F8*.bin";
constexpr char kVersionCommand[] = "ls ota/F8*.bin|cut -d'_' -f3|cut -d'.' -f3";
constexpr int kPathSize = 128;
constexpr int kOtaKeyLine = 63;

// First line of the command's output (at most size - 1 bytes), or "".
void first_line(const char *command, char *line, int size) {
  memset(line, 0, static_cast<size_t>(size));
  child_io io{};
  io.output = line;
  io.output_size = static_cast<size_t>(size);
  (void)child_run_shell(command, &io);
}

bool sender_may_start() {
  transmit_flags f = transmit_flags_get();
  return f.ota_mode != 0 && f.gate_open != 0 && f.ota_confirmed == 0;
}

}  // namespace

int led_ota_version(char *path) {
  char line[kPathSize];
  first_line(kListCommand, line, sizeof line);
  size_t n = strlen(line);
  if (n > 0) {
    line[n - 1] = '\0';
    memcpy(path, line, n);
  }
  char field[kPathSize];
  first_line(kVersionCommand, field, sizeof field);
  int version = text_leading_int(field);
  station_log("ver:%d\n", version);
  return version;
}

int led_ota_transfer() {
  char path[kPathSize] = {};
  int version = led_ota_version(path);
  station_log("ota %s ver:%d\n", path, version);
  int len = 0;
  malloc_guard held(path[0] == '\0' ? nullptr : file_to_buffer(path, &len));
  const char *image = held.get();
  if (image == nullptr)
    return 0;
  if (len > kOtaMaxImageBytes) {
    station_log("ota %s too large for the update head frame: %d bytes\n", path, len);
    return 0;
  }
  if (!module_gate_try_take()) {
    station_log("ota module busy, transfer postponed\n");
    return 0;
  }
  uart_port *send = uart_line_port(LINE_SEND);
  station_log("data len:%d\n", len);
  uint16_t crc = static_cast<uint16_t>(frame_crc16(image, len));
  station_log("crc :%04x\n", crc);
  (void)uart_data_send_head_ledota(send, len, crc, static_cast<uint16_t>(version));
  static char chunk[kOtaChunkSize];
  int full = len / kOtaChunkSize;
  for (int i = 0; i < full; ++i) {
    memset(chunk, 0, sizeof chunk);
    memcpy(chunk, image + static_cast<size_t>(i) * kOtaChunkSize, kOtaChunkSize);
    (void)uart_data_send_ledota(send, chunk, kOtaChunkSize);
  }
  int rest = len % kOtaChunkSize;
  memset(chunk, 0, sizeof chunk);
  memcpy(chunk, image + static_cast<size_t>(full) * kOtaChunkSize, static_cast<size_t>(rest));
  return uart_data_send_ledota(send, chunk, rest);
}

void led_ota_key_loop() {
  int pressed = 0;
  for (;;) {
    if (transmit_flags_get().ota_mode != 0) {
      (void)board_status_led(false);
      pause_ms(1000);
      (void)board_status_led(true);
      pause_ms(1000);
      continue;
    }
    // Active low: the key is pressed while its value file reads "0\n".
    if (board_gpio_read(kOtaKeyLine) == 0)
      ++pressed;
    if (pressed >= kOtaKeyReadings) {
      pressed = 0;
      transmit_ota_begin();
      station_log("OTA enable\n");
    }
    pause_ms(100);
  }
}

void *thread_ota(void *) {
  (void)prctl(PR_SET_NAME, "ota", 0, 0, 0);
  led_ota_key_loop();
  return nullptr;
}

void *thread_do_ota(void *) {
  (void)prctl(PR_SET_NAME, "do_ota", 0, 0, 0);
  for (;;) {
    if (sender_may_start()) {
      pause_ms(1000);
      if (sender_may_start())
        (void)led_ota_transfer();
    } else {
      pause_ms(100);
    }
  }
  return nullptr;
}
