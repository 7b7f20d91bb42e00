// The MQTT library's callbacks (connected, lost, message arrived, publish
// and subscribe results), the subscription to the command topic and the
// trace level of a session. They run on the Paho library's threads;
// mqtt_utils_subscription_check on the parked "mqtt" thread. See
// mqtt_utils.h.
//
// Refused subscriptions: a subscription the broker refuses (SUBACK 0x80) or
// that cannot be requested leaves the station connected but deaf. While the
// connection lasts it is tried again kSubscribeRetrySeconds after each
// refusal; the parked "mqtt" thread runs the check once a second
// (mqtt_utils_subscription_check).
#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/counters.h"
#include "base/event_ring.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/queue.h"
#include "base/random_id.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/dispatcher.h"
#include "cloud/md5.h"
#include "cloud/mqtt_attempts.h"
#include "cloud/mqtt_utils.h"
#include "cloud/mqtt_utils_internal.h"
#include "cloud/net_helpers.h"
#include "cloud/status_led.h"
#include "cloud/uplink_buffer.h"
#include "cloud/uplink_messages.h"

using namespace mqtt_utils_internal;

// Notes a refused subscription for the retry, while connected.
static void subscription_refused() {
  if (!s.session_connected.load())
    return;
  int64_t now = monotonic_ms();
  s.subscribe_refused_ms.store(now != 0 ? now : 1);
  station_log("mqtt: subscription to %s refused, trying again in %d s\n", s.command_topic,
              kSubscribeRetrySeconds);
}

void mqtt_utils_subscription_check(int64_t now_ms) {
  int64_t refused = s.subscribe_refused_ms.load();
  if (refused == 0 || !s.session_connected.load() ||
      now_ms - refused < static_cast<int64_t>(kSubscribeRetrySeconds) * 1000) {
    return;
  }
  if (!s.subscribe_refused_ms.compare_exchange_strong(refused, 0))
    return;  // a new connection or refusal came meanwhile
  station_log("mqtt: subscribing to %s again\n", s.command_topic);
  const mqtt_config_t *conf = s.mqtt_conf.load(std::memory_order_acquire);
  if (mqtt_utils_subscribe(conf, s.command_topic, conf != nullptr ? conf->uplink_qos : 2) !=
      MQTTASYNC_SUCCESS) {
    subscription_refused();
  }
}

int mqtt_utils_subscribe(const mqtt_config_t *config, const char *topic, int qos) {
  if (config == nullptr || topic == nullptr)
    return MQTTASYNC_FAILURE;
  // The library copies the options during the call.
  MQTTAsync_responseOptions opts = config->sub_opts;
  int rc = MQTTAsync_subscribe(config->client, topic, qos, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("%s return code %s\n", "mqtt_utils_subscribe", mqtt_utils_rc_text(rc));
  }
  return rc;
}

// The trace callback needs the library's protocol lines only while a
// session is being set up: the CONNACK code and the TLS handshake's reasons.
// Once connected, every packet would still be formatted (time stamp
// included) and handed to the callback to be dropped, four times per QoS 2
// message, so the level goes up to errors for the session and back to the
// configured level when the link drops, before the library reconnects.
// While the uplink buffer has messages waiting behind its window it asks
// for the protocol level in the session too (mqtt_utils_trace_releases): the
// PUBREL lines free its window slots.
static std::atomic<bool> s_release_trace{false};

static void trace_for_session(bool connected) {
  const mqtt_config_t *conf = s.mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr)
    return;
  int level = conf->trace_level;
  const int in_session = s_release_trace.load() ? MQTTASYNC_TRACE_PROTOCOL : MQTTASYNC_TRACE_ERROR;
  if (connected && level < in_session)
    level = in_session;
  MQTTAsync_setTraceLevel(static_cast<enum MQTTASYNC_TRACE_LEVELS>(level));
}

void mqtt_utils_trace_releases(bool on) {
  s_release_trace.store(on);
  trace_for_session(s.session_connected.load());
}

void mqtt_utils_internal::session_down() {
  trace_for_session(false);
  count_add(g_counters.cloud_disconnections);
  event_ring_note(RING_CLOUD_DOWN);
  s.session_connected.store(false);
  s.subscribe_refused_ms.store(0);
  uplink_buffer_link_down();
}

void mqtt_utils_connection_lost(void *, char *cause) {
  // The library's cause is mostly null; the socket tells more.
  char why[200];
  if (mqtt_broker_socket_reason(why, sizeof why) != 0)
    (void)snprintf(why, sizeof why, "%s", "no socket to the broker was found for it");
  station_log("mqtt: connection lost: %s%s%s\n", why, cause != nullptr ? "; library: " : "",
              cause != nullptr ? cause : "");
  session_down();
  // With a broker list the library goes on at once with the brokers after
  // the lost one; when none of them answers, the others are tried at once.
  if (s.server_count >= 2)
    s.after_loss.store(true);
  mqtt_attempt_lost();
}

int mqtt_utils_message_arrived(void *, char *topic_name, int topic_len,
                               MQTTAsync_message *message) {
  bool ours = false;
  if (topic_name != nullptr) {
    size_t n = topic_len > 0 ? static_cast<size_t>(topic_len) : strlen(topic_name);
    ours = n == strlen(s.command_topic) && memcmp(topic_name, s.command_topic, n) == 0;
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
    // A retained command would run again at every connection.
    if (message->retained != 0)
      (void)dispatcher_refuse_retained(block);
    else
      (void)queue_message_put(block);
  }
  // The library read the whole message into its own buffers, which it
  // releases after this callback; the memory is given back to the system
  // by mqtt_utils_memory_check, or the station would keep its peak for good.
  if (message != nullptr && message->payloadlen > kLargeMessageBytes)
    s.large_message_seen.store(true);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic_name);
  return 1;
}

void mqtt_utils_delivery_complete(void *, MQTTAsync_token) {}

void mqtt_utils_connected(void *, char *cause) {
  if (cause != nullptr) {
    station_log("%s cause:%s\n", "mqtt_utils_connected", cause);
  } else {
    station_log("%s\n", "mqtt_utils_connected");
  }
  mqtt_attempt_connected();
  s.after_loss.store(false);
  s.attempt_due_ms.store(0);
  s.backoff_s.store(1);
  s.all_next.store(false);
  s.connected_ms.store(monotonic_ms());
  if (const int answered = s.connecting_server.exchange(-1);
      answered >= 0 && answered < s.server_count && s.silent[answered].exchange(false)) {
    station_log("mqtt: broker %d of %d answers again\n", answered + 1, s.server_count);
  }
  event_ring_note(RING_CLOUD_UP);
  count_add(g_counters.cloud_connections);
  gauge_set(g_counters.cloud_connected_since, clock_epoch_s());
  gauge_set(g_counters.cloud_connected, 1);
  s.subscribe_refused_ms.store(0);
  s.session_connected.store(true);
  trace_for_session(true);
  const mqtt_config_t *conf = s.mqtt_conf.load(std::memory_order_acquire);
  const int server = mqtt_utils_current_server();
  if (conf != nullptr && server >= 0) {
    // The socket to the broker of the list that answered.
    station_log("mqtt: connected to broker %d of %d, %s\n", server + 1, s.server_count,
                s.server_uris[server]);
  }
  if (conf != nullptr) {
    // By name, as the library connected (its address now, not the one the
    // sign-in resolved), with the keep-alive's socket time-out for a list
    // as for one broker.
    (void)mqtt_utils_broker_nodelay_at(s.names[server >= 0 ? server : 0],
                                       server >= 0 ? conf->servers[server].port : conf->port,
                                       conf->keepalive);
  }
  s.grant_logged.store(false);
  // The subscription goes out before "online": the broker takes a client's
  // packets in order, so a command the cloud sends once it has "online"
  // finds the new clean session subscribed (sent earlier it would be
  // dropped by the broker, and the station would look deaf).
  if (mqtt_utils_subscribe(conf, s.command_topic, conf != nullptr ? conf->uplink_qos : 2) !=
      MQTTASYNC_SUCCESS) {
    subscription_refused();
  }
  if (conf != nullptr && conf->availability != 0)
    (void)mqtt_utils_send(conf, s.availability_topic, 1, 1, "online", 6, nullptr);
  // Kept messages go out first, before the station report below.
  uplink_buffer_link_up();

  status_led_blink_start();

  char id[32];
  memset(id, 0, sizeof id);
  myrand(id, 19);
  (void)mqtt_station_info_report(id);
}

void mqtt_utils_disconnected(void *, MQTTProperties *, enum MQTTReasonCodes) {}

void mqtt_utils_on_connect_success(void *, MQTTAsync_successData *) {}

void mqtt_utils_on_publish_success(void *, MQTTAsync_successData *) {}

void mqtt_utils_on_publish_failure(void *, MQTTAsync_failureData *response) {
  count_add(g_counters.publish_failures);
  station_log("%s rc %s\n", "mqtt_utils_on_publish_failure",
              mqtt_utils_rc_text(response != nullptr ? response->code : MQTTASYNC_FAILURE));
}

// A broker that grants less than asked would leave the station's QoS 2
// publishes unacknowledged (or drop the session over them): say so, once per
// connection, with the setting that fits the broker.
void mqtt_utils_on_subscribe_success(void *, MQTTAsync_successData *response) {
  const mqtt_config_t *conf = s.mqtt_conf.load(std::memory_order_acquire);
  if (response == nullptr || conf == nullptr)
    return;
  const int granted = response->alt.qos;
  if (granted >= conf->uplink_qos || s.grant_logged.exchange(true))
    return;
  if (granted >= 1) {
    station_log(
        "mqtt: the broker granted QoS %d on the command topic, not %d: set mqtt_qos = %d "
        "for this broker\n",
        granted, conf->uplink_qos, granted);
  } else {
    station_log(
        "mqtt: the broker granted QoS %d on the command topic, not %d: the station needs "
        "QoS 1 at least (mqtt_qos = 1)\n",
        granted, conf->uplink_qos);
  }
}

void mqtt_utils_on_subscribe_failure(void *, MQTTAsync_failureData *response) {
  station_log("%s rc %s\n", "mqtt_utils_on_subscribe_failure",
              mqtt_utils_rc_text(response != nullptr ? response->code : MQTTASYNC_FAILURE));
  subscription_refused();
}
