#!/usr/bin/env bash
# Checks a built station package:  check_package.sh PACKAGE.deb ARCH
#
# ARCH is the Debian architecture the package must be for (arm64, amd64). The
# package is unpacked with dpkg -x and installed with dpkg --root, both into
# scratch folders only, and the result is compared with what the board needs:
# the binary for the right processor, the unit, the settings template under
# /usr/share/tagstation (no conffile: postinst makes /etc/tagstation.conf from
# it), the maintainer scripts (executable, POSIX sh, using deb-systemd-helper
# and deb-systemd-invoke), the public key folder, README.md with the guides of
# docs/, nothing else (no test, tool or benchmark), and lintian without errors
# or warnings (overrides explained in packaging/lintian-overrides). Every
# failed check is printed; the exit status is 1 if any failed.
set -euo pipefail

deb=${1:?usage: check_package.sh PACKAGE.deb ARCH}
arch=${2:?usage: check_package.sh PACKAGE.deb ARCH}
[ -f "$deb" ] || { echo "check_package: FAIL: no package file $deb" >&2; exit 1; }

scratch=$(mktemp -d /tmp/tagstation-pkgcheck-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "check_package: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "check_package: ok: $*"; }

case "$arch" in
  arm64) elf_pattern='ELF 64-bit LSB .*ARM aarch64' ;;
  amd64) elf_pattern='ELF 64-bit LSB .*x86-64' ;;
  *) echo "check_package: FAIL: no ELF pattern known for architecture $arch" >&2; exit 1 ;;
esac

# ---- control data ----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tagstation ] && pass "package name" || fail "package name is '$(field Package)'"
[ "$(field Architecture)" = "$arch" ] && pass "architecture $arch" ||
  fail "architecture is '$(field Architecture)', expected $arch"
depends=$(field Depends)
for dep in libpaho-mqtt1.3 libjson-c5 libssl3 libmicrohttpd12 passwd curl unzip netbase net-tools; do
  if echo ", $depends," | grep -Eq "[ ,]$dep([ ,(]|$)"; then
    pass "depends on $dep"
  else
    fail "Depends '$depends' lacks $dep"
  fi
done
[ -n "$(field Maintainer)" ] && pass "maintainer set" || fail "no Maintainer"
[ -n "$(field Description)" ] && pass "description set" || fail "no Description"

dpkg-deb -e "$deb" "$scratch/control"
if [ -s "$scratch/control/conffiles" ]; then
  fail "the package lists conffiles: $(tr '\n' ' ' <"$scratch/control/conffiles")"
else
  pass "no conffiles: /etc/tagstation.conf is the site's, made by postinst"
fi
for script in postinst prerm postrm; do
  f="$scratch/control/$script"
  if [ ! -f "$f" ]; then
    fail "no maintainer script $script"
    continue
  fi
  [ "$(stat -c %a "$f")" = 755 ] && pass "$script mode 0755" || fail "$script mode $(stat -c %a "$f")"
  [ "$(head -n1 "$f")" = "#!/bin/sh" ] && pass "$script is a /bin/sh script" ||
    fail "$script starts with '$(head -n1 "$f")'"
  sh -n "$f" && pass "$script parses" || fail "$script does not parse with sh -n"
done
want() {  # want SCRIPT PATTERN WHAT
  grep -Eq "$2" "$scratch/control/$1" 2>/dev/null && pass "$1: $3" || fail "$1 lacks $3"
}
want postinst 'install -m 0600 -o root -g root "\$template" "\$conf"' "settings file from the template, mode 0600"
want postinst 'deb-systemd-helper enable' "deb-systemd-helper enable"
want postinst 'daemon-reload' "systemctl daemon-reload"
want postinst 'deb-systemd-invoke "\$action"' "deb-systemd-invoke start/restart"
want prerm 'deb-systemd-invoke stop' "deb-systemd-invoke stop"
want postrm 'deb-systemd-helper purge' "deb-systemd-helper purge"
want postrm 'multi-user\.target\.wants' "the enable link removed on purge"

# ---- file list: exactly what the board gets --------------------------------
# Lines "<mode> <owner> <path>" of every regular file and symbolic link.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$scratch/listing"
expected_files=(
  "-rwxr-xr-x root/root ./usr/bin/tagstation"
  "-rwxr-xr-x root/root ./usr/bin/tagstationctl"
  "-rwxr-xr-x root/root ./usr/bin/tagstation-web"
  "-rw-r--r-- root/root ./lib/systemd/system/tagstation-web.service"
  "-rw-r--r-- root/root ./usr/share/tagstation/web.conf.example"
  "-rw-r--r-- root/root ./lib/systemd/system/tagstation.service"
  "-rw-r--r-- root/root ./usr/share/tagstation/tagstation.conf.example"
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/tagstation"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/README.md"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/docs/benchmarks.md"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/docs/cloud.md"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/docs/design.md"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/docs/fleet.md"
  "-rw-r--r-- root/root ./usr/share/doc/tagstation/docs/operators.md"
  "-rw-r--r-- root/root ./usr/share/tagstation/prometheus/tagstation-rules.yml"
)
printf '%s\n' "${expected_files[@]}" | sort >"$scratch/expected"
if diff -u "$scratch/expected" "$scratch/listing" >"$scratch/listing.diff"; then
  pass "files, modes and owners: ${#expected_files[@]} files as expected"
else
  fail "files in the package differ from the expected set (- expected, + found):"
  sed 's/^/    /' "$scratch/listing.diff" >&2
fi
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ { print $6 }' | grep -qx './etc/tagstation/'; then
  pass "public key folder /etc/tagstation/"
else
  fail "no folder /etc/tagstation/ for the package public key"
fi

# ---- unpacked with dpkg -x -------------------------------------------------
x="$scratch/x"
dpkg -x "$deb" "$x"
for bin in tagstation tagstationctl tagstation-web; do
  desc=$(file -b "$x/usr/bin/$bin" 2>/dev/null || true)
  if echo "$desc" | grep -Eq "$elf_pattern"; then
    pass "binary $bin: $desc"
  else
    fail "binary $bin is '$desc', expected $elf_pattern"
  fi
done
# Hardening a root daemon that parses network input carries: position-
# independent, full RELRO (read-only after start, bound at load), stack
# protector, checked (fortified) libc calls.
bin="$x/usr/bin/tagstation"
if [ -f "$bin" ]; then
  hdr=$(readelf -h "$bin" 2>/dev/null)
  dyn=$(readelf -d "$bin" 2>/dev/null)
  phs=$(readelf -l "$bin" 2>/dev/null)
  syms=$(readelf --dyn-syms -W "$bin" 2>/dev/null)
  grep -q 'Type:[[:space:]]*DYN' <<<"$hdr" && pass "hardening: PIE" || fail "hardening: not PIE"
  grep -q GNU_RELRO <<<"$phs" && pass "hardening: RELRO" || fail "hardening: no RELRO segment"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dyn" && pass "hardening: bind now (full RELRO)" ||
    fail "hardening: no BIND_NOW"
  grep -q '__stack_chk_fail' <<<"$syms" && pass "hardening: stack protector" ||
    fail "hardening: no __stack_chk_fail (stack protector missing)"
  grep -Eq '__[a-z]+_chk' <<<"$syms" && pass "hardening: fortified libc calls" ||
    fail "hardening: no __*_chk calls (_FORTIFY_SOURCE missing)"
fi
template="$x/usr/share/tagstation/tagstation.conf.example"
[ ! -e "$x/etc/tagstation.conf" ] && pass "dpkg -x: no /etc/tagstation.conf in the package" ||
  fail "dpkg -x: the package ships /etc/tagstation.conf"
unit="$x/lib/systemd/system/tagstation.service"
for line in "WorkingDirectory=/root" "Restart=always" \
  "Environment=TAGSTATION_CONFIG=/etc/tagstation.conf" "ExecStart=/usr/bin/tagstation" \
  "RuntimeDirectory=tagstation"; do
  grep -qx "$line" "$unit" 2>/dev/null && pass "unit: $line" || fail "unit lacks '$line'"
done
for line in "NoNewPrivileges=yes" "ProtectSystem=full" "UMask=0077"; do
  grep -qx "$line" "$unit" && pass "unit: $line" || fail "unit lacks '$line'"
done
# What the board needs must stay open: insmod (kernel modules), the GPIO
# files under /sys, /root, the serial devices, timedatectl.
for setting in ProtectKernelModules ProtectKernelTunables ProtectHome PrivateDevices \
  DevicePolicy DeviceAllow ProtectClock; do
  if grep -Eq "^$setting=" "$unit"; then
    fail "unit sets $setting=, which the board's insmod, GPIO files, /root, serial lines or timedatectl forbid"
  else
    pass "unit leaves $setting open for the board"
  fi
done
# The unit's sandbox: systemd's own exposure score (0 closed .. 10 open) stays
# at or below 6.0, so a dropped or loosened setting fails here. Needs
# systemd-analyze with --offline (systemd 250 or later); skipped without it.
max_exposure=6.0
if command -v systemd-analyze >/dev/null 2>&1 &&
  systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 || true)
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no exposure level for the unit:"
    sed 's/^/    /' <<<"$report" >&2
  elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
    pass "unit sandbox: systemd-analyze exposure $exposure (at most $max_exposure)"
  else
    fail "unit sandbox: systemd-analyze exposure $exposure, more than $max_exposure; open settings:"
    grep '✗' <<<"$report" | sed 's/^/    /' >&2
  fi
else
  echo "check_package: skipped: systemd-analyze security --offline not available"
fi
# The page's unit: an unprivileged dynamic user in the socket's group, not
# enabled by the package (no [Install] action in postinst but update-state),
# and a tight sandbox: exposure at most 2.0.
web_unit="$x/lib/systemd/system/tagstation-web.service"
for line in "DynamicUser=yes" "SupplementaryGroups=tagstation-web" \
  "ExecStart=/usr/bin/tagstation-web" "IPAddressDeny=any"; do
  grep -qx "$line" "$web_unit" 2>/dev/null && pass "web unit: $line" || fail "web unit lacks '$line'"
done
want postinst 'deb-systemd-helper update-state tagstation-web.service' "the page's unit recorded, not enabled"
want postinst 'groupadd --system tagstation-web' "the page's group"
if grep -Eq 'enable[^\n]*tagstation-web' "$scratch/control/postinst"; then
  fail "postinst enables the page's unit"
else
  pass "postinst leaves the page's unit off"
fi
if command -v systemd-analyze >/dev/null 2>&1 &&
  systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  report=$(systemd-analyze security --offline=yes --no-pager "$web_unit" 2>&1 || true)
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
  if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    pass "web unit sandbox: systemd-analyze exposure $exposure (at most 2.0)"
  else
    fail "web unit sandbox: systemd-analyze exposure '${exposure}', more than 2.0"
  fi
fi
if grep -Eq '^[[:space:]]*board[[:space:]]*=' "$template"; then
  fail "the settings template sets board: the site must choose it"
else
  pass "the settings template leaves board to the site"
fi
if grep -qx 'control_socket = /run/tagstation/control' "$template"; then
  pass "the settings file turns the control socket on in the unit's runtime folder"
else
  fail "the settings file does not set control_socket = /run/tagstation/control"
fi

# ---- installed with dpkg --root into a scratch root -----------------------
# A fresh dpkg database; the dependencies are not in it, and the scratch root
# is not the host, so --force-depends and --force-architecture are needed and
# nothing else is forced.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The maintainer scripts would run chrooted into the scratch root, which has
# no shell: dpkg --unpack places the files and records them without them
# (the scripts run in a real chroot in tests/packaging/chroot_cycle.sh).
if dpkg --root="$root" --force-depends --force-architecture --log=/dev/null \
  --unpack "$deb" >"$scratch/dpkg.out" 2>&1; then
  pass "dpkg --root unpacks the package into a scratch root"
  mode=$(stat -c '%a %U' "$root/usr/share/tagstation/tagstation.conf.example" 2>/dev/null || echo missing)
  [ "$mode" = "644 root" ] && pass "installed settings template mode 0644, owner root" ||
    fail "installed settings template is '$mode', expected '644 root'"
  [ -x "$root/usr/bin/tagstation" ] && pass "installed binary is executable" ||
    fail "installed binary missing or not executable"
  [ -x "$root/usr/bin/tagstationctl" ] && pass "installed tagstationctl is executable" ||
    fail "installed tagstationctl missing or not executable"
  [ -d "$root/etc/tagstation" ] && pass "installed public key folder" ||
    fail "installed root has no /etc/tagstation"
  if dpkg --root="$root" -s tagstation 2>/dev/null | grep -q '^Conffiles:'; then
    fail "dpkg records conffiles for the package"
  else
    pass "dpkg records no conffile"
  fi
else
  fail "dpkg --root --unpack failed:"
  sed 's/^/    /' "$scratch/dpkg.out" >&2
fi

# ---- lintian -----------------------------------------------------------------
# Errors and warnings fail; info and pedantic tags are shown. Overrides are
# shipped and explained in packaging/lintian-overrides.
if command -v lintian >/dev/null; then
  if lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.out" 2>&1; then
    pass "lintian: no error or warning"
  else
    fail "lintian:"
    sed 's/^/    /' "$scratch/lintian.out" >&2
  fi
  sed 's/^/    lintian: /' "$scratch/lintian.out"
else
  fail "lintian is not installed (scripts/setup.sh, scripts/cross-build.sh install it)"
fi

if [ "$failures" -ne 0 ]; then
  echo "check_package: $failures check(s) FAILED for $deb" >&2
  exit 1
fi
echo "check_package: all checks passed for $(basename "$deb")"
