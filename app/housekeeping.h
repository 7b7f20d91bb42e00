// Housekeeping: watchdog, nightly reboot, log pruning, uptime.
//
// Threads: "watchdog" (feedWatchDog), "reboot" (rebootSystem), "removelog"
// (removeLog); main calls enableWatchDog before any thread starts and
// saveStartUpTime after its clock wait; whichever thread builds a station
// status report calls calculateStartUpTime. The duties share nothing but the
// log; isTimeToReboot is used by the reboot thread only. logTime and
// startUpTime in the working directory are replaced atomically.
#pragma once

#include <cstdint>

// Seconds since the last pruning after which the next one runs (> 431999).
constexpr int64_t kPruneAfterSeconds = 431999;
// Size of the caller's buffer for calculateStartUpTime: 10 characters and
// the terminator.
constexpr int kUptimeTextSize = 11;

// Exports GPIO 1 and 112 as outputs, drives the enable line high, logs
// "enable watchdog\n" and sets the feed line high. Main thread, once.
void enableWatchDog();

// The feed loop: GPIO 112 low for 100 ms, then high for 1 s, for ever.
[[noreturn]] void feedWatchDog();

// One check of the reboot time: when the local time is 00:00:10, sets
// isTimeToReboot, logs "prepare to reboot\n" and returns true. Reboot thread.
bool rebootTimeReached();

// Checks the reboot time once a second until it has come, then runs
// "reboot" and returns (on the simulated board "reboot" ends the process).
void rebootSystem();

// One check of the pruning loop (steps 1 to 5): reads or creates logTime,
// logs the times and prunes when more than 431999 s have passed since the
// last pruning. Returns 1 when it pruned, 0 when not, -1 when logTime can
// neither be read nor created (the loop goes on). Pruning thread.
int removeLogCheck();

// The pruning loop: removeLogCheck every 3600 s, for ever.
[[noreturn]] void removeLog();

// One pruning: keeps the two newest "Log.*" files of the working directory
// and removes the older ones; nothing when fewer than three exist.
void do_removelog();

// Records the start-up time (wall-clock seconds, "%ld", no newline) in the
// file startUpTime. Returns 0, or -1 when the file could not be written.
int saveStartUpTime();

// Writes the seconds since the recorded start-up time, as decimal text of at
// most 10 characters, into `text` (at least kUptimeTextSize bytes, cleared
// by the caller). Leaves `text` untouched and logs nothing when startUpTime
// cannot be read. Any thread.
void calculateStartUpTime(char *text);
