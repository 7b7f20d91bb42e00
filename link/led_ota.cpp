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

#include "app/station.h"
#include "app/threads.h"
#include "base/board.h"
#include "base/debug_print.h"
#include "base/raii.h"
#include "link/transmit.h"
#include "link/uart_can.h"
#include "link/uart_utils.h"

namespace {

constexpr char kListCommand[] = "ls ota/F8*.bin";
constexpr char kVersionCommand[] = "ls ota/F8*.bin|cut -d'_' -f3|cut -d'.' -f3";
constexpr int kPathSize = 128;

void sleep_ms(long ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// First line of the command's output (at most size - 1 bytes), or "".
void first_line(const char *command, char *line, int size) {
  memset(line, 0, static_cast<size_t>(size));
  PipeGuard p(popen(command, "re"));
  if (p.get() == nullptr)
    return;
  if (fgets(line, size, p.get()) == nullptr)
    line[0] = '\0';
}

bool sender_may_start() {
  return isOtaEnable.load() != 0 && isSendComEnd.load() != 0 && isLEDOtaSuccess.load() == 0;
}

}  // namespace

int getLedOtaVersion(char *path) {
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

int otaLeds() {
  char path[kPathSize] = {};
  int version = getLedOtaVersion(path);
  station_log("ota %s ver:%d\n", path, version);
  int len = 0;
  char *image = path[0] == '\0' ? nullptr : file_to_buffer(path, &len);
  if (image == nullptr)
    return 0;
  if (len > kOtaMaxImageBytes) {
    station_log("ota %s too large for the update head frame: %d bytes\n", path, len);
    free(image);
    return 0;
  }
  if (!module_gate_try_take()) {
    station_log("ota module busy, transfer postponed\n");
    free(image);
    return 0;
  }
  station_log("data len:%d\n", len);
  uint16_t crc = static_cast<uint16_t>(CRC16_XMODEM(image, len));
  station_log("crc :%04x\n", crc);
  (void)uart_data_send_head_ledota(&uartSend, len, crc, static_cast<uint16_t>(version));
  static char chunk[kOtaChunkSize];
  int full = len / kOtaChunkSize;
  for (int i = 0; i < full; ++i) {
    memset(chunk, 0, sizeof chunk);
    memcpy(chunk, image + static_cast<size_t>(i) * kOtaChunkSize, kOtaChunkSize);
    (void)uart_data_send_ledota(&uartSend, chunk, kOtaChunkSize);
  }
  int rest = len % kOtaChunkSize;
  memset(chunk, 0, sizeof chunk);
  memcpy(chunk, image + static_cast<size_t>(full) * kOtaChunkSize, static_cast<size_t>(rest));
  int rc = uart_data_send_ledota(&uartSend, chunk, rest);
  free(image);
  return rc;
}

void checkOtaKey() {
  char key_path[512];
  (void)board_path("/sys/class/gpio/gpio63/value", key_path, sizeof key_path);
  int pressed = 0;
  for (;;) {
    if (isOtaEnable.load() != 0) {
      (void)board_system("echo 0 > /sys/class/gpio/gpio113/value");
      sleep_ms(1000);
      (void)board_system("echo 1 > /sys/class/gpio/gpio113/value");
      sleep_ms(1000);
      continue;
    }
    int len = 0;
    char *level = file_to_buffer(key_path, &len);
    if (level != nullptr) {
      if (strcmp(level, "0\n") == 0)
        ++pressed;
      free(level);
    }
    if (pressed >= kOtaKeyReadings) {
      pressed = 0;
      isOtaEnable.store(1);
      isLEDOtaSuccess.store(0);
      isSendComEnd.store(1);
      station_log("OTA enable\n");
    }
    sleep_ms(100);
  }
}

void *thread_ota(void *) {
  (void)prctl(PR_SET_NAME, "ota", 0, 0, 0);
  checkOtaKey();
  return nullptr;
}

void *thread_do_ota(void *) {
  (void)prctl(PR_SET_NAME, "do_ota", 0, 0, 0);
  for (;;) {
    if (sender_may_start()) {
      sleep_ms(1000);
      if (sender_may_start())
        (void)otaLeds();
    } else {
      sleep_ms(100);
    }
  }
  return nullptr;
}
