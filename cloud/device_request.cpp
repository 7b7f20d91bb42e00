// The device service's request for a raw password. See device_request.h.
#include "cloud/device_request.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/child.h"
#include "base/json_utils.h"
#include "base/log.h"
#include "base/raii.h"
#include "base/settings.h"
#include "cloud/md5.h"

namespace {

// Appends text to conf as a quoted curl configuration string.
void append_quoted(std::string &conf, const char *text) {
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

// The request's JSON text as json-c writes it (spaced, what the digest
// signs) and the body sent (the same without spaces). Returns 0 or -1.
int device_request_texts(const char *devsn, char *spaced, size_t spaced_size, char *body,
                         size_t body_size) {
  memset(spaced, 0, spaced_size);
  {
    json_guard req(json_object_new_object());
    if (req.get() == nullptr) {
      station_log("json_object_new_object error\n");
      return -1;
    }
    (void)json_object_object_add(req.get(), "deviceId", json_object_new_string(devsn));
    (void)json_object_object_add(req.get(), "oldPassword",
                                 json_object_new_string(g_settings.old_password));
    const char *text = json_object_to_json_string(req.get());
    if (text == nullptr) {
      station_log("json_object_to_json_string error\n");
      return -1;
    }
    (void)snprintf(spaced, spaced_size, "%s", text);
  }
  (void)snprintf(body, body_size, "%s", spaced);
  md5_remove_spaces(body);
  return 0;
}

// curl's configuration on its standard input (so no secret shows in the
// process list): the app key and the request digest as headers, the body.
std::string device_request_config(const char *spaced, const char *body) {
  char signing[256];
  (void)snprintf(signing, sizeof signing, "%s",
                 (std::string(spaced) + g_settings.app_secret).c_str());
  char digest[256];
  memset(digest, 0, sizeof digest);
  (void)get_base64_md5_from_string(digest, sizeof digest, signing, strlen(signing));
  OPENSSL_cleanse(signing, sizeof signing);

  std::string conf;
  conf += "header = ";
  append_quoted(conf, (std::string("x-appKey:") + g_settings.app_key).c_str());
  conf += "\nheader = ";
  append_quoted(conf, (std::string("x-datadigest:") + digest).c_str());
  conf += "\ndata = ";
  append_quoted(conf, body);
  conf += "\n";
  OPENSSL_cleanse(digest, sizeof digest);
  return conf;
}

// Posts the request with curl. Writes the answer into answer (size bytes)
// and the HTTP status into *http_status (0 when none came); returns curl's
// exit status.
int device_request_post(std::string &conf, char *answer, size_t answer_size, int *http_status) {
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
                        "-w",
                        "\n%{http_code}",
                        "--url",
                        g_settings.device_service_url,
                        nullptr};
  station_log("send_request:%s\n", g_settings.device_service_url);
  memset(answer, 0, answer_size);
  // "-w" puts the HTTP status on a last line of its own.
  char status_line[16];
  memset(status_line, 0, sizeof status_line);
  child_io io{};
  io.input = conf.data();
  io.input_len = conf.size();
  io.output = answer;
  io.output_size = answer_size;
  io.tail = status_line;
  io.tail_size = sizeof status_line;
  int curl_rc = child_run(argv, &io);
  *http_status = 0;
  if (strlen(status_line) == 3) {
    for (const char *p = status_line; *http_status >= 0 && *p != '\0'; p++)
      *http_status = *p >= '0' && *p <= '9' ? *http_status * 10 + (*p - '0') : -1;
  }
  return curl_rc;
}

}  // namespace

int device_request_password(const char *devsn, char *answer, size_t answer_size, int *http_status,
                            int *curl_rc) {
  *http_status = 0;
  memset(answer, 0, answer_size);
  char spaced[256];
  char body[256];
  if (device_request_texts(devsn, spaced, sizeof spaced, body, sizeof body) != 0)
    return -1;
  std::string conf = device_request_config(spaced, body);
  *curl_rc = device_request_post(conf, answer, answer_size, http_status);
  OPENSSL_cleanse(conf.data(), conf.size());
  return 0;
}
