#!/usr/bin/env bash
# Install, upgrade, remove and purge of the station package in a clean
# Debian 12 chroot (debootstrap --variant=minbase: no netbase, no net-tools,
# no systemd), with the real dpkg and apt:
#
#   chroot_cycle.sh PACKAGE.deb CACHE_DIR
#
# PACKAGE.deb is the package under test, for the host's architecture. Two
# older packages are made from it with dpkg-deb, same binaries:
#  - "previous": a lower version with a changed settings template (one key
#    fewer, a changed comment), so the upgrade meets a new template;
#  - "legacy": the earlier layout, /etc/tagstation.conf shipped as a conffile
#    and no maintainer scripts.
# Cycle 1: install previous; the site edits /etc/tagstation.conf and the
# station has made its files in /root; upgrade non-interactively with stdin
# closed; remove; purge. Cycle 2: install legacy, edit, upgrade, purge.
# Cycle 3: without systemd, /etc/tagstation.conf a link to the site's file
# naming workdir = / and metrics_file = /etc/important; the real station
# started by hand on the simulated board; remove (prerm stops it), purge.
# Cycle 4: /root a link; purge. Cycle 5: upgrades of an enabled stopped, a
# disabled stopped and a disabled running station, starts allowed.
#
# Nothing runs in the chroot but the station cycle 3 starts by hand:
# policy-rc.d forbids starts (cycle 5 allows them),
# /run/systemd/system exists so the maintainer scripts take their systemd
# path, and deb-systemd-invoke, deb-systemd-helper and systemctl are diverted
# to wrappers that log their arguments (the first two then run the real
# ones). The assertions read that log, the files and the links.
#
# The minbase tree with the dependencies' packages in apt's cache is kept as
# CACHE_DIR/bookworm-minbase-<arch>.tar (debootstrap from the mirror the host's
# apt uses); a rerun starts from it and needs no network. Needs root (sudo
# otherwise) for debootstrap and chroot. Prints "chroot_cycle: ok: ..." per
# check, FAIL lines for failures; exit status 1 when any failed.
# CHROOT_CYCLE_KEEP=1 keeps the chroot and the logs for a look afterwards.
set -euo pipefail

deb=$(realpath "${1:?usage: chroot_cycle.sh PACKAGE.deb CACHE_DIR}")
cache=${2:?usage: chroot_cycle.sh PACKAGE.deb CACHE_DIR}
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi
mkdir -p "$cache"
cache=$(realpath "$cache")
arch=$(dpkg --print-architecture)
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || {
  echo "chroot_cycle: FAIL: $deb is not for $arch" >&2
  exit 1
}
started=$SECONDS
step() { echo "chroot_cycle: [$((SECONDS - started))s] $*"; }
failures=0
fail() {
  echo "chroot_cycle: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "chroot_cycle: ok: $*"; }
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

work=$(mktemp -d "$cache/run-XXXXXX")
root="$work/root"
station_pidfile=/run/cycle-station.pid
cleanup() {
  # The station cycle 3 starts, should a failed check leave it running.
  local pid=${station_pid:-}
  [ -n "$pid" ] || pid=$(cat "$root$station_pidfile" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # Nothing is mounted outside the per-command mount namespaces.
  if [ -n "${CHROOT_CYCLE_KEEP:-}" ]; then
    echo "chroot_cycle: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# ---- the base tree -----------------------------------------------------------
# Dependencies by name, from the package's Depends (versions dropped).
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u | tr '\n' ' ')
base="$cache/bookworm-minbase-$arch.tar"
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)[[:space:]]*$/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
  /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

# Runs a command in the chroot, in a mount namespace of its own with /proc
# (gone with the namespace), with the environment of a root shell.
in_root() {
  unshare --mount --propagation private -- \
    sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

if [ ! -f "$base" ] || [ "$(cat "$base.deps" 2>/dev/null)" != "$deps" ]; then
  step "debootstrap --variant=minbase bookworm from $mirror (once; kept in $base)"
  mkdir -p "$root"
  if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -20 "$work/debootstrap.log" >&2
    echo "chroot_cycle: FAIL: debootstrap" >&2
    exit 1
  fi
  # The dependencies' packages into apt's cache: the cycle installs them
  # from there, offline.
  in_root apt-get update -qq >"$work/apt.log" 2>&1 &&
    in_root apt-get install -y -qq --download-only --no-install-recommends $deps \
      >>"$work/apt.log" 2>&1 || {
    tail -20 "$work/apt.log" >&2
    echo "chroot_cycle: FAIL: cannot fetch the dependencies into the chroot" >&2
    exit 1
  }
  tar -C "$root" -cf "$base.tmp" . && mv "$base.tmp" "$base"
  echo "$deps" >"$base.deps"
  rm -rf "$root"
fi
step "unpacking $base"
mkdir -p "$root"
tar -C "$root" -xf "$base"

# ---- the chroot's stand-ins ----------------------------------------------------
calls=/var/log/tagstation-cycle-calls
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
# No service starts in this chroot.
exit 101
EOF
chmod 0755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/run/systemd/system"
for tool in deb-systemd-invoke deb-systemd-helper; do
  cp -p "$root/usr/bin/$tool" "$root/usr/bin/$tool.distrib"
  in_root dpkg-divert --quiet --local --no-rename --divert "/usr/bin/$tool.distrib" \
    --add "/usr/bin/$tool"
  cat >"$root/usr/bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>$calls
exec /usr/bin/$tool.distrib "\$@"
EOF
  chmod 0755 "$root/usr/bin/$tool"
done
# No systemd here: a systemctl that only logs, found on PATH by the
# maintainer scripts and by deb-systemd-helper's daemon-reload (apt runs dpkg
# with PATH /usr/sbin:/usr/bin:/sbin:/bin) but not at /usr/bin/systemctl, so
# that deb-systemd-helper makes the enable links
# itself as on an image without systemd (and deb-systemd-invoke is refused
# by policy-rc.d before it would ask systemctl for a start).
# It answers deb-systemd-invoke's two questions from the chroot's state: a
# unit is enabled while its multi-user.target.wants link exists (the link
# deb-systemd-helper makes and "systemctl disable" removes), and active while
# $active exists (cycle 5 sets it).
active=/run/tagstation-cycle-active
cat >"$root/usr/sbin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>$calls
case " \$* " in
  *" is-enabled "*)
    if [ -L /etc/systemd/system/multi-user.target.wants/tagstation.service ]; then
      echo enabled
      exit 0
    fi
    echo disabled
    exit 1
    ;;
  *" is-active "*) [ -e $active ] || exit 3 ;;
esac
exit 0
EOF
chmod 0755 "$root/usr/sbin/systemctl"

# ---- the older packages ----------------------------------------------------------
version=$(dpkg-deb -f "$deb" Version)
tree="$work/tree"
dpkg-deb -R "$deb" "$tree"
sed -i "s/^Version: .*/Version: $version~prev1/" "$tree/DEBIAN/control"
template="$tree/usr/share/tagstation/tagstation.conf.example"
# One key fewer and a changed comment: a new template in the next release.
sed -i '/^# Seconds between two writes of metrics_file/,/^# metrics_interval_s/d;
  s/^# tagstation settings$/# tagstation settings (previous release)/' "$template"
dpkg-deb --root-owner-group -b "$tree" "$work/previous.deb" >/dev/null
cp "$template" "$work/previous.template"
# The earlier layout: the template as the conffile /etc/tagstation.conf.
sed -i "s/^Version: .*/Version: $version~legacy1/" "$tree/DEBIAN/control"
mv "$template" "$tree/etc/tagstation.conf"
chmod 0600 "$tree/etc/tagstation.conf"
rm -r "$tree/usr/share/tagstation"
rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/prerm" "$tree/DEBIAN/postrm" "$tree/DEBIAN/md5sums"
echo /etc/tagstation.conf >"$tree/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$tree" "$work/legacy.deb" >/dev/null
cp "$deb" "$work/current.deb"
mkdir -p "$root/tmp/debs"
cp "$work"/previous.deb "$work"/legacy.deb "$work"/current.deb "$root/tmp/debs/"

# ---- helpers ---------------------------------------------------------------------
secret="cycle-secret-$RANDOM$RANDOM"
apt_q() {  # apt_q LOG ARGS...: non-interactive, standard input closed
  local log=$1
  shift
  in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" \
    >"$work/$log" 2>&1 </dev/null
}
no_secret_in() {
  ! grep -rqF "$secret" "$@"
}
mode_of() { stat -c '%a %U %G' "$root$1" 2>/dev/null || echo missing; }
calls_since() { : >"$root$calls"; }
called() { grep -qxF "$1" "$root$calls"; }
wants="$root/etc/systemd/system/multi-user.target.wants/tagstation.service"
site_edit() {  # the site's settings (a secret among them) and the station's files
  sed -i 's/^# board = real$/board = real/; s/^# mqtt_host =$/mqtt_host = broker.site.example/;
    s/^# app_secret =$/app_secret = '"$secret"'/' "$root/etc/tagstation.conf"
  printf 'site line kept\n' >>"$root/etc/tagstation.conf"
  mkdir -p "$root/root/uplink" "$root/root/uplink.setaside" "$root/root/ota"
  printf '%s' "$secret" >"$root/root/mqttRawPassword"
  printf '%s' "$secret" >"$root/root/mqttRawPassword.refused"
  printf '%s' "$secret" >"$root/root/.tmp-mqttRawPassword.4711"
  printf 'QM0000000000001' >"$root/root/savedDevSn"
  printf 'enable' >"$root/root/LightEnable"
  printf '1766620800' >"$root/root/logTime"
  printf '1766620800' >"$root/root/startUpTime"
  printf '4711\n' >"$root/root/tagstation.lock"
  printf 'a log line\n' >"$root/root/Log.2026-12-24"
  printf 'a log line\n' >"$root/root/Log.2026-12-25"
  printf 'journal' >"$root/root/uplink/0000000001.jnl"
  printf 'topic t\nqos 2\n\nx' >"$root/root/uplink.setaside/7.msg"
  printf 'x' >"$root/root/ota/qm_ota.zip"
  printf 'the admin'"'"'s own file\n' >"$root/root/notes.txt"
  md5sum <"$root/etc/tagstation.conf" >"$work/site.md5"
}
site_kept() { md5sum <"$root/etc/tagstation.conf" | cmp -s - "$work/site.md5"; }
no_prompt() { ! grep -Eq "Configuration file|end of file on stdin|conffile" "$work/$1"; }
nothing_left() {
  local left
  left=$(cd "$root" && find etc lib usr var/lib run -path var/lib/dpkg -prune -o \
    \( -name '*tagstation*' -print \) 2>/dev/null)
  [ -z "$left" ] || { echo "    left: $left" >&2; return 1; }
}
root_files() { (cd "$root/root" && find . -mindepth 1 | sort | tr '\n' ' '); }
# /root as debootstrap left it (.bashrc, .profile), and what a purge leaves.
base_root=$(root_files)
after_purge=$( (printf '%s\n' $base_root ./notes.txt ./savedDevSn) | sort | tr '\n' ' ')

# ---- cycle 1: previous -> current -> remove -> purge ----------------------------
step "cycle 1: installing the previous package with apt (dependencies from the cache)"
calls_since
if apt_q install1.log install --no-install-recommends /tmp/debs/previous.deb; then
  pass "apt installs $version~prev1 and its dependencies in a minimal chroot"
else
  fail "apt install of the previous package:"
  sed 's/^/    /' "$work/install1.log" >&2
fi
check "netbase and net-tools came with it (/etc/protocols, ifconfig)" \
  test -f "$root/etc/protocols" -a -x "$root/sbin/ifconfig"
check "/etc/tagstation.conf made by postinst: mode 0600 root root" \
  test "$(mode_of /etc/tagstation.conf)" = "600 root root"
check "/etc/tagstation.conf is the template" cmp -s "$root/etc/tagstation.conf" "$work/previous.template"
check "the unit is enabled (multi-user.target.wants link)" \
  test "$(readlink "$wants" 2>/dev/null)" = /lib/systemd/system/tagstation.service
check "postinst: deb-systemd-helper enable" called "deb-systemd-helper enable tagstation.service"
check "postinst: systemctl daemon-reload" called "systemctl --system daemon-reload"
check "postinst: no start without a board, and says so" \
  grep -q "tagstation: not started: /etc/tagstation.conf chooses no board yet" "$work/install1.log"
check "postinst: no deb-systemd-invoke without a board" \
  bash -c "! grep -q '^deb-systemd-invoke' '$root$calls'"
check "postinst made the simulated board's folder: mode 755 root root" \
  test "$(mode_of /var/lib/tagstation/sim-board)" = "755 root root"

site_edit
step "cycle 1: upgrading non-interactively with stdin closed"
calls_since
if apt_q upgrade1.log install --no-install-recommends /tmp/debs/current.deb; then
  pass "non-interactive upgrade to $version succeeds"
else
  fail "non-interactive upgrade:"
  sed 's/^/    /' "$work/upgrade1.log" >&2
fi
check "no conffile question" no_prompt upgrade1.log
check "the site's /etc/tagstation.conf kept byte for byte" site_kept
check "its mode stays 0600 root" test "$(mode_of /etc/tagstation.conf)" = "600 root root"
check "the new key is named on the upgrade" \
  grep -q "keys it does not mention (see /usr/share/tagstation/tagstation.conf.example): metrics_interval_s" \
  "$work/upgrade1.log"
check "postinst: daemon-reload, then deb-systemd-invoke restart" \
  bash -c "grep -x -e 'systemctl --system daemon-reload' -e 'deb-systemd-invoke restart tagstation.service' '$root$calls' | tr '\n' '|' | grep -qx 'systemctl --system daemon-reload|deb-systemd-invoke restart tagstation.service|'"
check "prerm of the old version did not stop the station (the restart does it)" \
  bash -c "! grep -q 'deb-systemd-invoke stop' '$root$calls'"
check "the template is the new one" \
  grep -qx "# tagstation settings" "$root/usr/share/tagstation/tagstation.conf.example"

step "cycle 1: remove"
calls_since
apt_q remove1.log remove tagstation && pass "apt remove" || {
  fail "apt remove:"
  sed 's/^/    /' "$work/remove1.log" >&2
}
check "prerm: deb-systemd-invoke stop" called "deb-systemd-invoke stop tagstation.service"
check "postrm: daemon-reload" called "systemctl --system daemon-reload"
check "the binary and the unit are gone" \
  test ! -e "$root/usr/bin/tagstation" -a ! -e "$root/lib/systemd/system/tagstation.service"
check "remove keeps /etc/tagstation.conf" site_kept
check "remove keeps the station's files" test -f "$root/root/mqttRawPassword" -a -f "$root/root/Log.2026-12-25"

step "cycle 1: purge"
calls_since
apt_q purge1.log purge tagstation && pass "apt purge" || {
  fail "apt purge:"
  sed 's/^/    /' "$work/purge1.log" >&2
}
check "postrm: deb-systemd-helper purge" called "deb-systemd-helper purge tagstation.service"
check "no /etc/tagstation.conf, no /etc/tagstation/" test ! -e "$root/etc/tagstation.conf" -a ! -e "$root/etc/tagstation"
check "no enable link" test ! -e "$wants" -a ! -L "$wants"
check "no link to the unit anywhere in /etc/systemd" \
  bash -c "[ -z \"\$(find '$root/etc/systemd' -lname '*tagstation*')\" ]"
check "no deb-systemd-helper state left" \
  bash -c "! grep -rqs tagstation '$root/var/lib/systemd/deb-systemd-helper-enabled' '$root/var/lib/systemd/deb-systemd-helper-masked'"
check "nothing of the package left in /etc, /lib, /usr, /var/lib, /run" nothing_left
check "dpkg knows the package no more" \
  bash -c "! chroot '$root' dpkg-query -W -f='\${Status}' tagstation 2>/dev/null | grep -q 'installed\|config-files'"
files=$(root_files)
check "/root holds only savedDevSn and the admin's file (was: ...; now: $files)" \
  test "$files" = "$after_purge"
check "purge says savedDevSn is kept" grep -q "tagstation: purge kept in /root: savedDevSn" "$work/purge1.log"
check "purge names what it removed" \
  grep -q "tagstation: purge removed from /root: mqttRawPassword mqttRawPassword.refused" "$work/purge1.log"
check "no secret in any output of the cycle" no_secret_in "$work"/install1.log "$work"/upgrade1.log \
  "$work"/remove1.log "$work"/purge1.log

# ---- cycle 2: legacy (conffile) -> current -> purge ---------------------------------
rm -f "$root/root/savedDevSn" "$root/root/notes.txt"
step "cycle 2: the earlier layout (conffile), then the upgrade"
apt_q install2.log install --no-install-recommends /tmp/debs/legacy.deb &&
  pass "apt installs the legacy package" || {
  fail "apt install of the legacy package:"
  sed 's/^/    /' "$work/install2.log" >&2
}
site_edit
# As the README of that layout said: systemctl enable (a plain link).
mkdir -p "${wants%/*}"
ln -sf /lib/systemd/system/tagstation.service "$wants"
calls_since
if apt_q upgrade2.log install --no-install-recommends /tmp/debs/current.deb; then
  pass "non-interactive upgrade from the conffile layout succeeds"
else
  fail "upgrade from the conffile layout:"
  sed 's/^/    /' "$work/upgrade2.log" >&2
fi
check "no conffile question" no_prompt upgrade2.log
check "the site's /etc/tagstation.conf kept byte for byte" site_kept
check "dpkg marks it an obsolete conffile, so it leaves it alone" \
  bash -c "chroot '$root' dpkg-query -W -f='\${Conffiles}' tagstation | grep -q '/etc/tagstation.conf [0-9a-f]* obsolete'"
check "the board chooses a board: deb-systemd-invoke restart" \
  called "deb-systemd-invoke restart tagstation.service"
check "the hand-made enable link is now deb-systemd-helper's" \
  grep -qs "tagstation.service" "$root/var/lib/systemd/deb-systemd-helper-enabled/tagstation.service.dsh-also"
check "the simulated board's folder is there again after the earlier purge" \
  test -d "$root/var/lib/tagstation/sim-board"
step "cycle 2: purge in one step (dpkg --purge)"
if in_root dpkg --purge tagstation >"$work/purge2.log" 2>&1 </dev/null; then
  pass "dpkg --purge"
else
  fail "dpkg --purge:"
  sed 's/^/    /' "$work/purge2.log" >&2
fi
check "no /etc/tagstation.conf" test ! -e "$root/etc/tagstation.conf"
check "no enable link" test ! -e "$wants" -a ! -L "$wants"
check "nothing of the package left" nothing_left
files=$(root_files)
check "/root holds only savedDevSn and the admin's file (now: $files)" \
  test "$files" = "$after_purge"
check "no secret in any output of the cycle" no_secret_in "$work"/install2.log "$work"/upgrade2.log \
  "$work"/purge2.log

# ---- cycle 3: no systemd, the settings a link, workdir = / --------------------------
# A board without systemd, the station started by hand on the simulated board
# the package made; /etc/tagstation.conf a link to the site's own file, which
# names workdir = / and metrics_file = /etc/important (a file of the site's).
step "cycle 3: no systemd; the settings a link to the site's file naming workdir = / and metrics_file = /etc/important"
rm -rf "$root/run/systemd/system"
apt_q install3.log install --no-install-recommends /tmp/debs/current.deb &&
  pass "apt installs the package without systemd" || {
  fail "apt install without systemd:"
  sed 's/^/    /' "$work/install3.log" >&2
}
mkdir -p "$root/srv/site"
# A broker on loopback that never answers and a probe the kernel refuses to
# send (a broadcast address without SO_BROADCAST): the station waits for the
# network and sends nothing anywhere.
printf 'board = sim\nboard_sim_dir = /var/lib/tagstation/sim-board\nworkdir = /\nmetrics_file = /etc/important\nmqtt_host = 127.0.0.1\nprobe_hosts = 255.255.255.255 255.255.255.255\n' \
  >"$root/srv/site/tagstation.conf"
rm -f "$root/etc/tagstation.conf"
ln -s /srv/site/tagstation.conf "$root/etc/tagstation.conf"
echo "the site's important file" >"$root/etc/important"
echo "the site's own notes on the logs" >"$root/Log.README"
echo "the site's file" >"$root/srv/site/keep.txt"
# A link under one of the station's names: the station never makes one.
ln -s /srv/site/keep.txt "$root/mqttRawPassword.refused"
(cd "$root" && md5sum etc/important Log.README srv/site/tagstation.conf srv/site/keep.txt) >"$work/site3.md5"
# The station's start and the removal in one mount namespace, as on a board
# (start-stop-daemon finds the station by the path of its binary, which
# another namespace sees under another name). The start is complete once the
# station has logged its start in / and driven the simulated board; it then
# waits for its serial number, which this board has not got.
in_root sh -c '
  TAGSTATION_CONFIG=/etc/tagstation.conf start-stop-daemon --start --background \
    --make-pidfile --pidfile "$0" --exec /usr/bin/tagstation
  i=0
  until grep -qs "^insmod " /var/lib/tagstation/sim-board/board.log &&
    cat /Log.[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] 2>/dev/null | grep -q "version:"; do
    i=$((i + 1))
    [ "$i" -lt 600 ] || break
    sleep 0.1
  done
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 remove tagstation \
    >/tmp/remove3.log 2>&1 </dev/null' "$station_pidfile" || fail "apt remove without systemd"
mv "$root/tmp/remove3.log" "$work/remove3.log"
station_pid=$(cat "$root$station_pidfile")
rm -f "$root$station_pidfile"
started_up() {
  grep -qs "^insmod " "$root/var/lib/tagstation/sim-board/board.log" &&
    cat "$root"/Log.[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] 2>/dev/null | grep -q "version:"
}
check "the station ran on the simulated board postinst made (board.log, its log in /)" started_up
step "cycle 3: removed (prerm without systemd), now purge"
stopped() {  # gone, or a zombie its parent has not reaped yet
  [ ! -d "/proc/$station_pid" ] || grep -q '^[^)]*) Z' "/proc/$station_pid/stat" 2>/dev/null
}
ran_and_stopped() { started_up && stopped; }
check "the station was running, and prerm without systemd stopped it" ran_and_stopped
check "prerm says so" grep -q "tagstation: stopped the station (no systemd)" "$work/remove3.log"
apt_q purge3.log purge tagstation || {
  fail "apt purge:"
  sed 's/^/    /' "$work/purge3.log" >&2
}
check "the site's files are untouched: /etc/important, /Log.README, the link's target, the linked file" \
  bash -c "cd '$root' && md5sum --quiet -c '$work/site3.md5'"
check "purge says it left /etc/important" \
  grep -q "tagstation: purge left /etc/important: not a metrics file the station wrote" "$work/purge3.log"
check "the station's own daily log in / is gone" \
  bash -c "! ls '$root'/Log.[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] >/dev/null 2>&1"
check "purge names the daily log it removed from /" \
  grep -Eq "tagstation: purge removed from /:.* Log\.[0-9]{4}-[0-9]{2}-[0-9]{2}" "$work/purge3.log"
check "the link under a station's name is left, and named" \
  bash -c "[ -L '$root/mqttRawPassword.refused' ] &&
    grep -q 'tagstation: purge left in / (.*): mqttRawPassword.refused' '$work/purge3.log'"
check "the settings link is removed, what it points to kept" \
  bash -c "[ ! -e '$root/etc/tagstation.conf' ] && [ ! -L '$root/etc/tagstation.conf' ] &&
    [ -f '$root/srv/site/tagstation.conf' ] &&
    grep -q 'tagstation: purge removed the link /etc/tagstation.conf (what it points to is left)' '$work/purge3.log'"
check "the simulated board's folder and /var/lib/tagstation are gone" test ! -e "$root/var/lib/tagstation"
check "nothing of the package left" nothing_left
rm -rf "$root/srv/site" "$root/etc/important" "$root/Log.README" "$root/mqttRawPassword.refused"
mkdir -p "$root/run/systemd/system"

# ---- cycle 4: /root a link ------------------------------------------------------------
step "cycle 4: /root a symbolic link to the admin's folder"
mv "$root/root" "$root/srv/root-real"
ln -s /srv/root-real "$root/root"
printf '%s' "$secret" >"$root/srv/root-real/mqttRawPassword"
printf 'a log line\n' >"$root/srv/root-real/Log.2026-12-25"
apt_q install4.log install --no-install-recommends /tmp/debs/current.deb || {
  fail "apt install with /root a link:"
  sed 's/^/    /' "$work/install4.log" >&2
}
if in_root dpkg --purge tagstation >"$work/purge4.log" 2>&1 </dev/null; then
  pass "dpkg --purge with /root a link"
else
  fail "dpkg --purge with /root a link:"
  sed 's/^/    /' "$work/purge4.log" >&2
fi
check "nothing is removed through the link" \
  test -f "$root/srv/root-real/mqttRawPassword" -a -f "$root/srv/root-real/Log.2026-12-25"
check "purge says what it left and why" \
  grep -q "tagstation: purge left /root alone: it is a symbolic link; the station's files in it stay: mqttRawPassword" \
  "$work/purge4.log"
check "no secret in any output of the cycle" no_secret_in "$work"/install3.log "$work"/remove3.log \
  "$work"/purge3.log "$work"/install4.log "$work"/purge4.log
rm -f "$root/root" "$root/srv/root-real/mqttRawPassword" "$root/srv/root-real/Log.2026-12-25"
mv "$root/srv/root-real" "$root/root"

# ---- cycle 5: what an upgrade starts ----------------------------------------------
# The real deb-systemd-invoke with starts allowed; the systemctl stand-in
# answers is-enabled from the enable link and is-active from $active.
step "cycle 5: upgrades of a stopped, a disabled, a disabled but running station"
printf '#!/bin/sh\nexit 0\n' >"$root/usr/sbin/policy-rc.d"
apt_q install5.log install --no-install-recommends /tmp/debs/current.deb || {
  fail "apt install:"
  sed 's/^/    /' "$work/install5.log" >&2
}
sed -i 's/^# board = real$/board = sim/' "$root/etc/tagstation.conf"
restarted() { grep -qx "systemctl --quiet --system restart tagstation.service" "$root$calls"; }
upgrade5() {  # upgrade5 LOG: the same package again, as an upgrade (postinst configure <version>)
  calls_since
  in_root dpkg -i /tmp/debs/current.deb >"$work/$1" 2>&1 </dev/null || {
    fail "dpkg -i:"
    sed 's/^/    /' "$work/$1" >&2
  }
}
rm -f "$root$active"
upgrade5 upgrade5a.log
check "enabled and stopped: the upgrade starts it (systemctl restart)" restarted
rm -f "$wants"  # what systemctl disable does
upgrade5 upgrade5b.log
check "disabled and stopped: the upgrade leaves it off" \
  bash -c "! grep -q 'systemctl --quiet --system restart' '$root$calls' &&
    grep -q 'tagstation.service is a disabled or a static unit not running, not starting it' '$work/upgrade5b.log'"
check "disabled: the upgrade does not enable it again" test ! -e "$wants" -a ! -L "$wants"
touch "$root$active"
upgrade5 upgrade5c.log
check "disabled but running (started by hand): the upgrade restarts it" restarted
rm -f "$root$active"
in_root dpkg --purge tagstation >"$work/purge5.log" 2>&1 </dev/null || fail "dpkg --purge after cycle 5"
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
# No service starts in this chroot.
exit 101
EOF

step "done"
if [ "$failures" -ne 0 ]; then
  echo "chroot_cycle: $failures check(s) FAILED" >&2
  exit 1
fi
echo "chroot_cycle: all checks passed for $(basename "$deb")"
