/*
 * Makes and checks one-line password records that hold a scheme name, an iteration count, a salt
 * and a digest, separated by dollar signs. Hashing draws a fresh random salt, derives the digest
 * and prints both in hex. Verifying parses such a line strictly, derives again with the line's own
 * salt and count, and compares the two digests. Since the count travels in the line, the default
 * can change while older lines still verify, as long as their count stays within the accepted
 * range. Nothing is kept between calls.
 */
#include "web/web_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Part of the line format: verifying wants exactly 32 hex digits of salt, so a new size here
// rejects every line already stored.
constexpr size_t kSaltBytes = 16;
// Equals the output size of SHA-256, so PBKDF2 needs a single block. It also fixes the digest
// field at 64 hex digits.
constexpr size_t kDigestBytes = 32;
// Both bounds are inclusive and apply when a line is verified, not when it is made.
// kWebAuthIterations must lie between them, or web_auth_verify would refuse the lines
// web_auth_hash writes.
constexpr int kIterationsMin = 10000;
// Keeps a damaged or mistyped count from tying up the caller in a very long derivation, and keeps
// the later cast from long to int in range.
constexpr int kIterationsMax = 10000000;

// Writes two digits a byte, high half first, plus a terminating null, so `out` needs 2 * n + 1
// chars. The byte 175 becomes "af".
void to_hex(const unsigned char *in, size_t n, char *out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 15];
  }
  out[2 * n] = '\0';
}

// Returns -1 for anything but 0-9 and a-f. Capitals are refused too, which matches what to_hex
// writes.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Exactly n bytes of lower-case hex from `text` up to `end`.
bool from_hex(const char *text, const char *end, unsigned char *out, size_t n) {
  // Checked before the loop so that no read goes past `end`: a 16-byte salt needs exactly 32
  // chars, and 31 or 33 fail.
  if (static_cast<size_t>(end - text) != 2 * n)
    return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    // The digits "af" give 10 * 16 + 15 = 175, undoing to_hex.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Shared by hashing and verifying, so both sides use the same function and sizes. `salt` must hold
// kSaltBytes and `digest` must have room for kDigestBytes. The password is taken by length and
// needs no terminating null.
bool derive(const char *password, size_t len, const unsigned char *salt, int iterations,
            unsigned char *digest) {
  return PKCS5_PBKDF2_HMAC(password, static_cast<int>(len), salt, kSaltBytes, iterations,
                           EVP_sha256(), kDigestBytes, digest) == 1;
}

}  // namespace

// Returns 0 on success and -1 if the random source or the derivation fails, or if the line doesn't
// fit.
int web_auth_hash(const char *password, size_t len, char *line, size_t line_size) {
  unsigned char salt[kSaltBytes], digest[kDigestBytes];
  // The order matters: when RAND_bytes fails, the short circuit skips the derivation, so no record
  // is made from an unfilled salt.
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      !derive(password, len, salt, kWebAuthIterations, digest))
    return -1;
  char salt_hex[2 * kSaltBytes + 1], digest_hex[2 * kDigestBytes + 1];
  to_hex(salt, sizeof salt, salt_hex);
  to_hex(digest, sizeof digest, digest_hex);
  OPENSSL_cleanse(digest, sizeof digest);
  int n =
      snprintf(line, line_size, "pbkdf2-sha256$%d$%s$%s", kWebAuthIterations, salt_hex, digest_hex);
  // Has to wait until snprintf has copied the text into `line`. The salt isn't wiped, as it is
  // stored in the open anyway.
  OPENSSL_cleanse(digest_hex, sizeof digest_hex);
  // snprintf returns the length it wanted, so a cut-off line is reported as a failure. With a
  // six-digit count the text is 14 + 6 + 1 + 32 + 1 + 64 = 118 chars, so the buffer needs at least
  // 119.
  return n > 0 && static_cast<size_t>(n) < line_size ? 0 : -1;
}

// Returns false alike for a null or malformed line, a failed derivation and a wrong password, so
// the caller can't tell these apart.
bool web_auth_verify(const char *line, const char *password, size_t len) {
  static const char kPrefix[] = "pbkdf2-sha256$";
  if (line == nullptr || strncmp(line, kPrefix, sizeof kPrefix - 1) != 0)
    return false;
  const char *p = line + sizeof kPrefix - 1;
  char *end = nullptr;
  long iterations = strtol(p, &end, 10);
  // When `end` equals `p` there were no digits. A number too big for long is clamped by strtol to
  // its limit, which the range check then refuses.
  if (end == p || *end != '$' || iterations < kIterationsMin || iterations > kIterationsMax)
    return false;
  const char *salt_text = end + 1;
  const char *salt_end = strchr(salt_text, '$');
  if (salt_end == nullptr)
    return false;
  unsigned char salt[kSaltBytes], want[kDigestBytes], got[kDigestBytes];
  // The digest field runs to the end of the string, so a trailing newline or any extra char makes
  // its length differ from 64 and the line is refused.
  if (!from_hex(salt_text, salt_end, salt, sizeof salt) ||
      !from_hex(salt_end + 1, salt_end + 1 + strlen(salt_end + 1), want, sizeof want))
    return false;
  if (!derive(password, len, salt, static_cast<int>(iterations), got))
    return false;
  // CRYPTO_memcmp takes the same time wherever the digests differ, so timing doesn't show how many
  // leading bytes matched.
  const bool same = CRYPTO_memcmp(got, want, sizeof got) == 0;
  OPENSSL_cleanse(got, sizeof got);
  OPENSSL_cleanse(want, sizeof want);
  return same;
}
