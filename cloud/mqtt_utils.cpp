// MQTT session and uplink messages. See mqtt_utils.h.
//
// Threads: mqtt_utils_init runs once on "mqtt"; every callback runs on the
// Paho library's threads; the uplink builders run on any thread; the blink
// thread "led_blink" is started by the first connected callback.
//
// Counting failures: the five-failures rule needs one count per failed
// connection attempt. The library reports the first failed attempt through
// the connect-failure callback and a lost connection through the
// connection-lost callback, but its automatic retries fail silently; it does
// call the update-connect-options callback before each retry. So each
// attempt carries a "reported" mark: a failure callback counts the attempt
// unless it was already counted, and the update callback, which starts a new
// attempt, counts the previous one when nothing reported it (it failed
// silently, since a success would have ended the retries).
//
// Refused sign-ins: the library tells the CONNACK return code of the first
// attempt only (failure data), but its protocol trace, which the trace
// callback sees at the station's trace level, shows every CONNACK. The first
// CONNACK of each attempt is accounted; at the fifth refusal with code 4 or 5
// (bad user name or password, not authorised) in a row the stored raw
// password is set aside, before the failure count reboots the board.
//
// Refused subscriptions: a subscription the broker refuses (SUBACK 0x80) or
// that cannot be requested leaves the station connected but deaf. While the
// connection lasts it is tried again kSubscribeRetrySeconds after each
// refusal; the parked "mqtt" thread runs the check once a second
// (mqtt_utils_subscription_check).
#include "cloud/mqtt_utils.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/board.h"
#include "base/child.h"
#include "base/counters.h"
#include "base/debug_print.h"
#include "base/pause.h"
#include "base/queue.h"
#include "base/raii.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/uplink_buffer.h"

mqtt_config_t mqtt_config;
std::atomic<mqtt_config_t *> mqtt_conf{nullptr};
char nativeInvokTopicName[1024];
std::atomic<uint32_t> connect_failure_times{0};
std::atomic<int> led_running{1};
pthread_t led_thread;

// The version text of the Paho library whose option structures this code was
// written and tested against (Debian's package 1.3.12 reports "1.3.11"). A
// library reporting another version is used all the same, with a warning.
static const char kPahoBuiltVersion[] = "1.3.11";

static std::atomic<bool> led_thread_started{false};
// The current connection attempt (or the established connection) has been
// counted as a failure already.
static std::atomic<bool> attempt_reported{false};

static const char *rc_text(int rc) {
  const char *t = MQTTAsync_strerror(rc);
  return t != nullptr ? t : "unknown";
}

static void log_library_version() {
  const char *version = nullptr;
  for (MQTTAsync_nameValue *nv = MQTTAsync_getVersionInfo(); nv != nullptr && nv->name != nullptr;
       nv++) {
    if (strcmp(nv->name, "Version") == 0)
      version = nv->value;
  }
  if (version == nullptr)
    version = "unknown";
  station_log("mqtt: paho library version %s\n", version);
  if (strcmp(version, kPahoBuiltVersion) != 0) {
    station_log("mqtt: warning: paho library version %s differs from %s, built against\n", version,
                kPahoBuiltVersion);
  }
}

// The current attempt's CONNACK has been accounted, and the sign-ins
// refused as not authorised in a row (attempts without a CONNACK and other
// return codes end a row).
static std::atomic<bool> attempt_connack_seen{false};
static std::atomic<int> refused_in_a_row{0};

// Accounts the CONNACK return code of the current attempt, once per attempt:
// sets the stored password aside at the kRefusalsBeforeSetAside-th refusal
// (4 or 5) in a row.
static void account_connack(int code) {
  if (attempt_connack_seen.exchange(true))
    return;
  if (code != 4 && code != 5) {
    refused_in_a_row.store(0);
    return;
  }
  if (refused_in_a_row.fetch_add(1) + 1 == kRefusalsBeforeSetAside)
    (void)credentials_set_aside_password();
}

// A new attempt starts: one that ended without a CONNACK ends a row.
static void start_attempt() {
  if (!attempt_connack_seen.exchange(false))
    refused_in_a_row.store(0);
}

// Counts the current attempt as failed once.
static void report_failed_attempt() {
  if (attempt_reported.exchange(true))
    return;
  mqtt_net_failure(&connect_failure_times);
}

// The session is connected (connected callback to connection loss), and the
// monotonic time in ms of the last refused subscription (0: none pending).
static std::atomic<bool> session_connected{false};
static std::atomic<int64_t> subscribe_refused_ms{0};

// A message over kLargeMessageBytes came since the last memory check.
static std::atomic<bool> large_message_seen{false};

int mqtt_utils_memory_check() {
  if (!large_message_seen.exchange(false))
    return 0;
  (void)malloc_trim(0);
  return 1;
}

int64_t mqtt_monotonic_ms() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Notes a refused subscription for the retry, while connected.
static void subscription_refused() {
  if (!session_connected.load())
    return;
  int64_t now = mqtt_monotonic_ms();
  subscribe_refused_ms.store(now != 0 ? now : 1);
  station_log("mqtt: subscription to %s refused, trying again in %d s\n", nativeInvokTopicName,
              kSubscribeRetrySeconds);
}

void mqtt_utils_subscription_check(int64_t now_ms) {
  int64_t refused = subscribe_refused_ms.load();
  if (refused == 0 || !session_connected.load() ||
      now_ms - refused < static_cast<int64_t>(kSubscribeRetrySeconds) * 1000) {
    return;
  }
  if (!subscribe_refused_ms.compare_exchange_strong(refused, 0))
    return;  // a new connection or refusal came meanwhile
  station_log("mqtt: subscribing to %s again\n", nativeInvokTopicName);
  if (mqtt_utils_subscribe(mqtt_conf.load(std::memory_order_acquire), nativeInvokTopicName, 2) !=
      MQTTASYNC_SUCCESS) {
    subscription_refused();
  }
}

int mqtt_connack_code_from_trace(const char *line) {
  static const char kMark[] = "<- CONNACK rc: ";
  const char *p = line != nullptr ? strstr(line, kMark) : nullptr;
  if (p == nullptr)
    return -1;
  p += sizeof kMark - 1;
  int code = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 3; p++, digits++)
    code = code * 10 + (*p - '0');
  return digits > 0 && code <= 255 ? code : -1;
}

int mqtt_utils_init(mqtt_config_t *config) {
  if (config == nullptr)
    return -1;
  log_library_version();
  MQTTAsync_setTraceCallback(mqtt_utils_trace_callback);
  MQTTAsync_setTraceLevel(static_cast<enum MQTTASYNC_TRACE_LEVELS>(config->trace_level));

  char uri[256];
  (void)snprintf(uri, sizeof uri, "tcp://%s:%d", config->host, config->port);
  station_log("mqtt url=%s\n", uri);

  // Everything the callbacks read is ready before the client exists.
  MQTTAsync_responseOptions sub = MQTTAsync_responseOptions_initializer;
  sub.onSuccess = mqtt_utils_on_subscribe_success;
  sub.onFailure = mqtt_utils_on_subscribe_failure;
  sub.context = nullptr;
  config->sub_opts = sub;
  MQTTAsync_responseOptions pub = MQTTAsync_responseOptions_initializer;
  pub.onSuccess = mqtt_utils_on_publish_success;
  pub.onFailure = mqtt_utils_on_publish_failure;
  pub.context = nullptr;
  config->pub_opts = pub;
  (void)snprintf(nativeInvokTopicName, sizeof nativeInvokTopicName,
                 "iot/%s/%s/message/adviceDevice", config->product_id, config->username);
  station_log("nativeInvokTopicName:%s\n", nativeInvokTopicName);

  MQTTAsync_createOptions create_opts = MQTTAsync_createOptions_initializer;
  create_opts.struct_version = 0;
  create_opts.sendWhileDisconnected = 0;
  create_opts.maxBufferedMessages = 100;
  int rc = MQTTAsync_createWithOptions(&config->client, uri, config->client_id,
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create_opts);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to create client, return code: %s\n", rc_text(rc));
    return -1;
  }
  // From here on the record is complete; other threads may publish through it.
  mqtt_conf.store(config, std::memory_order_release);

  rc = MQTTAsync_setCallbacks(config->client, nullptr, mqtt_utils_connection_lost,
                              mqtt_utils_message_arrived, mqtt_utils_delivery_complete);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callbacks, return code: %s\n", rc_text(rc));
    return -2;
  }
  rc = MQTTAsync_setConnected(config->client, nullptr, mqtt_utils_connected);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callback connect, return code: %s\n", rc_text(rc));
    return -2;
  }
  rc = MQTTAsync_setDisconnected(config->client, nullptr, mqtt_utils_disconnected);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callbacks disconnectcd, return code: %s\n", rc_text(rc));
    return -2;
  }
  rc =
      MQTTAsync_setUpdateConnectOptions(config->client, nullptr, mqtt_utils_update_connect_options);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callback update connect options, return code: %s\n",
                rc_text(rc));
    return -2;
  }

  MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
  conn.struct_version = 6;
  conn.keepAliveInterval = config->keepalive;
  conn.cleansession = 1;
  conn.maxInflight = 65535;
  conn.will = nullptr;
  conn.username = config->username;
  conn.password = config->password;
  conn.connectTimeout = 30;
  conn.retryInterval = 0;
  conn.ssl = nullptr;
  conn.onSuccess = mqtt_utils_on_connect_success;
  conn.onFailure = mqtt_utils_on_connect_failure;
  conn.context = nullptr;
  conn.serverURIcount = 0;
  conn.serverURIs = nullptr;
  conn.MQTTVersion = config->mqtt_version;
  conn.automaticReconnect = 1;
  conn.minRetryInterval = 1;
  conn.maxRetryInterval = 60;
  conn.binarypwd.len = 0;
  conn.binarypwd.data = nullptr;
  attempt_reported.store(false);
  attempt_connack_seen.store(false);
  rc = MQTTAsync_connect(config->client, &conn);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to start connect, return code %s\n", rc_text(rc));
    return -1;
  }
  return 0;
}

int mqtt_utils_subscribe(mqtt_config_t *config, const char *topic, int qos) {
  if (config == nullptr || topic == nullptr)
    return MQTTASYNC_FAILURE;
  int rc = MQTTAsync_subscribe(config->client, topic, qos, &config->sub_opts);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("%s return code %s\n", "mqtt_utils_subscribe", rc_text(rc));
  }
  return rc;
}

int mqtt_utils_publish(mqtt_config_t *config, const char *topic, int qos, const char *payload,
                       int len) {
  if (config == nullptr || topic == nullptr || payload == nullptr || len < 0) {
    return MQTTASYNC_FAILURE;
  }
  // The library copies the options and payload during the call.
  MQTTAsync_responseOptions opts = config->pub_opts;
  int rc = MQTTAsync_send(config->client, topic, len, payload, qos, config->retained, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    count_add(g_counters.publish_failures);
    station_log("mqtt: failed to start publish, return code %s\n", rc_text(rc));
  }
  return rc;
}

void mqtt_net_failure(std::atomic<uint32_t> *count) {
  (void)board_system("echo 0 > /sys/class/gpio/gpio113/value");
  gauge_set(g_counters.cloud_connected, 0);
  if (count == nullptr)
    return;
  count_add(g_counters.cloud_connection_failures);
  uint32_t now = count->fetch_add(1) + 1;
  station_log("mqtt net failure_times = %d\n", static_cast<int>(now));
  if (now >= 5)
    (void)board_system("reboot");
}

void mqtt_utils_connection_lost(void *, char *) {
  count_add(g_counters.cloud_disconnections);
  session_connected.store(false);
  subscribe_refused_ms.store(0);
  uplink_buffer_link_down();
  report_failed_attempt();
}

int mqtt_utils_message_arrived(void *, char *topicName, int topicLen, MQTTAsync_message *message) {
  bool ours = false;
  if (topicName != nullptr) {
    size_t n = topicLen > 0 ? static_cast<size_t>(topicLen) : strlen(topicName);
    ours = n == strlen(nativeInvokTopicName) && memcmp(topicName, nativeInvokTopicName, n) == 0;
  }
  count_add(ours ? g_counters.messages_received : g_counters.messages_dropped[DROP_OTHER_TOPIC]);
  if (ours && message != nullptr) {
    char block[1024];
    memset(block, 0, sizeof block);
    size_t len = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
    if (len > sizeof block - 1)
      len = sizeof block - 1;
    if (len > 0 && message->payload != nullptr)
      memcpy(block, message->payload, len);
    (void)PutDataIntoMQueue(block);
  }
  // The library read the whole message into its own buffers, which it
  // releases after this callback; the memory is given back to the system
  // by mqtt_utils_memory_check, or the station would keep its peak for good.
  if (message != nullptr && message->payloadlen > kLargeMessageBytes)
    large_message_seen.store(true);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  return 1;
}

void mqtt_utils_delivery_complete(void *, MQTTAsync_token) {}

void mqtt_utils_connected(void *, char *cause) {
  if (cause != nullptr) {
    station_log("%s cause:%s\n", "mqtt_utils_connected", cause);
  } else {
    station_log("%s\n", "mqtt_utils_connected");
  }
  connect_failure_times.store(0);
  attempt_reported.store(false);
  count_add(g_counters.cloud_connections);
  gauge_set(g_counters.cloud_connected_since, getCurrentTime());
  gauge_set(g_counters.cloud_connected, 1);
  refused_in_a_row.store(0);
  subscribe_refused_ms.store(0);
  session_connected.store(true);
  // Kept messages go out first, before the station report below.
  uplink_buffer_link_up();
  if (mqtt_utils_subscribe(mqtt_conf.load(std::memory_order_acquire), nativeInvokTopicName, 2) !=
      MQTTASYNC_SUCCESS) {
    subscription_refused();
  }

  led_running.store(1);
  if (!led_thread_started.exchange(true)) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
      (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      err = pthread_create(&led_thread, &attr, led_blink_thread, nullptr);
      (void)pthread_attr_destroy(&attr);
    }
    if (err != 0) {
      station_log("led_blink thread create error: %s\n", strerror(err));
      led_thread_started.store(false);
    }
  }

  char id[32];
  memset(id, 0, sizeof id);
  myrand(id, 19);
  (void)updateStationInfo(id);
}

void mqtt_utils_disconnected(void *, MQTTProperties *, enum MQTTReasonCodes) {}

void mqtt_utils_on_connect_success(void *, MQTTAsync_successData *) {}

void mqtt_utils_on_connect_failure(void *, MQTTAsync_failureData *response) {
  // A refusal by CONNACK carries its return code (1..5); other failures
  // carry negative library codes.
  if (response != nullptr && response->code > 0 && response->code <= 5)
    account_connack(response->code);
  report_failed_attempt();
}

void mqtt_utils_on_publish_success(void *, MQTTAsync_successData *) {}

void mqtt_utils_on_publish_failure(void *, MQTTAsync_failureData *response) {
  count_add(g_counters.publish_failures);
  station_log("%s rc %s\n", "mqtt_utils_on_publish_failure",
              rc_text(response != nullptr ? response->code : MQTTASYNC_FAILURE));
}

void mqtt_utils_on_subscribe_success(void *, MQTTAsync_successData *) {}

void mqtt_utils_on_subscribe_failure(void *, MQTTAsync_failureData *response) {
  station_log("%s rc %s\n", "mqtt_utils_on_subscribe_failure",
              rc_text(response != nullptr ? response->code : MQTTASYNC_FAILURE));
  subscription_refused();
}

void mqtt_utils_trace_callback(enum MQTTASYNC_TRACE_LEVELS, char *message) {
  // Every line is dropped; only a CONNACK's return code is noted.
  int code = mqtt_connack_code_from_trace(message);
  if (code >= 0)
    account_connack(code);
}

int mqtt_utils_update_connect_options(void *, MQTTAsync_connectData *) {
  // A new attempt starts; the one before it failed (a success stops retries).
  if (!attempt_reported.exchange(false))
    mqtt_net_failure(&connect_failure_times);
  start_attempt();
  return 0;
}

// One LED state; a failed write shows as a missed blink and nothing more.
static void led_write(int fd, char state) {
  if (pwrite(fd, &state, 1, 0) != 1)
    return;
}

void *led_blink_thread(void *) {
  (void)prctl(PR_SET_NAME, "led_blink", 0, 0, 0);
  char path[512];
  (void)board_path("/sys/class/gpio/gpio113/value", path, sizeof path);
  FdGuard fd(open(path, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    station_log("Failed to open GPIO\n");
    return nullptr;
  }
  // Written at offset 0: the value file then holds the present state, also
  // on the simulated board where it is a plain file.
  while (led_running.load() != 0) {
    led_write(fd.get(), '1');
    pause_ms(500);
    led_write(fd.get(), '0');
    pause_ms(500);
  }
  return nullptr;
}

// ---- uplink messages ----

static void format_millis(char *buf, size_t size) {
  struct timeval tv {};
  station_gettimeofday(&tv);
  long ms = static_cast<long>(tv.tv_sec) * 1000L + static_cast<long>(tv.tv_usec) / 1000L;
  (void)snprintf(buf, size, "%ld", ms);
}

// Adds key -> string value to obj (json-c copies the text).
static void add_string(json_object *obj, const char *key, const char *value) {
  (void)json_object_object_add(obj, key, json_object_new_string(value != nullptr ? value : ""));
}

// Serialises obj and publishes it at QoS 2 on topic, through the uplink
// buffer when it is on (conf may then be null: the session does not exist
// yet). Returns the publish code.
static int publish_json(mqtt_config_t *conf, const char *topic, json_object *obj) {
  const char *text = json_object_to_json_string(obj);
  if (text == nullptr)
    return -1;
  if (uplink_buffer_on())
    return uplink_buffer_publish(topic, 2, text, static_cast<int>(strlen(text)), nullptr);
  return mqtt_utils_publish(conf, topic, 2, text, static_cast<int>(strlen(text)));
}

// Builds and publishes a report: common head, "msg" with "data" (filled by
// fill) and msgType. Releases `extra` (owned by the caller's data) on the
// early exits. Returns the publish code, -1 when nothing was published.
static int publish_report(const char *name, const char *deviceId, const char *messageId,
                          const char *msg_type, void (*fill)(json_object *, void *), void *arg,
                          json_object *extra) {
  JsonGuard held_extra(extra);  // released on every early return
  char timestamp[128];
  format_millis(timestamp, sizeof timestamp);
  station_log("%s\n", name);
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr && !uplink_buffer_on())
    return -1;
  const char *product = conf != nullptr ? conf->product_id : productid;
  JsonGuard top(json_object_new_object());
  if (top == nullptr) {
    station_log("json_object_new_object error\n");
    return -1;
  }
  JsonGuard msg(json_object_new_object());
  JsonGuard data(json_object_new_object());
  if (msg == nullptr || data == nullptr) {
    station_log("msg: NULL\n");
    return -1;
  }
  add_string(top.get(), "deviceId", deviceId);
  add_string(top.get(), "messageId", messageId);
  add_string(top.get(), "productId", product);
  add_string(top.get(), "timestamp", timestamp);
  (void)held_extra.release();
  fill(data.get(), arg);  // takes over `extra` where there is one
  (void)json_object_object_add(msg.get(), "data", data.release());
  add_string(msg.get(), "msgType", msg_type);
  (void)json_object_object_add(top.get(), "msg", msg.release());
  char topic[128];
  (void)snprintf(topic, sizeof topic, "iot/%s/message/report", product);
  return publish_json(conf, topic, top.get());
}

struct light_report_data {
  const char *scene;
  json_object *lights;
};

static void fill_light_report(json_object *data, void *arg) {
  auto *d = static_cast<light_report_data *>(arg);
  add_string(data, "scene", d->scene);
  (void)json_object_object_add(data, "lights",
                               d->lights != nullptr ? d->lights : json_object_new_array());
}

int mqtt_server_light_status_report(const char *deviceId, const char *messageId, const char *scene,
                                    json_object *lights) {
  light_report_data d{scene, lights};
  int rc = publish_report("mqtt_server_light_status_report", deviceId, messageId, "9007",
                          fill_light_report, &d, lights);
  count_add(g_counters.reports_published[REPORT_TAG_STATUS], rc == 0 ? 1 : 0);
  return rc;
}

struct station_report_data {
  const char *ip;
  const char *baseVersion;
  const char *status;
  const char *duration;
};

static void fill_station_report(json_object *data, void *arg) {
  auto *d = static_cast<station_report_data *>(arg);
  add_string(data, "ip", d->ip);
  add_string(data, "baseVersion", d->baseVersion);
  add_string(data, "status", d->status);
  add_string(data, "duration", d->duration);
}

int mqtt_server_station_status_report(const char *messageId, const char *, const char *deviceId,
                                      const char *ip, const char *baseVersion, const char *status,
                                      const char *duration) {
  station_report_data d{ip, baseVersion, status, duration};
  int rc = publish_report("mqtt_server_station_status_report", deviceId, messageId, "9008",
                          fill_station_report, &d, nullptr);
  count_add(g_counters.reports_published[REPORT_STATION_STATUS], rc == 0 ? 1 : 0);
  return rc;
}

void mqtt_service_reply(const char *deviceId, const char *messageId, const char *msg, int success,
                        const char *) {
  station_log("%s\n", "mqtt_service_reply");
  command_log_result(messageId, msg);
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr && !uplink_buffer_on())
    return;
  const char *product = conf != nullptr ? conf->product_id : productid;
  JsonGuard obj(json_object_new_object());
  if (obj.get() == nullptr) {
    station_log("json_object_new_object error\n");
    return;
  }
  add_string(obj.get(), "deviceId", deviceId);
  add_string(obj.get(), "messageId", messageId);
  add_string(obj.get(), "msg", msg);
  (void)json_object_object_add(obj.get(), "success", json_object_new_boolean(success != 0));
  add_string(obj.get(), "productId", product);
  char topic[128];
  (void)snprintf(topic, sizeof topic, "iot/%s/adviceDevice/reply", product);
  count_add(g_counters.replies_published, publish_json(conf, topic, obj.get()) == 0 ? 1 : 0);
}

int updateStationInfo(const char *messageId) {
  char address[32];
  memset(address, 0, sizeof address);
  getLocalIp(address);
  station_log("local_ip:%s\n", address);
  char uptime[11];
  memset(uptime, 0, sizeof uptime);
  calculateStartUpTime(uptime);
  station_log("Time:%s\n", uptime);
  return mqtt_server_station_status_report(messageId, productid, stationsn, address,
                                           softwareVersion, "1", uptime);
}

void getLocalIp(char *dst) {
  if (dst == nullptr)
    return;
  char line[64];
  memset(line, 0, sizeof line);
  child_io io{};
  io.output = line;
  io.output_size = sizeof line;
  (void)child_run_shell("ifconfig eth0 | grep 'inet' | awk '{print $2}' | cut -d':' -f2", &io);
  if (line[0] == '\0')
    return;
  line[strcspn(line, "\r\n")] = '\0';
  size_t n = strnlen(line, 31);
  memcpy(dst, line, n);
  dst[n] = '\0';
}
