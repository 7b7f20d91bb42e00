// Board layer: every board command (GPIO, insmod, timedatectl, reboot, sync)
// goes through here.
//
// board = real: the command texts run unchanged through the shell and GPIO
// value files live under /sys/class/gpio.
// board = sim: the same calls act on the simulated board in board_sim_dir:
// gpio/ mirrors sysfs, every command text is appended as one line to
// board.log, "reboot" is recorded and then ends the process at once with
// kSimRebootExitStatus, insmod, timedatectl and sync are recorded only.
// Any thread may call these functions.
#pragma once

#include <cstddef>

// Exit status of the station process when the simulated board reboots.
constexpr int kSimRebootExitStatus = 42;

// Runs one board command text, such as "echo 113 > /sys/class/gpio/export"
// or "reboot". Returns what system() would return on the real board; on the
// simulated board 0 when the text was recorded and carried out, -1 when not.
int board_system(const char *command_text);

// Maps a board path ("/sys/class/gpio/gpio63/value") to the path to open:
// unchanged on the real board, inside board_sim_dir on the simulated one.
// Writes at most `n` bytes into `out` and returns `out`.
const char *board_path(const char *sys_path, char *out, size_t n);
