// Credentials and broker sign-in. See credentials.h.
//
// getDevRawPassword runs on the start-up thread, before "mqtt" exists: it asks
// the device service once for the raw MQTT password with the curl tool and
// keeps it in mqttRawPassword and in the file mqttRawPassword (owner-only,
// replaced atomically). thread_mqtt ("mqtt") runs mqtt_init: it forms the
// client identifier, derives the MQTT password, fills mqtt_config, resolves
// the broker and starts the session, then parks for the life of the process.
//
// curl runs without a shell. Its argument list, which every process on the
// board can read, carries only the method, the content type, the time bound
// and the URL; the application key, the digest and the body (which holds the
// old password) reach it as a configuration on its standard input ("-K -").
// "-q" comes first so that no .curlrc can change the request.
#include "cloud/credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/station.h"
#include "app/threads.h"
#include "base/debug_print.h"
#include "base/json_utils.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/md5.h"
#include "cloud/mqtt_utils.h"

extern char **environ;

// Copies at most size - 1 bytes of src into dst and terminates it.
static void copy_text(char *dst, size_t size, const char *src) {
  if (size == 0)
    return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Appends text to conf as a quoted curl configuration string.
static void append_quoted(std::string &conf, const char *text) {
  conf += '"';
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\r' || *p == '\n')
      continue;  // a header or body never spans lines
    if (*p == '"' || *p == '\\')
      conf += '\\';
    conf += *p;
  }
  conf += '"';
}

// Runs curl with argv, writes conf to its standard input and reads the first
// line of its standard output (at most size - 1 bytes) into answer, which the
// caller zero-filled; the rest of the output is read and dropped so curl
// never blocks on a full pipe. Waits for curl to end. Leaves answer empty when
// curl cannot be started.
static void run_curl(char *const argv[], const std::string &conf, char *answer, size_t size) {
  int in_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    return;
  FdGuard in_parent(in_pair[0]);
  FdGuard in_child(in_pair[1]);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    return;
  FdGuard out_parent(out_pipe[0]);
  FdGuard out_child(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return;
  (void)posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  (void)posix_spawn_file_actions_adddup2(&actions, out_child.get(), 1);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, "curl", &actions, nullptr, argv, environ);
  (void)posix_spawn_file_actions_destroy(&actions);
  in_child.reset();
  out_child.reset();
  if (err != 0)
    return;

  // MSG_NOSIGNAL: a curl that ended early must not take the station down.
  size_t done = 0;
  while (done < conf.size()) {
    ssize_t n = send(in_parent.get(), conf.data() + done, conf.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  in_parent.reset();

  size_t used = 0;
  bool line_done = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_parent.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n && !line_done; i++) {
      if (buf[i] == '\n' || used + 1 >= size) {
        line_done = true;
        // A line end is kept as fgets would keep it; the JSON reader ignores it.
        if (buf[i] == '\n' && used + 1 < size)
          answer[used++] = '\n';
        break;
      }
      answer[used++] = buf[i];
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int getDevRawPassword(const char *devsn) {
  if (devsn == nullptr)
    devsn = "";
  station_log("devsn:%s\n", devsn);

  char spaced[256];
  memset(spaced, 0, sizeof spaced);
  {
    JsonGuard req(json_object_new_object());
    if (req.get() == nullptr) {
      station_log("json_object_new_object error\n");
      return 0;
    }
    (void)json_object_object_add(req.get(), "deviceId", json_object_new_string(devsn));
    (void)json_object_object_add(req.get(), "oldPassword",
                                 json_object_new_string(g_settings.old_password));
    const char *text = json_object_to_json_string(req.get());
    if (text == nullptr) {
      station_log("json_object_to_json_string error\n");
      return 0;
    }
    (void)snprintf(spaced, sizeof spaced, "%s", text);
  }
  char body[256];
  (void)snprintf(body, sizeof body, "%s", spaced);
  removeSpaces(body);

  char signing[256];
  copy_text(signing, sizeof signing, (std::string(spaced) + appSecret).c_str());
  char digest[256];
  memset(digest, 0, sizeof digest);
  (void)get_base64_md5_from_string(digest, sizeof digest, signing, strlen(signing));
  OPENSSL_cleanse(signing, sizeof signing);

  std::string conf;
  conf += "header = ";
  append_quoted(conf, (std::string("x-appKey:") + appKey).c_str());
  conf += "\nheader = ";
  append_quoted(conf, (std::string("x-datadigest:") + digest).c_str());
  conf += "\ndata = ";
  append_quoted(conf, body);
  conf += "\n";
  OPENSSL_cleanse(digest, sizeof digest);

  char a_curl[] = "curl";
  char a_q[] = "-q";
  char a_k[] = "-K";
  char a_stdin[] = "-";
  char a_silent[] = "-sS";
  char a_max[] = "--max-time";
  char a_60[] = "60";
  char a_x[] = "-X";
  char a_post[] = "POST";
  char a_h[] = "-H";
  char a_type[] = "Content-Type: application/json";
  char a_url[] = "--url";
  char *argv[] = {a_curl,
                  a_q,
                  a_k,
                  a_stdin,
                  a_silent,
                  a_max,
                  a_60,
                  a_x,
                  a_post,
                  a_h,
                  a_type,
                  a_url,
                  getDevRawPasswordUrl,
                  nullptr};
  station_log("send_request:%s\n", getDevRawPasswordUrl);
  char answer[512];
  memset(answer, 0, sizeof answer);
  run_curl(argv, conf, answer, sizeof answer);
  OPENSSL_cleanse(conf.data(), conf.size());

  char result[256];
  memset(result, 0, sizeof result);
  char wrapped[256];
  memset(wrapped, 0, sizeof wrapped);
  if (get_string_from_json_string_by_key_unescape(answer, "result", result, sizeof result) == 0) {
    copy_text(wrapped, sizeof wrapped, (std::string("{") + result + "}").c_str());
    (void)get_string_from_json_string_by_key_unescape(wrapped, "password", mqttRawPassword,
                                                      sizeof mqttRawPassword);
  }
  OPENSSL_cleanse(answer, sizeof answer);
  OPENSSL_cleanse(result, sizeof result);
  OPENSSL_cleanse(wrapped, sizeof wrapped);
  if (mqttRawPassword[0] == '\0')
    return 0;
  return file_replace_atomic("mqttRawPassword", mqttRawPassword,
                             static_cast<unsigned>(strlen(mqttRawPassword)), 0600);
}

int mqtt_init() {
  struct timeval tv {};
  station_gettimeofday(&tv);
  long ms = static_cast<long>(tv.tv_sec) * 1000L + static_cast<long>(tv.tv_usec) / 1000L;
  char client_id[256];
  memset(client_id, 0, sizeof client_id);
  (void)snprintf(client_id, sizeof client_id, "%s|signmethod=hmacsha1|timestamp=%ld", stationsn,
                 ms);
  station_log("clientId:%s\n", client_id);

  char password[32];
  memset(password, 0, sizeof password);
  (void)hmacsha1(mqttRawPassword, client_id, password, sizeof password);

  mqtt_config.trace_level = 4;
  mqtt_config.retained = 0;
  mqtt_config.port = mqtt_port.load();
  mqtt_config.keepalive = 30;
  copy_text(mqtt_config.client_id, sizeof mqtt_config.client_id, client_id);
  char username[32];
  (void)snprintf(username, sizeof username, "%s", stationsn);
  station_log("username:%s\n", username);
  (void)snprintf(mqtt_config.username, sizeof mqtt_config.username, "%s", username);
  (void)snprintf(mqtt_config.product_id, sizeof mqtt_config.product_id, "%s", productid);
  (void)snprintf(mqtt_config.password, sizeof mqtt_config.password, "%s", password);
  OPENSSL_cleanse(password, sizeof password);

  char host[16];
  memset(host, 0, sizeof host);
  (void)get_ip_by_domain(hostDomain, host, sizeof host);
  (void)snprintf(mqtt_config.host, sizeof mqtt_config.host, "%s", host);

  mqtt_config.mqtt_version = 4;
  mqtt_config.will_topic = nullptr;
  mqtt_config.will_message = nullptr;
  mqtt_config.will_qos = 2;
  mqtt_config.will_retained = 0;
  mqtt_config.ssl_enable = 0;
  mqtt_config.ssl_ca_path = nullptr;
  mqtt_config.ssl_key_store = nullptr;
  mqtt_config.ssl_trust_store = nullptr;
  mqtt_config.ssl_private_key = nullptr;
  mqtt_config.ssl_private_key_password = nullptr;
  mqtt_config.ssl_cipher_list = nullptr;
  // Settings beyond plain TCP at QoS 2 without a will (all off by default).
  // The TLS texts point into g_settings, which does not change after start.
  if (g_settings.mqtt_tls != 0) {
    mqtt_config.ssl_enable = 1;
    copy_text(mqtt_config.tls_host, sizeof mqtt_config.tls_host, hostDomain);
    if (g_settings.mqtt_ca_file[0] != '\0')
      mqtt_config.ssl_trust_store = g_settings.mqtt_ca_file;
    if (g_settings.mqtt_cert_file[0] != '\0') {
      mqtt_config.ssl_key_store = g_settings.mqtt_cert_file;
      mqtt_config.ssl_private_key = g_settings.mqtt_key_file;
    }
  }
  mqtt_config.uplink_qos = g_settings.mqtt_qos == 1 ? 1 : 2;
  mqtt_config.availability = g_settings.mqtt_availability != 0 ? 1 : 0;

  if (sem_init(&mqtt_config.sem_connect, 0, 0) != 0) {
    station_log("sem_connect init error\n");
    return 0;
  }
  if (mqtt_utils_init(&mqtt_config) < 0) {
    station_log("mqtt_utils_init error\n");
    return -1;
  }
  for (;;) {
    if (sem_wait(&mqtt_config.sem_connect) == 0)
      break;
  }
  return 0;
}

void *thread_mqtt(void *) {
  (void)prctl(PR_SET_NAME, "mqtt", 0, 0, 0);
  (void)mqtt_init();
  return nullptr;
}
