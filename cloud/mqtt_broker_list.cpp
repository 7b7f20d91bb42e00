// The attempts over the broker list: an attempt from the first broker (or
// the ones that answered), the broker in use from the library's trace, the
// failure and due-time bookkeeping, the look at the brokers' names after a
// failed attempt and the return to the first broker (mqtt_prefer_first_s).
// Callers: the library's callbacks (library threads) and the parked "mqtt"
// thread (mqtt_utils_link_check, once a second). See mqtt_utils.h.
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
