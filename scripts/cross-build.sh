#!/usr/bin/env bash
# Cross build for the AArch64 station board, with its checks:
#  1. installs what is missing: Debian's cross compiler, qemu-user and the
#     arm64 development packages (multiarch);
#  2. builds the station and its unit tests for AArch64 into build-aarch64/
#     (or $CROSS_BUILD_DIR);
#  3. runs the unit tests under qemu-user (ctest -L unit);
#  4. builds the Debian package with CPack and checks it
#     (tests/packaging/check_package.sh, lintian included).
# Exits non-zero at the first step that fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${CROSS_BUILD_DIR:-$top/build-aarch64}
started=$SECONDS
step() { echo "cross-build: [$((SECONDS - started))s] $*"; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=scripts/apt-lock.sh
. "$top/scripts/apt-lock.sh"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# ---- 1. tools and arm64 libraries ------------------------------------------
# lintian: the package checks run it on the .deb.
host_packages=(g++-aarch64-linux-gnu qemu-user file dpkg-dev cmake ninja-build pkg-config lintian)
# libstdc++6:arm64: the unit tests run under qemu-user against the multiarch
# run-time libraries (see cmake/aarch64-linux-gnu.cmake).
# libpaho-mqtt-dev:arm64 holds the TLS build libpaho-mqtt3as the station links.
# libmicrohttpd-dev:arm64: the technician's page tagstation-web.
arm64_packages=(libpaho-mqtt-dev:arm64 libjson-c-dev:arm64 libssl-dev:arm64
  libmicrohttpd-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  step "adding the arm64 architecture to dpkg"
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi
missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# qemu-user-static serves as well as qemu-user.
if [[ " ${missing[*]} " == *" qemu-user "* ]] && command -v qemu-aarch64-static >/dev/null; then
  missing=("${missing[@]/qemu-user/}")
fi
read -ra missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  if [ -n "${need_update:-}" ] || ! apt-cache show libjson-c-dev:arm64 >/dev/null 2>&1; then
    apt_get update -qq
  fi
  # The arm64 libraries must be the same versions as the host's copies of
  # the same packages (Multi-Arch: same), so apt may upgrade those too.
  if ! apt_get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/cross-build-apt.log 2>&1; then
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/cross-build-apt.log 2>&1 || {
      tail -20 /tmp/cross-build-apt.log >&2
      echo "cross-build: FAIL: cannot install the cross compiler or the arm64 packages" >&2
      exit 1
    }
  fi
fi

# ---- 2. build ---------------------------------------------------------------
step "configuring $build"
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DTAGSTATION_TESTS=ON -DTAGSTATION_SYSTEM_TESTS=OFF -DTAGSTATION_WERROR=ON \
  -DTAGSTATION_TOOLS=OFF -DTAGSTATION_BENCH=OFF -DTAGSTATION_FUZZ=OFF >/dev/null
step "building the station and its unit tests for AArch64"
cmake --build "$build" -j"$(nproc)"

desc=$(file -b "$build/tagstation")
echo "cross-build: tagstation: $desc"
echo "$desc" | grep -Eq 'ELF 64-bit LSB .*ARM aarch64' || {
  echo "cross-build: FAIL: the station binary is not an AArch64 ELF" >&2
  exit 1
}

# ---- 3. unit tests under qemu-user -----------------------------------------
step "running the unit tests under qemu-user"
(cd "$build" && ctest -L unit --output-on-failure -j"$(nproc)" --timeout 300)

# ---- 4. the Debian package ---------------------------------------------------
step "building the Debian package"
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb" >"$build/cpack.log" 2>&1) || {
  cat "$build/cpack.log" >&2
  echo "cross-build: FAIL: cpack" >&2
  exit 1
}
deb=$(ls "$build"/deb/tagstation_*_arm64.deb)
step "checking $deb"
"$top/tests/packaging/check_package.sh" "$deb" arm64
step "done: $deb"
