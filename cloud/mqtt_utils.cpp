// MQTT session. See mqtt_utils.h.
//
// Threads: mqtt_utils_init runs once on "mqtt"; every callback runs on the
// Paho library's threads; the send helpers and the delivery waits run on
// any thread. The connection attempts (failure count, CONNACK accounting,
// TLS reasons) are kept by cloud/mqtt_attempts.cpp, the status LED by
// cloud/status_led.cpp, the uplink messages by cloud/uplink_messages.cpp.
// The library's callbacks and the subscription are in mqtt_callbacks.cpp,
// the attempts over the broker list in mqtt_broker_list.cpp; the session
// record they share in mqtt_utils_internal.h.
#include "cloud/mqtt_utils.h"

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
#include "cloud/mqtt_utils_internal.h"
#include "cloud/net_helpers.h"
#include "cloud/status_led.h"
#include "cloud/uplink_buffer.h"
#include "cloud/uplink_messages.h"

using namespace mqtt_utils_internal;

namespace {

// The version text of the Paho library whose option structures this code was
// written and tested against (Debian's package 1.3.12 reports "1.3.11"). A
// library reporting another version is used all the same, with a warning.
const char kPahoBuiltVersion[] = "1.3.11";

}  // namespace

namespace mqtt_utils_internal {

session_state s;

}  // namespace mqtt_utils_internal

const mqtt_config_t *mqtt_utils_conf() {
  return s.mqtt_conf.load(std::memory_order_acquire);
}

const char *mqtt_utils_command_topic() {
  return s.command_topic;
}

const char *mqtt_utils_availability_topic() {
  return s.availability_topic;
}

void mqtt_utils_set_command_topic_for_tests(const char *topic) {
  (void)snprintf(s.command_topic, sizeof s.command_topic, "%s", topic);
}

const char *mqtt_utils_rc_text(int rc) {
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

int mqtt_utils_memory_check() {
  if (!s.large_message_seen.exchange(false))
    return 0;
  (void)malloc_trim(0);
  return 1;
}

// The broker URIs into the session record and the first one into uri
// (uri_size bytes), each logged, and whether each name resolved at the
// sign-in. Caller: mqtt_utils_init.
static void set_broker_uris(const mqtt_config_t *config, char *uri, size_t uri_size) {
  // The URIs carry the host names, not the addresses the sign-in resolved:
  // the library resolves a name at each TCP connection (a name that did not
  // resolve at start is tried again at each attempt, a moved one followed),
  // and with TLS checks the certificate against it. An address given as
  // the host is used as it is.
  const char *one_name = config->tls != 0                  ? config->tls_host
                         : g_settings.mqtt_hosts_count > 0 ? g_settings.mqtt_hosts[0].host
                                                           : g_settings.mqtt_host;
  if (one_name[0] == '\0')
    one_name = config->host;
  (void)snprintf(uri, uri_size, "%s://%s:%d", config->tls != 0 ? "ssl" : "tcp", one_name,
                 config->port);
  s.name_count = 1;
  (void)snprintf(s.names[0], sizeof s.names[0], "%s", one_name);
  s.server_count = 0;
  if (config->server_count >= 2) {
    // One URI per broker, in the order given: the library checks each
    // broker's certificate against the host of its own URI.
    s.server_count =
        config->server_count > kMqttServersMax ? kMqttServersMax : config->server_count;
    s.name_count = s.server_count;
    for (int i = 0; i < s.server_count; i++) {
      const mqtt_server_t &b = config->servers[i];
      const char *name = b.name[0] != '\0' ? b.name : b.host;
      (void)snprintf(s.server_uris[i], sizeof s.server_uris[i], "%s://%s:%d",
                     config->tls != 0 ? "ssl" : "tcp", name, b.port);
      (void)snprintf(s.names[i], sizeof s.names[i], "%s", name);
      s.server_uri_list[i] = s.server_uris[i];
      s.silent[i].store(false);
      station_log("mqtt url=%s\n", s.server_uris[i]);
    }
    (void)snprintf(uri, uri_size, "%s", s.server_uris[0]);
  } else {
    station_log("mqtt url=%s\n", uri);
  }
  // The sign-in resolved every name once and said which did not.
  for (int i = 0; i < s.name_count; i++) {
    char address[INET6_ADDRSTRLEN];
    s.name_resolves[i] = resolve_ipv4(s.names[i], address, sizeof address) == 0;
  }
  s.names_looked_at_failures = 0;
}

// Sets the client's callbacks. 0, or -2 when the library refused one (logged).
static int set_client_callbacks(mqtt_config_t *config) {
  int rc = MQTTAsync_setCallbacks(config->client, nullptr, mqtt_utils_connection_lost,
                                  mqtt_utils_message_arrived, mqtt_utils_delivery_complete);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callbacks, return code: %s\n", mqtt_utils_rc_text(rc));
    return -2;
  }
  rc = MQTTAsync_setConnected(config->client, nullptr, mqtt_utils_connected);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callback connect, return code: %s\n", mqtt_utils_rc_text(rc));
    return -2;
  }
  rc = MQTTAsync_setDisconnected(config->client, nullptr, mqtt_utils_disconnected);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callbacks disconnectcd, return code: %s\n",
                mqtt_utils_rc_text(rc));
    return -2;
  }
  rc =
      MQTTAsync_setUpdateConnectOptions(config->client, nullptr, mqtt_utils_update_connect_options);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to set callback update connect options, return code: %s\n",
                mqtt_utils_rc_text(rc));
    return -2;
  }
  return 0;
}

// The connect options in the session record (s.conn, with its will and TLS
// options) from config and the settings. Caller: mqtt_utils_init.
static void build_connect_options(const mqtt_config_t *config) {
  MQTTAsync_connectOptions &conn = s.conn;
  conn = MQTTAsync_connectOptions_initializer;
  conn.struct_version = 6;
  conn.keepAliveInterval = config->keepalive;
  conn.cleansession = 1;
  conn.maxInflight = 65535;
  s.will = MQTTAsync_willOptions_initializer;
  conn.will = nullptr;
  if (config->availability != 0) {
    // The broker says "offline" for the station when it goes without a word.
    s.will.topicName = s.availability_topic;
    s.will.message = "offline";
    s.will.qos = 1;
    s.will.retained = 1;
    conn.will = &s.will;
  }
  conn.username = config->username;
  conn.password = config->password;
  conn.connectTimeout = s.connect_timeout_s;  // 30 unless mqtt_connect_timeout_s says otherwise
  conn.retryInterval = 0;
  // The library copies the TLS and will options during the call and uses
  // its copies for every automatic reconnection.
  s.ssl = MQTTAsync_SSLOptions_initializer;
  conn.ssl = nullptr;
  if (config->tls != 0) {
    s.ssl.trustStore = config->tls_ca_file;  // null: the system's trust store
    s.ssl.keyStore = config->tls_cert_file;
    s.ssl.privateKey = config->tls_key_file;
    s.ssl.enableServerCertAuth = 1;  // verify the chain
    s.ssl.verify = 1;                // and the host name
    s.ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    s.ssl.ssl_error_cb = mqtt_tls_error_callback;
    s.ssl.ssl_error_context = nullptr;
    conn.ssl = &s.ssl;
  }
  conn.onSuccess = mqtt_utils_on_connect_success;
  conn.onFailure = mqtt_utils_on_connect_failure;
  conn.context = nullptr;
  conn.serverURIcount = 0;
  conn.serverURIs = nullptr;
  conn.MQTTVersion = config->mqtt_version;
  conn.automaticReconnect = 1;
  conn.minRetryInterval = 1;
  conn.maxRetryInterval = s.retry_max_s;  // 60 unless mqtt_retry_max_s says otherwise
  conn.binarypwd.len = 0;
  conn.binarypwd.data = nullptr;
  if (s.server_count >= 2) {
    conn.serverURIcount = s.server_count;
    conn.serverURIs = s.server_uri_list;
    conn.automaticReconnect = 0;  // the session starts every attempt (see the header)
    // The library forgets an attempt's failure callback once it has called
    // the success callback, and then does not report a lost connection
    // that leaves no broker to go on with; without a success callback it
    // reports every attempt that ends without a connection, the one that
    // goes on after a loss included.
    conn.onSuccess = nullptr;
    s.after_loss.store(false);
    s.attempt_due_ms.store(0);
    s.backoff_s.store(1);
    s.all_next.store(false);
    s.connecting_server.store(-1);
  }
}

int mqtt_utils_init(mqtt_config_t *config) {
  if (config == nullptr)
    return -1;
  log_library_version();
  MQTTAsync_setTraceCallback(mqtt_utils_trace_callback);
  MQTTAsync_setTraceLevel(static_cast<enum MQTTASYNC_TRACE_LEVELS>(config->trace_level));

  if (config->uplink_qos != 1)
    config->uplink_qos = 2;
  s.connect_timeout_s =
      g_settings.mqtt_connect_timeout_s > 0 ? g_settings.mqtt_connect_timeout_s : 30;
  s.retry_max_s = g_settings.mqtt_retry_max_s > 0 ? g_settings.mqtt_retry_max_s : 60;
  char uri[320];
  set_broker_uris(config, uri, sizeof uri);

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
  (void)snprintf(s.command_topic, sizeof s.command_topic, "iot/%s/%s/message/adviceDevice",
                 config->product_id, config->username);
  station_log("s.nativeInvokTopicName:%s\n", s.command_topic);
  (void)snprintf(s.availability_topic, sizeof s.availability_topic, "iot/%s/%s/availability",
                 config->product_id, config->username);

  MQTTAsync_createOptions create_opts = MQTTAsync_createOptions_initializer;
  create_opts.struct_version = 0;
  create_opts.sendWhileDisconnected = 0;
  // The library refuses a publish while this many wait in its own queue,
  // even while connected: room for the uplink buffer's whole window on top
  // of the 100 the station always had.
  create_opts.maxBufferedMessages =
      100 + (uplink_buffer_on() ? static_cast<int>(uplink_buffer_window()) : 0);
  int rc = MQTTAsync_createWithOptions(&config->client, uri, config->client_id,
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create_opts);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to create client, return code: %s\n", mqtt_utils_rc_text(rc));
    return -1;
  }
  // From here on the record is complete; other threads may publish through it.
  s.mqtt_conf.store(config, std::memory_order_release);

  if (set_client_callbacks(config) != 0)
    return -2;

  build_connect_options(config);
  mqtt_attempt_first();
  MQTTAsync_connectOptions first = s.conn;
  rc = MQTTAsync_connect(config->client, &first);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to start connect, return code %s\n", mqtt_utils_rc_text(rc));
    return -1;
  }
  return 0;
}
