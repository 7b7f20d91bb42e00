// Start-up steps of the station that main runs on its own thread before the
// console: the provisioning files and the clock check.
//
// Main thread only; writes stationsn, mqttRawPassword and isLightEnable
// (cloud/credentials.h, cloud/dispatcher.h) once each while the worker threads already run.
#pragma once

// Reads the wall clock, logs "gettime:%ld\n" with the milliseconds since the
// Unix epoch and returns true when they exceed 1743999999999 (the clock has
// been set).
bool timeNew();

// The clock wait: timeNew() up to 100 times, calling sleeper(1000) after
// each false result except the last; stops at the first true result.
// Returns the number of checks made.
int waitForClock(void (*sleeper)(long ms));

// Reads the file savedDevSn into stationsn (first 15 bytes, raw). A longer
// file is cut to those 15 and logged as "savedDevSn holds more than 15
// characters: cut to <serial>". Returns 0, or -1 when the file cannot be
// read (stationsn is then left unchanged). main publishes stationsn
// (station_identity_publish) after the read that succeeded.
int readStationSn();

// Reads the file mqttRawPassword into mqttRawPassword (first 63 bytes, raw).
// Returns 0 when a password was loaded; -1 when the file cannot be read or
// is empty (an empty file counts as no stored password), and the global is
// then left unchanged.
int readSavedPassword();

// Reads the file LightEnable: isLightEnable becomes 1 when the content is
// exactly the six bytes "enable", 0 for any other content, and keeps its
// value when the file cannot be read. Returns 0 when the file was read,
// -1 when not.
int readLightEnable();
