// The station's identity, credentials and broker sign-in.
//
// The identity globals are filled at start-up from the settings file and the
// provisioning files (main, before "mqtt" starts) and only read afterwards;
// mqttRawPassword is also written by getDevRawPassword during start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Identity and settings. Filled by main() at start-up from the settings file
// and the provisioning files; read-only afterwards.
extern char softwareVersion[16];        // "1.1.12"
extern char stationsn[16];              // from savedDevSn (main, once); see below
extern char productid[8];               // settings product_id, "10045"
extern char mqttRawPassword[64];        // raw MQTT password (main; "mqtt" on renewal); secret
extern char appKey[32];                 // settings app_key; secret
extern char appSecret[64];              // settings app_secret; secret
extern char getDevRawPasswordUrl[512];  // settings device_service_url
extern char hostDomain[256];            // settings mqtt_host
extern std::atomic<int32_t> mqtt_port;  // settings mqtt_port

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

// Copies the identity settings (product id, keys, URL, broker) from the
// loaded settings into the globals above. Called by main() once, before any
// thread starts.
void station_apply_settings();

// The file that keeps the raw password, and the name the refused one is kept
// under once the device service has handed out a new one after the broker
// refused it as not authorised kRefusalsBeforeSetAside times in a row (kept
// for diagnosis; neither name nor log line holds the secret).
constexpr const char *kRawPasswordFile = "mqttRawPassword";
constexpr const char *kRefusedPasswordFile = "mqttRawPassword.refused";
constexpr int kRefusalsBeforeSetAside = 5;

// Requests the raw MQTT password for devsn from the device service, stores it
// in mqttRawPassword and in the file mqttRawPassword. Returns the result of
// the file write (0 or -1), or 0 when no password was obtained. Called by
// main() during start-up.
int getDevRawPassword(const char *devsn);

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

// Carries out a requested renewal: asks the device service for a raw
// password. When it hands one out that differs from the stored one, that is
// stored (credentials_replace_password), becomes mqttRawPassword, and the
// MQTT password derived from it waits for the session's next attempt
// (credentials_take_renewed_password). Otherwise the stored password stays
// in place and is used for the next attempts; one line says why. Returns 1
// when a new password was stored, 0 when none was requested, -1 when the
// stored one was kept. Runs on "mqtt" (curl may take up to a minute).
int credentials_renewal_check();

// When a renewed password waits, copies the MQTT password derived from it
// (terminated) into out (size bytes), clears the wait and returns its
// length; otherwise returns 0. Caller: the session, before an attempt.
int credentials_take_renewed_password(char *out, size_t size);

// Derives the client identifier and password and starts the MQTT session.
// Does not return after a good start; returns -1 when the session could not
// be started, 0 when its semaphore could not be made. Runs on "mqtt".
int mqtt_init();

// Entry of "mqtt": runs mqtt_init; returns only when the session could not
// be started.
void *thread_mqtt(void *arg);
