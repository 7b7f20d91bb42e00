// Fuzz target: the settings parser on any file content. The content is handed
// over as a real file (an anonymous memory file named by its /proc path), so
// the parser runs exactly as at start-up. A success leaves every text setting
// terminated inside its field; a failure gives one terminated line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

int g_file = -1;
char g_path[64];

template <size_t N>
void check_field(const char (&field)[N]) {
  if (memchr(field, 0, N) == nullptr)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_station();
  g_file = memfd_create("tagstation.conf", MFD_CLOEXEC);
  if (g_file < 0) {
    perror("fuzz: memfd_create");
    abort();
  }
  (void)snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (ftruncate(g_file, 0) != 0 || pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  char err[512];
  memset(err, 'x', sizeof err);
  if (settings_load(g_path, err, sizeof err) == 0) {
    const station_settings &s = g_settings;
    check_field(s.workdir);
    check_field(s.uart_send);
    check_field(s.uart_recv_data);
    check_field(s.uart_recv_back);
    check_field(s.board_sim_dir);
    check_field(s.probe_hosts[0]);
    check_field(s.probe_hosts[1]);
    check_field(s.mqtt_host);
    check_field(s.device_service_url);
    check_field(s.app_key);
    check_field(s.app_secret);
    check_field(s.old_password);
    check_field(s.product_id);
    check_field(s.package_public_key);
    if (s.board != BOARD_REAL && s.board != BOARD_SIM)
      abort();
    if (s.mqtt_hosts_count < 0 || s.mqtt_hosts_count > kSettingsBrokersMax)
      abort();
    for (int i = 0; i < s.mqtt_hosts_count; i++) {
      check_field(s.mqtt_hosts[i].host);
      if (s.mqtt_hosts[i].host[0] == '\0' || s.mqtt_hosts[i].port < 1 ||
          s.mqtt_hosts[i].port > 65535)
        abort();
    }
    if (s.mqtt_port < 1 || s.mqtt_port > 65535 || s.gate_timeout_s < 0 || s.package_max_bytes < 0)
      abort();
  } else {
    const char *end = static_cast<const char *>(memchr(err, 0, sizeof err));
    if (end == nullptr || end == err ||
        memchr(err, '\n', static_cast<size_t>(end - err)) != nullptr)
      abort();  // not one terminated line
  }
  return 0;
}
