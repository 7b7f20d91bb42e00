// The checks of the station settings that need the whole file read: the
// broker list against mqtt_host and mqtt_port, and the TLS files (they open,
// the client key is private and belongs to the certificate). Called by
// settings_load (settings.cpp). See settings.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/raii.h"
#include "base/settings.h"
#include "base/settings_file.h"
#include "base/settings_internal.h"

using namespace settings_internal;

namespace {

// A TLS file given with mqtt_tls = on must open now, not at the first
// connection; the client key must not be readable by anyone but its owner.
int check_tls_file(const char *path, int lineno, const char *key, const char *file, bool secret,
                   char *err, size_t errlen) {
  if (file[0] == '\0')
    return 0;
  fd_guard fd(open(file, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    (void)snprintf(err, errlen, "settings %s line %d: %s: cannot open %s: %s", path, lineno, key,
                   file, strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    (void)snprintf(err, errlen, "settings %s line %d: %s: %s is not a regular file", path, lineno,
                   key, file);
    return -1;
  }
  if (st.st_size > kSettingsTlsFileMaxBytes) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: %s: %s is %lld bytes, more than the %ld MiB a TLS file "
                   "may have",
                   path, lineno, key, file, static_cast<long long>(st.st_size),
                   kSettingsTlsFileMaxBytes / (1024 * 1024));
    return -1;
  }
  if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: %s: %s must be readable by its owner only (mode %03o; "
                   "chmod 600)",
                   path, lineno, key, file, static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  return 0;
}

// A key with a pass phrase is not read: the station has none to give (and
// libcrypto's default would ask on the terminal).
int no_pass_phrase(char *, int, int, void *) {
  return 0;
}

// The client certificate (the first in its file) and the client key must be
// PEM and belong together; otherwise every TLS handshake would fail, without
// a word from the library.
int check_tls_pair(const char *path, int cert_line, int key_line, char *err, size_t errlen) {
  x509_guard cert;
  pkey_guard key;
  {
    file_guard f(fopen(g_settings.mqtt_cert_file, "re"));
    if (f != nullptr)
      cert.reset(PEM_read_X509(f.get(), nullptr, no_pass_phrase, nullptr));
  }
  {
    file_guard f(fopen(g_settings.mqtt_key_file, "re"));
    if (f != nullptr)
      key.reset(PEM_read_PrivateKey(f.get(), nullptr, no_pass_phrase, nullptr));
  }
  ERR_clear_error();
  if (cert == nullptr) {
    (void)snprintf(err, errlen, "settings %s line %d: mqtt_cert_file: no PEM certificate in %s",
                   path, cert_line, g_settings.mqtt_cert_file);
    return -1;
  }
  if (key == nullptr) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: mqtt_key_file: no PEM private key without pass phrase "
                   "in %s",
                   path, key_line, g_settings.mqtt_key_file);
    return -1;
  }
  const int match = X509_check_private_key(cert.get(), key.get());
  ERR_clear_error();
  if (match != 1) {
    (void)snprintf(err, errlen,
                   "settings %s line %d: mqtt_key_file: the key in %s does not belong to the "
                   "certificate in %s (mqtt_cert_file)",
                   path, key_line, g_settings.mqtt_key_file, g_settings.mqtt_cert_file);
    return -1;
  }
  return 0;
}

}  // namespace

// mqtt_hosts names every broker with its port: mqtt_host or mqtt_port beside
// it would be ignored, so they are refused.
int settings_internal::check_brokers(const char *path, const int *key_line, char *err,
                                     size_t errlen) {
  if (g_settings.mqtt_hosts_count == 0)
    return 0;
  const int hosts_line = line_of(key_line, "mqtt_hosts");
  const int host_line = line_of(key_line, "mqtt_host");
  const int port_line = line_of(key_line, "mqtt_port");
  if (g_settings.mqtt_host[0] != '\0' || port_line != 0) {
    const bool host = g_settings.mqtt_host[0] != '\0';
    (void)snprintf(err, errlen,
                   "settings %s line %d: %s is not used with mqtt_hosts (line %d), which names "
                   "every broker with its port: remove one of them",
                   path, host ? host_line : port_line, host ? "mqtt_host" : "mqtt_port",
                   hosts_line);
    return -1;
  }
  return 0;
}

int settings_internal::check_tls_files(const char *path, const int *key_line, char *err,
                                       size_t errlen) {
  const int cert_line = line_of(key_line, "mqtt_cert_file");
  const int key_file_line = line_of(key_line, "mqtt_key_file");
  const bool cert = g_settings.mqtt_cert_file[0] != '\0';
  const bool key = g_settings.mqtt_key_file[0] != '\0';
  if (cert != key) {
    (void)snprintf(err, errlen, "settings %s line %d: %s needs %s as well (both or neither)", path,
                   cert ? cert_line : key_file_line, cert ? "mqtt_cert_file" : "mqtt_key_file",
                   cert ? "mqtt_key_file" : "mqtt_cert_file");
    return -1;
  }
  if (g_settings.mqtt_tls == 0)
    return 0;
  if (check_tls_file(path, line_of(key_line, "mqtt_ca_file"), "mqtt_ca_file",
                     g_settings.mqtt_ca_file, false, err, errlen) != 0 ||
      check_tls_file(path, cert_line, "mqtt_cert_file", g_settings.mqtt_cert_file, false, err,
                     errlen) != 0 ||
      check_tls_file(path, key_file_line, "mqtt_key_file", g_settings.mqtt_key_file, true, err,
                     errlen) != 0) {
    return -1;
  }
  if (cert && check_tls_pair(path, cert_line, key_file_line, err, errlen) != 0)
    return -1;
  return 0;
}
