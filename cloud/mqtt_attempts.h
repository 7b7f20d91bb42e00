// MQTT connection attempts: the failure count, CONNACK accounting and the
// TLS reasons of a refused connection.
//
// Part of the MQTT session (cloud/mqtt_utils.h), which calls in here from
// its callbacks; everything runs on the Paho library's threads. The state
// (the count of failures in a row, the marks of the current attempt, the
// sign-ins refused in a row) is this module's own; the session and the
// status views read the count through mqtt_connect_failures.
//
// Counting failures: the five-failures rule needs one count per failed
// connection attempt. The library reports the first failed attempt through
// the connect-failure callback and a lost connection through the
// connection-lost callback, but its automatic retries fail silently. It
// calls the update-connect-options callback on every tick of its retry
// timer, also while an attempt is still waiting for its TCP connection, so
// those calls are not attempts; its protocol trace marks the start of each
// TCP connection ("Connecting to serverURI ..."). So each attempt carries a
// "reported" mark: a failure callback counts the attempt unless it was
// already counted, and the start of the next connection counts the previous
// attempt when nothing reported it (it failed silently, since a success would
// have ended the retries).
//
// Refused sign-ins: the library tells the CONNACK return code of the first
// attempt only (failure data), but its protocol trace, which the trace
// callback sees at the station's trace level, shows every CONNACK. The first
// CONNACK of each attempt is accounted; at every fifth refusal with code 4 or
// 5 (bad user name or password, not authorised) in a row a renewal of the
// raw password is asked for (see credentials.cpp); a renewed password is
// handed to the library before its next attempt (update-connect-options).
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Connection failures since the last successful connection
// (connect_failure_times; writer: this module, on the library threads;
// readers: the status views, tests). Any thread.
uint32_t mqtt_connect_failures();
// Sets the count to 0, or to n (tests only).
void mqtt_connect_failures_reset_for_tests();
void mqtt_connect_failures_set_for_tests(uint32_t n);

// Failure step: status LED to 0; when count is not null, adds 1, logs the new
// value and runs "reboot" from the mqtt_reboot_failures-th failure on (the
// fifth by default; never with 0). Library threads.
void mqtt_net_failure(std::atomic<uint32_t> *count);

// The first attempt is about to start (mqtt_utils_init, "mqtt"): clears its
// marks.
void mqtt_attempt_first();
// The connection is up (connected callback): the count and the row of
// refusals start again, this attempt succeeded.
void mqtt_attempt_connected();
// The connection was lost (connection-lost callback): counts it once.
void mqtt_attempt_lost();
// The session ended the connection itself (the move to the first broker):
// nothing is counted for it or for the attempt at once after it.
void mqtt_attempt_planned();

// Library callbacks of the attempts (library threads).
void mqtt_utils_on_connect_failure(void *context, MQTTAsync_failureData *response);
// Drops every library trace line; a CONNACK line ("<- CONNACK rc: N") only
// records its return code for the refused-sign-in count, a line starting a
// TCP connection counts the attempt before it when it failed silently; with TLS on, the
// reasons for a refused handshake are logged.
void mqtt_utils_trace_callback(enum MQTTASYNC_TRACE_LEVELS level, char *message);
// Called by the library before every automatic reconnection attempt; counts
// the attempt before it as failed when no callback has reported it. Returns 0
// (connect data unchanged), 1 when it signs in with a renewed password.
int mqtt_utils_update_connect_options(void *context, MQTTAsync_connectData *data);
// A new attempt over a broker list is about to start (the session starts
// them itself): counts the attempt before it as failed when nothing reported
// it. With after_loss (the attempt at once after a lost connection) it is
// counted with the loss: its own failure adds nothing. When a renewed
// password waits, copies it (terminated) into out (size bytes) and returns
// its length; otherwise 0. Library threads or "mqtt".
int mqtt_attempt_next(char *out, size_t size, bool after_loss = false);
// OpenSSL's reasons for a refused TLS handshake, as the library hands them
// (the SSL options' error callback): logged. Returns 0.
int mqtt_tls_error_callback(const char *str, size_t len, void *context);

// The packet id of a library trace line that reports a sent PUBREL
// ("... -> PUBREL msgid: 7 (0)"), or -1 for any other line (null included).
int mqtt_pubrel_id_from_trace(const char *line);

// The return code of a library trace line that reports a received CONNACK
// ("... <- CONNACK rc: 5"), or -1 for any other line (null included).
int mqtt_connack_code_from_trace(const char *line);
