#!/usr/bin/env bash
# A shaped link between two network namespaces of our own, for tests and
# benchmarks that need delay, jitter, loss or a silent partition between the
# station and its broker.
#
#   <name>-brk  broker side: mosquitto, the cloud clients    10.213.0.1/30
#   <name>-sta  station side: the station, the radio module  10.213.0.2/30
#
# Each namespace has a tap device (<name>b / <name>s) on a vde_switch of its
# own; one wirefilter joins the two switches and delays, jitters and drops
# frames. Loss and partitions are nftables rules (netdev ingress/egress on the
# station's tap): packets vanish, nothing answers with a reset. The addresses
# exist only inside the two namespaces; nothing on the host is touched.
#
#   netrig.sh [-n NAME] check                  exit 0 if a rig can be made here,
#                                              77 (with a message) if not
#   netrig.sh [-n NAME] up                     (removes a leftover NAME rig first)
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
# NAME (default nr0; letters and digits, at most 8) keeps rigs of parallel
# runs apart. Needs root, iproute2, vde2, nftables and python3.
set -euo pipefail

name=nr0
if [ "${1-}" = "-n" ]; then
  name=${2:?netrig: -n needs a name}
  shift 2
fi
if ! [[ $name =~ ^[a-z0-9]{1,8}$ ]]; then
  echo "netrig: name must be 1-8 lowercase letters or digits" >&2
  exit 2
fi

brk_ns=$name-brk
sta_ns=$name-sta
brk_tap=${name}b
sta_tap=${name}s
brk_addr=10.213.0.1
sta_addr=10.213.0.2
state=/run/netrig/$name
nft_table=netrig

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
  for t in ip nft vde_switch wirefilter python3; do
    if ! command -v "$t" >/dev/null 2>&1; then
      echo "netrig: skipped: $t is missing (scripts/setup.sh installs it)" >&2
      return 77
    fi
  done
  local probe=$name-chk$$
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "netrig: skipped: 'ip netns add' is not allowed here" >&2
    return 77
  fi
  ip netns del "$probe"
  if [ ! -c /dev/net/tun ]; then
    echo "netrig: skipped: no /dev/net/tun" >&2
    return 77
  fi
  return 0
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
  check || return $?
  down
  mkdir -p "$state"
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
  ip -n "$brk_ns" addr add "$brk_addr/30" dev "$brk_tap"
  ip -n "$sta_ns" addr add "$sta_addr/30" dev "$sta_tap"
  ip -n "$brk_ns" link set "$brk_tap" up
  ip -n "$sta_ns" link set "$sta_tap" up
  ip netns exec "$sta_ns" nft -f - <<EOF
table netdev $nft_table {
  chain loss_in { }
  chain loss_out { }
  chain cut_in { }
  chain cut_out { }
  chain in {
    type filter hook ingress device "$sta_tap" priority 0; policy accept;
    jump cut_in
    jump loss_in
  }
  chain out {
    type filter hook egress device "$sta_tap" priority 0; policy accept;
    jump cut_out
    jump loss_out
  }
}
EOF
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

shape() {
  local delay=${1:?shape needs DELAY} jitter=${2:-0} loss=${3:-0}
  [ -d "$state" ] || { say "not up"; return 1; }
  wf "delay $delay+${jitter}U"
  ip netns exec "$sta_ns" nft flush chain netdev $nft_table loss_in
  ip netns exec "$sta_ns" nft flush chain netdev $nft_table loss_out
  if [ "$loss" != 0 ]; then
    # Per mille, so 0.5 % works; each direction drops on its own.
    local pm
    pm=$(python3 -c "import sys; print(int(round(float(sys.argv[1]) * 10)))" "$loss")
    ip netns exec "$sta_ns" nft add rule netdev $nft_table loss_in numgen random mod 1000 lt "$pm" drop
    ip netns exec "$sta_ns" nft add rule netdev $nft_table loss_out numgen random mod 1000 lt "$pm" drop
  fi
}

partition() {
  [ -d "$state" ] || { say "not up"; return 1; }
  ip netns exec "$sta_ns" nft flush chain netdev $nft_table cut_in
  ip netns exec "$sta_ns" nft flush chain netdev $nft_table cut_out
  case "${1-}" in
  both)
    ip netns exec "$sta_ns" nft add rule netdev $nft_table cut_in drop
    ip netns exec "$sta_ns" nft add rule netdev $nft_table cut_out drop
    ;;
  up) ip netns exec "$sta_ns" nft add rule netdev $nft_table cut_out drop ;;
  down) ip netns exec "$sta_ns" nft add rule netdev $nft_table cut_in drop ;;
  *)
    say "partition both|up|down"
    return 2
    ;;
  esac
}

heal() {
  [ -d "$state" ] || { say "not up"; return 1; }
  ip netns exec "$sta_ns" nft flush chain netdev $nft_table cut_in
  ip netns exec "$sta_ns" nft flush chain netdev $nft_table cut_out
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
  # A failed or interrupted set-up leaves nothing behind.
  trap 'rc=$?; [ $rc -eq 0 ] || down; exit $rc' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up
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
  trap 'down' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up
  while IFS= read -r kv; do export "${kv?}"; done < <(env_vars)
  "$@" || rc=$?
  exit $rc
  ;;
*)
  sed -n '2,30p' "$0" >&2
  exit 2
  ;;
esac
