# shellcheck shell=bash
# A station rig on this machine, for scripts (sourced by bash): mosquitto
# (with tools/mosq_auth where the sign-in is checked), the virtual radio
# module tools/vradio and the station on the simulated board, in one folder,
# with one clean-up.
#
# The description is a few variables, set before the calls that use them:
#   RIG_DIR          the rig's folder (rig_init makes it); every process
#                    started has DIR/NAME.pid (its process group) and
#                    DIR/NAME.out (its output)
#   RIG_BUILD        the build folder (tools and the station binary)
#   RIG_TLS_CERT, RIG_TLS_KEY
#                    set: the broker listeners speak TLS with them (but
#                    those marked plain)
#   RIG_TLS_CA       set: the station verifies the broker (mqtt_tls = on)
#   RIG_MQTT_HOST, RIG_MQTT_PORT
#                    where the station finds the broker
#   RIG_PROBE        the reachability probe's address (default 127.0.0.1)
#   RIG_VRADIO_DIR   the module's folder: its serial lines are the station's
#   RIG_WORKDIR, RIG_BOARD_DIR
#                    the station's working folder and its simulated board
#   RIG_BUFFER       set: uplink_buffer = RIG_BUFFER (0 turns it off)
#   RIG_BROKER_LOG   mosquitto's log (default RIG_DIR/mosquitto.log)
#   RIG_TABLE        the rig description (default scripts/lib/rig.table),
#                    set before this file is sourced
# A new serial line, or a setting or broker line every rig needs, is a row
# of scripts/lib/rig.table (read here, by rig.py and by the C++ fixture).
#
#   rig_init DIR                 makes DIR (mode 700), sets RIG_DIR
#   rig_start NAME CMD...        CMD in a session of its own, stdin from
#                                $RIG_STDIN (default /dev/null), without fd 9
#   rig_alive NAME               its process still runs
#   rig_stop                     TERM to every group in RIG_DIR/*.pid, KILL
#                                to what is left after 3 s
#   rig_free_port                a free TCP port on 127.0.0.1
#   rig_port_busy PORT           something listens on 127.0.0.1:PORT
#   rig_broker_conf FILE LISTENER...
#                                a mosquitto configuration; a LISTENER is
#                                "PORT anon [tls|plain]" or "PORT auth SERIAL
#                                PASSWORD RECORD [tls|plain]" (mosq_auth
#                                checks the sign-in of SERIAL whose raw
#                                password is PASSWORD, and writes what it saw
#                                to RECORD)
#   rig_start_broker NAME FILE PORT...
#                                mosquitto with FILE; waits until every PORT
#                                listens (1: it ended or did not listen)
#   rig_start_vradio NAME ARGS...
#                                the module in RIG_VRADIO_DIR; waits for
#                                "vradio ready"
#   rig_station_conf FILE [LINE...]
#                                the station's settings file from the
#                                description, then each LINE ("key = value")

# The description every rig shares (scripts/lib/rig.table): the station's
# common settings, its serial lines and the broker's common lines.
rig_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rig_table=${RIG_TABLE:-$(dirname "${BASH_SOURCE[0]}")/rig.table}

# rig_rows SEP KIND...: the description's rows of these kinds in its order,
# "KEY<SEP>VALUE" a line, with every {NAME} filled from the RIG_ variables;
# rows whose value comes out empty are left out.
rig_rows() {
  local sep=$1 kind key value
  shift
  while read -r kind key value; do
    [[ " $* " == *" $kind "* ]] || continue
    [ "$kind" = line ] && value="{lines}/$value"
    value=${value//\{workdir\}/${RIG_WORKDIR-}}
    value=${value//\{board_dir\}/${RIG_BOARD_DIR-}}
    value=${value//\{lines\}/${RIG_VRADIO_DIR-}}
    value=${value//\{probe\}/${RIG_PROBE:-127.0.0.1}}
    value=${value//\{mqtt_host\}/${RIG_MQTT_HOST-}}
    value=${value//\{mqtt_port\}/${RIG_MQTT_PORT-}}
    value=${value//\{user\}/$(id -un)}
    value=${value//\{broker_log\}/${RIG_BROKER_LOG:-$RIG_DIR/mosquitto.log}}
    if [[ $value == *"{"*"}"* ]]; then
      echo "rig: $rig_table: no value for a name in '$key $value'" >&2
      return 2
    fi
    [ -n "${value//[[:space:]]/}" ] && echo "$key$sep$value"
  done < <(grep -v '^[[:space:]]*\(#\|$\)' "$rig_table")
  return 0
}

# The checks before a script starts a whole station on this machine: the
# built programs in BUILD, the tools named after it, and the ICMP echo the
# station's network check needs (through the demo helper). NAME leads each
# line. Exits the script on the first that fails.
#   rig_preflight NAME BUILD TOOL...
rig_preflight() {
  local name=$1 build=$2 f t
  shift 2
  for f in "$build/tagstation" "$build/tools/vradio/vradio" "$build/tools/mosq_auth/libmosq_auth.so"; do
    [ -e "$f" ] || { echo "$name: $f is missing; build first (scripts/build.sh)" >&2; exit 1; }
  done
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$name: $t is missing; run scripts/setup.sh" >&2; exit 1; }
  done
  if ! python3 "$rig_top/tools/demo/demo_session.py" probe; then
    echo "$name: this user may not send ICMP echo, so the station's network check cannot pass." >&2
    echo "$name: allow it with: sudo sysctl -w net.ipv4.ping_group_range='0 2147483647'" >&2
    exit 1
  fi
}

rig_init() {
  RIG_DIR=$1
  mkdir -p "$RIG_DIR"
  chmod 700 "$RIG_DIR"
}

rig_start() {
  local name=$1
  shift
  local pidfile="$RIG_DIR/$name.pid"
  rm -f "$pidfile"
  setsid sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" >"$RIG_DIR/$name.out" 2>&1 \
    <"${RIG_STDIN:-/dev/null}" 9>&- &
  # Up to 5 s: starting a shell can take a while on a loaded machine.
  for _ in $(seq 250); do
    [ -s "$pidfile" ] && return 0
    sleep 0.02
  done
  echo "rig: $name did not start" >&2
  return 1
}

rig_alive() {
  [ -s "$RIG_DIR/$1.pid" ] && kill -0 "$(cat "$RIG_DIR/$1.pid")" 2>/dev/null
}

rig_stop() {
  [ -n "${RIG_DIR-}" ] && [ -d "$RIG_DIR" ] || return 0
  local f g groups=()
  for f in "$RIG_DIR"/*.pid; do
    [ -s "$f" ] || continue
    g=$(cat "$f" 2>/dev/null) || continue
    [[ $g =~ ^[0-9]+$ ]] && groups+=("$g")
  done
  [ ${#groups[@]} -gt 0 ] || return 0
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for _ in $(seq 30); do
    local alive=0
    for g in "${groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
}

rig_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

rig_port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

rig_broker_conf() {
  local file=$1
  shift
  local l port kind serial password record rest tls
  {
    echo "per_listener_settings true"
    rig_rows " " broker || return 2
    for l in "$@"; do
      read -r port kind rest <<<"$l"
      if [ "$kind" = auth ]; then
        read -r serial password record tls <<<"$rest"
      else
        tls=$rest
      fi
      echo "listener $port 127.0.0.1"
      if [ "$tls" = tls ] || { [ -z "$tls" ] && [ -n "${RIG_TLS_CERT-}" ]; }; then
        echo "certfile $RIG_TLS_CERT"
        echo "keyfile $RIG_TLS_KEY"
      fi
      case "$kind" in
      anon) echo "allow_anonymous true" ;;
      auth)
        echo "allow_anonymous false"
        echo "plugin $RIG_BUILD/tools/mosq_auth/libmosq_auth.so"
        echo "plugin_opt_device_$serial $password"
        echo "plugin_opt_record $record"
        ;;
      *)
        echo "rig: listener kind '$kind' (anon or auth)" >&2
        return 2
        ;;
      esac
    done
  } >"$file"
  chmod 600 "$file"
}

rig_start_broker() {
  local name=$1 file=$2
  shift 2
  rig_start "$name" /usr/sbin/mosquitto -c "$file" || return 1
  local p ok
  for _ in $(seq 100); do
    rig_alive "$name" || return 1
    ok=1
    for p in "$@"; do rig_port_busy "$p" || ok=0; done
    [ "$ok" = 1 ] && return 0
    sleep 0.05
  done
  return 1
}

rig_start_vradio() {
  local name=$1
  shift
  mkdir -p "$RIG_VRADIO_DIR"
  rig_start "$name" "$RIG_BUILD/tools/vradio/vradio" --dir "$RIG_VRADIO_DIR" "$@" || return 1
  for _ in $(seq 100); do
    grep -q "vradio ready" "$RIG_DIR/$name.out" 2>/dev/null && return 0
    rig_alive "$name" || break
    sleep 0.05
  done
  grep -q "vradio ready" "$RIG_DIR/$name.out" 2>/dev/null
}

rig_station_conf() {
  local file=$1
  shift
  local l
  {
    rig_rows " = " station line || return 2
    if [ -n "${RIG_TLS_CA-}" ]; then
      echo "mqtt_tls = on"
      echo "mqtt_ca_file = $RIG_TLS_CA"
    fi
    [ -z "${RIG_BUFFER-}" ] || echo "uplink_buffer = $RIG_BUFFER"
    for l in "$@"; do echo "$l"; done
  } >"$file"
  chmod 600 "$file"
}
