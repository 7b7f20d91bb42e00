#!/usr/bin/env bash
# scripts/setup.sh on a fresh Debian 12 with Debian's archive as its only apt
# source, as a new user meets it: a clean chroot (debootstrap
# --variant=minbase, then git and ca-certificates), a copy of the source
# tree, scripts/setup.sh, then the check that needs what it installed (the
# AsyncAPI parser on Debian's Node.js validates docs/asyncapi.yaml, and
# refuses a broken copy of it):
#
#   chroot_setup.sh SOURCE_TREE CACHE_DIR
#
# The base tree is the one tests/packaging/chroot_cycle.sh keeps in CACHE_DIR
# (bookworm-minbase-<arch>.tar), made here the same way when it is not there
# yet. Debian's packages and npm's downloads are kept in CACHE_DIR
# (setup-apt/, setup-npm/), so a rerun fetches only the package lists; the
# packages are installed afresh each time.
#
# The chroot gets the host's /etc/resolv.conf, the certificate authorities
# under /usr/local/share/ca-certificates (a proxy with its own authority on
# the way to the registries), the host's proxy variables and npm's proxy,
# registry and cafile settings when the host has them. A policy-rc.d keeps
# the services the packages bring (mosquitto, prometheus) from starting.
# Needs root (sudo otherwise) and the network. Prints "chroot_setup: ok: ..."
# per check, FAIL lines for failures; exit status 1 when any failed.
# CHROOT_SETUP_KEEP=1 keeps the chroot and the logs for a look afterwards.
set -euo pipefail

src=$(realpath "${1:?usage: chroot_setup.sh SOURCE_TREE CACHE_DIR}")
cache=${2:?usage: chroot_setup.sh SOURCE_TREE CACHE_DIR}
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi
mkdir -p "$cache/setup-apt/partial" "$cache/setup-npm"
cache=$(realpath "$cache")
arch=$(dpkg --print-architecture)
started=$SECONDS
step() { echo "chroot_setup: [$((SECONDS - started))s] $*"; }
failures=0
fail() {
  echo "chroot_setup: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "chroot_setup: ok: $*"; }

work=$(mktemp -d "$cache/setup-XXXXXX")
root="$work/root"
cleanup() {
  if [ -n "${CHROOT_SETUP_KEEP:-}" ]; then
    echo "chroot_setup: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# What reaches the registries from this host reaches them from the chroot:
# the proxy variables, and npm's own proxy, registry and cafile settings.
passed_env=()
for var in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -z "${!var:-}" ] || passed_env+=("$var=${!var}")
done
if command -v npm >/dev/null 2>&1; then
  for key in proxy https-proxy noproxy registry cafile strict-ssl; do
    value=$(npm config get "$key" 2>/dev/null || true)
    case "$value" in
      "" | null | undefined) ;;
      *) passed_env+=("npm_config_${key//-/_}=$value") ;;
    esac
  done
fi

# Runs a command in the chroot, in a mount namespace of its own with /proc,
# apt's package cache and npm's cache (gone with the namespace).
in_root() {
  unshare --mount --propagation private -- sh -c '
    mount -t proc proc "$0/proc" &&
      mount --bind "$1/setup-apt" "$0/var/cache/apt/archives" &&
      mkdir -p "$0/root/.npm" && mount --bind "$1/setup-npm" "$0/root/.npm" &&
      shift && exec chroot "$0" "$@"' "$root" "$cache" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 ${passed_env[@]+"${passed_env[@]}"} "$@"
}

# ---- the fresh Debian ---------------------------------------------------------
base="$cache/bookworm-minbase-$arch.tar"
mkdir -p "$root"
if [ -f "$base" ]; then
  step "unpacking $base"
  tar -C "$root" -xf "$base"
else
  step "debootstrap --variant=minbase bookworm (once; kept in $base)"
  if ! debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian \
    >"$work/debootstrap.log" 2>&1; then
    tail -20 "$work/debootstrap.log" >&2
    echo "chroot_setup: FAIL: debootstrap" >&2
    exit 1
  fi
  tar -C "$root" -cf "$base.tmp" . && mv "$base.tmp" "$base"
fi
# Debian's archive only, as debootstrap wrote it.
printf 'deb http://deb.debian.org/debian bookworm main\n' >"$root/etc/apt/sources.list"
rm -f "$root"/etc/apt/sources.list.d/*
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/usr/local/share/ca-certificates"
for crt in /usr/local/share/ca-certificates/*.crt; do
  [ ! -f "$crt" ] || cp "$crt" "$root/usr/local/share/ca-certificates/"
done
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
# No service starts in this chroot.
exit 101
EOF
chmod 0755 "$root/usr/sbin/policy-rc.d"

step "git and ca-certificates from Debian's archive"
if in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends git ca-certificates && update-ca-certificates' >"$work/base.log" 2>&1; then
  pass "a fresh Debian 12 with git and ca-certificates"
else
  tail -20 "$work/base.log" >&2
  echo "chroot_setup: FAIL: git and ca-certificates in the chroot" >&2
  exit 1
fi

# The source tree as a clone has it: no build folders, no installed parser.
mkdir -p "$root/root/tagstation"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./tools/asyncapi/node_modules \
  -cf - . | tar -C "$root/root/tagstation" -xf -

# ---- scripts/setup.sh ---------------------------------------------------------
step "scripts/setup.sh (Debian's packages, then the AsyncAPI parser from npm)"
t0=$SECONDS
if in_root sh -c 'cd /root/tagstation && ./scripts/setup.sh' >"$work/setup1.log" 2>&1 </dev/null; then
  pass "scripts/setup.sh on a fresh Debian 12 ($((SECONDS - t0)) s)"
else
  fail "scripts/setup.sh on a fresh Debian 12:"
  tail -30 "$work/setup1.log" | sed 's/^/    /' >&2
fi
if [ -f "$root/root/tagstation/tools/asyncapi/node_modules/.tagstation-lock" ] &&
  in_root sh -c 'dpkg-query -W -f="\${Package} \${Version}\n" nodejs npm' >"$work/versions" 2>&1; then
  pass "the parser was installed with Debian's nodejs and npm ($(tr '\n' ' ' <"$work/versions"))"
else
  fail "setup did not install the parser with Debian's nodejs and npm"
fi
step "the check that needs it: the AsyncAPI document"
if in_root sh -c 'cd /root/tagstation && node tools/asyncapi/validate.mjs docs/asyncapi.yaml' \
  >"$work/validate.log" 2>&1 && grep -q ": valid AsyncAPI" "$work/validate.log"; then
  pass "$(grep ": valid AsyncAPI" "$work/validate.log")"
else
  fail "docs/asyncapi.yaml is not validated on Debian's Node.js:"
  sed 's/^/    /' "$work/validate.log" >&2
fi
if in_root sh -c 'cd /root/tagstation && tools/asyncapi/asyncapi.sh validate docs/asyncapi.yaml' \
  >"$work/cli.log" 2>&1 && in_root sh -c 'cd /root/tagstation && /usr/bin/python3 tests/contract/check_models.py docs/asyncapi.yaml tools/asyncapi/asyncapi.sh python' \
  >>"$work/cli.log" 2>&1; then
  pass "the AsyncAPI CLI validates the document and generates its models on Debian's Node.js"
else
  fail "the AsyncAPI CLI on Debian's Node.js:"
  tail -30 "$work/cli.log" | sed 's/^/    /' >&2
fi
sed 's/^info:/inf0:/' "$root/root/tagstation/docs/asyncapi.yaml" >"$root/tmp/broken.yaml"
rc=0
in_root sh -c 'cd /root/tagstation && node tools/asyncapi/validate.mjs /tmp/broken.yaml' \
  >"$work/broken.log" 2>&1 || rc=$?
if [ "$rc" -eq 1 ] && grep -q "not valid" "$work/broken.log"; then
  pass "a document without its info object is refused"
else
  fail "a broken document was not refused (exit status $rc):"
  sed 's/^/    /' "$work/broken.log" >&2
fi

step "scripts/setup.sh again"
if in_root sh -c 'cd /root/tagstation && ./scripts/setup.sh' >"$work/setup2.log" 2>&1 </dev/null &&
  ! grep -q "installing" "$work/setup2.log"; then
  pass "a second run installs nothing"
else
  fail "the second run of scripts/setup.sh:"
  sed 's/^/    /' "$work/setup2.log" >&2
fi

step "done"
if [ "$failures" -ne 0 ]; then
  echo "chroot_setup: $failures check(s) FAILED" >&2
  exit 1
fi
echo "chroot_setup: all checks passed"
