// Internals of the MQTT session, shared by its files:
//   mqtt_utils.cpp        the session record, the connect options, the broker
//                         list's URIs and mqtt_utils_init
//   mqtt_broker_list.cpp  the attempts over the broker list, the names' look
//                         and the return to the first broker
//   mqtt_callbacks.cpp    the library's callbacks, the subscription and its
//                         retry, the trace level of a session
// Only these files include it; everyone else calls mqtt_utils.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "cloud/mqtt_utils.h"

namespace mqtt_utils_internal {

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

// The one session record (defined in mqtt_utils.cpp).
extern session_state s;

// The session is down (lost, or ended to move to the first broker): the
// counters, the event ring, the uplink buffer and the trace level say so.
// Library threads.
void session_down();

}  // namespace mqtt_utils_internal
