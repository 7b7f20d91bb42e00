// The station's identity, credentials and broker sign-in.
//
// The identity (stationsn, raw_password) is this module's: start-up sets
// it from the provisioning files (main, before "mqtt" starts) through the
// calls below and every other thread only reads it; raw_password is also
// written by credentials_fetch_raw_password during start-up and by a renewal on "mqtt".
// The session record mqtt_config is this module's too: mqtt_init fills it on
// "mqtt" and hands it to the session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "version.h"

// The station software version: the CMake project version ("1.1.12").
inline constexpr char kSoftwareVersion[] = TAGSTATION_VERSION;

// The station's identity. The settings it signs in with (product id, device
// service URL and keys, broker host and port) are read from g_settings
// (base/settings.h) where they are used; only what start-up reads from the
// provisioning files is kept here.
//
// stationsn: the serial number from savedDevSn, at most 15 characters
// (owner: this module; writer: start-up on the main thread, once, before it
// publishes the identity; readers: every thread, once station_identity_ready).
constexpr size_t kStationSnSize = 16;
// Returns stationsn (empty until start-up has set it). Any thread.
const char *station_serial();
// Sets stationsn to the first kStationSnSize - 1 bytes of sn (up to its
// terminator). Main thread at start-up (and tests), before
// station_identity_publish.
void station_serial_set(const char *sn);

// raw_password: the raw MQTT password, at most 63 characters; secret
// (owner: this module; writers: start-up on the main thread (the stored file,
// or credentials_fetch_raw_password), "mqtt" on a renewal and while the sign-in waits for
// a password; reader: the sign-in on "mqtt").
constexpr size_t kRawPasswordSize = 64;
// Sets raw_password to the first kRawPasswordSize - 1 bytes of password.
// Main thread at start-up (and tests), before "mqtt" starts.
void station_raw_password_set(const char *password);
// raw_password as it stands (tests only: it is a secret).
const char *station_raw_password_for_tests();

// ---- The identity hand-over ----
//
// The serial threads run before main has read savedDevSn, and a tag may go
// dark at any moment: a report built then would carry an empty or half
// written stationsn. main publishes stationsn once it is final (release
// order, after its last write); the report builders wait for that (acquire
// order) before they read it. While the station waits for its serial (no
// savedDevSn yet) a report therefore waits too, and goes out once the
// serial is read; until then nothing could reach the cloud anyway, since the
// session starts only after the serial is known.

// Marks stationsn final and wakes every waiting report builder. main, once,
// after its last write to stationsn.
void station_identity_publish();
// True once stationsn is final. Any thread.
bool station_identity_ready();
// Returns once stationsn is final (at once when it already is). Any thread.
void station_identity_wait();
// Forgets the publication, so a test can show a report waiting (tests only;
// never while a builder waits).
void station_identity_reset();

// The file that keeps the raw password, and the name the refused one is kept
// under once the device service has handed out a new one after the broker
// refused it as not authorised kRefusalsBeforeSetAside times in a row: kept
// for diagnosis, and to go back to when the new one is refused too (neither
// name nor log line holds the secret).
constexpr const char *kRawPasswordFile = "mqttRawPassword";
constexpr const char *kRefusedPasswordFile = "mqttRawPassword.refused";
constexpr int kRefusalsBeforeSetAside = 5;

// Requests the raw MQTT password for devsn from the device service, stores it
// in raw_password and in the file mqttRawPassword. Returns the result of
// the file write (0 or -1), or 0 when no password was obtained. When the
// device service is not set (credentials_device_service_set) no request is
// made: one line (once per process) says that there is no raw password and
// names the missing settings. Called by main() during start-up, and by the
// sign-in while it waits for a password.
// While the station has no raw password the sign-in waits, and asks the
// device service (when it is set) again every kPasswordRetryS seconds.
constexpr int kPasswordRetryS = 60;
int credentials_fetch_raw_password(const char *devsn);

// Takes the raw password out of a device-service answer: `answer` is the
// first line curl printed, `http_status` the status curl reported. Writes the
// password into `out` (size bytes, zero-filled first) and returns 0 only when
// the status is 200, the answer is one JSON object whose "result" object
// holds "password" as a JSON string that is not empty, shorter than `size`,
// of printable ASCII characters only and not the text "null"; otherwise logs
// "device service answer refused: <reason>\n" (never the password) and
// returns -1. Any thread.
int raw_password_from_answer(const char *answer, int http_status, char *out, size_t size);

// Stores `fresh` as the raw password in place of the refused one: the stored
// file (when there is one) is first copied to kRefusedPasswordFile (an older
// one replaced), then `fresh` replaces kRawPasswordFile atomically, so the
// file holds the old or the new password at every moment, never none.
// Logs the set-aside with `refusals`. Returns 0, or -1 when a write failed
// (logged; the stored file is then unchanged). Caller: "mqtt" (renewal).
int credentials_replace_password(const char *fresh, int refusals);

// Asks for a renewal of the raw password: the broker refused it as not
// authorised `refusals` times in a row. Only notes the request; the parked
// "mqtt" thread carries it out (credentials_renewal_check). Library threads.
void credentials_request_renewal(int refusals);

// The refusals in a row after which the session asks for a renewal:
// kRefusalsBeforeSetAside, or 1 while the password last handed over by a
// renewal (credentials_take_renewed_password) has not signed in yet, so
// that a new password the broker refuses too gives way to the one set aside
// at once. Library threads.
int credentials_refusals_before_renewal();

// A renewal asks the device service at most once in this many seconds (the
// first one of a process always may); in between it goes back to the
// password set aside, if there is one.
constexpr int kRenewalAskIntervalS = 600;

// Whether the device service can be asked: device_service_url, app_key and
// app_secret are all set. When not, the names of those that are empty
// (", " between them) go to `missing` (size bytes; may be null). Any thread.
bool credentials_device_service_set(char *missing, size_t size);

// Carries out a requested renewal. The device service is asked (unless it
// is not set, or a renewal asked it less than kRenewalAskIntervalS ago);
// when it hands out a password that is neither the refused one nor the one
// set aside, that is stored (credentials_replace_password). Otherwise, when
// a password was set aside before (kRefusedPasswordFile, one that can be
// signed in with), the station goes back to it: it is stored again and the
// refused one set aside in its place; the two alternate while the broker
// refuses them. Either way the new raw password becomes raw_password and
// the MQTT password derived from it waits for the session's next attempt
// (credentials_take_renewed_password). Otherwise the password stays in place
// and is used for the next attempts. One line says what was done and why.
// Returns 1 when a password waits for the next attempt, 0 when no renewal
// was requested, -1 when the password was kept. Runs on "mqtt" (curl may
// take up to a minute).
int credentials_renewal_check();

// When a renewed password waits, copies the MQTT password derived from it
// (terminated) into out (size bytes), clears the wait, puts the password on
// trial until the next connection and returns its length; otherwise returns
// 0. Caller: the session, before an attempt.
int credentials_take_renewed_password(char *out, size_t size);

// True while the sign-in waits for a raw password (mqtt_init, before the
// session starts). Any thread.
bool credentials_waiting_for_password();

// Waits until there is a raw password (it never signs in with an empty one:
// with none it says once what is missing and waits for the file
// raw_password or, when the device service is set, asks it again every
// kPasswordRetryS seconds); then derives the client identifier and password,
// fills the session record mqtt_config (this module's; the session reads it
// through mqtt_utils_conf once mqtt_utils_init has stored its address) and
// starts the MQTT session.
// Does not return after a good start; returns -1 when the session could not
// be started, 0 when its semaphore could not be made. Runs on "mqtt".
int mqtt_init();

// Entry of "mqtt": runs mqtt_init; returns only when the session could not
// be started.
void *thread_mqtt(void *arg);
