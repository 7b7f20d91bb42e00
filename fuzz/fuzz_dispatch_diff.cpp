// Differential fuzz target: the station's handling of a cloud message must
// do what the reference reader (test support) does. The station's path:
// dispatch_message parses each text of the message once, reads the typed
// tag command from its texts and hands it to the link, and on the module's
// ready word the link sends the payload from its copy
// (transmit_handle_ack). The reference path: dispatch_message_text_form
// reads every field through the text-form readers, parsing again each time,
// sets the mode flag and writes the head itself, and on the ready word the
// payload is built from the texts of mqtt_parm and the tag slots
// (dispatch_reference_ready). Both run on the same message from the same
// station state, and the target fails (abort) on any difference in: the
// return code and the outcome (reply text, the id it answers, success flag,
// frames counted), the head frames written to the module's line, the
// payload frame the ready word brings, mqtt_parm (every byte), the tag
// slots, lightsn_num, the mode flags, the gate and the search window values,
// and the log lines of both steps (byte for byte, time stamps fixed by a
// clock seam).
//
// The state before each pair comes from the input: light commands enabled
// or not, a search window open or not, and mqtt_parm and the slots holding
// earlier values, either marked texts or numbers of every reading (so that
// a field left alone and a field rewritten tell apart, and a key the
// message lacks brings an earlier number into the payload). "1005", "1014"
// and "5003" are not handed over (a reboot, a download, a shell pipeline):
// their fields are read by the same readers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/json_utils.h"
#include "base/log.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "fuzz/fuzz_support.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"
#include "tests/support/dispatch_reference.h"
#include "tests/support/dispatcher_names.h"

namespace {}  // namespace

namespace {

int g_line_in = -1;  // the module's end of the line
int g_console = -1;  // what the station logs to standard output

void fixed_clock(struct timeval *tv) {
  tv->tv_sec = 1700000000;
  tv->tv_usec = 250000;
}

// Everything the handling of one message may change or produce.
struct observed {
  int rc;
  dispatch_outcome out;
  std::string line;     // head frames written to uartSend
  std::string payload;  // what the ready word after the handling sent
  std::string log;      // console output of both steps
  mqtt_parm_t parm;
  char slots[5][9];
  int32_t lightsn_num;
  uint8_t flags[6];  // gate, pending kind, (unused two), search window, light enable
  int32_t window_s;
  int32_t window_start_s;
};

// The station state before a message, restored before each form runs.
struct before_state {
  mqtt_parm_t parm;
  char slots[5][9];
  uint8_t light_enable;
  uint8_t search_on;
};

char *slot(int i) {
  static char *const kSlots[5] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
  return kSlots[i];
}

#define MARK(field) (void)snprintf(s.parm.field, sizeof s.parm.field, "was %s", #field)

#define SET(field, text) (void)snprintf(s.parm.field, sizeof s.parm.field, "%s", text)

// Earlier values that read as numbers, each field its own, in both readings.
void numeric_before(before_state &s) {
  SET(color, "5");
  SET(sound, "3");
  SET(flash, "2");
  SET(flash_interval, "250");
  SET(light_duration, "31");
  SET(label1, "201");
  SET(label2, "beef");
  SET(label3, "c0ffee11");
  SET(label1_rule, "1");
  SET(label2_rule, "2");
  SET(label3_rule, "3");
  SET(sn, "00a1b2c3");
  for (int i = 0; i < 5; ++i)
    (void)snprintf(s.slots[i], sizeof s.slots[i], "1000000%d", i + 1);
}

before_state make_before(const uint8_t *data, size_t size) {
  before_state s{};
  MARK(device_id);
  MARK(message_id);
  MARK(msg_type);
  MARK(zip_path);
  MARK(version);
  MARK(scene);
  MARK(timeout);
  MARK(label1);
  MARK(label2);
  MARK(label3);
  MARK(label1_rule);
  MARK(label2_rule);
  MARK(label3_rule);
  MARK(color);
  MARK(sound);
  MARK(flash);
  MARK(flash_interval);
  MARK(light_duration);
  MARK(sn);
  MARK(lights);
  s.parm.need_wifi = 11;
  s.parm.install_type = 12;
  s.parm.immediately = 13;
  s.parm.install_time = 14;
  s.parm.timestamp = 15;
  s.parm.lights_count = 16;
  for (int i = 0; i < 5; ++i)
    (void)snprintf(s.slots[i], sizeof s.slots[i], "oldslot%d", i + 1);
  unsigned sum = 0;
  for (size_t i = 0; i < size; ++i)
    sum += data[i];
  s.light_enable = (sum & 1) != 0 ? 1 : 0;
  s.search_on = ((sum >> 1) & 7) == 0 ? 1 : 0;
  if (((sum >> 4) & 1) != 0)
    numeric_before(s);
  return s;
}

void restore(const before_state &s) {
  mqtt_parm = s.parm;
  for (int i = 0; i < 5; ++i)
    memcpy(slot(i), s.slots[i], sizeof s.slots[i]);
  lightsn_num.store(99);
  transmit_flag_set_for_tests(&transmit_flags::gate_open, 1);
  transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_NONE);
  transmit_flag_set_for_tests(&transmit_flags::ota_mode, 0);
  tag_search_set_for_tests(&tag_search_state::window_open, s.search_on);
  dispatcher_set_light_enable(s.light_enable);
  tag_search_set_for_tests(&tag_search_state::window_s, 77);
  tag_search_set_for_tests(&tag_search_state::window_start_s, 88);
}

std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

std::string take_console() {
  (void)fflush(stdout);
  std::string got;
  char buf[8192];
  off_t at = 0;
  ssize_t n = 0;
  while ((n = pread(g_console, buf, sizeof buf, at)) > 0) {
    got.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (ftruncate(g_console, 0) != 0 || lseek(g_console, 0, SEEK_SET) != 0)
    abort();
  return got;
}

// The module's ready word on the station's path.
void station_ready(uart_port *port) {
  transmit_handle_ack(port, 0x2323);
}

observed run(int (*form)(const char *, dispatch_outcome *), void (*ready)(uart_port *),
             const std::string &payload, const before_state &before) {
  restore(before);
  (void)take_console();
  (void)drain(g_line_in);
  observed o{};
  memset(&o.out, 0x55, sizeof o.out);
  o.rc = form(payload.c_str(), &o.out);
  o.line = drain(g_line_in);
  o.parm = mqtt_parm;
  for (int i = 0; i < 5; ++i)
    memcpy(o.slots[i], slot(i), sizeof o.slots[i]);
  o.lightsn_num = lightsn_num.load();
  o.flags[0] = transmit_flags_get().gate_open;
  o.flags[1] = transmit_flags_get().pending;
  o.flags[4] = tag_search_get().window_open;
  o.flags[5] = dispatcher_light_enable();
  o.window_s = tag_search_get().window_s;
  o.window_start_s = tag_search_get().window_start_s;
  // Then the module asks for the payload (a ready word with no command
  // pending sends nothing on either path).
  ready(uart_line_port(LINE_SEND));
  o.payload = drain(g_line_in);
  o.log = take_console();
  return o;
}

[[noreturn]] void differ(const char *what, const std::string &text, const std::string &tree) {
  fprintf(stderr, "dispatch_diff: %s differs\n--- reference:\n%s\n--- station:\n%s\n", what,
          text.c_str(), tree.c_str());
  abort();
}

std::string hex(const void *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    (void)snprintf(b, sizeof b, "%02X ", static_cast<const unsigned char *>(p)[i]);
    s += b;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  settings_defaults();  // board unset: board commands are refused
  g_line_in = fuzz_dispatch_line();
  // The console becomes a memory file the target reads back after each run.
  g_console = memfd_create("station-console", MFD_CLOEXEC);
  if (g_console < 0 || dup2(g_console, STDOUT_FILENO) < 0)
    abort();
  station_set_clock(fixed_clock);
  // The station tells once per process that the day's log file cannot be
  // opened (this working folder is gone): told here, before the first
  // capture, so it belongs to neither path of the first input.
  station_log("dispatch_diff: start\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string payload = fuzz_message(data, size);
  if (fuzz_message_type_in(payload.c_str(), {"1005", "1014", "5003"}))
    return 0;
  before_state before = make_before(data, size);
  observed text = run(dispatch_message_text_form, dispatch_reference_ready, payload, before);
  observed tree = run(dispatch_message, station_ready, payload, before);

  // Every handling logs the payload first: an empty capture means the
  // console no longer reaches the memory file, and nothing would be compared.
  if (text.log.find("payload:") == std::string::npos)
    differ("console capture", text.log, tree.log);
  if (text.log != tree.log)
    differ("log", text.log, tree.log);
  if (text.rc != tree.rc)
    differ("return code", std::to_string(text.rc), std::to_string(tree.rc));
  if (memcmp(&text.out, &tree.out, sizeof text.out) != 0)
    differ("outcome", hex(&text.out, sizeof text.out), hex(&tree.out, sizeof tree.out));
  if (text.line != tree.line)
    differ("frames", hex(text.line.data(), text.line.size()),
           hex(tree.line.data(), tree.line.size()));
  if (text.payload != tree.payload)
    differ("payload frame", hex(text.payload.data(), text.payload.size()),
           hex(tree.payload.data(), tree.payload.size()));
  if (memcmp(&text.parm, &tree.parm, sizeof text.parm) != 0)
    differ("mqtt_parm", hex(&text.parm, sizeof text.parm), hex(&tree.parm, sizeof tree.parm));
  if (memcmp(text.slots, tree.slots, sizeof text.slots) != 0 ||
      text.lightsn_num != tree.lightsn_num)
    differ("tag slots", hex(text.slots, sizeof text.slots), hex(tree.slots, sizeof tree.slots));
  if (memcmp(text.flags, tree.flags, sizeof text.flags) != 0 || text.window_s != tree.window_s ||
      text.window_start_s != tree.window_start_s)
    differ("flags", hex(text.flags, sizeof text.flags), hex(tree.flags, sizeof tree.flags));
  return 0;
}
