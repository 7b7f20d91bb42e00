#!/usr/bin/env bash
# Power cuts of the booted arm64 board (the image of scripts/vm-test.sh):
# the station with its working folder on a virtual disk of its own (ext4),
# traffic from this host, and the power cut = SIGKILL of qemu at a random
# moment; then fsck of the data disk, the VM booted again, the station's
# files checked and what reached the cloud counted.
#
#   scripts/power-cut.sh [--cuts N] [--vms K] [--until HH:MM] [--mount OPTS]
#
#   --cuts N      cuts in all (default 100), shared by the VMs
#   --vms K       VMs in parallel, 2 emulated cores each (default 2)
#   --until HH:MM stop starting cuts at this UTC time (default: none)
#   --mount OPTS  mount options of the data disk: "defaults" (Debian's,
#                 the default), "data=ordered,noatime", "commit=60"; a
#                 list of variants separated by ";" runs them round robin
#                 over the VMs
#
# What reaches the VM: ssh on a forwarded loopback port of this host, and
# the cloud broker, a mosquitto on this host's 127.0.0.1 at a free port,
# through a guestfwd (10.0.2.100:1883 in the VM) of a restricted user-mode
# network (restrict=on): the VM reaches nothing else. The cloud side (a
# subscriber to every report, the commands) runs on this host against that
# broker. The radio module is tools/vradio, cross-built, inside the VM on
# pseudo-terminals, its events asked for from this host over ssh (one new
# tag serial per event, so that each report is known at the cloud).
#
# The moments of a cut (one at random per cut, the delay at random too):
#   burst    an outage (the broker's address blackholed in the VM, the
#            session's socket ended) and a burst of tag events: the cut
#            within 0.4 s of the hand-over, while the reports are kept
#   replay   a burst in an outage, then the link back: cut while the kept
#            reports drain
#   1002     "1002"/"1001" commands in a row (LightEnable replaced each time)
#   5003     station reports asked for in a row while tag events come (the
#            cut within 0.6 s of the events' hand-over)
#   start    the station's start after a boot (startUpTime, the journal read)
#
# After each cut: e2fsck -fp of the data disk (exit 0 or 1 is clean), the
# boot, the station active and connected, savedDevSn and mqttRawPassword
# byte for byte as provisioned (compared in the VM, never shown),
# LightEnable "enable" or "disable", logTime and startUpTime whole numbers;
# then the kept reports drain. At the end the reports of all tag events are
# counted at the cloud: once, twice or more, lost. A table on standard
# output; logs in build-vm/power-cut/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
vm_dir=${VM_DIR:-$top/build-vm}
cuts=100
vms=2
until_hm=""
mounts="defaults"
while [ $# -gt 0 ]; do
  case "$1" in
    --cuts) cuts=$2; shift 2 ;;
    --vms) vms=$2; shift 2 ;;
    --until) until_hm=$2; shift 2 ;;
    --mount) mounts=$2; shift 2 ;;
    *) echo "usage: power-cut.sh [--cuts N] [--vms K] [--until HH:MM] [--mount OPTS]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "$@"
fi
image="$vm_dir/rootfs.ext4"
key="$vm_dir/id_ed25519"
[ -f "$image" ] && [ -f "$vm_dir/vmlinuz" ] || {
  echo "power-cut: no board image: run scripts/vm-test.sh --image-only first" >&2
  exit 1
}
deb=${VM_DEB:-$(ls "$top"/build-aarch64/deb/tagstation_*_arm64.deb 2>/dev/null | tail -n1 || true)}
[ -n "$deb" ] || { echo "power-cut: no arm64 package (scripts/cross-build.sh)" >&2; exit 1; }
out="$vm_dir/power-cut"
rm -rf "$out"
mkdir -p "$out"
started=$SECONDS
say() { echo "power-cut: [$((SECONDS - started))s] $*"; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ---- this host: the radio module for arm64, the cloud broker, the subscriber ----
aarch64-linux-gnu-g++ -std=c++20 -O2 -o "$out/vradio" "$top/tools/vradio/vradio.cpp" -lpthread
serial=VM0000000000001
secret="pc-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
umask 077
printf '%s' "$secret" >"$out/secret"
umask 022
unset secret
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$broker_port" \
  >"$out/mosquitto.conf"
mosquitto -c "$out/mosquitto.conf" >"$out/mosquitto.log" 2>&1 &
broker_pid=$!
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Each VM's own qemu, by the pid its worker wrote down.
  for f in "$out"/vm*/qemu.pid; do
    [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null || true
  done
  kill "$broker_pid" "${sub_pid:-}" 2>/dev/null || true
  rm -f "$out/secret"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t x -W 1 -E 2>/dev/null && break
  sleep 0.2
done
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$broker_port" -q 2 -v -t 'iot/#' >"$out/cloud.txt" 2>&1 &
sub_pid=$!

# ---- one VM --------------------------------------------------------------------------
# worker W MOUNT: runs cuts while the shared count allows.
worker() {
  local w=$1 mount=$2 wd="$out/vm$1" qpid="" port
  RANDOM=$((w * 7919 + $$))
  mkdir -p "$wd"
  cp --sparse=always "$image" "$wd/root.ext4"
  truncate -s 512M "$wd/data.ext4"
  mkfs.ext4 -q -F -L tagdata "$wd/data.ext4"
  local ssh_opts
  boot() {
    port=$(free_port)
    rm -f "$wd/known_hosts"
    qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 2 -m 1024 -nographic -monitor none \
      -serial "file:$wd/console.log" -kernel "$vm_dir/vmlinuz" -initrd "$vm_dir/initrd.img" \
      -append "root=/dev/vda rw console=ttyAMA0 panic=10 net.ifnames=0" \
      -drive "file=$wd/root.ext4,format=raw,if=virtio,cache=writeback" \
      -drive "file=$wd/data.ext4,format=raw,if=virtio,cache=writeback" \
      -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22,guestfwd=tcp:10.0.2.100:1883-tcp:127.0.0.1:$broker_port" \
      -device virtio-net-pci,netdev=n0,romfile= </dev/null >"$wd/qemu.log" 2>&1 &
    qpid=$!
    echo "$qpid" >"$wd/qemu.pid"
    ssh_opts=(-i "$key" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=accept-new
      -o UserKnownHostsFile="$wd/known_hosts" -o LogLevel=ERROR -o ConnectTimeout=10)
    local deadline=$((SECONDS + 600))
    while [ $SECONDS -lt $deadline ]; do
      kill -0 "$qpid" 2>/dev/null || return 1
      ssh "${ssh_opts[@]}" root@127.0.0.1 true 2>/dev/null && return 0
      sleep 2
    done
    return 1
  }
  vm() { ssh "${ssh_opts[@]}" root@127.0.0.1 "$@"; }
  cut_now() {
    kill -9 "$qpid" 2>/dev/null || true
    wait "$qpid" 2>/dev/null || true
    qpid=""
  }
  # The first boot: the package, the radio module, the data disk, provisioning.
  boot || { say "vm$w: no first boot"; return; }
  scp -q -i "$key" -P "$port" -o BatchMode=yes -o UserKnownHostsFile="$wd/known_hosts" \
    -o LogLevel=ERROR "$deb" "$out/vradio" "$out/secret" root@127.0.0.1:/tmp/
  vm "set -e
    cp /tmp/$(basename "$deb") /srv/debs/ && cd /srv/debs && apt-get update -qq && apt-get install -y -qq --no-install-recommends ./$(basename "$deb") >/tmp/install.log 2>&1
    install -m 0755 /tmp/vradio /usr/local/bin/vradio
    mkdir -p /data
    echo 'LABEL=tagdata /data ext4 $mount 0 2' >>/etc/fstab
    mount /data
    printf '%s' $serial >/data/savedDevSn
    install -m 0600 /tmp/secret /data/mqttRawPassword; install -m 0600 /tmp/secret /root/pc-secret; rm -f /tmp/secret
    mkdir -p /etc/systemd/system/tagstation.service.d
    printf '[Unit]\nRequiresMountsFor=/data\nAfter=vradio.service\nWants=vradio.service\n[Service]\nWorkingDirectory=/data\n' \
      >/etc/systemd/system/tagstation.service.d/power-cut.conf
    cat >/etc/systemd/system/vradio.service <<'EOF'
[Unit]
Description=virtual radio module (power-cut rig)
Before=tagstation.service
[Service]
ExecStartPre=/bin/sh -c 'mkdir -p /run/vr && rm -f /run/vr/ctl && mkfifo /run/vr/ctl'
ExecStart=/bin/sh -c 'exec 3<>/run/vr/ctl; exec /usr/local/bin/vradio --dir /run/vr --stdin --tags 1 --events back <&3'
[Install]
WantedBy=multi-user.target
EOF
    conf=/etc/tagstation.conf
    sed -i 's|^# board = real\$|board = sim|; s|^# board_sim_dir = \(.*\)\$|board_sim_dir = \1|;
      s|^# probe_hosts = .*\$|probe_hosts = 127.0.0.1 127.0.0.1|; s|^# mqtt_host =\$|mqtt_host = 10.0.2.100|;
      s|^# uplink_buffer = 0\$|uplink_buffer = 20000|; s|^# workdir = /root\$|workdir = /data|;
      s|^# uart_send = .*|uart_send = /run/vr/ttyS0|; s|^# uart_recv_data = .*|uart_recv_data = /run/vr/ttyS4|;
      s|^# uart_recv_back = .*|uart_recv_back = /run/vr/ttysWK0|' \$conf
    mkdir -p \"\$(sed -n 's/^board_sim_dir = //p' \$conf)\"
    systemctl daemon-reload; systemctl enable -q vradio tagstation; systemctl start vradio tagstation; sync" \
    >"$wd/setup.log" 2>&1 || { say "vm$w: setup failed ($wd/setup.log)"; return; }
  local n=0 tagno=$((w * 1000000))
  while :; do
    # One cut from the shared count.
    local k
    k=$(flock "$out/count.lock" sh -c 'n=$(cat "$0" 2>/dev/null || echo 0); echo $((n + 1)) >"$0"; echo $((n + 1))' "$out/count")
    [ "$k" -le "$cuts" ] || break
    if [ -n "$until_hm" ] && [ "$(date -u +%H:%M)" \> "$until_hm" ]; then break; fi
    if [ -z "$qpid" ]; then boot || { echo "$k|vm$w|$mount|boot|-|-|-|no boot" >>"$out/rows"; break; }; fi
    local connected=no
    for _ in $(seq 120); do
      vm 'journalctl -b -u tagstation -o cat --no-pager | grep -qF "mqtt_utils_connected cause:"' 2>/dev/null &&
        { connected=yes; break; }
      sleep 1
    done
    local moments=(burst replay 1002 5003 start)
    local m=${moments[$((RANDOM % ${#moments[@]}))]}
    local delay_ms=$((200 + RANDOM % 2500))
    local first=$tagno count=$((20 + RANDOM % 60))
    tagno=$((tagno + count))
    events() {  # events FIRST COUNT: one new tag per event
      local s lines="" sns=""
      for ((s = $1; s < $1 + $2; s++)); do
        local sn
        sn=$(printf '%08X' $((0x10000000 + s)))
        lines+="addtag $sn 80"$'\n'"report $sn 82 80"$'\n'
        sns+="$sn $k"$'\n'
      done
      # Made when the module took them; a cut during the hand-over leaves
      # them uncertain (made only if they reached the cloud).
      if vm "cat >/run/vr/ctl" <<<"$lines"; then
        printf '%s' "$sns" >>"$out/made-vm$w"
      else
        printf '%s' "$sns" >>"$out/uncertain-vm$w"
      fi
    }
    cmd() {  # cmd TYPE ID
      mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t "iot/10045/$serial/message/adviceDevice" \
        -m '{"messageId":"'"$2"'","deviceId":"'$serial'","timestamp":1,"msg":"{\"msgType\":\"'"$1"'\",\"data\":{}}"}'
    }
    # An outage: the broker's address unreachable and the session's socket
    # ended, so the station knows the link is down at once.
    outage() { vm 'ip route add blackhole 10.0.2.100/32; ss -K dst 10.0.2.100 >/dev/null 2>&1' || true; }
    sessions() { vm 'journalctl -b -u tagstation -o cat --no-pager | grep -cF "mqtt_utils_connected cause:"' 2>/dev/null || echo 0; }
    case $m in
      burst)
        # The events handed over first, the cut while the station takes them.
        outage
        events "$first" "$count"
        delay_ms=$((RANDOM % 400))
        ;;
      replay)
        outage
        events "$first" "$count"
        local before
        before=$(sessions)
        vm 'ip route del blackhole 10.0.2.100/32' || true
        for _ in $(seq 60); do [ "$(sessions)" -gt "$before" ] && break; sleep 0.5; done
        delay_ms=$((RANDOM % 1500))
        ;;
      1002)
        (for i in $(seq 40); do cmd $((1001 + i % 2)) "pc-$w-$k-$i"; done) &
        ;;
      5003)
        (for i in $(seq 10); do cmd 5003 "pc-$w-$k-$i"; done) &
        events "$first" "$count"
        delay_ms=$((RANDOM % 600))
        ;;
      start)
        vm 'systemctl restart tagstation' &
        ;;
    esac
    sleep "$(awk -v d=$delay_ms 'BEGIN { printf "%.3f", d / 1000 }')"
    cut_now
    wait 2>/dev/null || true
    # fsck of the data disk as the cut left it (the journal replayed, then checked).
    local fsck_rc=0
    e2fsck -fp "$wd/data.ext4" >"$wd/fsck-$k.log" 2>&1 || fsck_rc=$?
    local fsck_ok=yes
    [ "$fsck_rc" -le 1 ] || fsck_ok="no ($fsck_rc)"
    boot || { echo "$k|vm$w|$mount|$m|$delay_ms|$fsck_ok|-|no boot after the cut" >>"$out/rows"; break; }
    local up=no files
    for _ in $(seq 180); do
      vm 'systemctl is-active --quiet tagstation && journalctl -b -u tagstation -o cat --no-pager | grep -qF "mqtt_utils_connected cause:"' 2>/dev/null &&
        { up=yes; break; }
      sleep 1
    done
    files=$(vm "cd /data && s=\$(cat savedDevSn) && cmp -s mqttRawPassword /root/pc-secret &&
      l=\$(cat LightEnable 2>/dev/null || echo none) && t=\$(cat startUpTime) &&
      g=\$(cat logTime 2>/dev/null || echo 0) &&
      [ \"\$s\" = $serial ] &&
      case \$l in enable|disable|none) true ;; *) false ;; esac &&
      case \$t\$g in *[!0-9]*|'') false ;; *) true ;; esac && echo whole || echo BROKEN" 2>/dev/null || echo unread)
    echo "$k|vm$w|$mount|$m|$delay_ms|$fsck_ok|$up|$files" >>"$out/rows"
    say "cut $k (vm$w, $mount): $m after ${delay_ms} ms; fsck $fsck_ok; started $up; files $files"
    n=$((n + 1))
  done
  # Drain: the link back (a boot clears the blackhole) and the kept reports out.
  if [ -n "$qpid" ]; then
    vm 'ip route del blackhole 10.0.2.100/32' 2>/dev/null || true
    for _ in $(seq 120); do
      b=$(vm 'tagstationctl status 2>/dev/null | grep -o "uplink buffer [0-9]* waiting" | head -n1' 2>/dev/null || true)
      [ "$b" = "uplink buffer 0 waiting" ] && break
      sleep 1
    done
    cut_now
  fi
}

IFS=';' read -ra variants <<<"$mounts"
for ((w = 0; w < vms; w++)); do
  worker "$w" "${variants[$((w % ${#variants[@]}))]}" >"$out/worker$w.log" 2>&1 &
  pids+=($!)
  sleep 5
done
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()
sleep 3
kill "$sub_pid" 2>/dev/null || true

# ---- the table -------------------------------------------------------------------------
# The tag reports: each event's serial counted at the cloud. The station
# sends in order, so the reports of one cut's events that arrived must be a
# prefix of them: the rest are events the power took before the station
# had them (still with the module, or read and not yet kept). A report
# missing before one that arrived would be a kept one lost.
python3 - "$out" >"$out/reports.txt" <<'PY'
import collections, glob, os, re, sys
out = sys.argv[1]
cloud = collections.Counter(re.findall(r'"sn": *"([0-9A-Fa-f]{8})"', open(os.path.join(out, "cloud.txt")).read()))
cloud = collections.Counter({k.upper(): v for k, v in cloud.items()})
def read(pattern):
    events = []
    for f in sorted(glob.glob(os.path.join(out, pattern))):
        for line in open(f):
            sn, cut = line.split()
            events.append((sn, int(cut), f))
    return events
made = read("made-vm*")
unsure = read("uncertain-vm*")
once = sum(1 for sn, _, _ in made if cloud[sn] == 1)
twice = sum(1 for sn, _, _ in made if cloud[sn] >= 2)
absent = sum(1 for sn, _, _ in made if cloud[sn] == 0)
gaps = 0
by_cut = collections.defaultdict(list)
for sn, cut, _ in made:
    by_cut[cut].append(cloud[sn] > 0)
for cut, seen in by_cut.items():
    last = max((i for i, s in enumerate(seen) if s), default=-1)
    gaps += sum(1 for s in seen[: last + 1] if not s)
u_seen = sum(1 for sn, _, _ in unsure if cloud[sn] > 0)
u_twice = sum(1 for sn, _, _ in unsure if cloud[sn] >= 2)
print("tag events handed to the module: %d; their reports at the cloud once: %d, twice or more: %d, "
      "never: %d (of which before a report that arrived, a kept one lost: %d)" %
      (len(made), once, twice, absent, gaps))
print("tag events whose hand-over the cut interrupted: %d; reported: %d (twice or more: %d)" %
      (len(unsure), u_seen, u_twice))
PY
cat "$out/reports.txt"
rows=$(wc -l <"$out/rows" 2>/dev/null || echo 0)
echo
echo "power-cut: $(date -u '+%Y-%m-%d %H:%M UTC'), $(basename "$deb"), qemu-system-aarch64 -M virt -smp 2 (TCG), $vms VMs, $((SECONDS - started)) s"
echo
echo "| cut | vm | mount | moment | delay ms | fsck clean | station started | station files |"
echo "| ---: | --- | --- | --- | ---: | --- | --- | --- |"
sort -t'|' -n -k1 "$out/rows" 2>/dev/null | sed 's/^/| /; s/|/ | /g; s/$/ |/; s/^|  | /| /'
echo
for mo in burst replay 1002 5003 start; do
  echo "moment $mo: $(awk -F'|' -v m=$mo '$4 == m' "$out/rows" 2>/dev/null | wc -l) cuts"
done
echo "cuts: $rows; fsck clean: $(awk -F'|' '$6 == "yes"' "$out/rows" | wc -l); station started: $(awk -F'|' '$7 == "yes"' "$out/rows" | wc -l); files whole: $(awk -F'|' '$8 == "whole"' "$out/rows" | wc -l)"
echo "average seconds per cut (per VM): $(awk -v s=$((SECONDS - started)) -v r="$rows" -v v="$vms" 'BEGIN { if (r > 0) printf "%.0f", s * v / r; else print "-" }')"
