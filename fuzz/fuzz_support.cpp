// Shared set-up of the fuzz targets. See fuzz_support.h.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json_utils.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "link/transmit.h"
#include "tests/support/json_text.h"

// Gives the fuzz targets their surroundings and input: set-up moves output and the working
// directory out of the way and puts a pipe behind the send line, then each input becomes bounded C
// text whose message type can be tested. A folder or pipe that cannot be made aborts the run.
void fuzz_quiet_station() {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)fflush(stdout);
    (void)dup2(null_fd, STDOUT_FILENO);
    (void)close(null_fd);
  }
  char dir[] = "/tmp/tagstation-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("fuzz: mkdtemp");
    abort();
  }
  // Enter first, then remove: the process keeps the deleted folder as its working directory, where
  // no file can be created.
  if (chdir(dir) != 0 || rmdir(dir) != 0) {
    perror("fuzz: working directory");
    abort();
  }
}

std::string fuzz_text(const uint8_t *data, size_t size) {
  if (size == 0)
    return std::string();
  const char *text = reinterpret_cast<const char *>(data);
  // The input carries no terminator, so size bounds the scan.
  return std::string(text, strnlen(text, size));
}

std::string fuzz_message(const uint8_t *data, size_t size) {
  std::string payload = fuzz_text(data, size);
  if (payload.size() > 1023)
    payload.resize(1023);
  return payload;
}

bool fuzz_message_type_in(const char *payload, std::initializer_list<const char *> types) {
  char body[1024] = {};
  char type[32] = {};
  // The value of msg is itself JSON text, so msgType needs a second parse.
  if (get_string_from_json_string_by_key_unescape(payload, "msg", body, sizeof body) != 0)
    return false;
  if (get_string_from_json_string_by_key_unescape(body, "msgType", type, sizeof type) != 0)
    return false;
  for (const char *t : types) {
    if (strcmp(type, t) == 0)
      return true;
  }
  return false;
}

int fuzz_dispatch_line() {
  int fds[2];
  // O_NONBLOCK applies to both ends; F_SETFL then clears it on the write end, leaving
  // close-on-exec set.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    abort();
  (void)fcntl(fds[1], F_SETFL, 0);
  uart_port send = *uart_line_port(LINE_SEND);
  send.fd = fds[1];
  uart_line_set_for_tests(LINE_SEND, send);
  station_serial_set("SN0001");
  snprintf(g_settings.product_id, sizeof g_settings.product_id, "10045");
  dispatcher_set_pause_for_tests(0);
  return fds[0];
}
