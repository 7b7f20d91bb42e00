/*
 * Fills a settings struct from a text file by way of a table. web_settings_load() sets the
 * defaults, splits each line at its equals sign, finds the key in kWebKeys and lets set_key()
 * check the value and write it to the field at the row's offset; the first problem ends the
 * reading. Each key is judged alone there, so web_settings_check() has to run afterwards to judge
 * the combination.
 */
#include "web/web_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// KEY_PATH and KEY_HASH accept an empty value; KEY_ADDRESS does not, since inet_pton refuses one.
enum web_key_kind { KEY_PATH, KEY_ADDRESS, KEY_INT, KEY_HASH };

struct web_key {
  const char *name;
  web_key_kind kind;
  size_t offset;  // of the field in web_settings
  size_t size;    // of a text field
  int min, max;   // of a number
};

// The field's name doubles as the key in the file, so renaming a field changes what existing files
// must say.
#define WEB_TEXT(field, kind) \
  { #field, kind, offsetof(web_settings, field), sizeof(web_settings::field), 0, 0 }
#define WEB_INT(field, lo, hi) \
  { #field, KEY_INT, offsetof(web_settings, field), 0, lo, hi }

// A WEB_INT row must name an int field, because set_key() writes through an int pointer at that
// offset.
constexpr web_key kWebKeys[] = {
    WEB_TEXT(control_socket, KEY_PATH),
    WEB_TEXT(listen_address, KEY_ADDRESS),
    WEB_INT(listen_port, 0, 65535),
    WEB_TEXT(tls_cert, KEY_PATH),
    WEB_TEXT(tls_key, KEY_PATH),
    WEB_TEXT(password_hash, KEY_HASH),
    WEB_INT(max_viewers, 1, kWebViewersMax),
    WEB_INT(low_battery, 0, 65535),
    WEB_INT(request_timeout_s, 1, 300),
};
constexpr size_t kWebKeyCount = sizeof kWebKeys / sizeof kWebKeys[0];

// Cuts the text in place and returns a pointer into the same buffer, so the result lasts only
// until the next line is read.
char *trim(char *s) {
  while (*s == ' ' || *s == '\t')
    ++s;
  char *end = s + strlen(s);
  while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
    *--end = '\0';
  return s;
}

bool valid_address(const char *text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// Sets one key. Returns nullptr, or the reason.
const char *set_key(const web_key &k, const char *value, web_settings *out) {
  auto *base = reinterpret_cast<char *>(out);
  if (k.kind == KEY_INT) {
    // Six characters cover the largest limit, 65535, and keep strtol from overflowing.
    if (*value == '\0' || strlen(value) > 6)
      return "wants a number";
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    // Refuses trailing text, as in "80x", and an explicit sign, as in "+80".
    if (*end != '\0' || value[0] == '-' || value[0] == '+')
      return "wants a number";
    if (n < k.min || n > k.max)
      return "out of range";
    *reinterpret_cast<int *>(base + k.offset) = static_cast<int>(n);
    return nullptr;
  }
  // Leaves room for the terminating zero: the 64-byte listen_address takes 63 characters.
  if (strlen(value) >= k.size)
    return "too long";
  if (k.kind == KEY_PATH && value[0] != '/' && value[0] != '\0')
    return "wants an absolute path";
  if (k.kind == KEY_ADDRESS && !valid_address(value))
    return "wants an IPv4 or IPv6 address";
  if (k.kind == KEY_HASH && value[0] != '\0' && strncmp(value, "pbkdf2-sha256$", 14) != 0)
    return "wants a line made by tagstation-web --hash-password";
  memcpy(base + k.offset, value, strlen(value) + 1);
  return nullptr;
}

}  // namespace

int web_settings_load(const char *path, web_settings *out, char *err, size_t err_size) {
  *out = web_settings{};
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    (void)snprintf(err, err_size, "%s: %s", path, strerror(errno));
    return -1;
  }
  bool seen[kWebKeyCount] = {};
  char line[1024];
  int number = 0;
  int rc = 0;
  while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
    ++number;
    // A missing newline means the buffer was too short, except at the end of the file, where the
    // last line may lack one.
    if (strchr(line, '\n') == nullptr && !feof(f)) {
      (void)snprintf(err, err_size, "%s:%d: line too long", path, number);
      rc = -1;
      break;
    }
    char *text = trim(line);
    // A "#" counts only at the start of a line; "listen_port = 8080 # x" fails as a number.
    if (*text == '\0' || *text == '#')
      continue;
    // The first equals sign splits the line, so a value may contain more of them.
    char *eq = strchr(text, '=');
    if (eq == nullptr) {
      (void)snprintf(err, err_size, "%s:%d: not \"key = value\"", path, number);
      rc = -1;
      break;
    }
    *eq = '\0';
    const char *key = trim(text);
    const char *value = trim(eq + 1);
    size_t i = 0;
    while (i < kWebKeyCount && strcmp(kWebKeys[i].name, key) != 0)
      ++i;
    if (i == kWebKeyCount) {
      (void)snprintf(err, err_size, "%s:%d: unknown key \"%.64s\"", path, number, key);
      rc = -1;
    } else if (seen[i]) {
      (void)snprintf(err, err_size, "%s:%d: %s given twice", path, number, key);
      rc = -1;
    } else if (const char *why = set_key(kWebKeys[i], value, out); why != nullptr) {
      (void)snprintf(err, err_size, "%s:%d: %s %s", path, number, key, why);
      rc = -1;
    }
    // An unknown key leaves i one past the end of seen.
    if (i < kWebKeyCount)
      seen[i] = true;
  }
  (void)fclose(f);
  return rc;
}

bool web_settings_loopback(const char *address) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, address, buf) == 1)
    return buf[0] == 127;
  return strcmp(address, "::1") == 0;
}

int web_settings_check(const web_settings &s, char *err, size_t err_size) {
  // Tested before the loopback exit, so half a pair fails on any address, and below tls_cert alone
  // can stand for both.
  if ((s.tls_cert[0] == '\0') != (s.tls_key[0] == '\0')) {
    (void)snprintf(err, err_size, "tls_cert and tls_key go together");
    return -1;
  }
  if (web_settings_loopback(s.listen_address))
    return 0;
  if (s.tls_cert[0] == '\0') {
    (void)snprintf(err, err_size,
                   "listen_address %s is not loopback: it needs tls_cert and tls_key",
                   s.listen_address);
    return -1;
  }
  if (s.password_hash[0] == '\0') {
    (void)snprintf(err, err_size,
                   "listen_address %s is not loopback: it needs password_hash "
                   "(tagstation-web --hash-password)",
                   s.listen_address);
    return -1;
  }
  return 0;
}
