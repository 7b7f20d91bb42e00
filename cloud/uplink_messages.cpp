// Uplink messages. See uplink_messages.h.
//
// Every message is built in the fixed key order of its kind; the common head
// (deviceId, messageId, productId, timestamp) of the reports is made in
// publish_report, the body by a fill function per report kind.
#include "cloud/uplink_messages.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/mqtt_utils.h"
#include "cloud/net_helpers.h"
#include "cloud/uplink_buffer.h"

// ---- sending ----

int mqtt_utils_publish(const mqtt_config_t *config, const char *topic, int qos, const char *payload,
                       int len) {
  if (config == nullptr)
    return MQTTASYNC_FAILURE;
  return mqtt_utils_send(config, topic, qos, config->retained, payload, len, nullptr);
}

int mqtt_utils_send(const mqtt_config_t *config, const char *topic, int qos, int retained,
                    const char *payload, int len, MQTTAsync_token *token) {
  if (config == nullptr || topic == nullptr || payload == nullptr || len < 0) {
    return MQTTASYNC_FAILURE;
  }
  // The library copies the options and payload during the call.
  MQTTAsync_responseOptions opts = config->pub_opts;
  int rc = MQTTAsync_send(config->client, topic, len, payload, qos, retained, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    count_add(g_counters.publish_failures);
    station_log("mqtt: failed to start publish, return code %s\n", mqtt_utils_rc_text(rc));
  } else if (token != nullptr) {
    *token = opts.token;
  }
  return rc;
}

// Step of the delivery waits: short against the reply's round trip, long
// enough that a wait costs nothing measurable.
constexpr int kDeliveryPollMs = 5;

int mqtt_utils_wait_delivered(MQTTAsync_token token, int timeout_ms) {
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (conf == nullptr)
    return -1;
  const int64_t end = monotonic_ms() + timeout_ms;
  for (;;) {
    // Complete: acknowledged, failed, or dropped with the connection.
    if (MQTTAsync_isComplete(conf->client, token) != 0)
      return 0;
    if (monotonic_ms() >= end)
      return -1;
    pause_ms(kDeliveryPollMs);
  }
}

int mqtt_utils_wait_all_delivered(int timeout_ms) {
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (conf == nullptr)
    return 0;
  const int64_t end = monotonic_ms() + timeout_ms;
  MQTTAsync_token *tokens = nullptr;
  if (MQTTAsync_getPendingTokens(conf->client, &tokens) != MQTTASYNC_SUCCESS)
    tokens = nullptr;
  int rc = 0;
  for (MQTTAsync_token *t = tokens; t != nullptr && *t != -1; t++) {
    int64_t left = end - monotonic_ms();
    if (mqtt_utils_wait_delivered(*t, left > 0 ? static_cast<int>(left) : 0) != 0) {
      rc = -1;
      break;
    }
  }
  if (tokens != nullptr)
    MQTTAsync_free(tokens);
  // Messages the uplink buffer still holds (not yet sent, or not confirmed).
  while (rc == 0 && uplink_buffer_on() && uplink_buffer_buffered() != 0) {
    if (monotonic_ms() >= end)
      return -1;
    pause_ms(kDeliveryPollMs);
  }
  return rc;
}

// Set by the library's thread when the DISCONNECT before a reboot is out
// (or failed); read by the thread that waits for it.
static std::atomic<bool> s_reboot_disconnect_done{false};

static void reboot_disconnect_done(void *, MQTTAsync_successData *) {
  s_reboot_disconnect_done.store(true);
}

static void reboot_disconnect_failed(void *, MQTTAsync_failureData *) {
  s_reboot_disconnect_done.store(true);
}

// Ends the session with a DISCONNECT, so the broker drops the will: its
// "offline" would follow the station's own as a second one. Waits for the
// library to have sent it, at most kRebootDeliveryWaitMs. The library does
// not reconnect after it.
static void disconnect_before_reboot(const mqtt_config_t *conf) {
  s_reboot_disconnect_done.store(false);
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 1000;  // for messages still in flight; the station's are confirmed
  d.onSuccess = reboot_disconnect_done;
  d.onFailure = reboot_disconnect_failed;
  if (MQTTAsync_disconnect(conf->client, &d) != MQTTASYNC_SUCCESS) {
    station_log("mqtt: no clean disconnect before the reboot\n");
    return;
  }
  const int64_t end = monotonic_ms() + kRebootDeliveryWaitMs;
  while (!s_reboot_disconnect_done.load() && monotonic_ms() < end)
    pause_ms(kDeliveryPollMs);
}

void mqtt_utils_announce_offline() {
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (conf == nullptr || conf->availability == 0)
    return;
  MQTTAsync_token token = 0;
  if (mqtt_utils_send(conf, mqtt_utils_availability_topic(), 1, 1, "offline", 7, &token) != 0)
    return;
  if (mqtt_utils_wait_delivered(token, kRebootDeliveryWaitMs) != 0)
    station_log("mqtt: \"offline\" not confirmed by the broker in time\n");
  disconnect_before_reboot(conf);
}

// ---- the messages ----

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

// QoS of the uplink messages: mqtt_qos (the session record's copy once the
// session exists; the buffer may take messages before).
static int uplink_qos(const mqtt_config_t *conf) {
  if (conf != nullptr)
    return conf->uplink_qos == 1 ? 1 : 2;
  return g_settings.mqtt_qos == 1 ? 1 : 2;
}

// Serialises obj and publishes it at the uplink QoS on topic, through the
// uplink buffer when it is on (conf may then be null: the session does not
// exist yet). *token (may be null) receives the message's token when it was
// handed to the library now, else 0. Returns the publish code.
static int publish_json(const mqtt_config_t *conf, const char *topic, json_object *obj,
                        MQTTAsync_token *token = nullptr) {
  if (token != nullptr)
    *token = 0;
  const char *text = json_object_to_json_string(obj);
  if (text == nullptr)
    return -1;
  const int qos = uplink_qos(conf);
  const int len = static_cast<int>(strlen(text));
  if (uplink_buffer_on())
    return uplink_buffer_publish(topic, qos, text, len, token);
  return mqtt_utils_send(conf, topic, qos, conf->retained, text, len, token);
}

// Builds and publishes a report: common head, "msg" with "data" (filled by
// fill) and msg_type. Releases `extra` (owned by the caller's data) on the
// early exits. Returns the publish code, -1 when nothing was published.
static int publish_report(const char *name, const char *device_id, const char *message_id,
                          const char *msg_type, void (*fill)(json_object *, void *), void *arg,
                          json_object *extra) {
  json_guard held_extra(extra);  // released on every early return
  char timestamp[128];
  format_millis(timestamp, sizeof timestamp);
  station_log("%s\n", name);
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (conf == nullptr && !uplink_buffer_on())
    return -1;
  const char *product = conf != nullptr ? conf->product_id : g_settings.product_id;
  json_guard top(json_object_new_object());
  if (top == nullptr) {
    station_log("json_object_new_object error\n");
    return -1;
  }
  json_guard msg(json_object_new_object());
  json_guard data(json_object_new_object());
  if (msg == nullptr || data == nullptr) {
    station_log("msg: NULL\n");
    return -1;
  }
  add_string(top.get(), "deviceId", device_id);
  add_string(top.get(), "messageId", message_id);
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

struct firmware_outcome_data {
  const char *version;
  const char *result;
  const char *reason;
};

static void fill_firmware_outcome(json_object *data, void *arg) {
  auto *d = static_cast<firmware_outcome_data *>(arg);
  add_string(data, "version", d->version);
  add_string(data, "result", d->result);
  add_string(data, "reason", d->reason);
}

int mqtt_server_firmware_outcome_report(const char *device_id, const char *message_id,
                                        const char *version, const char *result,
                                        const char *reason) {
  firmware_outcome_data d{version, result, reason};
  return publish_report("mqtt_server_firmware_outcome_report", device_id, message_id, "9009",
                        fill_firmware_outcome, &d, nullptr);
}

int mqtt_server_light_status_report(const char *device_id, const char *message_id,
                                    const char *scene, json_object *lights) {
  light_report_data d{scene, lights};
  int rc = publish_report("mqtt_server_light_status_report", device_id, message_id, "9007",
                          fill_light_report, &d, lights);
  count_add(g_counters.reports_published[REPORT_TAG_STATUS], rc == 0 ? 1 : 0);
  return rc;
}

struct station_report_data {
  const char *ip;
  const char *base_version;
  const char *status;
  const char *duration;
};

static void fill_station_report(json_object *data, void *arg) {
  auto *d = static_cast<station_report_data *>(arg);
  add_string(data, "ip", d->ip);
  add_string(data, "baseVersion", d->base_version);
  add_string(data, "status", d->status);
  add_string(data, "duration", d->duration);
}

int mqtt_server_station_status_report(const char *message_id, const char *, const char *device_id,
                                      const char *ip, const char *base_version, const char *status,
                                      const char *duration) {
  station_report_data d{ip, base_version, status, duration};
  int rc = publish_report("mqtt_server_station_status_report", device_id, message_id, "9008",
                          fill_station_report, &d, nullptr);
  count_add(g_counters.reports_published[REPORT_STATION_STATUS], rc == 0 ? 1 : 0);
  return rc;
}

void mqtt_service_reply(const char *device_id, const char *message_id, const char *msg, int success,
                        const char *product_id) {
  (void)mqtt_service_reply_tracked(device_id, message_id, msg, success, product_id, nullptr);
}

int mqtt_service_reply_tracked(const char *device_id, const char *message_id, const char *msg,
                               int success, const char *, MQTTAsync_token *token) {
  station_log("%s\n", "mqtt_service_reply");
  command_log_result(message_id, msg);
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (conf == nullptr && !uplink_buffer_on())
    return -1;
  const char *product = conf != nullptr ? conf->product_id : g_settings.product_id;
  json_guard obj(json_object_new_object());
  if (obj.get() == nullptr) {
    station_log("json_object_new_object error\n");
    return -1;
  }
  add_string(obj.get(), "deviceId", device_id);
  add_string(obj.get(), "messageId", message_id);
  add_string(obj.get(), "msg", msg);
  (void)json_object_object_add(obj.get(), "success", json_object_new_boolean(success != 0));
  add_string(obj.get(), "productId", product);
  char topic[128];
  (void)snprintf(topic, sizeof topic, "iot/%s/adviceDevice/reply", product);
  int rc = publish_json(conf, topic, obj.get(), token);
  count_add(g_counters.replies_published, rc == 0 ? 1 : 0);
  return rc;
}

int mqtt_station_info_report(const char *message_id) {
  char address[32];
  memset(address, 0, sizeof address);
  net_local_ip(address);
  station_log("local_ip:%s\n", address);
  char uptime[11];
  memset(uptime, 0, sizeof uptime);
  station_uptime_text(uptime);
  station_log("Time:%s\n", uptime);
  return mqtt_server_station_status_report(message_id, g_settings.product_id, station_serial(),
                                           address, kSoftwareVersion, "1", uptime);
}
