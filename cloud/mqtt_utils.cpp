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
// CONNACK of each attempt is accounted; at every fifth refusal with code 4 or
// 5 (bad user name or password, not authorised) in a row a renewal of the
// raw password is asked for (see credentials.cpp); a renewed password is
// handed to the library before its next attempt (update-connect-options).
//
// Refused subscriptions: a subscription the broker refuses (SUBACK 0x80) or
// that cannot be requested leaves the station connected but deaf. While the
// connection lasts it is tried again kSubscribeRetrySeconds after each
// refusal; the parked "mqtt" thread runs the check once a second
// (mqtt_utils_subscription_check).
#include "cloud/mqtt_utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/board.h"
#include "base/child.h"
#include "base/counters.h"
#include "base/debug_print.h"
#include "base/pause.h"
#include "base/queue.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/credentials.h"
#include "cloud/uplink_buffer.h"

mqtt_config_t mqtt_config;
std::atomic<mqtt_config_t *> mqtt_conf{nullptr};
char nativeInvokTopicName[1024];
char availabilityTopicName[256];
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
// The broker's grant below the asked QoS was logged on this connection.
static std::atomic<bool> grant_logged{false};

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

// TLS reasons in the library's trace (library thread; reset per attempt).
//
// The broker's refusal of the station (a client certificate from a CA it
// does not trust, none where it requires one) comes as a fatal TLS alert.
// Under TLS 1.3 the handshake is complete on the station's side before the
// broker has checked the certificate, so the alert arrives on the first read
// after CONNECT; OpenSSL then reports nothing and the library only "TCP
// connect completion failure". Its trace shows the alert ("SSL alert
// read:fatal:unknown CA"), which is logged once per attempt.
static std::atomic<bool> alert_logged{false};
// The TLS handshake of this attempt completed, and a reason was logged for
// it. When the broker closes at once after the handshake, the station's
// CONNECT may meet the closed socket before the alert is read: the attempt
// then fails with no reason at all, and one line says what is likely.
static std::atomic<bool> handshake_done{false};
static std::atomic<bool> tls_reason_logged{false};
// The library checks the broker's certificate for the host name first and,
// when that fails and the host is an address, for the address, silently. So
// its "X509_check_host for hostname <address> failed" line precedes every
// good connection to a broker given by address. For an address the line is
// held: a CONNECT next means the address matched (nothing is logged), an
// alert written or the attempt's end means it did not (one line saying so).
static std::atomic<bool> address_check_pending{false};

static bool host_is_address(const char *host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Alert descriptions that are about the station's certificate.
constexpr const char *kCertificateAlerts[] = {
    "unknown CA",          "bad certificate",     "certificate required",    "certificate unknown",
    "certificate expired", "certificate revoked", "unsupported certificate", "access denied",
};

static void address_check_failed() {
  if (!address_check_pending.exchange(false))
    return;
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  tls_reason_logged.store(true);
  station_log("mqtt: tls: the broker's certificate does not name the address %s\n",
              conf != nullptr ? conf->tls_host : "");
}

// An attempt ends without a connection: after a completed handshake with no
// reason logged, says that the broker closed without one.
static void tls_attempt_failed() {
  address_check_failed();
  if (!handshake_done.exchange(false) || tls_reason_logged.exchange(true))
    return;
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  const bool has_cert = conf != nullptr && conf->tls_cert_file != nullptr;
  station_log(
      "mqtt: tls: the broker closed the connection after the handshake without a reason the "
      "station could read %s\n",
      has_cert ? "(a client certificate it does not accept, mqtt_cert_file, is the usual cause)"
               : "(the station has no client certificate, mqtt_cert_file; the broker may "
                 "require one)");
}

static void tls_trace_line(const mqtt_config_t *conf, const char *message) {
  if (strstr(message, "SSL negotiation finished successfully") != nullptr)
    handshake_done.store(true);
  if (address_check_pending.load()) {
    if (strstr(message, "-> CONNECT") != nullptr) {
      address_check_pending.store(false);  // matched by address
    } else if (strstr(message, "SSL alert write") != nullptr) {
      address_check_failed();
    }
  }
  if (strstr(message, "X509_check_host for hostname") != nullptr) {
    if (host_is_address(conf->tls_host)) {
      address_check_pending.store(true);
      return;
    }
    tls_reason_logged.store(true);
    station_log("mqtt: tls: %.400s\n", message);
    return;
  }
  if (strstr(message, "SSLSocket error") != nullptr) {
    tls_reason_logged.store(true);
    station_log("mqtt: tls: %.400s\n", message);
    return;
  }
  static const char kAlert[] = "SSL alert read:fatal:";
  const char *alert = strstr(message, kAlert);
  if (alert == nullptr || alert_logged.exchange(true))
    return;
  alert += sizeof kAlert - 1;
  // OpenSSL 3.0 names no "certificate required" (TLS 1.3): "unknown".
  const char *hint = "";
  if (conf->tls_cert_file == nullptr) {
    hint = " (the station has no client certificate, mqtt_cert_file; the broker may require one)";
  } else {
    for (const char *a : kCertificateAlerts) {
      if (strcmp(alert, a) == 0)
        hint = " (the station's client certificate, mqtt_cert_file, was not accepted)";
    }
  }
  tls_reason_logged.store(true);
  station_log("mqtt: tls: the broker refused the handshake: %.100s%s\n", alert, hint);
}

// The current attempt's CONNACK has been accounted, and the sign-ins
// refused as not authorised in a row (attempts without a CONNACK and other
// return codes end a row).
static std::atomic<bool> attempt_connack_seen{false};
static std::atomic<int> refused_in_a_row{0};

// Accounts the CONNACK return code of the current attempt, once per attempt:
// asks for a renewal of the raw password at every kRefusalsBeforeSetAside-th
// refusal (4 or 5) in a row.
static void account_connack(int code) {
  if (attempt_connack_seen.exchange(true))
    return;
  if (code != 4 && code != 5) {
    refused_in_a_row.store(0);
    return;
  }
  const int refused = refused_in_a_row.fetch_add(1) + 1;
  if (refused % kRefusalsBeforeSetAside == 0)
    credentials_request_renewal(refused);
}

// A new attempt starts: one that ended without a CONNACK ends a row.
static void start_attempt() {
  tls_attempt_failed();  // the attempt before ended without a connection
  alert_logged.store(false);
  handshake_done.store(false);
  tls_reason_logged.store(false);
  if (!attempt_connack_seen.exchange(false))
    refused_in_a_row.store(0);
}

// Counts the current attempt as failed once.
static void report_failed_attempt() {
  tls_attempt_failed();
  if (attempt_reported.exchange(true))
    return;
  mqtt_net_failure(&connect_failure_times);
}

// OpenSSL's reasons for a refused TLS handshake, as the library hands them.
static int tls_error_callback(const char *str, size_t len, void *) {
  while (len > 0 && (str[len - 1] == '\n' || str[len - 1] == '\r'))
    len--;
  tls_reason_logged.store(true);
  station_log("mqtt: tls: %.*s\n", static_cast<int>(len > 400 ? 400 : len), str);
  return 0;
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

// Notes a refused subscription for the retry, while connected.
static void subscription_refused() {
  if (!session_connected.load())
    return;
  int64_t now = monotonic_ms();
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
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (mqtt_utils_subscribe(conf, nativeInvokTopicName, conf != nullptr ? conf->uplink_qos : 2) !=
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

  if (config->uplink_qos != 1)
    config->uplink_qos = 2;
  char uri[320];
  if (config->tls != 0) {
    // The host name itself, not its address: the library verifies the
    // certificate's names against the host of the URI.
    (void)snprintf(uri, sizeof uri, "ssl://%s:%d", config->tls_host, config->port);
  } else {
    (void)snprintf(uri, sizeof uri, "tcp://%s:%d", config->host, config->port);
  }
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
  (void)snprintf(availabilityTopicName, sizeof availabilityTopicName, "iot/%s/%s/availability",
                 config->product_id, config->username);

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
  MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
  conn.will = nullptr;
  if (config->availability != 0) {
    // The broker says "offline" for the station when it goes without a word.
    will.topicName = availabilityTopicName;
    will.message = "offline";
    will.qos = 1;
    will.retained = 1;
    conn.will = &will;
  }
  conn.username = config->username;
  conn.password = config->password;
  conn.connectTimeout = 30;
  conn.retryInterval = 0;
  // The library copies the TLS and will options during the call and uses
  // its copies for every automatic reconnection.
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  conn.ssl = nullptr;
  if (config->tls != 0) {
    ssl.trustStore = config->tls_ca_file;  // null: the system's trust store
    ssl.keyStore = config->tls_cert_file;
    ssl.privateKey = config->tls_key_file;
    ssl.enableServerCertAuth = 1;  // verify the chain
    ssl.verify = 1;                // and the host name
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    ssl.ssl_error_cb = tls_error_callback;
    ssl.ssl_error_context = nullptr;
    conn.ssl = &ssl;
  }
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
  if (config == nullptr)
    return MQTTASYNC_FAILURE;
  return mqtt_utils_send(config, topic, qos, config->retained, payload, len, nullptr);
}

int mqtt_utils_send(mqtt_config_t *config, const char *topic, int qos, int retained,
                    const char *payload, int len, MQTTAsync_token *token) {
  if (config == nullptr || topic == nullptr || payload == nullptr || len < 0) {
    return MQTTASYNC_FAILURE;
  }
  // The library copies the options and payload during the call.
  MQTTAsync_responseOptions opts = config->pub_opts;
  int rc = MQTTAsync_send(config->client, topic, len, payload, qos, retained, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    count_add(g_counters.publish_failures);
    station_log("mqtt: failed to start publish, return code %s\n", rc_text(rc));
  } else if (token != nullptr) {
    *token = opts.token;
  }
  return rc;
}

// Step of the delivery waits: short against the reply's round trip, long
// enough that a wait costs nothing measurable.
static constexpr int kDeliveryPollMs = 5;

int mqtt_utils_wait_delivered(MQTTAsync_token token, int timeout_ms) {
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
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
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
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

void mqtt_utils_announce_offline() {
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr || conf->availability == 0)
    return;
  MQTTAsync_token token = 0;
  if (mqtt_utils_send(conf, availabilityTopicName, 1, 1, "offline", 7, &token) != 0)
    return;
  if (mqtt_utils_wait_delivered(token, kRebootDeliveryWaitMs) != 0)
    station_log("mqtt: \"offline\" not confirmed by the broker in time\n");
}

// Nagle's algorithm holds a small segment while an earlier one is not yet
// acknowledged. After the station's PUBCOMP of a command, the reply's PUBLISH
// would wait for the broker's (delayed, ~40 ms) TCP ACK of that PUBCOMP, so
// every reply to the cloud took ~40 ms longer than the broker hop. Paho C
// 1.3.12 never sets TCP_NODELAY and has no option for it, so the station sets
// it itself, on every connection, on the socket(s) connected to the broker:
// found among the process's descriptors by type (stream) and peer address.
static bool same_peer(const sockaddr_storage &peer, const addrinfo *want) {
  for (const addrinfo *a = want; a != nullptr; a = a->ai_next) {
    if (a->ai_family != peer.ss_family)
      continue;
    if (a->ai_family == AF_INET) {
      auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
      auto *w = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
      if (p->sin_port == w->sin_port && p->sin_addr.s_addr == w->sin_addr.s_addr)
        return true;
    } else if (a->ai_family == AF_INET6) {
      auto *p = reinterpret_cast<const sockaddr_in6 *>(&peer);
      auto *w = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
      if (p->sin6_port == w->sin6_port &&
          memcmp(&p->sin6_addr, &w->sin6_addr, sizeof p->sin6_addr) == 0) {
        return true;
      }
    }
  }
  return false;
}

int mqtt_utils_broker_nodelay(const mqtt_config_t *config) {
  if (config == nullptr)
    return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char port[16];
  (void)snprintf(port, sizeof port, "%d", config->port);
  const char *host = config->tls != 0 ? config->tls_host : config->host;
  addrinfo *want = nullptr;
  if (getaddrinfo(host, port, &hints, &want) != 0 || want == nullptr)
    return 0;
  int set = 0;
  DirGuard dir(opendir("/proc/self/fd"));
  if (dir != nullptr) {
    const int own = dirfd(dir.get());
    for (dirent *e = readdir(dir.get()); e != nullptr; e = readdir(dir.get())) {
      char *end = nullptr;
      long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own)
        continue;
      int type = 0;
      socklen_t len = sizeof type;
      if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
          type != SOCK_STREAM) {
        continue;
      }
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
          !same_peer(peer, want)) {
        continue;
      }
      int one = 1;
      if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
        set++;
    }
  }
  freeaddrinfo(want);
  if (set == 0)
    station_log("mqtt: warning: broker socket not found, TCP_NODELAY not set\n");
  return set;
}

void mqtt_net_failure(std::atomic<uint32_t> *count) {
  (void)board_system("echo 0 > /sys/class/gpio/gpio113/value");
  gauge_set(g_counters.cloud_connected, 0);
  if (count == nullptr)
    return;
  count_add(g_counters.cloud_connection_failures);
  uint32_t now = count->fetch_add(1) + 1;
  station_log("mqtt net failure_times = %d\n", static_cast<int>(now));
  // mqtt_reboot_failures: 5 unless the operator chose otherwise; 0 never.
  const int32_t limit = g_settings.mqtt_reboot_failures;
  if (limit > 0 && now >= static_cast<uint32_t>(limit))
    (void)board_system("reboot");
}

// The trace callback needs the library's protocol lines only while a
// session is being set up: the CONNACK code and the TLS handshake's reasons.
// Once connected, every packet would still be formatted (time stamp
// included) and handed to the callback to be dropped, four times per QoS 2
// message, so the level goes up to errors for the session and back to the
// configured level when the link drops, before the library reconnects.
static void trace_for_session(bool connected) {
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr)
    return;
  int level = conf->trace_level;
  if (connected && level < MQTTASYNC_TRACE_ERROR)
    level = MQTTASYNC_TRACE_ERROR;
  MQTTAsync_setTraceLevel(static_cast<enum MQTTASYNC_TRACE_LEVELS>(level));
}

void mqtt_utils_connection_lost(void *, char *) {
  trace_for_session(false);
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
  handshake_done.store(false);  // this attempt succeeded
  count_add(g_counters.cloud_connections);
  gauge_set(g_counters.cloud_connected_since, getCurrentTime());
  gauge_set(g_counters.cloud_connected, 1);
  refused_in_a_row.store(0);
  subscribe_refused_ms.store(0);
  session_connected.store(true);
  trace_for_session(true);
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  (void)mqtt_utils_broker_nodelay(conf);
  grant_logged.store(false);
  if (conf != nullptr && conf->availability != 0)
    (void)mqtt_utils_send(conf, availabilityTopicName, 1, 1, "online", 6, nullptr);
  // Kept messages go out first, before the station report below.
  uplink_buffer_link_up();
  if (mqtt_utils_subscribe(conf, nativeInvokTopicName, conf != nullptr ? conf->uplink_qos : 2) !=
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

// A broker that grants less than asked would leave the station's QoS 2
// publishes unacknowledged (or drop the session over them): say so, once per
// connection, with the setting that fits the broker.
void mqtt_utils_on_subscribe_success(void *, MQTTAsync_successData *response) {
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (response == nullptr || conf == nullptr)
    return;
  const int granted = response->alt.qos;
  if (granted >= conf->uplink_qos || grant_logged.exchange(true))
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
              rc_text(response != nullptr ? response->code : MQTTASYNC_FAILURE));
  subscription_refused();
}

// Library traces stay out of the log. A CONNACK's return code is noted;
// with TLS on, the library's own reasons for refusing a broker's
// certificate (host name check, handshake errors) and the broker's reason
// for refusing the station (its alert) are logged, so that a refused
// connection says why.
void mqtt_utils_trace_callback(enum MQTTASYNC_TRACE_LEVELS, char *message) {
  int code = mqtt_connack_code_from_trace(message);
  if (code >= 0)
    account_connack(code);
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (message == nullptr || conf == nullptr || conf->tls == 0)
    return;
  tls_trace_line(conf, message);
}

int mqtt_utils_update_connect_options(void *, MQTTAsync_connectData *data) {
  // A renewed raw password (the stored one was refused): this attempt signs
  // in with it. The refusals before came with CONNACKs, so the network is
  // not what failed; the failure count starts again with the new password.
  char renewed[sizeof mqtt_config.password];
  const int len = data != nullptr ? credentials_take_renewed_password(renewed, sizeof renewed) : 0;
  void *copy = len > 0 ? MQTTAsync_malloc(static_cast<size_t>(len) + 1) : nullptr;
  if (copy != nullptr) {
    memcpy(copy, renewed, static_cast<size_t>(len) + 1);
    data->binarypwd.data = copy;  // the library frees it
    data->binarypwd.len = len;
  }
  OPENSSL_cleanse(renewed, sizeof renewed);
  if (copy != nullptr) {
    station_log("mqtt: signing in with the renewed raw password\n");
    connect_failure_times.store(0);
    attempt_reported.store(false);
    refused_in_a_row.store(0);
    start_attempt();
    return 1;
  }
  // A new attempt starts; the one before it failed (a success stops retries).
  // Its TLS reason, if any, goes before its count.
  if (!attempt_reported.exchange(false)) {
    tls_attempt_failed();
    mqtt_net_failure(&connect_failure_times);
  }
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
static int publish_json(mqtt_config_t *conf, const char *topic, json_object *obj,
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
                        const char *productId) {
  (void)mqtt_service_reply_tracked(deviceId, messageId, msg, success, productId, nullptr);
}

int mqtt_service_reply_tracked(const char *deviceId, const char *messageId, const char *msg,
                               int success, const char *, MQTTAsync_token *token) {
  station_log("%s\n", "mqtt_service_reply");
  command_log_result(messageId, msg);
  mqtt_config_t *conf = mqtt_conf.load(std::memory_order_acquire);
  if (conf == nullptr && !uplink_buffer_on())
    return -1;
  const char *product = conf != nullptr ? conf->product_id : productid;
  JsonGuard obj(json_object_new_object());
  if (obj.get() == nullptr) {
    station_log("json_object_new_object error\n");
    return -1;
  }
  add_string(obj.get(), "deviceId", deviceId);
  add_string(obj.get(), "messageId", messageId);
  add_string(obj.get(), "msg", msg);
  (void)json_object_object_add(obj.get(), "success", json_object_new_boolean(success != 0));
  add_string(obj.get(), "productId", product);
  char topic[128];
  (void)snprintf(topic, sizeof topic, "iot/%s/adviceDevice/reply", product);
  int rc = publish_json(conf, topic, obj.get(), token);
  count_add(g_counters.replies_published, rc == 0 ? 1 : 0);
  return rc;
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
