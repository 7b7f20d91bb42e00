// MQTT session and uplink messages.
//
// The station's one MQTT connection, over the Paho asynchronous client:
// mqtt_utils_init (run once on "mqtt" by mqtt_init) creates the client from
// mqtt_config and starts the connection with automatic reconnection. From
// then on everything runs in callbacks on the library's threads: after every
// connection the command topic is subscribed at QoS 2 (or mqtt_qos), with
// availability on "online" is published, the status LED blink thread is made
// sure to run and a station status report goes out; command
// messages go into the cloud message queue for the dispatcher; the fifth
// connection failure without a success in between reboots the board (the
// number is the setting mqtt_reboot_failures; 0: never).
//
// The uplink builders (reports and replies) are called from any thread: the
// dispatcher, the tag event and search threads and the library's thread.
// Each builds its own json-c tree; they share only mqtt_conf, which is set
// once, when the session has been created, and not changed afterwards.
#pragma once

#include <MQTTAsync.h>
#include <json-c/json.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

// The session record. Text fields hold a terminated string of at most 63
// characters. Filled by mqtt_init before mqtt_utils_init; read-only after.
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
};

extern mqtt_config_t mqtt_config;  // the station's one session record (writer: "mqtt")
// Address of mqtt_config once the client exists; null before. Written once by
// mqtt_utils_init (release), read by every uplink builder.
extern std::atomic<mqtt_config_t *> mqtt_conf;
extern char nativeInvokTopicName[1024];  // "iot/<product>/<serial>/message/adviceDevice"
extern char availabilityTopicName[256];  // "iot/<product>/<serial>/availability"
// Connection failures since the last successful connection (library threads).
extern std::atomic<uint32_t> connect_failure_times;
extern std::atomic<int> led_running;  // run flag of the blink thread; only ever set to 1
extern pthread_t led_thread;          // the blink thread, once started

// Creates the client from config, registers the callbacks and starts the
// connection. Returns 0 when the attempt was started; -1 when the library
// refused to create the client or to start the connection; -2 when it refused
// a callback registration. Called once, by mqtt_init on "mqtt".
int mqtt_utils_init(mqtt_config_t *config);

// Subscribes to topic at qos with config->sub_opts. Returns the library's
// code, 0 when the request was accepted (failures are logged). Any thread.
int mqtt_utils_subscribe(mqtt_config_t *config, const char *topic, int qos);

// Publishes payload (len bytes, no terminator) on topic at qos with the
// record's retained flag: mqtt_utils_send without a token. Any thread.
int mqtt_utils_publish(mqtt_config_t *config, const char *topic, int qos, const char *payload,
                       int len);

// The one way out for every message the station publishes (reports, replies,
// availability): payload (len bytes) on topic at qos with the retained flag.
// When token is not null it receives the library's token of the message, for
// mqtt_utils_wait_delivered. Returns the library's code, 0 when the request
// was accepted; a refused publish is logged and dropped. Any thread.
int mqtt_utils_send(mqtt_config_t *config, const char *topic, int qos, int retained,
                    const char *payload, int len, MQTTAsync_token *token);

// Waits until the message of token has been delivered (its last
// acknowledgement arrived) or given up by the library, at most timeout_ms.
// Returns 0 when it completed, -1 on the time limit or without a session.
int mqtt_utils_wait_delivered(MQTTAsync_token token, int timeout_ms);
// Waits, at most timeout_ms in all, until no published message is in flight.
// Returns 0 when none is left, -1 otherwise.
int mqtt_utils_wait_all_delivered(int timeout_ms);

// Longest wait for a message's delivery before a planned reboot, in ms.
constexpr int kRebootDeliveryWaitMs = 5000;

// Before a planned reboot ("1005", "1014", the nightly one): with
// availability on, publishes "offline" (retained, QoS 1) on the availability
// topic and waits for its delivery, at most kRebootDeliveryWaitMs. Does
// nothing otherwise or without a session.
void mqtt_utils_announce_offline();

// Sets TCP_NODELAY on the process's connected TCP sockets whose peer is the
// broker of config (see the .cpp for why). Returns how many it set.
int mqtt_utils_broker_nodelay(const mqtt_config_t *config);

// Failure step: status LED to 0; when count is not null, adds 1, logs the new
// value and runs "reboot" from the mqtt_reboot_failures-th failure on (the
// fifth by default; never with 0). Library threads.
void mqtt_net_failure(std::atomic<uint32_t> *count);

// Library callbacks (library threads).
void mqtt_utils_connection_lost(void *context, char *cause);
int mqtt_utils_message_arrived(void *context, char *topicName, int topicLen,
                               MQTTAsync_message *message);
void mqtt_utils_delivery_complete(void *context, MQTTAsync_token token);
void mqtt_utils_connected(void *context, char *cause);
void mqtt_utils_disconnected(void *context, MQTTProperties *properties,
                             enum MQTTReasonCodes reasonCode);
void mqtt_utils_on_connect_success(void *context, MQTTAsync_successData *response);
void mqtt_utils_on_connect_failure(void *context, MQTTAsync_failureData *response);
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

// Drops every library trace line; a CONNACK line ("<- CONNACK rc: N") only
// records its return code for the refused-sign-in count.
void mqtt_utils_trace_callback(enum MQTTASYNC_TRACE_LEVELS level, char *message);
// The return code of a library trace line that reports a received CONNACK
// ("... <- CONNACK rc: 5"), or -1 for any other line (null included).
int mqtt_connack_code_from_trace(const char *line);
// Called by the library before every automatic reconnection attempt; counts
// the attempt before it as failed when no callback has reported it. Returns 0
// (connect data unchanged).
int mqtt_utils_update_connect_options(void *context, MQTTAsync_connectData *data);

// Status LED blink thread ("led_blink"): 1 Hz on GPIO 113 while led_running.
// At most one runs; the connected callback starts it. Returns null.
void *led_blink_thread(void *arg);

// Uplink messages. Each logs its name, builds the JSON body in the fixed key
// order and publishes it at the record's uplink_qos (2 unless mqtt_qos = 1);
// before the session exists nothing is sent.
// The reports return the publish code (0 sent to the library, non-zero
// refused), -1 when nothing could be built or the session does not exist.
// No caller is required to act on it.

// Tag status report "9007" on "iot/<product>/message/report". Takes ownership
// of `lights` (a json-c array, may be null) in every case.
int mqtt_server_light_status_report(const char *deviceId, const char *messageId, const char *scene,
                                    json_object *lights);
// Station status report "9008" on "iot/<product>/message/report". productId is
// not used: the message carries the session record's product_id.
int mqtt_server_station_status_report(const char *messageId, const char *productId,
                                      const char *deviceId, const char *ip, const char *baseVersion,
                                      const char *status, const char *duration);
// Reply to a cloud command on "iot/<product>/adviceDevice/reply".
void mqtt_service_reply(const char *deviceId, const char *messageId, const char *msg, int success,
                        const char *productId);
// The same reply; *token receives the message's token. Returns the publish
// code, -1 when nothing was sent.
int mqtt_service_reply_tracked(const char *deviceId, const char *messageId, const char *msg,
                               int success, const char *productId, MQTTAsync_token *token);
// Gathers the eth0 address and the uptime and sends the station status report
// with messageId. Returns what the report returned.
int updateStationInfo(const char *messageId);
// Writes the station's eth0 IPv4 address (at most 31 characters) into dst,
// 32 bytes; leaves dst empty when none was found.
void getLocalIp(char *dst);
