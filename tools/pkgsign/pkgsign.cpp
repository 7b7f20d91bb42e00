// pkgsign: makes the Ed25519 key pair of a release line, signs firmware
// packages for the station and checks a signed package as the station does.
//
//   pkgsign genkey <private.pem> <public.pem>
//   pkgsign sign <private.pem> <package.zip> [<signed.zip>]
//   pkgsign verify <public.pem> <signed.zip> [<max-unpacked-bytes>]
//
// sign writes the signature into the archive's comment (in place when no
// output is named). verify runs the station's signature and central
// directory checks. Exit status 0 on success, 1 on refusal, 2 on misuse.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/package.h"

namespace {

int usage() {
  (void)fprintf(stderr,
                "usage: pkgsign genkey <private.pem> <public.pem>\n"
                "       pkgsign sign <private.pem> <package.zip> [<signed.zip>]\n"
                "       pkgsign verify <public.pem> <signed.zip> [<max-unpacked-bytes>]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  char why[512] = {};
  const char *cmd = argv[1];
  if (strcmp(cmd, "genkey") == 0 && argc == 4) {
    if (package_generate_keys(argv[2], argv[3], why, sizeof why) != 0) {
      (void)fprintf(stderr, "pkgsign: %s\n", why);
      return 1;
    }
    return 0;
  }
  if (strcmp(cmd, "sign") == 0 && (argc == 4 || argc == 5)) {
    const char *out = argc == 5 ? argv[4] : argv[3];
    if (package_sign(argv[2], argv[3], out, why, sizeof why) != 0) {
      (void)fprintf(stderr, "pkgsign: %s\n", why);
      return 1;
    }
    return 0;
  }
  if (strcmp(cmd, "verify") == 0 && (argc == 4 || argc == 5)) {
    long long max = 67108864;
    if (argc == 5) {
      char *end = nullptr;
      max = strtoll(argv[4], &end, 10);
      if (end == argv[4] || *end != '\0' || max < 0)
        return usage();
    }
    if (package_verify_signature(argv[3], argv[2], why, sizeof why) != 0 ||
        package_check_entries(argv[3], max, why, sizeof why) != 0) {
      (void)fprintf(stderr, "pkgsign: refused: %s\n", why);
      return 1;
    }
    (void)printf("pkgsign: %s verifies\n", argv[3]);
    return 0;
  }
  return usage();
}
