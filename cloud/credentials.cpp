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

#include <openssl/crypto.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/child.h"
#include "base/debug_print.h"
#include "base/json_utils.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/md5.h"
#include "cloud/mqtt_utils.h"
#include "version.h"

char softwareVersion[16] = TAGSTATION_VERSION;
char stationsn[16];
char productid[8] = "10045";
char mqttRawPassword[64];
char appKey[32];
char appSecret[64];
char getDevRawPasswordUrl[512];
char hostDomain[256];
std::atomic<int32_t> mqtt_port{1883};

void station_apply_settings() {
  (void)snprintf(productid, sizeof productid, "%s", g_settings.product_id);
  (void)snprintf(appKey, sizeof appKey, "%s", g_settings.app_key);
  (void)snprintf(appSecret, sizeof appSecret, "%s", g_settings.app_secret);
  (void)snprintf(getDevRawPasswordUrl, sizeof getDevRawPasswordUrl, "%s",
                 g_settings.device_service_url);
  (void)snprintf(hostDomain, sizeof hostDomain, "%s", g_settings.mqtt_host);
  mqtt_port.store(g_settings.mqtt_port);
}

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

  const char *argv[] = {"curl",
                        "-q",
                        "-K",
                        "-",
                        "-sS",
                        "--max-time",
                        "60",
                        "-X",
                        "POST",
                        "-H",
                        "Content-Type: application/json",
                        "--url",
                        getDevRawPasswordUrl,
                        nullptr};
  station_log("send_request:%s\n", getDevRawPasswordUrl);
  char answer[512];
  memset(answer, 0, sizeof answer);
  child_io io{};
  io.input = conf.data();
  io.input_len = conf.size();
  io.output = answer;
  io.output_size = sizeof answer;
  (void)child_run(argv, &io);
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
