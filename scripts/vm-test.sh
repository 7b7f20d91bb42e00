#!/usr/bin/env bash
# The arm64 package on a booted board: Debian 12 arm64 with systemd as PID 1
# and Debian's own 6.1 kernel on qemu-system-aarch64 -M virt, the package
# installed with apt from a local folder as docs/operators.md says, then
# driven over ssh through every step of a board's life:
#
#   install, first start, systemctl status, journalctl -u, tagstationctl
#   status, a serial line missing since the start that appears and goes
#   again, a "5003" answered, restart, stop, kill -9 (systemd restarts it),
#   a reboot of the VM (the station comes back), an unattended upgrade to a
#   build with a changed template, and a purge (nothing left running or
#   dangling);
#
# each step timed, a table at the end. Not run by CI: the image takes about
# 25 minutes to make under emulation; a run from it about 5.
#
#   scripts/vm-test.sh [--rebuild] [--image-only]
#
# The image (debootstrap arm64, second stage under qemu-user-static through
# binfmt) is made once into $VM_DIR (default build-vm/) and kept; --rebuild
# makes it again. The VM sees nothing but its own loopback and ssh on a
# forwarded loopback port of this host (-netdev user,restrict=on). The
# packages reach the image from the host side over that port (scp); the
# station's dependencies and a broker (mosquitto; the test sign-in plugin
# tools/mosq_auth, cross-built here, checks every sign-in) are in the image. The station runs
# with board = sim inside the VM: no board command of the VM's either.
#
# The package: build-aarch64/deb/tagstation_*_arm64.deb (scripts/cross-build.sh
# makes it when missing, or $VM_DEB). The older build for the upgrade is made
# from it with dpkg-deb: a lower version and a template with a key fewer and
# a changed comment, as tests/packaging/chroot_cycle.sh does.
#
# Installs what it needs on this host when missing. Needs root (sudo
# otherwise). Always stops the VM on exit. Exit status 1 when a step failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vm_dir=${VM_DIR:-$top/build-vm}
rebuild=""
image_only=""
for arg in "$@"; do
  case "$arg" in
    --rebuild) rebuild=1 ;;
    --image-only) image_only=1 ;;
    *)
      echo "usage: vm-test.sh [--rebuild] [--image-only]" >&2
      exit 2
      ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi
started=$SECONDS
step() { echo "vm-test: [$((SECONDS - started))s] $*"; }
die() {
  echo "vm-test: FAIL: $*" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive
# shellcheck source=scripts/apt-lock.sh
. "$top/scripts/apt-lock.sh"

# ---- the host's tools ----------------------------------------------------------
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
host_packages=(qemu-system-arm qemu-user-static binfmt-support debootstrap openssh-client
  e2fsprogs dpkg-dev)
missing=()
for p in "${host_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The second stage runs arm64 programs in the chroot: binfmt_misc with
# qemu-user-static's fixed interpreter.
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
    die "cannot mount binfmt_misc"
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 ||
    die "no binfmt handler for arm64 (update-binfmts --enable qemu-aarch64)"
fi

# ---- the image, made once --------------------------------------------------------
mkdir -p "$vm_dir"
vm_dir=$(realpath "$vm_dir")
image="$vm_dir/rootfs.ext4"
key="$vm_dir/id_ed25519"
# What the board gets from apt with the package (its Depends), fetched into
# the image's local folder /srv/debs; what the test itself needs inside the VM
# is installed in the image. An image made before a Depends was added lacks
# it, and apt says so at the install step: make the image again (--rebuild).
station_deps="libpaho-mqtt1.3 libjson-c5 libssl3 libmicrohttpd12 curl unzip netbase net-tools passwd"
vm_packages="systemd-sysv udev kmod linux-image-arm64 openssh-server mosquitto mosquitto-clients
  iproute2 procps"
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)[[:space:]]*$/\1/p' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
  /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

make_image() {
  local root="$vm_dir/root"
  rm -rf "$root" "$image" "$vm_dir"/vmlinuz "$vm_dir"/initrd.img
  mkdir -p "$root"
  step "debootstrap --arch=arm64 bookworm from $mirror (once; kept in $vm_dir)"
  if ! debootstrap --arch=arm64 --variant=minbase --include="$(echo $vm_packages | tr ' ' ',')" \
    bookworm "$root" "$mirror" >"$vm_dir/debootstrap.log" 2>&1; then
    tail -20 "$vm_dir/debootstrap.log" >&2
    die "debootstrap (log: $vm_dir/debootstrap.log)"
  fi
  in_image() {
    unshare --mount --propagation private -- \
      sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
      env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  step "fetching the station's dependencies into the image's /srv/debs"
  mkdir -p "$root/srv/debs"
  # shellcheck disable=SC2086
  in_image apt-get install -y -qq --download-only --no-install-recommends \
    -o Dir::Cache::archives=/srv/debs $station_deps >"$vm_dir/apt.log" 2>&1 || {
    tail -20 "$vm_dir/apt.log" >&2
    die "cannot fetch the station's dependencies"
  }
  rm -rf "$root/srv/debs/partial" "$root/srv/debs/lock"
  in_image apt-get clean
  # The VM reaches no mirror: apt knows only the local folder, which the
  # test fills with the station's packages.
  rm -f "$root"/etc/apt/sources.list.d/* "$root"/var/lib/apt/lists/*_Packages \
    "$root"/var/lib/apt/lists/*Release*
  echo "deb [trusted=yes] file:/srv/debs ./" >"$root/etc/apt/sources.list"
  (cd "$root/srv/debs" && dpkg-scanpackages --multiversion . 2>/dev/null >Packages)
  in_image apt-get update -qq >>"$vm_dir/apt.log" 2>&1 || die "apt-get update on /srv/debs"

  step "setting up the VM: root on /dev/vda, DHCP, ssh with a key of its own"
  echo tagboard >"$root/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 tagboard\n' >"$root/etc/hosts"
  echo '/dev/vda / ext4 rw,relatime 0 1' >"$root/etc/fstab"
  cat >"$root/etc/systemd/network/10-user.network" <<'EOF'
[Match]
Name=en* eth*

[Network]
DHCP=ipv4
EOF
  in_image systemctl enable systemd-networkd.service >/dev/null 2>&1
  in_image systemctl mask systemd-networkd-wait-online.service apt-daily.timer \
    apt-daily-upgrade.timer e2scrub_reap.service >/dev/null 2>&1 || true
  # A loopback-only broker (Debian's default listens on loopback without a
  # listener line); the station's sign-in plugin is added by the test when
  # it was cross-built.
  in_image systemctl enable mosquitto.service >/dev/null 2>&1
  [ -f "$key" ] || ssh-keygen -q -t ed25519 -N '' -C vm-test -f "$key"
  install -d -m 0700 "$root/root/.ssh"
  install -m 0600 "$key.pub" "$root/root/.ssh/authorized_keys"
  echo 'PermitRootLogin prohibit-password' >"$root/etc/ssh/sshd_config.d/vm-test.conf"
  echo 'UseDNS no' >>"$root/etc/ssh/sshd_config.d/vm-test.conf"
  # The kernel and initrd for -kernel/-initrd.
  cp "$(ls "$root"/boot/vmlinuz-* | tail -n1)" "$vm_dir/vmlinuz"
  cp "$(ls "$root"/boot/initrd.img-* | tail -n1)" "$vm_dir/initrd.img"
  step "making the 4 GiB ext4 image from the tree (mkfs.ext4 -d)"
  mkfs.ext4 -q -F -L tagboard -d "$root" "$image.tmp" 4G || die "mkfs.ext4 -d"
  mv "$image.tmp" "$image"
  rm -rf "$root"
  step "image ready: $image"
}

if [ -n "$rebuild" ] || [ ! -f "$image" ] || [ ! -f "$vm_dir/vmlinuz" ]; then
  make_image
fi
[ -z "$image_only" ] || exit 0

# ---- the packages ------------------------------------------------------------------
deb=${VM_DEB:-}
if [ -z "$deb" ]; then
  deb=$(ls "$top"/build-aarch64/deb/tagstation_*_arm64.deb 2>/dev/null | tail -n1 || true)
  if [ -z "$deb" ]; then
    step "no arm64 package yet: scripts/cross-build.sh"
    "$top/scripts/cross-build.sh" >"$vm_dir/cross-build.log" 2>&1 ||
      die "cross-build (log: $vm_dir/cross-build.log)"
    deb=$(ls "$top"/build-aarch64/deb/tagstation_*_arm64.deb | tail -n1)
  fi
fi
deb=$(realpath "$deb")
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || die "$deb is not an arm64 package"
version=$(dpkg-deb -f "$deb" Version)
run="$vm_dir/run"
rm -rf "$run"
mkdir -p "$run/debs"
# The older build: a lower version whose template has a key fewer and another
# first comment, so the upgrade meets a changed template (the same binaries).
tree="$run/tree"
dpkg-deb -R "$deb" "$tree"
sed -i "s/^Version: .*/Version: $version~prev1/" "$tree/DEBIAN/control"
sed -i '/^# Seconds between two writes of metrics_file/,/^# metrics_interval_s/d;
  s/^# tagstation settings$/# tagstation settings (previous release)/' \
  "$tree/usr/share/tagstation/tagstation.conf.example"
dpkg-deb --root-owner-group -b "$tree" "$run/debs/tagstation_${version}~prev1_arm64.deb" >/dev/null
rm -rf "$tree"
cp "$deb" "$run/debs/"
# The broker's sign-in check inside the VM: the test plugin, cross-built
# (one C file; the arm64 libcrypto comes with cross-build.sh's packages).
plugin=""
if command -v aarch64-linux-gnu-gcc >/dev/null &&
  aarch64-linux-gnu-gcc -std=c11 -O2 -shared -fPIC -o "$run/libmosq_auth.so" \
    "$top/tools/mosq_auth/mosq_auth.c" -lcrypto 2>"$run/plugin.log"; then
  plugin="$run/libmosq_auth.so"
else
  step "note: the sign-in plugin could not be cross-built ($run/plugin.log): the VM's broker takes any sign-in"
fi
prev_name="tagstation_${version}~prev1_arm64.deb"
cur_name=$(basename "$deb")

# ---- the VM ------------------------------------------------------------------------
qemu_pid=""
stop_vm() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$qemu_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid=""
}
trap stop_vm EXIT
trap 'exit 130' INT TERM

# net.ifnames=0: the network card is eth0, as on the board (the station
# report's "ip" is eth0's address).
# The run's disk: a sparse copy, so the kept image stays as debootstrap made it.
cp --sparse=always "$image" "$run/disk.ext4"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
console="$run/console.log"
rm -f "$vm_dir/known_hosts"
step "booting the VM (qemu-system-aarch64 -M virt, ssh on 127.0.0.1:$port; console: $console)"
qemu-system-aarch64 -M virt -cpu cortex-a72 -smp "${VM_CPUS:-4}" -m 2048 -nographic \
  -monitor none -serial "file:$console" \
  -kernel "$vm_dir/vmlinuz" -initrd "$vm_dir/initrd.img" \
  -append "root=/dev/vda rw console=ttyAMA0 panic=10 net.ifnames=0" \
  -drive "file=$run/disk.ext4,format=raw,if=virtio" \
  -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22" \
  -device virtio-net-pci,netdev=n0,romfile= </dev/null >"$run/qemu.log" 2>&1 &
qemu_pid=$!

ssh_opts=(-i "$key" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=accept-new
  -o UserKnownHostsFile="$vm_dir/known_hosts" -o LogLevel=ERROR -o ConnectTimeout=10
  -o ServerAliveInterval=5 -o ServerAliveCountMax=6)
vm() { ssh "${ssh_opts[@]}" root@127.0.0.1 "$@"; }
to_vm() { scp -q -i "$key" -P "$port" -o BatchMode=yes -o StrictHostKeyChecking=accept-new \
  -o UserKnownHostsFile="$vm_dir/known_hosts" -o LogLevel=ERROR "$@"; }
# Waits (up to $1 s) until ssh answers; false when it does not.
wait_ssh() {
  local deadline=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    vm true 2>/dev/null && return 0
    sleep 2
  done
  return 1
}
t0=$(date +%s.%N)
wait_ssh 900 || {
  tail -30 "$console" "$run/qemu.log" >&2
  die "the VM did not answer on ssh (console: $console)"
}
boot_s=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
vm uname -r >"$run/kernel"
step "VM up after ${boot_s} s: kernel $(cat "$run/kernel")"

# ---- the steps -----------------------------------------------------------------------
# The secret of this run: the provisioned MQTT raw password. It goes to the VM
# as a file and is looked for in everything the run brings back; never printed.
secret="vm-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
umask 077
printf '%s' "$secret" >"$run/secret"
od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$run/cloud"
umask 022
vm 'mkdir -p /root/debs /root/vm-test /var/log/journal && systemd-tmpfiles --create --prefix /var/log/journal >/dev/null 2>&1; journalctl --flush >/dev/null 2>&1 || true'
to_vm "$run/debs/$prev_name" "$run/debs/$cur_name" root@127.0.0.1:/root/debs/
to_vm "$top/scripts/vm-steps.sh" root@127.0.0.1:/root/vm-test/vm-steps.sh
to_vm "$run/secret" "$run/cloud" root@127.0.0.1:/root/vm-test/
[ -z "$plugin" ] || to_vm "$plugin" root@127.0.0.1:/root/vm-test/
rm -f "$run/secret" "$run/cloud"

rows=()
failed=0
record() {  # record NAME RESULT SECONDS NOTE
  rows+=("$1|$3|$2|$4")
  [ "$2" = ok ] || failed=$((failed + 1))
  step "$1: $2 (${3} s) $4"
}
# step_in_vm NAME ARGS...: runs vm-steps.sh ARGS in the VM; its last line is
# "RESULT ok|FAIL SECONDS NOTE".
step_in_vm() {
  local name=$1 out result
  shift
  out=$(vm "PREV=$prev_name CUR=$cur_name VERSION=$version bash /root/vm-test/vm-steps.sh $*" \
    2>&1 | tee -a "$run/steps.log") || true
  result=$(grep '^RESULT ' <<<"$out" | tail -n1)
  if [ -z "$result" ]; then
    record "$name" FAIL 0 "no result (see $run/steps.log)"
    return
  fi
  read -r _ res secs note <<<"$result"
  grep -E '^ *(ok|FAIL):' <<<"$out" | sed 's/^/    /' || true
  record "$name" "$res" "$secs" "$note"
}

record "boot to ssh" ok "$boot_s" "Debian kernel $(cat "$run/kernel")"
step_in_vm "broker on the VM's loopback" broker
step_in_vm "install (apt, local folder)" install
step_in_vm "first start (provisioned)" first-start
step_in_vm "systemctl status / journalctl -u" status
step_in_vm "tagstationctl status" ctl
step_in_vm "a missing serial line appears" line-appears
step_in_vm "\"5003\" answered" 5003
step_in_vm "restart" restart
step_in_vm "stop" stop
step_in_vm "kill -9, restarted by systemd" kill
# The reboot: the VM's own systemd, over ssh.
boot_before=$(vm cat /proc/sys/kernel/random/boot_id)
t0=$(date +%s.%N)
vm 'systemctl reboot' >/dev/null 2>&1 || true
down_deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$down_deadline" ] &&
  [ "$(vm cat /proc/sys/kernel/random/boot_id 2>/dev/null)" = "$boot_before" ]; do
  sleep 1
done
if wait_ssh 900 && [ "$(vm cat /proc/sys/kernel/random/boot_id)" != "$boot_before" ]; then
  up_s=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  record "reboot (the VM's systemctl reboot) to ssh" ok "$up_s" "new boot id"
  step_in_vm "reboot: station back" after-reboot
else
  record "reboot (the VM's systemctl reboot) to ssh" FAIL 0 "no new boot (console: $console)"
fi
step_in_vm "unattended upgrade, changed template" upgrade
vm 'journalctl -u tagstation --no-pager -o short-monotonic' >"$run/journal.txt" 2>&1 || true
vm 'cat /root/vm-test/*.log' >"$run/apt-outputs.txt" 2>&1 || true
step_in_vm "purge" purge
vm 'cat /root/vm-test/purge.log' >>"$run/apt-outputs.txt" 2>&1 || true
if grep -qF "$secret" "$run/journal.txt" "$run/apt-outputs.txt" "$run/steps.log" "$console"; then
  record "no secret in journal, apt output, console" FAIL 0 "the raw password was printed"
else
  record "no secret in journal, apt output, console" ok 0 "$(wc -l <"$run/journal.txt") journal lines"
fi
vm 'systemctl poweroff' >/dev/null 2>&1 || true
for _ in $(seq 120); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 1
done
stop_vm

# ---- the table -------------------------------------------------------------------------
echo
echo "vm-test: $(date -u '+%Y-%m-%d %H:%M UTC'), $cur_name on Debian 12 arm64 (kernel $(tr -d '\r' <"$run/kernel" 2>/dev/null || echo '?')), qemu-system-aarch64 -M virt -cpu cortex-a72 -smp ${VM_CPUS:-4} (TCG)"
echo
echo "| step | seconds | result | what was seen |"
echo "| --- | ---: | --- | --- |"
for r in "${rows[@]}"; do
  IFS='|' read -r n s res note <<<"$r"
  echo "| $n | $s | $res | $note |"
done
echo
step "done in $((SECONDS - started)) s; logs in $run"
if [ "$failed" -ne 0 ]; then
  echo "vm-test: $failed step(s) FAILED" >&2
  exit 1
fi
echo "vm-test: all steps passed"
