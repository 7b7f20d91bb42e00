#!/usr/bin/env bash
# The station package's install / upgrade / remove / purge cycle in a clean
# Debian 12 chroot (tests/packaging/chroot_cycle.sh), with the host's package:
# made by CPack from build/ (or $BUILD_DIR, built by scripts/build.sh) and
# checked first with tests/packaging/check_package.sh. The chroot's base
# (debootstrap --variant=minbase) is cached in <build>/packaging-chroot/, so
# only the first run needs Debian's mirror. Needs root or sudo.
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
echo "package-cycle: done in $((SECONDS - started)) s"
