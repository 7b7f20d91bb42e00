#!/usr/bin/env bash
# Installs the Debian packages the station, its tests, tools and demo need.
# Safe to run again: only missing packages are installed.
#   scripts/setup.sh    # build, tests, tools, demo, fleet and benchmarks
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  # libpaho-mqtt-dev brings both Paho C builds; the station links the TLS
  # one, libpaho-mqtt3as (same package on amd64 and arm64).
  libpaho-mqtt-dev libjson-c-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients libmosquitto-dev mosquitto-dev
  curl unzip zip openssl net-tools iproute2 procps strace faketime
  # python3-paho-mqtt: the fleet's and the side-by-side benchmark's clients,
  # and the example cloud client tools/cloud_client (with python3-jsonschema).
  python3 python3-paho-mqtt clang libclang-rt-14-dev clang-format file
  # scripts/tidy.sh: the naming scheme and function size check of CI.
  clang-tidy
  # The metrics test: node_exporter reads the station's metrics file, and
  # promtool (in the prometheus package, about 95 MB, tests only: the station
  # never needs it) checks its format. Their services are not used.
  prometheus-node-exporter prometheus
  # The package checks: lintian on the .deb, and debootstrap for the
  # install / upgrade / purge cycle in a clean chroot (scripts/package-cycle.sh).
  lintian debootstrap
  # The cloud contract checks: the messages of a real run against the JSON
  # Schemas of docs/asyncapi.yaml (tests/contract/check_messages.py).
  python3-jsonschema python3-yaml
  # tools/netrig: the shaped link between two namespaces (vde_switch and
  # wirefilter), its loss and partitions (nft), captures inside it (tcpdump).
  vde2 nftables tcpdump
  # tagstation-web, the technician's page: Debian's libmicrohttpd (its GnuTLS
  # build serves TLS), and the page's browser tests in headless chromium
  # driven by selenium.
  libmicrohttpd-dev chromium chromium-driver python3-selenium
)
if [ $# -gt 0 ]; then
  echo "setup: takes no options" >&2
  exit 2
fi
# The AsyncAPI check (below) runs on Node.js 18.18 or newer with its npm:
# Debian's nodejs and npm when there is no npm yet (Debian 12: 18.19 and
# 9.2). A Node.js from another source that brings its own npm is used as it
# is (adding Debian's npm to it would conflict).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck source=scripts/apt-lock.sh
  . "$(dirname "$0")/apt-lock.sh"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The AsyncAPI parser that validates docs/asyncapi.yaml and the AsyncAPI CLI
# (@asyncapi/cli: its validator and model generator, run through
# tools/asyncapi/asyncapi.sh, which keeps it off the network), from the npm
# registry at the versions locked in tools/asyncapi/package-lock.json (each
# one runs on Node.js 18.18; tools/asyncapi/.npmrc makes npm refuse one that
# says it does not; the overrides in package.json hold back the CLI's
# dependencies whose newest versions want Node.js 20 or 24), into that
# folder only. Installed again only when the lock file changed, so a rerun
# needs no network.
asyncapi_dir="$(cd "$(dirname "$0")/.." && pwd)/tools/asyncapi"
lock_sum=$(sha256sum "$asyncapi_dir/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$asyncapi_dir/node_modules/.tagstation-lock" 2>/dev/null)" != "$lock_sum" ]; then
  node_version=$(node -p 'process.versions.node' 2>/dev/null || echo none)
  case "$node_version" in
    none | [0-9].* | 1[0-7].* | 18.[0-9].* | 18.1[0-7].*)
      echo "setup: the AsyncAPI check needs Node.js 18.18 or newer; node is $node_version" >&2
      exit 1
      ;;
  esac
  echo "setup: installing the AsyncAPI parser and CLI into tools/asyncapi/node_modules"
  (cd "$asyncapi_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  echo "$lock_sum" > "$asyncapi_dir/node_modules/.tagstation-lock"
fi

# The packaged mosquitto service is not used: tests and the demo start their
# own brokers on free loopback ports.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  echo "setup: note: a system mosquitto is running; tests do not use it"
fi

# Tests start their own node_exporter on a free loopback port; the packaged
# services (which listen on every address) stay off. Only the ones this run
# has just installed are turned off: a service an admin already had running
# is left alone.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo"
  for unit in prometheus prometheus-node-exporter; do
    case " ${missing[*]-} " in
      *" $unit "*) ;;
      *) continue ;;
    esac
    if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
      echo "setup: stopping and disabling the packaged $unit service (tests start their own)"
      $as_root systemctl disable --now "$unit" >/dev/null 2>&1 || true
    fi
  done
fi

# The reachability probe sends ICMP echo to loopback. As root it uses a raw
# socket; otherwise the kernel must allow unprivileged ICMP echo sockets.
if [ "$(id -u)" -ne 0 ]; then
  range=$(sysctl -n net.ipv4.ping_group_range 2>/dev/null || echo "1 0")
  lo=${range%%[[:space:]]*}
  hi=${range##*[[:space:]]}
  gid=$(id -g)
  if [ "$gid" -lt "$lo" ] || [ "$gid" -gt "$hi" ]; then
    echo "setup: note: unprivileged ICMP echo is not allowed for group $gid;"
    echo "setup:       allow it with: sudo sysctl -w net.ipv4.ping_group_range='0 2147483647'"
    echo "setup:       (tests that need the probe are skipped until then)"
  fi
fi
