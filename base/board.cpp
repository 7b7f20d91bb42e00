// Board layer. See board.h.
#include "base/board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/debug_print.h"
#include "base/settings.h"

int board_system(const char *command_text) {
  if (g_settings.board == BOARD_REAL) return system(command_text);
  char log[1024];
  (void)snprintf(log, sizeof log, "%s/board.log", g_settings.board_sim_dir);
  char line[1024];
  int n = snprintf(line, sizeof line, "%s\n", command_text);
  if (n < 0) return -1;
  (void)buffer_to_file(log, line, static_cast<unsigned>(strlen(line)), "a");
  if (strcmp(command_text, "reboot") == 0) {
    (void)fflush(stdout);
    _exit(kSimRebootExitStatus);
  }
  return 0;
}

const char *board_path(const char *sys_path, char *out, size_t n) {
  if (g_settings.board == BOARD_REAL) {
    (void)snprintf(out, n, "%s", sys_path);
    return out;
  }
  const char *rest = strncmp(sys_path, "/sys/class/", 11) == 0 ? sys_path + 11 : sys_path;
  (void)snprintf(out, n, "%s/%s", g_settings.board_sim_dir, rest);
  return out;
}
