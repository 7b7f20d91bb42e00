// Credentials and broker sign-in. See credentials.h.
//
// credentials_fetch_raw_password runs on the start-up thread, before "mqtt" exists: it asks
// the device service once for the raw MQTT password with the curl tool and
// keeps it in raw_password and in the file mqttRawPassword (owner-only,
// replaced atomically). thread_mqtt ("mqtt") runs mqtt_init: it forms the
// client identifier, derives the MQTT password, fills mqtt_config, resolves
// the broker and starts the session, then parks for the life of the process,
// waking once a second for the subscription retry of the session.
//
// curl runs without a shell. Its argument list, which every process on the
// board can read, carries only the method, the content type, the time bound,
// the status report format and the URL; the application key, the digest and
// the body (which holds the old password) reach it as a configuration on its
// standard input ("-K -"). "-q" comes first so that no .curlrc can change the
// request. curl writes the HTTP status on a last line of its own ("-w"), so
// only a successful answer (status 200, curl exit 0) is taken, and only a
// password that is a non-empty JSON string of printable characters is kept.
//
// A stored password that the broker refuses as not authorised five times in
// a row is renewed: the session asks for it (credentials_request_renewal) and
// the parked "mqtt" thread asks the device service (credentials_renewal_check).
// Only a new password from the service sets the stored one aside: it is
// kept as mqttRawPassword.refused, the new one is stored in its place and
// signed in with at the session's next attempt, in the same process. While
// the service cannot be reached (or answers nothing usable) the stored
// password stays in place and is used again: a broker that refused it for a
// while (an outage of its sign-in back end) accepts it again later, and a
// password that was set aside without a replacement would leave the station
// nothing to sign in with, reboot after reboot. A renewed password the broker
// refuses too gives way to the one set aside at its first refusal; the two
// alternate, and a renewal asks the service at most once in 10 minutes.
//
// The station never signs in with an empty raw password: without one (no
// file, and no answer from the device service or no device service set)
// mqtt_init says once what is missing and waits for the file, asking the
// service again every minute when it is set.
#include "cloud/credentials.h"

#include <openssl/crypto.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/child.h"
#include "base/clock.h"
#include "base/counters.h"
#include "base/file_io.h"
#include "base/json_utils.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/raii.h"
#include "base/settings.h"
#include "base/station_files.h"
#include "cloud/device_request.h"
#include "cloud/md5.h"
#include "cloud/mqtt_utils.h"

namespace {

// The identity (writer: start-up on the main thread; raw_password also
// "mqtt" on a renewal; readers: every thread through station_serial, the
// sign-in here).
struct identity_state {
  char stationsn[kStationSnSize];
  char raw_password[kRawPasswordSize];  // secret
  // Whether stationsn is final (writer: main, once; readers: the report
  // builders). The lock and condition only serve the builders that wait; the
  // flag alone orders stationsn for those that find it set.
  std::atomic<bool> ready{false};
  std::mutex lock;
  std::condition_variable known;
};

identity_state g_identity;

// The session record (writer: mqtt_init on "mqtt", before mqtt_utils_init
// creates the client; then the session through the address it was given).
mqtt_config_t mqtt_config;

}  // namespace

// Copies at most size - 1 bytes of src into dst and terminates it.
static void copy_text(char *dst, size_t size, const char *src);

const char *station_serial() {
  return g_identity.stationsn;
}

void station_serial_set(const char *sn) {
  memset(g_identity.stationsn, 0, sizeof g_identity.stationsn);
  copy_text(g_identity.stationsn, sizeof g_identity.stationsn, sn != nullptr ? sn : "");
}

void station_raw_password_set(const char *password) {
  OPENSSL_cleanse(g_identity.raw_password, sizeof g_identity.raw_password);
  copy_text(g_identity.raw_password, sizeof g_identity.raw_password,
            password != nullptr ? password : "");
}

const char *station_raw_password_for_tests() {
  return g_identity.raw_password;
}

void station_identity_publish() {
  {
    std::lock_guard<std::mutex> hold(g_identity.lock);
    g_identity.ready.store(true, std::memory_order_release);
  }
  g_identity.known.notify_all();
}

bool station_identity_ready() {
  return g_identity.ready.load(std::memory_order_acquire);
}

void station_identity_wait() {
  if (station_identity_ready())
    return;
  std::unique_lock<std::mutex> hold(g_identity.lock);
  g_identity.known.wait(hold, [] { return station_identity_ready(); });
}

void station_identity_reset() {
  std::lock_guard<std::mutex> hold(g_identity.lock);
  g_identity.ready.store(false, std::memory_order_release);
}

static void copy_text(char *dst, size_t size, const char *src) {
  if (size == 0)
    return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

int raw_password_from_answer(const char *answer, int http_status, char *out, size_t size) {
  if (out == nullptr || size == 0)
    return -1;
  memset(out, 0, size);
  if (http_status != 200) {
    station_log("device service answer refused: HTTP status %d\n", http_status);
    return -1;
  }
  json_guard top(json_parse_object_strict(answer));
  json_object *result = nullptr;
  json_object *password = nullptr;
  const char *why = nullptr;
  if (top.get() == nullptr) {
    why = "not a JSON object";
  } else if (!json_object_object_get_ex(top.get(), "result", &result) ||
             !json_object_is_type(result, json_type_object)) {
    why = "no result object";
  } else if (!json_object_object_get_ex(result, "password", &password) ||
             !json_object_is_type(password, json_type_string)) {
    why = "password is not a text";
  }
  if (why == nullptr) {
    const char *text = json_object_get_string(password);
    size_t len = static_cast<size_t>(json_object_get_string_len(password));
    bool printable = true;
    for (size_t i = 0; i < len; i++)
      printable = printable && text[i] >= 0x20 && text[i] <= 0x7E;
    if (len == 0) {
      why = "password is empty";
    } else if (len >= size) {
      why = "password is too long";
    } else if (!printable || strlen(text) != len) {
      why = "password holds characters that are not printable";
    } else if (strcmp(text, "null") == 0) {
      why = "password is the text null";
    } else {
      memcpy(out, text, len);
      out[len] = '\0';
    }
  }
  if (why != nullptr) {
    station_log("device service answer refused: %s\n", why);
    return -1;
  }
  return 0;
}

int credentials_replace_password(const char *fresh, int refusals) {
  if (fresh == nullptr || fresh[0] == '\0')
    return -1;
  // The whole stored file (it may hold more than a password when it is the
  // bad answer that was once stored), at most what the start reads of it.
  char old[sizeof g_identity.raw_password];
  size_t len = 0;
  const bool stored =
      station_read_file(kRawPasswordFile, old, sizeof old - 1, &len, nullptr) == 0 && len > 0;
  if (stored &&
      file_replace_atomic(kRefusedPasswordFile, old, static_cast<unsigned>(len), 0600) != 0) {
    OPENSSL_cleanse(old, sizeof old);
    station_log("stored raw password could not be set aside: %s\n", strerror(errno));
    return -1;
  }
  OPENSSL_cleanse(old, sizeof old);
  if (file_replace_atomic(kRawPasswordFile, fresh, static_cast<unsigned>(strlen(fresh)), 0600) !=
      0) {
    station_log("new raw password could not be stored: %s\n", strerror(errno));
    return -1;
  }
  if (stored) {
    station_log("stored raw password refused by the broker %d times, set aside as %s\n", refusals,
                kRefusedPasswordFile);
  }
  return 0;
}

// The renewal: asked for by the session (refusals in a row; 0: none) and
// carried out on "mqtt"; the MQTT password derived from a renewed raw
// password while it waits for the next attempt; and the trial of a password
// handed to the session, which ends with its first connection.
// Writers: the session (request), "mqtt" (renewal, ask_ms), the session
// (take); readers: the session.
struct renewal_state {
  std::atomic<int> refusals{0};
  std::mutex lock;
  char password[32];  // guarded by lock; secret
  bool waiting;       // guarded by lock
  // Whether the password last handed to the session is on trial, and the
  // count of connections when it was handed over.
  std::atomic<bool> on_trial{false};
  std::atomic<uint64_t> trial_connections{0};
  int64_t ask_ms;  // monotonic time of the last renewal that asked the service; 0: none
};
static renewal_state g_renewal;

void credentials_request_renewal(int refusals) {
  g_renewal.refusals.store(refusals > 0 ? refusals : 1);
}

int credentials_refusals_before_renewal() {
  if (g_renewal.on_trial.load() &&
      counter_get(g_counters.cloud_connections) == g_renewal.trial_connections.load())
    return 1;
  return kRefusalsBeforeSetAside;
}

bool credentials_device_service_set(char *missing, size_t size) {
  const struct {
    const char *name;
    const char *value;
  } needed[] = {
      {"device_service_url", g_settings.device_service_url},
      {"app_key", g_settings.app_key},
      {"app_secret", g_settings.app_secret},
  };
  std::string names;
  for (const auto &n : needed) {
    if (n.value[0] == '\0')
      names += std::string(names.empty() ? "" : ", ") + n.name;
  }
  if (missing != nullptr && size > 0)
    copy_text(missing, size, names.c_str());
  return names.empty();
}

// Asks the device service for the raw password of devsn. Returns 0 with the
// password in out (size bytes), or -1 (the reason logged, out emptied).
static int fetch_raw_password(const char *devsn, char *out, size_t size);

// The password set aside before (kRefusedPasswordFile) when it can be
// signed in with: not empty, printable, shorter than size and not `current`.
// Returns true with it in out.
static bool read_set_aside(const char *current, char *out, size_t size) {
  size_t len = 0;
  bool more = false;
  if (station_read_file(kRefusedPasswordFile, out, size - 1, &len, &more) != 0 || len == 0 ||
      more || strlen(out) != len) {
    OPENSSL_cleanse(out, size);
    return false;
  }
  bool printable = true;
  for (size_t i = 0; i < len; i++)
    printable = printable && out[i] >= 0x20 && out[i] <= 0x7E;
  if (!printable || strcmp(out, current) == 0) {
    OPENSSL_cleanse(out, size);
    return false;
  }
  return true;
}

// "time" or "times" after the count n.
static const char *times(int n) {
  return n == 1 ? "time" : "times";
}

// Makes `raw` the raw password and derives the MQTT password the session
// takes at its next attempt. "mqtt".
static void hand_over(const char *raw) {
  station_raw_password_set(raw);
  std::lock_guard<std::mutex> hold(g_renewal.lock);
  memset(g_renewal.password, 0, sizeof g_renewal.password);
  (void)hmacsha1(g_identity.raw_password, mqtt_config.client_id, g_renewal.password,
                 sizeof g_renewal.password);
  g_renewal.waiting = true;
}

// Goes back to the password set aside: it is stored again and the refused
// one set aside in its place (in this order: should the second write fail,
// both files hold the one the station goes back to). Returns 0, or -1 when
// the first write failed (the files are then unchanged). "mqtt".
static int go_back_to(const char *aside, const char *refused) {
  if (file_replace_atomic(kRawPasswordFile, aside, static_cast<unsigned>(strlen(aside)), 0600) !=
      0) {
    station_log("the raw password set aside could not be stored again: %s\n", strerror(errno));
    return -1;
  }
  if (file_replace_atomic(kRefusedPasswordFile, refused, static_cast<unsigned>(strlen(refused)),
                          0600) != 0) {
    station_log("the refused raw password could not be set aside: %s\n", strerror(errno));
  }
  return 0;
}

int credentials_renewal_check() {
  const int refusals = g_renewal.refusals.exchange(0);
  if (refusals == 0)
    return 0;
  const char *current = g_identity.raw_password;
  char aside[sizeof g_identity.raw_password];
  const bool have_aside = read_set_aside(current, aside, sizeof aside);
  char fresh[sizeof g_identity.raw_password];
  memset(fresh, 0, sizeof fresh);
  char why[160];
  memset(why, 0, sizeof why);
  char missing[64];
  const int64_t now = monotonic_ms();
  bool stored_fresh = false;
  if (!credentials_device_service_set(missing, sizeof missing)) {
    (void)snprintf(why, sizeof why, "there is no device service to ask (%s not set)", missing);
  } else if (g_renewal.ask_ms != 0 && now - g_renewal.ask_ms < kRenewalAskIntervalS * 1000LL) {
    (void)snprintf(why, sizeof why, "the device service was asked %lld s ago",
                   static_cast<long long>((now - g_renewal.ask_ms) / 1000));
  } else {
    g_renewal.ask_ms = now != 0 ? now : 1;
    if (fetch_raw_password(g_identity.stationsn, fresh, sizeof fresh) != 0) {
      (void)snprintf(why, sizeof why, "the device service gave no new one");
    } else if (strcmp(fresh, current) == 0) {
      (void)snprintf(why, sizeof why, "the device service gave the same one");
    } else if (have_aside && strcmp(fresh, aside) == 0) {
      (void)snprintf(why, sizeof why, "the device service gave the one set aside");
    } else if (credentials_replace_password(fresh, refusals) != 0) {
      (void)snprintf(why, sizeof why, "the new one could not be stored");
    } else {
      stored_fresh = true;
    }
  }
  if (stored_fresh) {
    hand_over(fresh);
    OPENSSL_cleanse(fresh, sizeof fresh);
    OPENSSL_cleanse(aside, sizeof aside);
    station_log("new raw password from the device service stored; the next sign-in uses it\n");
    return 1;
  }
  OPENSSL_cleanse(fresh, sizeof fresh);
  char refused[sizeof g_identity.raw_password];
  memcpy(refused, current, sizeof refused);
  if (have_aside && go_back_to(aside, refused) == 0) {
    hand_over(aside);
    OPENSSL_cleanse(aside, sizeof aside);
    OPENSSL_cleanse(refused, sizeof refused);
    station_log(
        "raw password refused by the broker %d %s and %s: going back to the one set aside, "
        "the refused one set aside as %s; the next sign-in uses it\n",
        refusals, times(refusals), why, kRefusedPasswordFile);
    return 1;
  }
  OPENSSL_cleanse(aside, sizeof aside);
  OPENSSL_cleanse(refused, sizeof refused);
  if (access(kRawPasswordFile, F_OK) == 0) {
    station_log("stored raw password refused by the broker %d %s and kept: %s; it is used again\n",
                refusals, times(refusals), why);
  } else {
    station_log(
        "raw password refused by the broker %d %s and kept: %s; it is used again (no file %s "
        "holds it)\n",
        refusals, times(refusals), why, kRawPasswordFile);
  }
  return -1;
}

int credentials_take_renewed_password(char *out, size_t size) {
  std::lock_guard<std::mutex> hold(g_renewal.lock);
  if (!g_renewal.waiting || out == nullptr || size == 0)
    return 0;
  g_renewal.waiting = false;
  copy_text(out, size, g_renewal.password);
  OPENSSL_cleanse(g_renewal.password, sizeof g_renewal.password);
  g_renewal.trial_connections.store(counter_get(g_counters.cloud_connections));
  g_renewal.on_trial.store(true);
  return static_cast<int>(strlen(out));
}

// Whether the line naming the missing device-service settings was written
// (it is written once per process). Writers: main (start-up), "mqtt".
static std::atomic<bool> g_no_service_said{false};
// Monotonic time the last request to the device service ended; 0: none yet.
// Writers: main (start-up, before "mqtt" exists), then "mqtt".
static std::atomic<int64_t> g_fetch_ms{0};

// "no file mqttRawPassword in <workdir>" or "the file mqttRawPassword in
// <workdir> is empty", into out.
static void describe_password_file(char *out, size_t size) {
  if (access(kRawPasswordFile, F_OK) == 0) {
    (void)snprintf(out, size, "the file %s in %s is empty", kRawPasswordFile, g_settings.workdir);
  } else {
    (void)snprintf(out, size, "no file %s in %s", kRawPasswordFile, g_settings.workdir);
  }
}

// Says once that there is no raw password and no device service to ask for
// one, naming the missing settings.
static void say_no_service(const char *missing) {
  if (g_no_service_said.exchange(true))
    return;
  char file[700];
  describe_password_file(file, sizeof file);
  station_log(
      "no raw MQTT password: %s and no device service to ask for one (%s not set); the station "
      "signs in once the file is there\n",
      file, missing);
}

int credentials_fetch_raw_password(const char *devsn) {
  char missing[64];
  if (!credentials_device_service_set(missing, sizeof missing)) {
    say_no_service(missing);
    return 0;
  }
  char password[sizeof g_identity.raw_password];
  if (fetch_raw_password(devsn, password, sizeof password) != 0)
    return 0;
  memcpy(g_identity.raw_password, password, sizeof g_identity.raw_password);
  OPENSSL_cleanse(password, sizeof password);
  return file_replace_atomic(kRawPasswordFile, g_identity.raw_password,
                             static_cast<unsigned>(strlen(g_identity.raw_password)), 0600);
}

// Before the sign-in: with no raw password (no file at start-up and none
// from the device service) the station does not sign in with an empty one.
// It says once what is missing and waits: for the file to appear (looked
// for every second), and, when the device service is set, for the service,
// asked again every kPasswordRetryS seconds. "mqtt".
static std::atomic<bool> g_waiting_for_password{false};

bool credentials_waiting_for_password() {
  return g_waiting_for_password.load();
}

static void wait_for_raw_password() {
  bool said = false;
  g_waiting_for_password.store(g_identity.raw_password[0] == '\0');
  struct clear_on_return {
    ~clear_on_return() {
      g_waiting_for_password.store(false);
    }
  } clear;
  while (g_identity.raw_password[0] == '\0') {
    char buf[sizeof g_identity.raw_password];
    size_t len = 0;
    if (station_read_file(kRawPasswordFile, buf, sizeof buf - 1, &len, nullptr) == 0 && len > 0) {
      station_raw_password_set(buf);
      OPENSSL_cleanse(buf, sizeof buf);
      station_log("saved mqttRawPassword loaded\n");
      return;
    }
    char missing[64];
    const bool service = credentials_device_service_set(missing, sizeof missing);
    const int64_t last = g_fetch_ms.load();
    if (service && (last == 0 || monotonic_ms() - last >= kPasswordRetryS * 1000LL)) {
      (void)credentials_fetch_raw_password(g_identity.stationsn);
      if (g_identity.raw_password[0] != '\0')
        return;
    }
    if (!service) {
      say_no_service(missing);
    } else if (!said) {
      char file[700];
      describe_password_file(file, sizeof file);
      station_log(
          "no raw MQTT password: %s and the device service gave none; it is asked again every "
          "%d s, and the station signs in once it has one\n",
          file, kPasswordRetryS);
    }
    said = true;
    pause_ms(1000);
  }
}

static int fetch_raw_password(const char *devsn, char *out, size_t size) {
  memset(out, 0, size);
  if (devsn == nullptr)
    devsn = "";
  station_log("devsn:%s\n", devsn);

  char answer[512];
  int http_status = 0;
  int curl_rc = 0;
  if (device_request_password(devsn, answer, sizeof answer, &http_status, &curl_rc) != 0)
    return -1;
  const int64_t done = monotonic_ms();
  g_fetch_ms.store(done != 0 ? done : 1);

  int got = -1;
  if (curl_rc != 0) {
    station_log("device service answer refused: curl status %d\n", curl_rc);
  } else {
    got = raw_password_from_answer(answer, http_status, out, size);
  }
  OPENSSL_cleanse(answer, sizeof answer);
  if (got != 0) {
    OPENSSL_cleanse(out, size);
    return -1;
  }
  return 0;
}

// The sign-in of this connection: the client id (stamped now), the user
// name and the password derived from the raw password, into mqtt_config.
static void config_sign_in() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  long ms = static_cast<long>(tv.tv_sec) * 1000L + static_cast<long>(tv.tv_usec) / 1000L;
  char client_id[256];
  memset(client_id, 0, sizeof client_id);
  (void)snprintf(client_id, sizeof client_id, "%s|signmethod=hmacsha1|timestamp=%ld",
                 g_identity.stationsn, ms);
  station_log("clientId:%s\n", client_id);

  char password[32];
  memset(password, 0, sizeof password);
  (void)hmacsha1(g_identity.raw_password, client_id, password, sizeof password);

  mqtt_config.trace_level = 4;
  mqtt_config.retained = 0;
  mqtt_config.port = g_settings.mqtt_port;  // or the first of mqtt_hosts, below
  mqtt_config.keepalive = g_settings.mqtt_keepalive_s;
  copy_text(mqtt_config.client_id, sizeof mqtt_config.client_id, client_id);
  char username[32];
  (void)snprintf(username, sizeof username, "%s", g_identity.stationsn);
  station_log("username:%s\n", username);
  (void)snprintf(mqtt_config.username, sizeof mqtt_config.username, "%s", username);
  (void)snprintf(mqtt_config.product_id, sizeof mqtt_config.product_id, "%s",
                 g_settings.product_id);
  (void)snprintf(mqtt_config.password, sizeof mqtt_config.password, "%s", password);
  OPENSSL_cleanse(password, sizeof password);
}

// The broker: mqtt_host and mqtt_port, or the first of mqtt_hosts; with
// two or more in mqtt_hosts every one of them, each resolved once here.
// Returns the broker's name (what TLS checks the certificate against).
static const char *config_brokers() {
  static_assert(kSettingsBrokersMax <= kMqttServersMax, "a broker list fits the record");
  const char *broker_name = g_settings.mqtt_host;
  if (g_settings.mqtt_hosts_count > 0) {
    broker_name = g_settings.mqtt_hosts[0].host;
    mqtt_config.port = g_settings.mqtt_hosts[0].port;
  }
  char host[16];
  memset(host, 0, sizeof host);
  (void)get_ip_by_domain(broker_name, host, sizeof host);
  (void)snprintf(mqtt_config.host, sizeof mqtt_config.host, "%s", host);
  mqtt_config.server_count = 0;
  if (g_settings.mqtt_hosts_count >= 2) {
    mqtt_config.server_count = g_settings.mqtt_hosts_count;
    for (int i = 0; i < g_settings.mqtt_hosts_count; i++) {
      mqtt_server_t &b = mqtt_config.servers[i];
      memset(host, 0, sizeof host);
      (void)get_ip_by_domain(g_settings.mqtt_hosts[i].host, host, sizeof host);
      copy_text(b.host, sizeof b.host, host);
      copy_text(b.name, sizeof b.name, g_settings.mqtt_hosts[i].host);
      b.port = g_settings.mqtt_hosts[i].port;
    }
  }
  return broker_name;
}

// The protocol version and the settings beyond plain TCP at QoS 2.
static void config_options(const char *broker_name) {
  mqtt_config.mqtt_version = 4;
  // Settings beyond plain TCP at QoS 2 without a will (all off by default).
  // The TLS texts point into g_settings, which does not change after start.
  if (g_settings.mqtt_tls != 0) {
    mqtt_config.tls = 1;
    copy_text(mqtt_config.tls_host, sizeof mqtt_config.tls_host, broker_name);
    if (g_settings.mqtt_ca_file[0] != '\0')
      mqtt_config.tls_ca_file = g_settings.mqtt_ca_file;
    if (g_settings.mqtt_cert_file[0] != '\0') {
      mqtt_config.tls_cert_file = g_settings.mqtt_cert_file;
      mqtt_config.tls_key_file = g_settings.mqtt_key_file;
    }
  }
  mqtt_config.uplink_qos = g_settings.mqtt_qos == 1 ? 1 : 2;
  mqtt_config.availability = g_settings.mqtt_availability != 0 ? 1 : 0;
}

// Parked for the life of the process; once a second the subscription
// retry, the memory after a large message and a renewal of the raw
// password are looked after (nothing ever posts the semaphore).
// With a broker list it also starts the attempt that is due, waking in
// time for it.
static void mqtt_park() {
  for (;;) {
    int64_t wait_ms = 1000;
    const int64_t due = mqtt_utils_list_attempt_due_ms();
    if (due != 0) {
      const int64_t left = due - monotonic_ms();
      wait_ms = left < 0 ? 0 : (left < wait_ms ? left : wait_ms);
    }
    struct timespec until {};
    (void)clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(wait_ms / 1000);
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (sem_clockwait(&mqtt_config.sem_connect, CLOCK_MONOTONIC, &until) == 0)
      break;
    (void)mqtt_utils_list_attempt_check(monotonic_ms());
    mqtt_utils_subscription_check(monotonic_ms());
    mqtt_utils_link_check(monotonic_ms());
    (void)mqtt_utils_memory_check();
    (void)credentials_renewal_check();
  }
}

int mqtt_init() {
  wait_for_raw_password();
  config_sign_in();
  const char *broker_name = config_brokers();
  config_options(broker_name);
  if (sem_init(&mqtt_config.sem_connect, 0, 0) != 0) {
    station_log("sem_connect init error\n");
    return 0;
  }
  if (mqtt_utils_init(&mqtt_config) < 0) {
    station_log("mqtt_utils_init error\n");
    return -1;
  }
  mqtt_park();
  return 0;
}

void *thread_mqtt(void *) {
  (void)prctl(PR_SET_NAME, "mqtt", 0, 0, 0);
  (void)mqtt_init();
  return nullptr;
}
