// Fuzz target: firmware package verification on any file. The station checks
// a downloaded package's signature, and a signed package's entry list, before
// unzip reads a byte of it.
//
// For every input: the signature check must refuse it (no input made by the
// fuzzer carries a signature of the test key), and the entry walker (central
// directory, local headers, extra fields, names given twice) must not
// misread it. Inputs the signing tool accepts are signed with the test key;
// the result must then verify (unless it hides a second end record, which
// the station refuses by design), and one byte changed anywhere must not.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/package.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string g_dir;  // folder of the key pair and the signed copy
std::string g_public, g_private, g_signed;
int g_file = -1;  // the input, as a file
char g_path[64];

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  out->clear();
  uint8_t buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out->insert(out->end(), buf, buf + n);
  (void)fclose(f);
  return true;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // In memory where possible: signing replaces the file with a flush to storage.
  char dir[] = "/dev/shm/tagstation-fuzz-package-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    abort();
  g_dir = dir;
  g_public = g_dir + "/package.pub";
  g_private = g_dir + "/package.key";
  g_signed = g_dir + "/signed.zip";
  char why[256] = {};
  if (package_generate_keys(g_private.c_str(), g_public.c_str(), why, sizeof why) != 0) {
    fprintf(stderr, "fuzz: key pair: %s\n", why);
    abort();
  }
  g_file = memfd_create("package.zip", MFD_CLOEXEC);
  if (g_file < 0)
    abort();
  (void)snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_file);
  fuzz_quiet_station();
  (void)atexit([] {
    (void)unlink(g_public.c_str());
    (void)unlink(g_private.c_str());
    (void)unlink(g_signed.c_str());
    (void)rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (ftruncate(g_file, 0) != 0 || pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size))
    abort();
  char why[256];
  memset(why, 'x', sizeof why);
  if (package_verify_signature(g_path, g_public.c_str(), why, sizeof why) == 0)
    abort();  // a package the test key never signed was accepted
  if (memchr(why, 0, sizeof why) == nullptr)
    abort();
  memset(why, 'x', sizeof why);
  // The entry walker does not look at the signature, so an archive whose
  // comment only looks like one may pass it; a refusal always says why.
  if (package_check_entries(g_path, 1 << 20, why, sizeof why) != 0 &&
      memchr(why, 0, sizeof why) == nullptr)
    abort();

  if (package_sign(g_private.c_str(), g_path, g_signed.c_str(), why, sizeof why) != 0)
    return 0;
  if (package_verify_signature(g_signed.c_str(), g_public.c_str(), why, sizeof why) != 0) {
    // The signing tool signs what it is given; an archive that hides a second
    // end-of-central-directory record is signed but always refused by the
    // station (corpus: sign-second-eocd-record). Nothing else may fail.
    if (strstr(why, "second end-of-central-directory record") != nullptr)
      return 0;
    fprintf(stderr, "fuzz: a freshly signed package does not verify: %s\n", why);
    abort();
  }
  (void)package_check_entries(g_signed.c_str(), 1 << 20, why, sizeof why);
  std::vector<uint8_t> signed_bytes;
  if (!read_file(g_signed, &signed_bytes) || signed_bytes.empty())
    abort();
  // One byte changed, at a place the input chooses.
  size_t at = size > 0 ? (data[0] * 7919u + size) % signed_bytes.size() : 0;
  signed_bytes[at] ^= 0x01;
  if (!write_file(g_signed, signed_bytes))
    abort();
  if (package_verify_signature(g_signed.c_str(), g_public.c_str(), why, sizeof why) == 0) {
    fprintf(stderr, "fuzz: a package altered at byte %zu still verifies\n", at);
    abort();
  }
  return 0;
}
