// Settings of tagstation-web, the technician's page: one file of its own
// (default /etc/tagstation/web.conf), "key = value" lines, "#" comments,
// read by a strict parser: an unknown key, a key given twice, a value out
// of its range or a line that is not "key = value" stops the start with
// the file, line and reason.
//
// A kind of setting is a row of kWebKeys (web_settings.cpp).
#pragma once

#include <cstddef>

constexpr size_t kWebPathMax = 256;
constexpr size_t kWebHashMax = 256;
constexpr int kWebViewersMax = 3;  // of the station's four watch connections, one is ours

struct web_settings {
  char control_socket[kWebPathMax] = "/run/tagstation/control";
  char listen_address[64] = "127.0.0.1";
  int listen_port = 8080;
  char tls_cert[kWebPathMax] = "";
  char tls_key[kWebPathMax] = "";
  char password_hash[kWebHashMax] = "";  // a web_auth_hash line; empty: no password
  int max_viewers = 2;                   // live event streams at once
  int low_battery = 2600;                // battery value at or below which a tag is marked low
  int request_timeout_s = 10;            // an idle or slow connection is closed after this
};

// Reads `path` into *out (defaults first). Returns 0, or -1 with the reason
// in err ("PATH:LINE: why").
int web_settings_load(const char *path, web_settings *out, char *err, size_t err_size);

// True when the address is a loopback one (127.0.0.0/8 or ::1).
bool web_settings_loopback(const char *address);

// Checks the combination: another address than loopback needs TLS (both
// files) and a password. Returns 0, or -1 with the reason in err.
int web_settings_check(const web_settings &s, char *err, size_t err_size);
