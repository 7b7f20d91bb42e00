#!/usr/bin/env bash
# A three-node RabbitMQ cluster on this machine, for work against a real
# broker cluster: Debian's rabbitmq-server (installed here when missing) with
# its MQTT plugin, the station's sign-in checked by our HTTP authentication
# backend tools/rmq_auth, everything on 127.0.0.1 and in a folder of its own.
# The Debian system service is never started or touched; this script runs the
# broker's own start script directly, as the calling user.
#
#   scripts/cluster.sh [--dir DIR] start [--stations N] [--devices FILE] [--no-mirror]
#   scripts/cluster.sh [--dir DIR] stop | status | brokers | env
#   scripts/cluster.sh [--dir DIR] kill NODE | stop-node NODE | start-node NODE | restart NODE
#
# NODE is 1, 2, 3 or rabbit1 ... rabbit3. Every process it starts runs in a
# session of its own whose id is kept in DIR (epmd.pid, auth.pid,
# nodeN/group); stop ends exactly those.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dir=${CLUSTER_DIR:-${TMPDIR:-/tmp}/tagstation-cluster}
nodes=(1 2 3)
rmq_version=3.10.8
stop_wait=${CLUSTER_STOP_WAIT:-180} # seconds a node's graceful stop may take before it is killed
stuck_after=${CLUSTER_STUCK_AFTER:-10} # a stop still running then is looked into (maybe_stuck)
healthy_wait=${CLUSTER_HEALTHY_WAIT:-180} # seconds to wait for a healthy cluster before a step
# Erlang's failure detection between the nodes: a peer that answers nothing
# is taken for down after 0.75 to 1.25 times this (the default 60 left a
# silently cut node's stations connected but deaf for 67-71 s).
net_ticktime=${CLUSTER_NET_TICKTIME:-10}

usage() {
  cat <<EOF
usage: $0 [--dir DIR] COMMAND
  start [--stations N] [--devices FILE] [--no-mirror]
                 install rabbitmq-server if missing, start the HTTP sign-in backend
                 and three nodes rabbit1@localhost ... rabbit3@localhost on free
                 loopback ports, joined into one cluster with rabbitmq_mqtt and
                 rabbitmq_auth_backend_http; the backend admits the stations of
                 FILE ('<serial> <raw password>' a line) or N new ones FL000001 ...
                 (default 1000, passwords made now, in DIR/devices) and the cloud
                 user "cloud" (password in DIR/cloud.password); the stations'
                 subscription queues are mirrored on all nodes (policy
                 "mqtt-subscriptions"; --no-mirror leaves them on their node only)
  stop           stop the nodes (in order, gracefully, then whatever is left), the
                 backend and epmd; the folder stays
  status         which nodes run and which the cluster sees
  brokers        the MQTT listeners, HOST:PORT,HOST:PORT,HOST:PORT
  env            the cluster's ports and files as shell assignments
  kill NODE      SIGKILL a node's whole process group (a node's loss)
  stop-node NODE graceful stop of one node, once the cluster is healthy: its queue mirrors
                 and leaders, its MQTT connections (only its own) and the client id
                 registry's leadership moved to the other nodes, then the stop; what
                 hangs in a stop slower than \$CLUSTER_STUCK_AFTER s (10) goes to
                 DIR/nodeN/stuck.out; KILLED after \$CLUSTER_STOP_WAIT s (180)
  start-node NODE
                 start one stopped or killed node again, wait until it runs in the
                 cluster, and take it out of maintenance (listeners, mirrors)
  restart NODE   stop-node then start-node: one step of a rolling restart
Settings from the environment: CLUSTER_NET_TICKTIME (10 s: a silent node is taken for
down after 7.5-12.5 s), CLUSTER_HEALTHY_WAIT (180 s), CLUSTER_STUCK_AFTER, CLUSTER_STOP_WAIT.
DIR (default \$CLUSTER_DIR or ${TMPDIR:-/tmp}/tagstation-cluster) holds everything:
settings, logs, data, credentials (mode 0700).
EOF
}

say() { echo "cluster: $*"; }
die() {
  echo "cluster: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --dir)
      [ $# -ge 2 ] || die "--dir wants a folder"
      dir=$2
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || {
  usage >&2
  exit 2
}
cmd=$1
shift

sbin=/usr/lib/rabbitmq/lib/rabbitmq_server-$rmq_version/sbin
py=/usr/bin/python3

install_rabbitmq() {
  if [ -x "$sbin/rabbitmq-server" ]; then
    return 0
  fi
  if dpkg-query -W -f='${Status}' rabbitmq-server 2>/dev/null | grep -q "install ok installed"; then
    die "rabbitmq-server is installed but not as version $rmq_version ($sbin is missing)"
  fi
  say "installing Debian's rabbitmq-server"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck source=scripts/apt-lock.sh
  . "$top/scripts/apt-lock.sh"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends rabbitmq-server
  [ -x "$sbin/rabbitmq-server" ] || die "rabbitmq-server $rmq_version did not install ($sbin)"
  # The package enables its system service (and starts it where a policy
  # allows): this cluster never uses it, so it is stopped and disabled, and
  # said so.
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    if systemctl is-active --quiet rabbitmq-server 2>/dev/null; then
      $SUDO systemctl stop rabbitmq-server || true
      say "stopped the system service rabbitmq-server that the package started"
    fi
  fi
  if command -v systemctl >/dev/null 2>&1 &&
    systemctl is-enabled --quiet rabbitmq-server 2>/dev/null; then
    $SUDO systemctl disable --quiet rabbitmq-server 2>/dev/null || true
    say "disabled the system service rabbitmq-server (this cluster does not use it)"
  fi
}

# A base port P with P ... P+59 free on 127.0.0.1 (below the kernel's
# ephemeral range, where the tests' brokers take theirs): node i has AMQP
# P+i, distribution P+10+i, MQTT P+20+i; epmd P+30, the backend P+31, the
# command-line tools P+40 ... P+50.
pick_base() {
  "$py" - <<'EOF'
import random, socket, sys
for _ in range(200):
    base = random.randrange(20000, 30000, 100)
    socks = []
    try:
        for p in range(base, base + 60):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", p))
            socks.append(s)
    except OSError:
        continue
    finally:
        for s in socks:
            s.close()
    print(base)
    sys.exit(0)
sys.exit(1)
EOF
}

load_env() {
  [ -f "$dir/cluster.env" ] || die "no cluster in $dir (scripts/cluster.sh start)"
  # shellcheck source=/dev/null
  . "$dir/cluster.env"
}

node_name() { echo "rabbit$1@localhost"; }

# The environment of the broker's scripts for node $1 (and for its
# command-line tools): our ports, our folders, our cookie, loopback only.
node_env() {
  local i=$1 nd="$dir/node$1"
  local -a env=(
    HOME="$dir" # the Erlang cookie: $dir/.erlang.cookie
    RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
    RABBITMQ_NODENAME="$(node_name "$i")"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT=$((BASE + i))
    RABBITMQ_DIST_PORT=$((BASE + 10 + i))
    RABBITMQ_CONFIG_FILE="$nd/rabbitmq.conf"
    RABBITMQ_ADVANCED_CONFIG_FILE="$nd/advanced.config"
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
    RABBITMQ_MNESIA_BASE="$nd/mnesia"
    RABBITMQ_LOG_BASE="$nd/log"
    RABBITMQ_PID_FILE="$nd/pid"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    # The tools tick like the nodes, or a node drops a tool that waits long.
    RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} -kernel net_ticktime $net_ticktime"
    RABBITMQ_CTL_DIST_PORT_MIN=$((BASE + 40))
    RABBITMQ_CTL_DIST_PORT_MAX=$((BASE + 50))
    ERL_EPMD_ADDRESS=127.0.0.1
    ERL_EPMD_PORT=$((BASE + 30))
  )
  printf '%s\n' "${env[@]}"
}

cli() { # cli TOOL NODE arguments...: rabbitmqctl or rabbitmq-upgrade; gives up after $ctl_timeout s
  local tool=$1 i=$2
  shift 2
  local -a env
  mapfile -t env < <(node_env "$i")
  timeout "${ctl_timeout:-120}" env "${env[@]}" "$sbin/$tool" -n "$(node_name "$i")" "$@"
}
ctl() { cli rabbitmqctl "$@"; }

group_alive() { # the session whose id is in file $1 has a process left
  local g
  [ -s "$1" ] || return 1
  g=$(cat "$1")
  pgrep -s "$g" >/dev/null 2>&1
}

kill_group() { # SIGKILL the session whose id is in file $1, wait until it is gone
  local g
  [ -s "$1" ] || return 0
  g=$(cat "$1")
  kill -KILL -- "-$g" 2>/dev/null || true
  for _ in $(seq 100); do
    pgrep -s "$g" >/dev/null 2>&1 || break
    sleep 0.1
  done
  rm -f "$1"
}

node_index() {
  case "$1" in
    1 | rabbit1 | rabbit1@localhost) echo 1 ;;
    2 | rabbit2 | rabbit2@localhost) echo 2 ;;
    3 | rabbit3 | rabbit3@localhost) echo 3 ;;
    *) die "no node $1 (1, 2 or 3)" ;;
  esac
}

write_node_conf() {
  local i=$1 nd="$dir/node$1"
  mkdir -p "$nd/mnesia" "$nd/log"
  {
    echo "# node $(node_name "$i"), written by scripts/cluster.sh"
    echo "listeners.tcp.default = 127.0.0.1:$((BASE + i))"
    echo "mqtt.listeners.tcp.default = 127.0.0.1:$((BASE + 20 + i))"
    echo "mqtt.allow_anonymous = false"
    echo "mqtt.vhost = /"
    echo "mqtt.exchange = amq.topic"
    # A session that is not clean (the cloud side's) keeps its queue on all
    # three nodes, so it outlives the loss of the node it was made on.
    echo "mqtt.durable_queue_type = quorum"
    echo "mqtt.tcp_listen_options.nodelay = true"
    echo "auth_backends.1 = http"
    echo "auth_http.http_method = post"
    for p in user vhost resource topic; do
      echo "auth_http.${p}_path = http://127.0.0.1:$((BASE + 31))/auth/$p"
    done
    echo "cluster_formation.peer_discovery_backend = classic_config"
    for j in "${nodes[@]}"; do
      echo "cluster_formation.classic_config.nodes.$j = $(node_name "$j")"
    done
    echo "cluster_partition_handling = pause_minority"
    echo "log.console = false"
    echo "log.file.level = info"
  } >"$nd/rabbitmq.conf"
  echo "[{kernel, [{net_ticktime, $net_ticktime}]}]." >"$nd/advanced.config"
}

start_node() { # start node $1 (its settings written) in a session of its own
  local i=$1 nd="$dir/node$1"
  local -a env
  mapfile -t env < <(node_env "$i")
  env "${env[@]}" setsid "$sbin/rabbitmq-server" >>"$nd/out" 2>&1 </dev/null &
  echo $! >"$nd/group"
}

wait_node() { # wait until node $1 has booted (up to $2 s)
  local i=$1 limit=${2:-120}
  # "wait" waits for the pid file, then for the node to answer, then for
  # its boot to end.
  if ! ctl_timeout=$((limit + 10)) ctl "$i" wait "$dir/node$i/pid" --timeout "$limit" \
    >>"$dir/node$i/ctl.out" 2>&1; then
    group_alive "$dir/node$i/group" || die "node $(node_name "$i") ended at start (see $dir/node$i/out and $dir/node$i/log)"
    die "node $(node_name "$i") did not start within $limit s (see $dir/node$i/log)"
  fi
}

running_nodes() { # the nodes the cluster sees running, asked at node $1
  ctl "$1" cluster_status --formatter json 2>/dev/null |
    "$py" -c 'import json,sys; print(" ".join(sorted(json.load(sys.stdin).get("running_nodes", []))))'
}

wait_cluster() { # wait until node $1 sees $2 nodes running (up to $3 s)
  local i=$1 want=$2 limit=${3:-60} seen=""
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    seen=$(running_nodes "$i" || true)
    [ "$(wc -w <<<"$seen")" -ge "$want" ] && return 0
    sleep 0.5
  done
  die "node $(node_name "$i") sees only [$seen] running, not $want nodes"
}

stop_everything() {
  local i
  [ -f "$dir/cluster.env" ] || return 0
  # shellcheck source=/dev/null
  . "$dir/cluster.env"
  for i in "${nodes[@]}"; do
    if group_alive "$dir/node$i/group"; then
      ctl_timeout=60 ctl "$i" stop >>"$dir/node$i/ctl.out" 2>&1 || true
    fi
    kill_group "$dir/node$i/group"
  done
  kill_group "$dir/auth.pid"
  kill_group "$dir/epmd.pid"
}

cmd_start() {
  local stations=1000 devices="" mirror=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --stations)
        [ $# -ge 2 ] || die "--stations wants a number"
        stations=$2
        shift 2
        ;;
      --devices)
        [ $# -ge 2 ] || die "--devices wants a file"
        devices=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
        [ -f "$devices" ] || die "no file $2"
        shift 2
        ;;
      --no-mirror)
        mirror=0
        shift
        ;;
      *) die "start: unknown option $1" ;;
    esac
  done
  [[ "$stations" =~ ^[0-9]+$ ]] && [ "$stations" -ge 1 ] && [ "$stations" -le 99999 ] ||
    die "--stations wants 1 to 99999"
  for t in setsid pgrep timeout; do
    command -v "$t" >/dev/null || die "$t is missing"
  done
  install_rabbitmq
  command -v epmd >/dev/null || die "epmd is missing (Debian's erlang-base, which rabbitmq-server needs)"
  if [ -f "$dir/cluster.env" ]; then
    # shellcheck source=/dev/null
    . "$dir/cluster.env"
    for i in "${nodes[@]}" auth epmd; do
      f="$dir/node$i/group"
      [ "$i" = auth ] && f="$dir/auth.pid"
      [ "$i" = epmd ] && f="$dir/epmd.pid"
      group_alive "$f" && die "a cluster already runs in $dir (scripts/cluster.sh stop first)"
    done
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 700 "$dir"
  dir=$(cd "$dir" && pwd)
  trap 'status=$?; if [ $status -ne 0 ]; then echo "cluster: start failed; stopping what it started" >&2; stop_everything; fi' EXIT

  BASE=$(pick_base) || die "no 60 free ports in a row on 127.0.0.1 between 20000 and 30000"
  {
    echo "BASE=$BASE"
    echo "EPMD_PORT=$((BASE + 30))"
    echo "AUTH_PORT=$((BASE + 31))"
    for i in "${nodes[@]}"; do
      echo "NODE${i}_AMQP_PORT=$((BASE + i))"
      echo "NODE${i}_MQTT_PORT=$((BASE + 20 + i))"
    done
    echo "BROKERS=127.0.0.1:$((BASE + 21)),127.0.0.1:$((BASE + 22)),127.0.0.1:$((BASE + 23))"
    echo "DEVICES=$dir/devices"
    echo "CLOUD_USER=cloud"
    echo "CLOUD_PASSWORD_FILE=$dir/cloud.password"
  } >"$dir/cluster.env"

  (
    umask 077
    "$py" -c 'import secrets; print(secrets.token_hex(20))' >"$dir/.erlang.cookie"
    chmod 400 "$dir/.erlang.cookie"
    "$py" -c 'import secrets; print("cl-" + secrets.token_hex(12))' >"$dir/cloud.password"
    if [ -n "$devices" ]; then
      cp "$devices" "$dir/devices"
    else
      "$py" -c 'import secrets,sys
for i in range(int(sys.argv[1])):
    print("FL%06d rp-%s" % (i + 1, secrets.token_hex(12)))' "$stations" >"$dir/devices"
    fi
  )
  : >"$dir/rabbitmq-env.conf"
  echo "[rabbitmq_mqtt,rabbitmq_auth_backend_http]." >"$dir/enabled_plugins"

  # epmd, our own, on 127.0.0.1 and our port: the nodes register there.
  setsid epmd -address 127.0.0.1 -port "$((BASE + 30))" >"$dir/epmd.out" 2>&1 </dev/null &
  echo $! >"$dir/epmd.pid"
  mkdir -p "$dir/auth"
  setsid "$py" "$top/tools/rmq_auth/rmq_auth.py" --port "$((BASE + 31))" \
    --devices "$dir/devices" --cloud-password-file "$dir/cloud.password" \
    --record "$dir/auth/record" --ready "$dir/auth/ready" >"$dir/auth/out" 2>&1 </dev/null &
  echo $! >"$dir/auth.pid"
  for _ in $(seq 100); do
    [ -e "$dir/auth/ready" ] && break
    group_alive "$dir/auth.pid" || die "the sign-in backend ended at start (see $dir/auth/out)"
    sleep 0.1
  done
  [ -e "$dir/auth/ready" ] || die "the sign-in backend did not start (see $dir/auth/out)"

  for i in "${nodes[@]}"; do
    write_node_conf "$i"
  done
  # All three at once: the classic peer discovery joins them.
  for i in "${nodes[@]}"; do
    start_node "$i"
  done
  for i in "${nodes[@]}"; do
    wait_node "$i" 180
  done
  wait_cluster 1 3 120
  wait_registry
  if [ "$mirror" = 1 ]; then
    # A station's session is clean, but RabbitMQ 3.10 makes its QoS 1
    # subscription queue durable, on the node it is connected to: when that
    # node dies the queue stays declared there, and the station, coming back
    # with the same client id on another node, is refused its subscription
    # ("home node ... is down or inaccessible") and disconnected, again and
    # again, until the node returns. Mirrored on every node, the queue lives
    # on without its node.
    ctl 1 set_policy --apply-to queues mqtt-subscriptions '^mqtt-subscription-' \
      '{"ha-mode":"all","ha-sync-mode":"automatic"}' >>"$dir/node1/ctl.out" 2>&1 ||
      die "could not set the mirroring policy (see $dir/node1/ctl.out)"
    : >"$dir/mirrored"
  fi
  trap - EXIT
  say "three nodes running in $dir: $(running_nodes 1)"
  print_usage
}

print_usage() {
  load_env
  cat <<EOF
cluster: MQTT listeners $BROKERS (rabbit1, rabbit2, rabbit3)
  stations: $(wc -l <"$DEVICES") in $DEVICES ('<serial> <raw password>'); the cloud user
  "cloud", password in $CLOUD_PASSWORD_FILE; sign-in decisions in $dir/auth/record
  a fleet against it:  scripts/fleet.sh --cluster $dir --stations 20
  stop it:             scripts/cluster.sh --dir $dir stop
EOF
}

cmd_status() {
  load_env
  local i up=0
  for i in "${nodes[@]}"; do
    if group_alive "$dir/node$i/group"; then
      echo "$(node_name "$i"): running (MQTT 127.0.0.1:$((BASE + 20 + i)))"
      up=$i
    else
      echo "$(node_name "$i"): not running"
    fi
  done
  group_alive "$dir/auth.pid" && echo "sign-in backend: running (127.0.0.1:$AUTH_PORT)" ||
    echo "sign-in backend: not running"
  if [ "$up" != 0 ]; then
    echo "running in the cluster (seen by $(node_name "$up")): $(running_nodes "$up" || echo '?')"
  fi
}

cmd_kill() {
  load_env
  local i
  i=$(node_index "$1")
  group_alive "$dir/node$i/group" || die "$(node_name "$i") is not running"
  kill_group "$dir/node$i/group"
  say "killed $(node_name "$i")"
}

# The Erlang expression $2 evaluated on node $1; prints its result.
ev() { ctl "$1" eval "$2"; }

# Prints one line "<node running count> <mqtt registry leader> <local MQTT
# connections> <local queue leaders>" as node $1 sees them.
node_facts() {
  ev "$1" 'Running = length(rabbit_nodes:all_running()),
    Leader = case ra_leaderboard:lookup_leader(mqtt_node) of {_, L} -> L; _ -> none end,
    Mqtt = length([P || {_, P} <- rabbit_mqtt_collector:list(), node(P) =:= node()]),
    Queues = length(rabbit_amqqueue:list_local_names()),
    Mirrors = length([Q || Q <- rabbit_amqqueue:list(),
      case amqqueue:get_slave_pids(Q) of
        Ps when is_list(Ps) -> lists:any(fun(P) -> node(P) =:= node() end, Ps);
        _ -> false
      end]),
    io:format("~b ~s ~b ~b ~b~n", [Running, Leader, Mqtt, Queues, Mirrors]), ok.' 2>/dev/null | head -1
}

# While node $1 is under maintenance the stations' subscription queues are
# mirrored on the other nodes only (a policy of a higher priority than
# "mqtt-subscriptions"; start-node removes it). With "ha-mode": "all" every
# queue declared meanwhile (every station that moved) also got a mirror on
# the stopping node, and a mirror that starts there while the node's vhost
# is shutting down deadlocks with it: its start asks the vhost's supervisor
# for the message store while that supervisor waits for it to end. That is
# what made a stop hang for minutes.
mirrors_elsewhere() {
  local i=$1 j list="" other=""
  [ -e "$dir/mirrored" ] || return 0
  for j in "${nodes[@]}"; do
    if [ "$j" != "$i" ]; then
      list="$list\"$(node_name "$j")\","
      other=${other:-$j}
    fi
  done
  ctl "$other" set_policy --priority 1 --apply-to queues mqtt-subscriptions-maintenance \
    '^mqtt-subscription-' "{\"ha-mode\":\"nodes\",\"ha-params\":[${list%,}],\"ha-sync-mode\":\"automatic\"}" \
    >>"$dir/node$i/ctl.out" 2>&1
}

# The cluster is healthy for the next step when every node runs, every
# running node sees all three, each passes check_running, the client id
# registry has a leader, and the node $1 about to be stopped holds no queue
# whose only synchronised copy or whose quorum it is. Waits up to
# $healthy_wait s; returns 1 if it did not get there (its last finding said).
wait_healthy() {
  local stopping=$1 deadline=$((SECONDS + healthy_wait)) why="" j facts t0=$SECONDS
  while :; do
    why=""
    for j in "${nodes[@]}"; do
      if ! group_alive "$dir/node$j/group"; then
        why="$(node_name "$j") is not running"
        break
      fi
      if ! ctl_timeout=30 cli rabbitmq-diagnostics "$j" -q check_running >/dev/null 2>&1; then
        why="$(node_name "$j") fails check_running"
        break
      fi
      facts=$(ctl_timeout=30 node_facts "$j" || true)
      if [ "${facts%% *}" != "${#nodes[@]}" ]; then
        why="$(node_name "$j") sees ${facts%% *} nodes running"
        break
      fi
      if [ "$(cut -d' ' -f2 <<<"$facts")" = none ]; then
        why="the MQTT client id registry has no leader (seen by $(node_name "$j"))"
        break
      fi
    done
    if [ -z "$why" ] && ! ctl_timeout=60 cli rabbitmq-queues "$stopping" -q \
      check_if_node_is_quorum_critical >>"$dir/node$stopping/ctl.out" 2>&1; then
      why="$(node_name "$stopping") holds the quorum of a quorum queue"
    fi
    if [ -z "$why" ] && ! ctl_timeout=60 cli rabbitmq-queues "$stopping" -q \
      check_if_node_is_mirror_sync_critical >>"$dir/node$stopping/ctl.out" 2>&1; then
      why="$(node_name "$stopping") holds the only synchronised copy of a mirrored queue"
    fi
    if [ -z "$why" ]; then
      say "cluster healthy ($((SECONDS - t0)) s): three nodes running, registry leader $(cut -d' ' -f2 <<<"$facts")"
      return 0
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      say "the cluster is not healthy after $healthy_wait s: $why"
      return 1
    fi
    sleep 1
  done
}

# Every node knows the leader of the MQTT client id registry. Three nodes that
# start together sometimes leave one whose registry member never learns of a
# leader (its log: "mqtt_node: leader call - leader not known"); no MQTT client
# can sign in there ("client ID registration timed out"). Such a node's
# application is restarted once, which joins its member again.
wait_registry() {
  local i k facts
  for i in "${nodes[@]}"; do
    for k in $(seq 60); do
      facts=$(ctl_timeout=30 node_facts "$i" || true)
      [ -n "$facts" ] && [ "$(cut -d' ' -f2 <<<"$facts")" != none ] && break
      if [ "$k" = 30 ]; then
        say "$(node_name "$i") knows no leader of the MQTT client id registry after 30 s; restarting its application"
        ctl "$i" stop_app >>"$dir/node$i/ctl.out" 2>&1 || true
        ctl "$i" start_app >>"$dir/node$i/ctl.out" 2>&1 || true
      fi
      sleep 1
    done
    [ -n "$facts" ] && [ "$(cut -d' ' -f2 <<<"$facts")" != none ] ||
      die "$(node_name "$i") knows no leader of the MQTT client id registry (see $dir/node$i/log)"
  done
}

cmd_stop_node() {
  load_env
  local i j other="" facts t0
  i=$(node_index "$1")
  group_alive "$dir/node$i/group" || die "$(node_name "$i") is not running"
  for j in "${nodes[@]}"; do
    [ "$j" = "$i" ] || other=${other:-$j}
  done
  wait_healthy "$i" || die "$(node_name "$i") not stopped: the cluster must be healthy first"
  t0=$SECONDS
  say "draining $(node_name "$i")"
  # RabbitMQ 3.10's maintenance mode (rabbitmq-upgrade drain) is not used:
  # its MQTT part closes the connections the client id registry lists, which
  # are those of the whole cluster, so every drain sent every MQTT client of
  # the cluster (stations and cloud side) to sign in again at once. Its other
  # steps are done here one by one, with the MQTT connections of this node
  # only.
  # 1. No new mirror here, and those here removed (see mirrors_elsewhere).
  mirrors_elsewhere "$i" || die "$(node_name "$i"): could not set the maintenance policy (see $dir/node$i/ctl.out)"
  # 2. Marked as under maintenance (new queue leaders go elsewhere) and no new
  #    client connection accepted here.
  ev "$i" 'rabbit_maintenance:mark_as_being_drained(),
    rabbit_maintenance:suspend_all_client_listeners().' >>"$dir/node$i/ctl.out" 2>&1 ||
    die "$(node_name "$i"): could not suspend its listeners (see $dir/node$i/ctl.out)"
  # 3. The client id registry (a Ra cluster on all three nodes) led from
  #    another node: while its leader is a node that is stopping, every
  #    sign-in anywhere waits for it and times out.
  ev "$i" 'case ra_leaderboard:lookup_leader(mqtt_node) of
      {mqtt_node, N} when N =:= node() ->
        [T | _] = [X || X <- rabbit_nodes:all_running(), X =/= node()],
        ra:transfer_leadership({mqtt_node, node()}, {mqtt_node, T});
      Other -> Other
    end.' >>"$dir/node$i/ctl.out" 2>&1 || true
  # 4. The MQTT and AMQP client connections of this node closed; its clients
  #    take the other nodes of their lists.
  ev "$i" 'Local = [P || {_, P} <- rabbit_mqtt_collector:list(), node(P) =:= node()],
    [rabbit_mqtt_reader:close_connection(P, "node is being stopped for maintenance") || P <- Local],
    {ok, _} = rabbit_maintenance:close_all_client_connections(),
    length(Local).' >>"$dir/node$i/ctl.out" 2>&1 || true
  # 5. Queue leaders moved: quorum queues (the cloud side's durable session)
  #    and classic mirrored ones (the stations' subscriptions).
  ev "$i" 'C = rabbit_maintenance:primary_replica_transfer_candidate_nodes(),
    rabbit_maintenance:transfer_leadership_of_quorum_queues(C),
    rabbit_maintenance:transfer_leadership_of_classic_mirrored_queues(C).' \
    >>"$dir/node$i/ctl.out" 2>&1 || true
  # 6. Until nothing is left here: no MQTT connection, no queue leader, no
  #    queue mirror, the registry led elsewhere.
  local deadline=$((SECONDS + 60)) leader mqtt queues mirrors
  while :; do
    facts=$(ctl_timeout=30 node_facts "$i" || true)
    read -r _ leader mqtt queues mirrors <<<"$facts"
    if [ "${leader:-}" != "$(node_name "$i")" ] && [ "${mqtt:-1}" = 0 ] && [ "${queues:-1}" = 0 ] &&
      { [ "${mirrors:-1}" = 0 ] || [ ! -e "$dir/mirrored" ]; }; then
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      say "$(node_name "$i"): after 60 s still ${mqtt:-?} MQTT connections, ${queues:-?} queue leaders, ${mirrors:-?} mirrors, registry leader ${leader:-?}; stopping it all the same"
      break
    fi
    sleep 0.5
  done
  say "$(node_name "$i") drained in $((SECONDS - t0)) s"
  # 7. The stop, watched: when it still runs after $stuck_after s, the
  #    node's processes that make no progress go to stuck.out (maybe_stuck);
  #    only after $stop_wait s is it killed, and said so.
  local t1=$SECONDS looked=0
  ctl_timeout=$((stop_wait + 10)) ctl "$i" stop "$dir/node$i/pid" >>"$dir/node$i/ctl.out" 2>&1 &
  local stopper=$!
  while kill -0 "$stopper" 2>/dev/null; do
    if [ "$looked" = 0 ] && [ $((SECONDS - t1)) -ge "$stuck_after" ]; then
      looked=1
      say "$(node_name "$i"): the stop takes more than $stuck_after s; its stuck processes go to $dir/node$i/stuck.out"
      # (rabbitmq-diagnostics maybe_stuck wants the rabbit application running)
      ctl_timeout=60 ev "$i" 'rabbit_diagnostics:maybe_stuck(5000).' >>"$dir/node$i/stuck.out" 2>&1 || true
    fi
    if [ $((SECONDS - t1)) -ge "$stop_wait" ]; then
      break
    fi
    sleep 0.2
  done
  local stopped=0
  wait "$stopper" 2>/dev/null && stopped=1
  # The node's start script and its helpers end a moment after the runtime.
  for _ in $(seq 50); do
    group_alive "$dir/node$i/group" || break
    [ "$stopped" = 1 ] || break
    sleep 0.1
  done
  if group_alive "$dir/node$i/group"; then
    say "$(node_name "$i"): KILLED: the stop did not finish within $stop_wait s"
  fi
  kill_group "$dir/node$i/group"
  wait_cluster "$other" $((${#nodes[@]} - 1)) 120
  say "stopped $(node_name "$i") (stop $((SECONDS - t1)) s)"
}

cmd_start_node() {
  load_env
  local i j other=""
  i=$(node_index "$1")
  group_alive "$dir/node$i/group" && die "$(node_name "$i") runs already"
  start_node "$i"
  wait_node "$i" 180
  for j in "${nodes[@]}"; do
    if [ "$j" != "$i" ] && group_alive "$dir/node$j/group"; then other=$j; fi
  done
  local want=1
  for j in "${nodes[@]}"; do
    [ "$j" = "$i" ] || ! group_alive "$dir/node$j/group" || want=$((want + 1))
  done
  wait_cluster "${other:-$i}" "$want" 120
  # Out of maintenance mode (the mark stays in the cluster's database over a
  # restart): listeners resumed, the node a candidate for queue leaders again.
  ev "$i" 'rabbit_maintenance:revive().' >>"$dir/node$i/ctl.out" 2>&1 || true
  # Mirrored on every node again (the queues get their mirror here and sync it).
  if [ -e "$dir/mirrored" ]; then
    ctl "$i" clear_policy mqtt-subscriptions-maintenance >>"$dir/node$i/ctl.out" 2>&1 || true
  fi
  say "started $(node_name "$i")"
}

case "$cmd" in
  start) cmd_start "$@" ;;
  stop)
    load_env
    stop_everything
    say "stopped (files kept in $dir)"
    ;;
  status) cmd_status ;;
  brokers)
    load_env
    echo "$BROKERS"
    ;;
  env) cat "$dir/cluster.env" ;;
  kill)
    [ $# -eq 1 ] || die "kill wants a node"
    cmd_kill "$1"
    ;;
  stop-node)
    [ $# -eq 1 ] || die "stop-node wants a node"
    cmd_stop_node "$1"
    ;;
  start-node)
    [ $# -eq 1 ] || die "start-node wants a node"
    cmd_start_node "$1"
    ;;
  restart)
    [ $# -eq 1 ] || die "restart wants a node"
    cmd_stop_node "$1"
    cmd_start_node "$1"
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
