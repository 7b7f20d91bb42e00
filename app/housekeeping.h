// Housekeeping: watchdog, nightly reboot, log pruning.
//
// Threads: "watchdog" (watchdog_feed), "reboot" (housekeeping_reboot), "removelog"
// (housekeeping_prune_logs); main calls watchdog_enable before any thread starts. The
// duties share nothing but the log; housekeeping_reboot_now (file-private) is used by
// the reboot thread only. logTime in the working directory is replaced atomically. The
// start-up time record lives with the station files (base/station_files.h).
#pragma once

#include <cstdint>

// Seconds since the last pruning after which the next one runs (> 431999).
constexpr int64_t kPruneAfterSeconds = 431999;

// Exports GPIO 1 and 112 as outputs, drives the enable line high, logs
// "enable watchdog\n" and sets the feed line high. Main thread, once.
void watchdog_enable();

// The feed loop: GPIO 112 low for 100 ms, then high for 1 s, for ever.
[[noreturn]] void watchdog_feed();

// One check of the reboot time: when the local time is 00:00:10, sets
// housekeeping_reboot_now, logs "prepare to reboot\n" and returns true. Reboot thread.
bool housekeeping_reboot_time_reached();

// Checks the reboot time once a second until it has come, then runs
// "reboot" and returns (on the simulated board "reboot" ends the process).
void housekeeping_reboot();

// One check of the pruning loop: reads or creates logTime,
// logs the times and prunes when more than 431999 s have passed since the
// last pruning. Returns 1 when it pruned, 0 when not, -1 when logTime can
// neither be read nor created (the loop goes on). Pruning thread.
int housekeeping_prune_check();

// The size bound of the logs (log_max_mb, MiB; 0: none, nothing done):
// while the plain "Log.*" files of the working folder hold more than the
// bound together, removes the oldest by name, one line each ("logs hold N
// bytes, over log_max_mb = M: removed Log.X (B bytes)"). The day's own file
// is never removed; when it alone is over the bound that is said once a day.
// Returns the number of files removed. Pruning thread.
int housekeeping_prune_by_size();

// Warns once about the settings file (as settings_load found it) and the
// password file mqttRawPassword of the working folder when others than the
// station's user can read or change them (base/station_files.h). The
// pruning thread, as it starts.
void housekeeping_check_secret_files();

// The pruning loop: housekeeping_check_secret_files once, then
// housekeeping_prune_check every 3600 s, for ever; with
// log_max_mb set, housekeeping_prune_by_size once a minute in between.
[[noreturn]] void housekeeping_prune_logs();

// One pruning: keeps the two newest "Log.*" files of the working directory
// and removes the older ones; nothing when fewer than three exist.
void do_removelog();

// housekeeping_reboot_now: the daily reboot time has come (this module's; writer and
// reader: the reboot thread). Any thread may ask; tests clear it.
bool housekeeping_reboot_due();
void housekeeping_reset_for_tests();

// Thread entries; the argument is not used. Only thread_reboot returns
// (after "reboot", which on the board does not come back).
void *thread_feed_watchdog(void *arg);  // "watchdog"
void *thread_reboot(void *arg);         // "reboot"
void *thread_removelog(void *arg);      // "removelog"
