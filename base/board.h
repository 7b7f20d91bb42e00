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
// or "reboot". On the real board: the result of system(). On the simulated
// board the text is appended to board.log and then carried out: 0 when done;
// 256 (a shell's exit status 1) for a GPIO line that is not exported or is
// exported twice; -1 when the text is not a board command the simulation
// knows (it is still recorded) or board.log cannot be written. "reboot" does
// not return on the simulated board: the process ends with
// kSimRebootExitStatus. Texts holding a line break are refused (-1, not
// recorded). Any thread.
int board_system(const char *command_text);

// Maps a board path ("/sys/class/gpio/gpio63/value") to the path to open:
// unchanged on the real board, inside board_sim_dir on the simulated one
// ("<board_sim_dir>/gpio/gpio63/value"). On the simulated board only paths
// under /sys/class/ without ".." map; otherwise, and when the result does
// not fit in `n` bytes, `out` becomes the empty text. Returns `out`.
const char *board_path(const char *sys_path, char *out, size_t n);

// Reads the value of an exported GPIO line through board_path: 0 or 1 when
// the value file holds exactly "0\n" or "1\n", -1 when it cannot be read or
// holds anything else. Any thread.
int board_gpio_read(int line);

// ---- The status LED (GPIO 113) ----
//
// Every use of the line goes through these three calls: start-up exports
// it, the cloud session and the link drive it (board_status_led), and the
// blink thread keeps its value file open (board_status_led_open).

// Exports GPIO 113 as an output: the board commands
// "echo 113 > /sys/class/gpio/export" and
// "echo out > /sys/class/gpio/gpio113/direction". Main thread, at start-up.
void board_status_led_setup();

// Drives the status LED: the board command
// "echo 1 > /sys/class/gpio/gpio113/value" (on) or "echo 0 > ..." (off).
// Returns what board_system returns. Any thread.
int board_status_led(bool on);

// Opens the LED's value file for writing (write-only, close-on-exec), for a
// writer that sets it many times without a board command each time: the
// caller owns the descriptor. Returns it, or -1 when the file cannot be
// opened (errno set). Any thread.
int board_status_led_open();
