#!/usr/bin/env bash
# The station package's install / upgrade / remove / purge cycle in a clean
# Debian 12 chroot (tests/packaging/chroot_cycle.sh), with the host's package:
# made by CPack from build/ (or $BUILD_DIR, built by scripts/build.sh) and
# checked first with tests/packaging/check_package.sh. The chroot's base
# (debootstrap --variant=minbase) is cached in <build>/packaging-chroot/, so
# only the first run needs Debian's mirror. Then scripts/setup.sh in a clean
# Debian 12 chroot made from the same base, with Debian's archive only, and
# the AsyncAPI check that needs what it installed
# (tests/packaging/chroot_setup.sh; needs the network: Debian's archive and
# the npm registry). Needs root or sudo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
started=$SECONDS
[ -f "$build/CPackConfig.cmake" ] || "$top/scripts/build.sh"
arch=$(dpkg --print-architecture)
rm -rf "$build/deb-cycle"
(cd "$build" && cpack -G DEB -B "$build/deb-cycle" >"$build/cpack-cycle.log" 2>&1) || {
  cat "$build/cpack-cycle.log" >&2
  echo "package-cycle: FAIL: cpack" >&2
  exit 1
}
deb=$(ls "$build"/deb-cycle/tagstation_*_"$arch".deb)
"$top/tests/packaging/check_package.sh" "$deb" "$arch"
"$top/tests/packaging/chroot_cycle.sh" "$deb" "$build/packaging-chroot"
"$top/tests/packaging/chroot_setup.sh" "$top" "$build/packaging-chroot"
echo "package-cycle: done in $((SECONDS - started)) s"
