#!/usr/bin/env bash
# A shaped link between two network namespaces of our own, for tests and
# benchmarks that need delay, jitter, loss or a silent partition between the
# station and its broker.
#
#   <name>-brk  broker side: mosquitto, the cloud clients    NETRIG_BRK_ADDR
#   <name>-sta  station side: the station, the radio module  NETRIG_STA_ADDR
#
# Each namespace has a tap device (<name>b / <name>s) on a vde_switch of its
# own; one wirefilter joins the two switches and delays and jitters frames.
# Loss and partitions are nftables rules on the receiving end of the path
# (netdev ingress of the broker's tap for what the station sends, of the
# station's tap for what the broker sends): the sender's kernel hands every
# packet to the wire and hears nothing back, as beyond a real WAN, and
# nothing answers with a reset. Only IP is dropped: ARP still goes through,
# as the station's neighbour on a real network (its router) stays reachable
# while the path beyond it is cut. The addresses exist only inside the two
# namespaces; nothing on the host is touched.
#
#   netrig.sh [-n NAME] check                  exit 0 if a rig can be made here,
#                                              77 (with the reason) if not
#   netrig.sh [-n NAME] up                     makes the rig; a leftover NAME
#                                              rig whose owner has ended is
#                                              removed first, one a live
#                                              process holds is not (exit 3)
#   netrig.sh [-n NAME] shape DELAY [JITTER [LOSS]]
#                                              each way: DELAY and JITTER in ms
#                                              (uniform, order kept), LOSS in %
#   netrig.sh [-n NAME] partition both|up|down up: station -> broker dropped,
#                                              down: broker -> station dropped
#   netrig.sh [-n NAME] heal                   ends the partition (shape stays)
#   netrig.sh [-n NAME] down                   kills what runs in the rig, removes it
#   netrig.sh [-n NAME] exec brk|sta CMD...    runs CMD inside a namespace
#   netrig.sh [-n NAME] env                    prints NETRIG_* variables (shell syntax)
#   netrig.sh [-n NAME] run CMD...             up, CMD with NETRIG_* in its
#                                              environment, down on every exit
#
# NAME (letters and digits, at most 8) keeps rigs of parallel runs apart:
# -n NAME, else $NETRIG_NAME, else `up` and `run` make one of their own from
# their process id (`up` then prints the NETRIG_* lines on stdout); the other
# commands need a name. The rig belongs to its owner: the `run` process, or
# for `up` $NETRIG_OWNER (a pid) or else the nearest caller that is not a
# plain shell. The addresses come from NETRIG_BRK_ADDR and NETRIG_STA_ADDR
# (10.213.0.1 and 10.213.0.2 by default) with NETRIG_PREFIX (30) when the rig
# is made, and stay the rig's until it is removed. Needs root, iproute2,
# vde2, nftables, util-linux (flock) and python3.
set -euo pipefail

name=${NETRIG_NAME-}
if [ "${1-}" = "-n" ]; then
  name=${2:?netrig: -n needs a name}
  shift 2
fi
named=1
if [ -z "$name" ]; then
  named=0
  case "${1-}" in
  up | run) name=r$(($$ % 10000000)) ;;
  check) name=nr ;;
  env | down | shape | partition | heal | exec)
    echo "netrig: which rig? give -n NAME or set NETRIG_NAME (up prints it)" >&2
    exit 2
    ;;
  esac
fi
if [ -n "$name" ] && ! [[ $name =~ ^[a-z0-9]{1,8}$ ]]; then
  echo "netrig: name must be 1-8 lowercase letters or digits" >&2
  exit 2
fi

brk_ns=$name-brk
sta_ns=$name-sta
brk_tap=${name}b
sta_tap=${name}s
state=/run/netrig/$name
nft_table=netrig
ipv4='^([0-9]{1,3}\.){3}[0-9]{1,3}$'

# The addresses: the rig's own once it is made, else from the environment.
if [ -f "$state/conf" ] && [ "${1-}" != up ] && [ "${1-}" != run ]; then
  # shellcheck disable=SC1091
  . "$state/conf"
else
  brk_addr=${NETRIG_BRK_ADDR:-10.213.0.1}
  sta_addr=${NETRIG_STA_ADDR:-10.213.0.2}
  prefix=${NETRIG_PREFIX:-30}
fi
if ! [[ $brk_addr =~ $ipv4 && $sta_addr =~ $ipv4 && $prefix =~ ^[0-9]{1,2}$ ]] ||
  [ "$brk_addr" = "$sta_addr" ]; then
  echo "netrig: NETRIG_BRK_ADDR, NETRIG_STA_ADDR must be two IPv4 addresses, NETRIG_PREFIX a length" >&2
  exit 2
fi

say() { echo "netrig[$name]: $*" >&2; }

# Sends management commands to the wirefilter; fails on anything but success.
wf() {
  python3 - "$state/wf.mgmt" "$@" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(5)
def prompt():
    buf = b""
    while not buf.endswith(b"$ "):
        d = s.recv(4096)
        if not d:
            sys.exit("netrig: wirefilter closed its management socket")
        buf += d
    return buf.decode(errors="replace")
prompt()
for cmd in sys.argv[2:]:
    s.sendall((cmd + "\n").encode())
    out = prompt()
    if "1000 Success" not in out:
        sys.exit("netrig: wirefilter refused %r: %s" % (cmd, out.strip()))
EOF
}

check() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "netrig: skipped: needs root (network namespaces)" >&2
    return 77
  fi
  local t
  for t in ip nft vde_switch wirefilter python3 flock; do
    if ! command -v "$t" >/dev/null 2>&1; then
      echo "netrig: skipped: $t is missing (scripts/setup.sh installs it)" >&2
      return 77
    fi
  done
  local probe=$name-chk$$ err
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "netrig: skipped: 'ip netns add' is not allowed here" >&2
    return 77
  fi
  # Entering a namespace remounts /sys and needs / to be a mount point of its
  # own (not so in a plain chroot: "mount --make-rslave / failed").
  if ! err=$(ip netns exec "$probe" true 2>&1); then
    ip netns del "$probe" 2>/dev/null || true
    echo "netrig: skipped: namespaces cannot be entered here ('ip netns exec' says: $(echo "$err" | head -n 1))" >&2
    return 77
  fi
  ip netns del "$probe"
  if [ ! -c /dev/net/tun ]; then
    echo "netrig: skipped: no /dev/net/tun" >&2
    return 77
  fi
  return 0
}

# "PID STARTTIME" of a process (the start time tells a reused pid apart).
proc_id() {
  local pid=$1 stat
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # Field 22 of stat is the 20th after the name and state.
  set -- $stat
  echo "$pid ${20}"
}

# The rig's owner for `up`: $NETRIG_OWNER, else the nearest caller that is not
# a plain shell (system() and `sh -c` wrappers end with the call).
owner_of_up() {
  if [ -n "${NETRIG_OWNER-}" ]; then
    echo "$NETRIG_OWNER"
    return
  fi
  local pid=$PPID comm
  while [ "$pid" -gt 1 ]; do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || break
    case "$comm" in
    sh | dash | bash) pid=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null || echo 1) ;;
    *) break ;;
    esac
  done
  echo "$pid"
}

# True while the rig's recorded owner lives (the same process, not a reused
# pid); prints it.
held() {
  local rec now
  rec=$(cat "$state/owner" 2>/dev/null) || return 1
  [ -n "$rec" ] || return 1
  now=$(proc_id "${rec%% *}") || return 1
  [ "$now" = "$rec" ] || return 1
  echo "${rec%% *} ($(cat "/proc/${rec%% *}/comm" 2>/dev/null))"
}
# Ends the processes started inside the rig's namespaces (the switches, the
# filter and whatever a test ran there), by id, then removes the namespaces
# and the state folder. Safe on a partial or missing rig.
down() {
  local ns pid f
  for f in "$state"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for ns in "$sta_ns" "$brk_ns"; do
    ip netns list 2>/dev/null | grep -qw "^$ns" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for ns in "$sta_ns" "$brk_ns"; do
    ip netns list 2>/dev/null | grep -qw "^$ns" || continue
    # Give them a moment, then kill what is left (still by id).
    for _ in $(seq 50); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.05
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  # The filter runs outside both namespaces' device lists; its pid file
  # was handled above. Wait for it so its sockets are gone.
  if [ -f "$state/wf.pid" ]; then
    pid=$(cat "$state/wf.pid" 2>/dev/null || true)
    for _ in $(seq 50); do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}

wait_file() {
  for _ in $(seq 100); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  say "$1 did not appear"
  return 1
}

up() {
  local owner=$1 holder
  check || return $?
  mkdir -p /run/netrig
  # One `up` at a time gets this far: the owner is on record before the
  # lock (on the folder itself) goes.
  exec 9</run/netrig
  flock 9
  if holder=$(held); then
    say "held by live process $holder; not removed (netrig.sh -n $name down removes it)"
    exec 9>&-
    return 3
  fi
  down
  mkdir -p "$state"
  proc_id "$owner" >"$state/owner" || {
    say "owner $owner is not running"
    exec 9>&-
    return 2
  }
  mine=1
  printf 'brk_addr=%s\nsta_addr=%s\nprefix=%s\n' "$brk_addr" "$sta_addr" "$prefix" >"$state/conf"
  exec 9>&-
  ip netns add "$brk_ns"
  ip netns add "$sta_ns"
  ip netns exec "$brk_ns" vde_switch -s "$state/brk.sw" -t "$brk_tap" -d -p "$state/brk.pid" \
    >"$state/brk.log" 2>&1
  ip netns exec "$sta_ns" vde_switch -s "$state/sta.sw" -t "$sta_tap" -d -p "$state/sta.pid" \
    >"$state/sta.log" 2>&1
  wait_file "$state/brk.sw/ctl"
  wait_file "$state/sta.sw/ctl"
  # L = broker side, R = station side. Run in the broker namespace: it only
  # uses the switches' unix sockets, so the host's network stays out of it.
  ip netns exec "$brk_ns" wirefilter -v "$state/brk.sw:$state/sta.sw" -M "$state/wf.mgmt" \
    --daemon --pidfile "$state/wf.pid" >"$state/wf.log" 2>&1
  wait_file "$state/wf.mgmt"
  ip -n "$brk_ns" link set lo up
  ip -n "$sta_ns" link set lo up
  ip -n "$brk_ns" addr add "$brk_addr/$prefix" dev "$brk_tap"
  ip -n "$sta_ns" addr add "$sta_addr/$prefix" dev "$sta_tap"
  ip -n "$brk_ns" link set "$brk_tap" up
  ip -n "$sta_ns" link set "$sta_tap" up
  # What arrives at each end: "cut" and "loss" of the direction towards it.
  local ns dev
  for ns in "$brk_ns" "$sta_ns"; do
    dev=$brk_tap
    [ "$ns" = "$sta_ns" ] && dev=$sta_tap
    ip netns exec "$ns" nft -f - <<NFT
table netdev $nft_table {
  chain cut { }
  chain loss { }
  chain in {
    type filter hook ingress device "$dev" priority 0; policy accept;
    jump cut
    jump loss
  }
}
NFT
  done
  # The link answers once the first ARP exchange has gone through the switches.
  local ok=0
  for _ in $(seq 100); do
    if ip netns exec "$sta_ns" bash -c "exec 3<>/dev/tcp/$brk_addr/9" 2>/dev/null ||
      ip -n "$sta_ns" neigh show "$brk_addr" | grep -q "lladdr"; then
      ok=1
      break
    fi
    sleep 0.05
  done
  if [ $ok -ne 1 ]; then
    say "link did not come up"
    return 1
  fi
}

# The namespace where packets of a direction arrive: up (station -> broker)
# at the broker, down at the station.
end_of() {
  case "$1" in
  up) echo "$brk_ns" ;;
  down) echo "$sta_ns" ;;
  esac
}

shape() {
  local delay=${1:?shape needs DELAY} jitter=${2:-0} loss=${3:-0} d
  [ -d "$state" ] || { say "not up"; return 1; }
  wf "delay $delay+${jitter}U"
  for d in up down; do
    ip netns exec "$(end_of $d)" nft flush chain netdev $nft_table loss
  done
  if [ "$loss" != 0 ]; then
    # Per mille, so 0.5 % works; each direction drops on its own.
    local pm
    pm=$(python3 -c "import sys; print(int(round(float(sys.argv[1]) * 10)))" "$loss")
    for d in up down; do
      ip netns exec "$(end_of $d)" nft add rule netdev $nft_table loss \
        meta protocol '{ ip, ip6 }' numgen random mod 1000 lt "$pm" drop
    done
  fi
}

partition() {
  [ -d "$state" ] || { say "not up"; return 1; }
  local dirs d
  case "${1-}" in
  both) dirs="up down" ;;
  up | down) dirs=$1 ;;
  *)
    say "partition both|up|down"
    return 2
    ;;
  esac
  heal
  for d in $dirs; do
    ip netns exec "$(end_of $d)" nft add rule netdev $nft_table cut meta protocol '{ ip, ip6 }' drop
  done
}

heal() {
  [ -d "$state" ] || { say "not up"; return 1; }
  local d
  for d in up down; do
    ip netns exec "$(end_of $d)" nft flush chain netdev $nft_table cut
  done
}

env_vars() {
  echo "NETRIG_NAME=$name"
  echo "NETRIG_BRK_NS=$brk_ns"
  echo "NETRIG_STA_NS=$sta_ns"
  echo "NETRIG_BRK_ADDR=$brk_addr"
  echo "NETRIG_STA_ADDR=$sta_addr"
  echo "NETRIG_BRK_DEV=$brk_tap"
  echo "NETRIG_STA_DEV=$sta_tap"
  echo "NETRIG_TOOL=$(cd "$(dirname "$0")" && pwd)/netrig.sh"
}

cmd=${1-}
[ $# -gt 0 ] && shift
case "$cmd" in
check) check ;;
up)
  # A failed or interrupted set-up leaves nothing behind (and a rig another
  # process holds stays as it is).
  mine=0
  trap 'rc=$?; [ $rc -eq 0 ] || [ $mine -eq 0 ] || down; exit $rc' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up "$(owner_of_up)"
  [ $named -eq 1 ] || env_vars
  ;;
down) down ;;
shape) shape "$@" ;;
partition) partition "$@" ;;
heal) heal ;;
env) env_vars ;;
exec)
  case "${1-}" in
  brk) ns=$brk_ns ;;
  sta) ns=$sta_ns ;;
  *)
    say "exec brk|sta CMD..."
    exit 2
    ;;
  esac
  shift
  exec ip netns exec "$ns" "$@"
  ;;
run)
  [ $# -gt 0 ] || { say "run CMD..."; exit 2; }
  rc=0
  check || exit $?
  mine=0
  trap '[ $mine -eq 0 ] || down' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up $$
  while IFS= read -r kv; do export "${kv?}"; done < <(env_vars)
  "$@" || rc=$?
  exit $rc
  ;;
*)
  sed -n '2,48p' "$0" >&2
  exit 2
  ;;
esac
