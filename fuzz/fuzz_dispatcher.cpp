// Fuzz target: the dispatcher's handling of one cloud command message, as the
// thread "mqtt_recv" runs it. The serial line to the module is a pipe whose
// bytes are taken back after each message; replies go through the uplink
// with no session (dropped) and are seen in the handling's outcome.
//
// Beyond memory safety: the bytes on the line are exactly the head frames the
// outcome counts (11 bytes each), and a refused or dropped message sends none.
//
// "1005" (reboot) and "1014" (firmware download from a URL in the message)
// are not handed to the dispatcher: their work is a reboot and a download,
// not decoding; their fields are read by the same readers fuzzed here. The
// board is left unset, so no board command could run even if one were
// reached.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json_utils.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/dispatcher.h"
#include "fuzz/fuzz_support.h"
#include "link/tag_events.h"
#include "link/transmit.h"
#include "link/uart_utils.h"

namespace {

int g_line_in = -1;  // the module's end of the line

constexpr size_t kHeadFrameLen = 11;

size_t drain_line() {
  size_t total = 0;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(g_line_in, buf, sizeof buf)) > 0)
    total += static_cast<size_t>(n);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  settings_defaults();  // board unset: board commands are refused
  g_line_in = fuzz_dispatch_line();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string payload = fuzz_message(data, size);
  if (fuzz_message_type_in(payload.c_str(), {"1005", "1014"}))
    return 0;
  // The state between commands as the acknowledgement and search threads
  // leave it: module free, no mode flag, no search window; the first input
  // byte chooses whether lights are enabled.
  transmit_flag_set_for_tests(&transmit_flags::gate_open, 1);
  transmit_flag_set_for_tests(&transmit_flags::pending, TAG_CMD_NONE);
  tag_search_set_for_tests(&tag_search_state::window_open, 0);
  transmit_flag_set_for_tests(&transmit_flags::ota_mode, 0);
  dispatcher_set_light_enable(size > 0 && (data[0] & 1) ? 0 : 1);

  dispatch_outcome out;
  memset(&out, 0x55, sizeof out);
  int rc = dispatch_message(payload.c_str(), &out);
  size_t sent = drain_line();
  if (rc != 0 && rc != -1)
    abort();
  if (rc == 0) {
    if (memchr(out.reply, 0, sizeof out.reply) == nullptr || out.frames < 0 || out.frames > 2)
      abort();
    if (sent != kHeadFrameLen * static_cast<size_t>(out.frames))
      abort();  // bytes on the line that no counted frame explains
    if (out.frames > 0 && (strcmp(out.reply, "ok") != 0 || out.success != 1))
      abort();  // a frame sent for a refused command
  }
  if (rc == -1 && sent != 0)
    abort();  // a dropped message sent something
  return 0;
}
