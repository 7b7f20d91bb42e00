// Start-up steps of the station that main runs on its own thread before the
// console: the single-instance lock, the provisioning files, the clock check,
// and what start-up is waiting for.
//
// Main thread only, except the stage readers (any thread: the status views);
// writes stationsn, raw_password and light_enabled (cloud/credentials.h,
// cloud/dispatcher.h) once each while the worker threads already run.
#pragma once

#include <cstddef>

// The lock file in the working folder that one station holds for the life of
// its process (flock), so that a second station on the same folder refuses
// to start before it touches anything.
inline constexpr char kStartupLockFile[] = "tagstation.lock";

// Takes the lock on kStartupLockFile in the current folder (the working
// folder) and writes this process's id into it. Returns the lock's
// descriptor (close-on-exec), which main keeps open for the life of the
// process: the lock goes with it. Returns -1 when another process holds the
// lock, with one line in `err` naming the folder, the lock file and the
// holder's process id (when it has written it); -2 when the file can be
// neither made nor opened as a regular file (a read-only folder, a link
// planted under the name), with a warning line in `err`: the station then
// runs without the lock.
int startup_lock_workdir(char *err, size_t errlen);

// Where start-up is (writer: main; readers: the status views, any thread).
enum startup_stage : int {
  STAGE_BOOT = 0,  // board preparation, serial lines, worker threads
  STAGE_SERIAL,    // waiting for savedDevSn
  STAGE_PASSWORD,  // the stored MQTT password, or the device service
  STAGE_NETWORK,   // waiting for a probe host to answer
  STAGE_CLOCK,     // waiting for the wall clock to be set
  STAGE_CLOUD,     // the MQTT thread runs
};
void startup_stage_set(startup_stage stage);
startup_stage startup_stage_now();

// What the station waits for now, as a short key for scripts: "start",
// "serial", "password", "network", "clock", "broker" (the MQTT session runs
// but is not connected), or "" when it waits for nothing. Any thread.
const char *startup_waiting_key();
// The same as a line for the technician, naming the file, the hosts or the
// setting involved, written into buf (size bytes); "" when nothing. Returns
// buf. Any thread.
const char *startup_waiting_text(char *buf, size_t size);

// Reads the wall clock, logs "gettime:%ld\n" with the milliseconds since the
// Unix epoch and returns true when they exceed 1743999999999 (the clock has
// been set).
bool startup_clock_is_set();

// The clock wait: startup_clock_is_set() up to 100 times, calling sleeper(1000) after
// each false result except the last; stops at the first true result.
// Returns the number of checks made.
int startup_wait_for_clock(void (*sleeper)(long ms));

// Reads the file savedDevSn into stationsn (first 15 bytes, raw). A longer
// file is cut to those 15 and logged as "savedDevSn holds more than 15
// characters: cut to <serial>". Returns 0, or -1 when the file cannot be
// read (stationsn is then left unchanged). main publishes stationsn
// (station_identity_publish) after the read that succeeded.
int startup_read_station_sn();

// Reads the file mqttRawPassword into raw_password (first 63 bytes, raw).
// Returns 0 when a password was loaded; -1 when the file cannot be read or
// is empty (an empty file counts as no stored password), and the global is
// then left unchanged.
int startup_read_saved_password();

// Reads the file LightEnable: light_enabled becomes 1 when the content is
// exactly the six bytes "enable", 0 for any other content, and keeps its
// value when the file cannot be read. Returns 0 when the file was read,
// -1 when not.
int startup_read_light_enable();
