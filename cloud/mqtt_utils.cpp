// MQTT session. See mqtt_utils.h.
//
// Threads: mqtt_utils_init runs once on "mqtt"; every callback runs on the
// Paho library's threads; the send helpers and the delivery waits run on
// any thread. The connection attempts (failure count, CONNACK accounting,
// TLS reasons) are kept by cloud/mqtt_attempts.cpp, the status LED by
// cloud/status_led.cpp, the uplink messages by cloud/uplink_messages.cpp.
//
// Refused subscriptions: a subscription the broker refuses (SUBACK 0x80) or
// that cannot be requested leaves the station connected but deaf. While the
// connection lasts it is tried again kSubscribeRetrySeconds after each
// refusal; the parked "mqtt" thread runs the check once a second
// (mqtt_utils_subscription_check).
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
#include "cloud/net_helpers.h"
#include "cloud/status_led.h"
#include "cloud/uplink_buffer.h"
#include "cloud/uplink_messages.h"

namespace {

// The version text of the Paho library whose option structures this code was
// written and tested against (Debian's package 1.3.12 reports "1.3.11"). A
// library reporting another version is used all the same, with a warning.
const char kPahoBuiltVersion[] = "1.3.11";

// The session's state (writers: mqtt_utils_init on "mqtt" before the client
// exists, then the library's callbacks; readers: any thread).
struct session_state {
  // Address of the session record once the client exists; null before.
  // Written once by mqtt_utils_init (release), read through mqtt_utils_conf.
  std::atomic<const mqtt_config_t *> mqtt_conf{nullptr};
  char command_topic[1024];      // "iot/<product>/<serial>/message/adviceDevice"
  char availability_topic[256];  // "iot/<product>/<serial>/availability"
  // The broker's grant below the asked QoS was logged on this connection.
  std::atomic<bool> grant_logged{false};
  // The session is connected (connected callback to connection loss), and the
  // monotonic time in ms of the last refused subscription (0: none pending).
  std::atomic<bool> session_connected{false};
  std::atomic<int64_t> subscribe_refused_ms{0};
  // A message over kLargeMessageBytes came since the last memory check.
  std::atomic<bool> large_message_seen{false};

  // Broker list (server_count of two or more; written by mqtt_utils_init
  // before the client exists, then read by every attempt): the server URIs
  // and the connect options each attempt starts from (the will and TLS
  // options they point to are here too).
  int server_count = 0;
  char server_uris[kMqttServersMax][320];
  char *server_uri_list[kMqttServersMax];
  MQTTAsync_connectOptions conn;
  MQTTAsync_willOptions will;
  MQTTAsync_SSLOptions ssl;
  // The schedule of the attempts (writers: the callbacks and the parked
  // "mqtt" thread; one attempt runs at a time): the connection was lost and
  // the library's attempt with the brokers after it has not ended; the
  // monotonic ms at which the next attempt is due (0: none); the wait after
  // the next attempt that reaches no broker.
  std::atomic<bool> after_loss{false};
  std::atomic<int64_t> attempt_due_ms{0};
  std::atomic<int> backoff_s{1};
  // The broker of the list the library connects or is connected to (from
  // its trace; -1: not known yet).
  std::atomic<int> current_server{-1};
  // The brokers' host names as given (one, or the list's): the URIs carry
  // them and the library resolves them at each TCP connection, so a name
  // that resolves late, or moves, is followed. Whether each resolved at the
  // last look (writer: "mqtt", mqtt_utils_link_check), and the failure
  // count that look was made at.
  int name_count = 0;
  char names[kMqttServersMax][256];
  bool name_resolves[kMqttServersMax];
  uint32_t names_looked_at_failures = 0;
  // The connect time-out (mqtt_connect_timeout_s) and the longest wait
  // between attempts (mqtt_retry_max_s), in seconds.
  int connect_timeout_s = 30;
  int retry_max_s = 60;
  // Brokers of the list that let an attempt run into the connect time-out
  // (they answered nothing): left out of the attempts while another broker
  // may answer (see list_attempt_start). The broker the library started to
  // connect to last and when (monotonic ms; -1: none since the last end).
  std::atomic<bool> silent[kMqttServersMax];
  std::atomic<int> connecting_server{-1};
  std::atomic<int64_t> connecting_ms{0};
  // The last attempt with the silent brokers left out reached none: the
  // next one tries every broker.
  std::atomic<bool> all_next{false};
  // When the session last connected (monotonic ms; for the return to the
  // first broker).
  std::atomic<int64_t> connected_ms{0};
  // The return to the first broker (mqtt_prefer_first_s; "mqtt" only): the
  // connection it is planned for (its connected_ms) and when it is due;
  // and the move under way (set by "mqtt", cleared by the disconnection's
  // callback).
  int64_t prefer_for_ms = 0;
  int64_t prefer_due_ms = 0;
  std::atomic<bool> moving_to_first{false};
  char *attempt_uri_list[kMqttServersMax];
  // A renewed MQTT password (secret), once there is one: every later
  // attempt signs in with it. Guarded by password_lock.
  std::mutex password_lock;
  char renewed_password[sizeof mqtt_config_t::password];
  bool renewed = false;
};

session_state s;

}  // namespace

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

// Starts an attempt over the broker list, from the first broker. Runs on a
// library thread (after a lost connection) or on "mqtt" (a due attempt); one
// attempt runs at a time. A refused start counts as an attempt that reached
// no broker.
static void list_attempt_start(bool after_loss) {
  const mqtt_config_t *conf = s.mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr || s.server_count < 2)
    return;
  MQTTAsync_connectOptions conn = s.conn;
  // The brokers that answered nothing last time are left out while another
  // may answer: the library goes on after a lost connection with the
  // brokers after the lost one in the list of the attempt that connected,
  // and a silent one there would cost the connect time-out again at every
  // loss. Once an attempt without them reached none, the next tries every
  // broker, the silent ones last.
  const bool all = s.all_next.load();
  int n = 0;
  for (int i = 0; i < s.server_count; i++) {
    if (!s.silent[i].load())
      s.attempt_uri_list[n++] = s.server_uris[i];
  }
  const int answering = n;
  if (all || answering == 0) {
    for (int i = 0; i < s.server_count; i++) {
      if (s.silent[i].load())
        s.attempt_uri_list[n++] = s.server_uris[i];
    }
  }
  conn.serverURIs = s.attempt_uri_list;
  conn.serverURIcount = n;
  s.connecting_server.store(-1);
  {
    std::lock_guard<std::mutex> hold(s.password_lock);
    char fresh[sizeof s.renewed_password];
    if (mqtt_attempt_next(fresh, sizeof fresh, after_loss) > 0) {
      memcpy(s.renewed_password, fresh, sizeof s.renewed_password);
      s.renewed = true;
    }
    OPENSSL_cleanse(fresh, sizeof fresh);
    if (s.renewed)
      conn.password = s.renewed_password;  // copied by the library during the call
  }
  const int rc = MQTTAsync_connect(conf->client, &conn);
  if (rc != MQTTASYNC_SUCCESS) {
    station_log("mqtt: failed to start connect, return code %s\n", mqtt_utils_rc_text(rc));
    mqtt_utils_on_connect_failure(nullptr, nullptr);
  }
}

// The TCP connection the library started last over the broker list has
// ended without a session (it moved on to the next broker, or the attempt
// failed): a broker that took the whole connect time-out answered nothing,
// and is marked silent. Library threads.
static void connecting_ended(int64_t now_ms) {
  const int server = s.connecting_server.exchange(-1);
  if (server < 0 || server >= s.server_count)
    return;
  // The library checks the time-out on its own timer, so the end comes a
  // little after it; a refused or reset connection ends at once.
  const int64_t took = now_ms - s.connecting_ms.load();
  const int64_t limit = static_cast<int64_t>(s.connect_timeout_s) * 1000 - 1000;
  if (took < (limit > 500 ? limit : 500) || s.silent[server].exchange(true))
    return;
  station_log(
      "mqtt: broker %d of %d, %s, answered nothing within %d s: tried only when no other "
      "answers\n",
      server + 1, s.server_count, s.server_uris[server], s.connect_timeout_s);
}

void mqtt_utils_note_server_trace(const char *line) {
  const char *p =
      line != nullptr && s.server_count >= 2 ? strstr(line, kMqttConnectingMark) : nullptr;
  if (p == nullptr)
    return;
  p += sizeof kMqttConnectingMark - 1;
  const char *scheme = strstr(p, "://");
  const char *space = strchr(p, ' ');
  if (scheme != nullptr && (space == nullptr || scheme < space))
    p = scheme + 3;
  const size_t len = space != nullptr && space > p ? static_cast<size_t>(space - p) : strlen(p);
  for (int i = 0; i < s.server_count; i++) {
    const char *hostport = strstr(s.server_uris[i], "://");
    hostport = hostport != nullptr ? hostport + 3 : s.server_uris[i];
    if (strlen(hostport) == len && memcmp(hostport, p, len) == 0) {
      s.current_server.store(i);
      connecting_ended(monotonic_ms());  // the library moved on from the broker before
      s.connecting_ms.store(monotonic_ms());
      s.connecting_server.store(i);
      return;
    }
  }
}

int mqtt_utils_current_server() {
  return s.server_count >= 2 ? s.current_server.load() : -1;
}

int mqtt_utils_list_attempt_failed() {
  if (s.server_count < 2)
    return 0;
  connecting_ended(monotonic_ms());
  if (s.after_loss.exchange(false)) {
    // The brokers after the lost one did not answer: the others are tried
    // at once, from the first, counted with the loss.
    list_attempt_start(true);
    return 1;
  }
  s.all_next.store(true);
  const int wait = s.backoff_s.load();
  s.backoff_s.store(wait * 2 > s.retry_max_s ? s.retry_max_s : wait * 2);
  station_log("mqtt: no broker of the list reached, next attempt in %d s\n", wait);
  const int64_t due = monotonic_ms() + static_cast<int64_t>(wait) * 1000;
  s.attempt_due_ms.store(due != 0 ? due : 1);
  return 1;
}

int mqtt_utils_list_attempt_check(int64_t now_ms) {
  int64_t due = s.attempt_due_ms.load();
  if (due == 0 || now_ms < due)
    return 0;
  if (!s.attempt_due_ms.compare_exchange_strong(due, 0))
    return 0;
  list_attempt_start(false);
  return 1;
}

int64_t mqtt_utils_list_attempt_due_ms() {
  return s.attempt_due_ms.load();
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

// The session is down (lost, or ended to move to the first broker).
static void session_down() {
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

// ---- Names and the return to the first broker ("mqtt", once a second) ----

// After each failed attempt, while not connected: says which broker name
// stopped or started to resolve (the library resolves them itself at each
// TCP connection; this look only puts the name in the log, once per change).
static void names_check() {
  const uint32_t failures = mqtt_connect_failures();
  if (s.session_connected.load() || failures == 0) {
    s.names_looked_at_failures = 0;
    return;
  }
  if (failures == s.names_looked_at_failures)
    return;
  s.names_looked_at_failures = failures;
  for (int i = 0; i < s.name_count; i++) {
    char address[INET6_ADDRSTRLEN];
    const bool resolves = resolve_ipv4(s.names[i], address, sizeof address) == 0;
    if (resolves == s.name_resolves[i])
      continue;
    s.name_resolves[i] = resolves;
    if (resolves) {
      station_log("mqtt: broker name \"%.253s\" resolves now, to %s\n", s.names[i], address);
    } else {
      station_log(
          "gethostbyname error: \"%.253s\" does not resolve; tried again at each "
          "connection attempt\n",
          s.names[i]);
    }
  }
}

// Whether a TCP connection to host:port is made within timeout_ms (the
// first broker answers again). "mqtt" only.
static bool broker_answers(const char *host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char service[16];
  (void)snprintf(service, sizeof service, "%d", port);
  addrinfo *res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr)
    return false;
  bool ok = false;
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
    }
    (void)close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

void mqtt_utils_moved_disconnect(void *, MQTTAsync_successData *) {
  if (!s.moving_to_first.exchange(false))
    return;
  session_down();
  // Planned: not a failure. The attempt starts from the first broker.
  mqtt_attempt_planned();
  s.silent[0].store(false);
  s.after_loss.store(false);
  list_attempt_start(true);
}

static void moved_disconnect_failed(void *context, MQTTAsync_failureData *) {
  mqtt_utils_moved_disconnect(context, nullptr);
}

// With mqtt_prefer_first_s and a list: once the session has been on another
// broker for that long (plus up to half of it more, drawn per connection,
// so that a fleet does not move at once) and the first broker takes a TCP
// connection, the session is ended and made again from the first broker:
// one reconnection.
static void prefer_first_check(int64_t now_ms) {
  const int32_t prefer_s = g_settings.mqtt_prefer_first_s;
  const mqtt_config_t *conf = s.mqtt_conf.load(std::memory_order_acquire);
  if (prefer_s <= 0 || conf == nullptr || s.server_count < 2 || !s.session_connected.load() ||
      s.current_server.load() <= 0 || s.moving_to_first.load()) {
    return;
  }
  const int64_t since = s.connected_ms.load();
  if (since != s.prefer_for_ms) {
    static unsigned int seed =
        static_cast<unsigned int>(now_ms) ^ static_cast<unsigned int>(getpid());
    const int64_t spread_ms = static_cast<int64_t>(prefer_s) * 500;
    const int64_t jitter_ms = spread_ms > 0 ? rand_r(&seed) % (spread_ms + 1) : 0;
    s.prefer_for_ms = since;
    s.prefer_due_ms = since + static_cast<int64_t>(prefer_s) * 1000 + jitter_ms;
  }
  if (now_ms < s.prefer_due_ms)
    return;
  const int probe_ms = s.connect_timeout_s * 1000 < 5000 ? s.connect_timeout_s * 1000 : 5000;
  if (!broker_answers(s.names[0], conf->servers[0].port, probe_ms)) {
    s.prefer_due_ms = now_ms + static_cast<int64_t>(prefer_s) * 1000;  // look again later
    return;
  }
  const int on = s.current_server.load();
  station_log("mqtt: back to broker 1 of %d, %s, after %lld s on broker %d (mqtt_prefer_first_s)\n",
              s.server_count, s.server_uris[0], static_cast<long long>((now_ms - since) / 1000),
              on + 1);
  s.moving_to_first.store(true);
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 1000;
  d.onSuccess = mqtt_utils_moved_disconnect;
  d.onFailure = moved_disconnect_failed;
  if (MQTTAsync_disconnect(conf->client, &d) != MQTTASYNC_SUCCESS) {
    s.moving_to_first.store(false);
    s.prefer_due_ms = now_ms + static_cast<int64_t>(prefer_s) * 1000;
  }
}

void mqtt_utils_link_check(int64_t now_ms) {
  names_check();
  prefer_first_check(now_ms);
}
