// MQTT session.
//
// The station's one MQTT connection, over the Paho asynchronous client:
// mqtt_utils_init (run once on "mqtt" by mqtt_init) creates the client from
// the session record that the sign-in filled (cloud/credentials.h) and
// starts the connection with automatic reconnection. From then on
// everything runs in callbacks on the library's threads: after every
// connection the command topic is subscribed at QoS 2 (or mqtt_qos), with
// availability on "online" is published, the status LED blink thread is made
// sure to run (cloud/status_led.h) and a station status report goes out;
// command messages go into the cloud message queue for the dispatcher; the
// fifth connection failure without a success in between reboots the board
// (cloud/mqtt_attempts.h; the number is the setting mqtt_reboot_failures;
// 0: never).
//
// Files of the session and around it: mqtt_utils.cpp (this header: create,
// callbacks, subscription retry), mqtt_attempts.cpp (failure count, CONNACK
// accounting, TLS reasons), uplink_messages.cpp (sending, delivery waits and
// the JSON builders), net_helpers.cpp (TCP_NODELAY, the station's address),
// status_led.cpp (the blink thread).
//
// Shared: the session record, read by every sender through mqtt_utils_conf,
// which is set once, when the client has been created, and not changed
// afterwards; the command topic, read through mqtt_utils_command_topic.
#pragma once

#include <MQTTAsync.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

// Most brokers a session tries in turn (the mqtt_hosts setting).
constexpr int kMqttServersMax = 8;

// One broker of a list: its address and name as the sign-in resolved them.
struct mqtt_server_t {
  char host[64];   // IPv4 address as text, resolved at sign-in (empty: it did not resolve)
  char name[254];  // host name as given; with tls the URI's host, checked in the certificate
  int32_t port;    // TCP port
};

// The session record. Text fields hold a terminated string of at most 63
// characters. The station's one record is the sign-in's (mqtt_config in
// cloud/credentials.cpp): filled by mqtt_init before mqtt_utils_init, which
// completes the library fields (client, sub_opts, pub_opts); read-only after.
struct mqtt_config_t {
  MQTTAsync client;                    // written by MQTTAsync_createWithOptions
  MQTTAsync_responseOptions sub_opts;  // given to every subscribe
  MQTTAsync_responseOptions pub_opts;  // given to every publish
  sem_t sem_connect;                   // where "mqtt" parks
  int32_t trace_level;                 // library trace level (4: protocol)
  char host[64];                       // broker IPv4 address as text
  int32_t port;                        // broker TCP port
  char username[64];                   // the station serial number
  char password[64];                   // derived at sign-in; secret
  int32_t keepalive;                   // seconds (30)
  int32_t retained;                    // retained flag of every publish (0)
  char client_id[64];                  // formed at sign-in
  char product_id[64];                 // first topic level, "productId"
  int32_t mqtt_version;                // 4: MQTT 3.1.1 only
  // From the settings (mqtt_init fills them; zero: off, the specified link).
  int32_t uplink_qos;         // subscription and uplink QoS: 2, or 1 (mqtt_qos)
  int32_t availability;       // 1: will and "online"/"offline" (mqtt_availability)
  int32_t tls;                // 1: MQTT over TLS (mqtt_tls)
  char tls_host[256];         // with tls: the broker's host name, checked in its certificate
  const char *tls_ca_file;    // with tls: PEM bundle to verify against; null: system store
  const char *tls_cert_file;  // with tls: client certificate, or null
  const char *tls_key_file;   // with tls: its key, or null
  // With two or more brokers (mqtt_hosts): the brokers tried in order at
  // every connection attempt; host, port and tls_host above then hold the
  // first. 0: the one broker of host, port and tls_host.
  int32_t server_count;
  mqtt_server_t servers[kMqttServersMax];
};

// The session record once the client exists (its address was stored by
// mqtt_utils_init, release order); null before. Any thread.
const mqtt_config_t *mqtt_utils_conf();
// The command topic "iot/<product>/<serial>/message/adviceDevice"
// (command_topic; writer: mqtt_utils_init, before the client
// exists); empty before. Any thread.
const char *mqtt_utils_command_topic();
// The availability topic "iot/<product>/<serial>/availability"
// (availability_topic; writer: mqtt_utils_init). Any thread.
const char *mqtt_utils_availability_topic();
// Sets the command topic without a session (tests only).
void mqtt_utils_set_command_topic_for_tests(const char *topic);
// The library's text for a return code, "unknown" when it has none.
const char *mqtt_utils_rc_text(int rc);

// Creates the client from config, registers the callbacks and starts the
// connection. Returns 0 when the attempt was started; -1 when the library
// refused to create the client or to start the connection; -2 when it refused
// a callback registration. Called once, by mqtt_init on "mqtt".
int mqtt_utils_init(mqtt_config_t *config);

// ---- Broker lists ----
//
// With two or more brokers the library's own list of server URIs is given to
// every connection attempt, which tries them in order, each once; a lost
// connection goes on at once with the brokers after the lost one. The
// library's automatic reconnection is off for a list (it would try the last
// broker of the list only, for ever): the session starts every attempt
// itself. An attempt that follows a lost connection starts at once, from the
// first broker; after an attempt that reached none the next waits 1 s,
// doubling up to 60 s, as the library does for one broker. A lost
// connection and the attempt at once after it are one failure for the
// reboot rule, every later attempt that reaches no broker one more, counted
// when the next attempt starts as the library counts its retries (so the
// whole list down reboots after the time one broker down does, and a
// renewed password comes before the count); a connection to any broker
// resets the count.

// An attempt ended without a connection (connect-failure callback): with a
// broker list, starts the next attempt at once after a lost connection or
// schedules it after the wait, and returns 1; the next attempt counts this
// one (mqtt_attempt_next). Without a list returns 0. Library threads.
int mqtt_utils_list_attempt_failed();
// When an attempt over the broker list is due (now_ms from monotonic_ms),
// starts it and returns 1; otherwise 0. Caller: the parked "mqtt" thread.
int mqtt_utils_list_attempt_check(int64_t now_ms);
// The library's trace line at the start of each TCP connection of an attempt
// ("Connecting to serverURI <host>:<port> with MQTT version 4"), at the
// protocol level the station keeps while it is not connected.
constexpr char kMqttConnectingMark[] = "Connecting to serverURI ";
// Notes the broker of the list the library starts to connect to, from its
// trace line "... Connecting to serverURI <host:port> ...". Library threads
// (the trace callback).
void mqtt_utils_note_server_trace(const char *line);
// The broker of the list (0 for the first) the library connects or is
// connected to; -1 without a list or before the first attempt. Any thread.
int mqtt_utils_current_server();
// Monotonic time in ms at which the next attempt over the broker list is due,
// 0 when none waits. Any thread.
int64_t mqtt_utils_list_attempt_due_ms();

// Once a second on the parked "mqtt" thread (now_ms from monotonic_ms):
// after a failed attempt, logs a broker name that stopped resolving
// ("gethostbyname error: "<name>" does not resolve; ...") or resolves again
// (the library resolves the names itself at each attempt); with
// mqtt_prefer_first_s and a broker list, moves the session back to the first
// broker once it has been on another that long (jittered) and the first takes
// a TCP connection again.
void mqtt_utils_link_check(int64_t now_ms);
// The disconnection before the move to the first broker has ended (library
// thread): the session starts again from the first broker, no failure counted.
void mqtt_utils_moved_disconnect(void *context, MQTTAsync_successData *response);

// Subscribes to topic at qos with config->sub_opts. Returns the library's
// code, 0 when the request was accepted (failures are logged). Any thread.
int mqtt_utils_subscribe(const mqtt_config_t *config, const char *topic, int qos);

// Library callbacks (library threads).
void mqtt_utils_connection_lost(void *context, char *cause);
int mqtt_utils_message_arrived(void *context, char *topic_name, int topic_len,
                               MQTTAsync_message *message);
void mqtt_utils_delivery_complete(void *context, MQTTAsync_token token);
void mqtt_utils_connected(void *context, char *cause);
void mqtt_utils_disconnected(void *context, MQTTProperties *properties,
                             enum MQTTReasonCodes reason_code);
void mqtt_utils_on_connect_success(void *context, MQTTAsync_successData *response);
void mqtt_utils_on_publish_success(void *context, MQTTAsync_successData *response);
void mqtt_utils_on_publish_failure(void *context, MQTTAsync_failureData *response);
void mqtt_utils_on_subscribe_success(void *context, MQTTAsync_successData *response);
void mqtt_utils_on_subscribe_failure(void *context, MQTTAsync_failureData *response);
// Messages longer than this (bytes) are followed by malloc_trim: the memory
// the library took for them is given back to the system.
constexpr int kLargeMessageBytes = 64 * 1024;
// When a message over kLargeMessageBytes has arrived since the last call,
// gives freed memory back to the system (malloc_trim) and returns 1; else 0.
// Caller: the parked "mqtt" thread, once a second (the library releases a
// message's buffers only after the arrival callback has returned).
int mqtt_utils_memory_check();

// Seconds after a refused subscription (SUBACK failure, or a subscribe
// request the library did not take) before it is tried again, as long as the
// connection lasts.
constexpr int kSubscribeRetrySeconds = 60;
// Subscription retry: when connected, a subscription was refused and at
// least kSubscribeRetrySeconds have passed since (now_ms from
// monotonic_ms in base/pause.h), logs "mqtt: subscribing to %s again\n" and subscribes
// to the command topic again. A refusal logs
// "mqtt: subscription to %s refused, trying again in %d s\n". Caller: the
// parked "mqtt" thread, once a second; tests.
void mqtt_utils_subscription_check(int64_t now_ms);

// While on, the library's trace stays at its protocol level during the
// session too, so that its "-> PUBREL" lines reach the trace callback (the
// uplink buffer's releases, see uplink_buffer_released); off: errors only in
// the session. Caller: the "uplink" thread, while messages wait behind its
// window.
void mqtt_utils_trace_releases(bool on);
