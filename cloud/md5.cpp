// Digest, encoding and name helpers of the sign-in. See md5.h.
#include "cloud/md5.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstring>

#include "base/log.h"

// libcrypto is set up without its exit-time clean-up: the station never
// ends in order, and a clean-up at exit would free the library's tables
// while the detached threads may still be using them.
static void crypto_setup() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

int hmacsha1(const char *key, const char *message, char *out, size_t size) {
  crypto_setup();
  if (out != nullptr && size > 0)
    memset(out, 0, size);
  if (key == nullptr || message == nullptr || out == nullptr || size < 29)
    return -1;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // OpenSSL's HMAC replaces a key longer than the block size by its digest.
  if (HMAC(EVP_sha1(), key, static_cast<int>(strlen(key)),
           reinterpret_cast<const unsigned char *>(message), strlen(message), mac,
           &mac_len) == nullptr ||
      mac_len != 20) {
    return -1;
  }
  unsigned char encoded[32];
  int n = EVP_EncodeBlock(encoded, mac, 20);
  OPENSSL_cleanse(mac, sizeof mac);
  if (n != 28)
    return -1;
  memcpy(out, encoded, 28);
  OPENSSL_cleanse(encoded, sizeof encoded);
  return 28;
}

int get_base64_md5_from_string(char *out, size_t size, const char *data, size_t len) {
  crypto_setup();
  if (out == nullptr || data == nullptr || size < 25)
    return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data, len, digest, &digest_len, EVP_md5(), nullptr) != 1 || digest_len != 16) {
    return -1;
  }
  unsigned char encoded[32];
  int n = EVP_EncodeBlock(encoded, digest, 16);
  memset(out, 0, size);
  if (n != 24)
    return -1;
  memcpy(out, encoded, 24);
  return 0;
}

void md5_remove_spaces(char *text) {
  if (text == nullptr)
    return;
  char *dst = text;
  for (const char *src = text; *src != '\0'; src++) {
    if (*src != ' ')
      *dst++ = *src;
  }
  *dst = '\0';
}

int get_ip_by_domain(const char *name, char *out, size_t size) {
  if (name == nullptr || out == nullptr) {
    station_log("param: NULL\n");
    return -1;
  }
  struct hostent *he = gethostbyname(name);
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list == nullptr) {
    // The name goes with the line: with several brokers it tells which one.
    station_log("gethostbyname error: \"%.253s\" does not resolve\n", name);
    return -2;
  }
  if (size < 16)
    return 0;
  for (char **addr = he->h_addr_list; *addr != nullptr; addr++) {
    (void)inet_ntop(AF_INET, *addr, out, static_cast<socklen_t>(size));
  }
  return 0;
}

int resolve_ipv4(const char *name, char *out, size_t size) {
  if (name == nullptr || out == nullptr || size < INET_ADDRSTRLEN)
    return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
    return -2;
  int rc = -2;
  for (const addrinfo *a = res; a != nullptr; a = a->ai_next) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
    if (a->ai_family == AF_INET &&
        inet_ntop(AF_INET, &in->sin_addr, out, static_cast<socklen_t>(size)) != nullptr)
      rc = 0;
  }
  freeaddrinfo(res);
  return rc;
}
