// MQTT connection attempts. See mqtt_attempts.h.
//
// Threads: every function runs on the Paho library's threads (callbacks),
// mqtt_attempt_first once on "mqtt" before the client connects. The state
// below is this file's own; the session reaches it only through the calls
// of mqtt_attempts.h.
#include "cloud/mqtt_attempts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "base/board.h"
#include "base/counters.h"
#include "base/log.h"
#include "base/settings.h"
#include "cloud/credentials.h"
#include "cloud/mqtt_utils.h"
#include "cloud/uplink_buffer.h"

namespace {

// The state of the connection attempts (writers and readers: the library's
// threads, in this file).
struct attempts_state {
  // Connection failures since the last successful connection.
  std::atomic<uint32_t> connect_failure_times{0};
  // The current connection attempt (or the established connection) has been
  // counted as a failure already.
  std::atomic<bool> attempt_reported{false};
  // A TCP connection of an attempt was started (the library's trace) and
  // the attempt has not succeeded since.
  std::atomic<bool> attempt_in_flight{false};
  // The current attempt's CONNACK has been accounted, and the sign-ins
  // refused as not authorised in a row (attempts without a CONNACK and other
  // return codes end a row).
  std::atomic<bool> attempt_connack_seen{false};
  std::atomic<int> refused_in_a_row{0};

  // TLS reasons in the library's trace (reset per attempt).
  //
  // The broker's refusal of the station (a client certificate from a CA it
  // does not trust, none where it requires one) comes as a fatal TLS alert.
  // Under TLS 1.3 the handshake is complete on the station's side before the
  // broker has checked the certificate, so the alert arrives on the first
  // read after CONNECT; OpenSSL then reports nothing and the library only
  // "TCP connect completion failure". Its trace shows the alert ("SSL alert
  // read:fatal:unknown CA"), which is logged once per attempt.
  std::atomic<bool> alert_logged{false};
  // The TLS handshake of this attempt completed, and a reason was logged for
  // it. When the broker closes at once after the handshake, the station's
  // CONNECT may meet the closed socket before the alert is read: the attempt
  // then fails with no reason at all, and one line says what is likely.
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> tls_reason_logged{false};
  // The library checks the broker's certificate for the host name first and,
  // when that fails and the host is an address, for the address, silently.
  // So its "X509_check_host for hostname <address> failed" line precedes
  // every good connection to a broker given by address. For an address the
  // line is held: a CONNECT next means the address matched (nothing is
  // logged), an alert written or the attempt's end means it did not (one
  // line saying so).
  std::atomic<bool> address_check_pending{false};
};

attempts_state s;

// The library's trace line of a PUBLISH sent or received, payload included.
constexpr char kPublishMark[] = "PUBLISH msgid: ";

}  // namespace

uint32_t mqtt_connect_failures() {
  return s.connect_failure_times.load();
}

void mqtt_connect_failures_reset_for_tests() {
  s.connect_failure_times.store(0);
}

void mqtt_connect_failures_set_for_tests(uint32_t n) {
  s.connect_failure_times.store(n);
}

static bool host_is_address(const char *host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Alert descriptions that are about the station's certificate.
constexpr const char *kCertificateAlerts[] = {
    "unknown CA",          "bad certificate",     "certificate required",    "certificate unknown",
    "certificate expired", "certificate revoked", "unsupported certificate", "access denied",
};

// The host name the library checks in the broker's certificate: the host of
// the broker of the list it connects to, or the one broker's.
static const char *tls_host_now(const mqtt_config_t *conf) {
  if (conf == nullptr)
    return "";
  const int server = mqtt_utils_current_server();
  return server >= 0 ? conf->servers[server].name : conf->tls_host;
}

// The session runs over a broker list (two or more brokers).
static bool over_a_list() {
  const mqtt_config_t *conf = mqtt_utils_conf();
  return conf != nullptr && conf->server_count >= 2;
}

static void address_check_failed() {
  if (!s.address_check_pending.exchange(false))
    return;
  s.tls_reason_logged.store(true);
  station_log("mqtt: tls: the broker's certificate does not name the address %s\n",
              tls_host_now(mqtt_utils_conf()));
}

// An attempt ends without a connection: after a completed handshake with no
// reason logged, says that the broker closed without one.
static void tls_attempt_failed() {
  address_check_failed();
  if (!s.handshake_done.exchange(false) || s.tls_reason_logged.exchange(true))
    return;
  const mqtt_config_t *conf = mqtt_utils_conf();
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
    s.handshake_done.store(true);
  if (s.address_check_pending.load()) {
    if (strstr(message, "-> CONNECT") != nullptr) {
      s.address_check_pending.store(false);  // matched by address
    } else if (strstr(message, "SSL alert write") != nullptr) {
      address_check_failed();
    }
  }
  if (strstr(message, "X509_check_host for hostname") != nullptr) {
    if (host_is_address(tls_host_now(conf))) {
      s.address_check_pending.store(true);
      return;
    }
    s.tls_reason_logged.store(true);
    station_log("mqtt: tls: %.400s\n", message);
    return;
  }
  if (strstr(message, "SSLSocket error") != nullptr) {
    s.tls_reason_logged.store(true);
    station_log("mqtt: tls: %.400s\n", message);
    return;
  }
  static const char kAlert[] = "SSL alert read:fatal:";
  const char *alert = strstr(message, kAlert);
  if (alert == nullptr || s.alert_logged.exchange(true))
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
  s.tls_reason_logged.store(true);
  station_log("mqtt: tls: the broker refused the handshake: %.100s%s\n", alert, hint);
}

// Accounts the CONNACK return code of the current attempt, once per attempt:
// asks for a renewal of the raw password at every
// credentials_refusals_before_renewal()-th refusal (4 or 5) in a row.
static void account_connack(int code) {
  if (s.attempt_connack_seen.exchange(true))
    return;
  if (code != 4 && code != 5) {
    s.refused_in_a_row.store(0);
    return;
  }
  const int refused = s.refused_in_a_row.fetch_add(1) + 1;
  if (refused % credentials_refusals_before_renewal() == 0)
    credentials_request_renewal(refused);
}

// A new attempt starts: one that ended without a CONNACK ends a row.
static void start_attempt() {
  tls_attempt_failed();  // the attempt before ended without a connection
  s.alert_logged.store(false);
  s.handshake_done.store(false);
  s.tls_reason_logged.store(false);
  if (!s.attempt_connack_seen.exchange(false))
    s.refused_in_a_row.store(0);
}

// Counts the current attempt as failed once.
static void report_failed_attempt() {
  tls_attempt_failed();
  if (s.attempt_reported.exchange(true))
    return;
  mqtt_net_failure(&s.connect_failure_times);
}

int mqtt_tls_error_callback(const char *str, size_t len, void *) {
  while (len > 0 && (str[len - 1] == '\n' || str[len - 1] == '\r'))
    len--;
  s.tls_reason_logged.store(true);
  station_log("mqtt: tls: %.*s\n", static_cast<int>(len > 400 ? 400 : len), str);
  return 0;
}

// The decimal number right after `mark` in line, of at most max_digits
// digits (*digits: how many were read); -1 when the mark is absent or no
// digit follows it.
static long number_after(const char *line, const char *mark, int max_digits, int *digits) {
  const char *p = line != nullptr ? strstr(line, mark) : nullptr;
  *digits = 0;
  if (p == nullptr)
    return -1;
  p += strlen(mark);
  long n = 0;
  for (; *p >= '0' && *p <= '9' && *digits < max_digits; p++, ++*digits)
    n = n * 10 + (*p - '0');
  return *digits > 0 ? n : -1;
}

int mqtt_connack_code_from_trace(const char *line) {
  int digits = 0;
  const long code = number_after(line, "<- CONNACK rc: ", 3, &digits);
  return code >= 0 && code <= 255 ? static_cast<int>(code) : -1;
}

int mqtt_pubrel_id_from_trace(const char *line) {
  int digits = 0;
  const long id = number_after(line, "-> PUBREL msgid: ", 6, &digits);
  return digits < 6 && id >= 1 && id <= 65535 ? static_cast<int>(id) : -1;
}

void mqtt_net_failure(std::atomic<uint32_t> *count) {
  (void)board_status_led(false);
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

void mqtt_utils_on_connect_failure(void *, MQTTAsync_failureData *response) {
  // A refusal by CONNACK carries its return code (1..5); other failures
  // carry negative library codes.
  if (response != nullptr && response->code > 0 && response->code <= 5)
    account_connack(response->code);
  // With a broker list the session starts the next attempt, which counts
  // this one (mqtt_attempt_next), as the library's own retries are counted:
  // so a renewed password comes before the count.
  tls_attempt_failed();
  if (mqtt_utils_list_attempt_failed() == 0)
    report_failed_attempt();
}

// The library starts a TCP connection (its trace line kMqttConnectingMark): the
// attempt before it, when one was on the way and nothing counted it, failed
// silently and counts now (a success would have ended the retries). Its TLS
// reason, if any, goes before its count.
static void connection_started() {
  // Over a broker list the library connects to each broker in turn within
  // one attempt, and the session starts every attempt itself: those are
  // counted where they start (mqtt_attempt_next).
  if (over_a_list())
    return;
  if (s.attempt_in_flight.exchange(true) && !s.attempt_reported.load()) {
    tls_attempt_failed();
    mqtt_net_failure(&s.connect_failure_times);
  }
  s.attempt_reported.store(false);
}

// Library traces stay out of the log. A CONNACK's return code is noted;
// with TLS on, the library's own reasons for refusing a broker's
// certificate (host name check, handshake errors) and the broker's reason
// for refusing the station (its alert) are logged, so that a refused
// connection says why.
void mqtt_utils_trace_callback(enum MQTTASYNC_TRACE_LEVELS, char *message) {
  // A PUBLISH line carries the message's payload, whose text is anyone's:
  // no mark is read from it.
  if (message != nullptr && strstr(message, kPublishMark) != nullptr)
    return;
  int code = mqtt_connack_code_from_trace(message);
  if (code >= 0)
    account_connack(code);
  if (message != nullptr && strstr(message, kMqttConnectingMark) != nullptr) {
    mqtt_utils_note_server_trace(message);
    connection_started();
  }
  const int released = mqtt_pubrel_id_from_trace(message);
  if (released > 0)
    uplink_buffer_released(released);
  const mqtt_config_t *conf = mqtt_utils_conf();
  if (message == nullptr || conf == nullptr || conf->tls == 0)
    return;
  tls_trace_line(conf, message);
}

int mqtt_attempt_next(char *out, size_t size, bool after_loss) {
  // A renewed raw password (the stored one was refused): this attempt signs
  // in with it. The refusals before came with CONNACKs, so the network is
  // not what failed; the failure count starts again with the new password.
  const int len = out != nullptr ? credentials_take_renewed_password(out, size) : 0;
  if (len > 0) {
    station_log("mqtt: signing in with the renewed raw password\n");
    s.connect_failure_times.store(0);
    s.attempt_reported.store(false);
    s.refused_in_a_row.store(0);
    start_attempt();
    return len;
  }
  // The loss was counted and stays the count of this attempt too.
  if (after_loss && s.attempt_reported.load()) {
    start_attempt();
    return 0;
  }
  // Over a broker list each call is an attempt the session starts once the
  // one before it has ended: that one failed (a success stops them), and its
  // TLS reason, if any, goes before its count.
  if (over_a_list() && !s.attempt_reported.exchange(false)) {
    tls_attempt_failed();
    mqtt_net_failure(&s.connect_failure_times);
  }
  // Otherwise nothing is counted here: the library calls this on every tick
  // of its retry timer, also while the attempt before is still waiting for
  // its TCP connection (across a silent partition every 3 s of a connect
  // that lasts longer), so each call is not an attempt. The attempt that
  // failed silently is counted when the next one connects
  // (connection_started).
  start_attempt();
  return 0;
}

int mqtt_utils_update_connect_options(void *, MQTTAsync_connectData *data) {
  char renewed[sizeof mqtt_config_t::password];
  const int len = mqtt_attempt_next(data != nullptr ? renewed : nullptr, sizeof renewed);
  void *copy = len > 0 ? MQTTAsync_malloc(static_cast<size_t>(len) + 1) : nullptr;
  if (copy != nullptr) {
    memcpy(copy, renewed, static_cast<size_t>(len) + 1);
    data->binarypwd.data = copy;  // the library frees it
    data->binarypwd.len = len;
  }
  OPENSSL_cleanse(renewed, sizeof renewed);
  return copy != nullptr ? 1 : 0;
}

void mqtt_attempt_first() {
  s.attempt_reported.store(false);
  s.attempt_in_flight.store(false);
  s.attempt_connack_seen.store(false);
}

void mqtt_attempt_connected() {
  s.connect_failure_times.store(0);
  s.attempt_reported.store(false);
  s.attempt_in_flight.store(false);
  s.handshake_done.store(false);  // this attempt succeeded
  s.refused_in_a_row.store(0);
}

void mqtt_attempt_lost() {
  report_failed_attempt();
}

void mqtt_attempt_planned() {
  s.attempt_reported.store(true);
}
