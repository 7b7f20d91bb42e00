#!/bin/bash
# The steps of scripts/vm-test.sh that run inside the VM, one per call, as
# root on the booted arm64 board image:
#
#   PREV=<older .deb> CUR=<newer .deb> VERSION=<newer version> vm-steps.sh STEP
#
# STEP: broker, install, first-start, status, ctl, line-appears, 5003, restart, stop, kill,
# after-reboot, upgrade, purge. The packages are in /root/debs, the run's
# provisioned raw password in /root/vm-test/secret (never printed). Each
# check prints "ok: ..." or "FAIL: ..."; the last line is
# "RESULT ok|FAIL SECONDS NOTE" (SECONDS: the step's own figure).
set -u
export LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
here=/root/vm-test
serial=VM0000000000001
conf=/etc/tagstation.conf
# The MQTT session is up: at the first connect, or at a reconnect when the
# broker was not up yet (after a boot the station may start before it).
connected="mqtt_utils_connected cause:"
fails=0
seconds=0
note=""

check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    fails=$((fails + 1))
  fi
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
# What the station's current process logged (journal entries of its pid).
run_log() { journalctl -u tagstation _PID="$(main_pid)" -o cat --no-pager 2>/dev/null; }
logged() { run_log | grep -qF -- "$1"; }
count_logged() { run_log | grep -cF -- "$1"; }
wait_until() {  # wait_until SECONDS COMMAND...: polls every 0.1 s
  local deadline=$(($(date +%s) + $1))
  shift
  while [ "$(date +%s)" -lt "$deadline" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
main_pid() { systemctl show -p MainPID --value tagstation 2>/dev/null; }
active() { systemctl is-active --quiet tagstation; }
new_main() {  # new_main OLDPID: active with another main process
  local p
  p=$(main_pid)
  active && [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$1" ]
}
connected_this_boot() { journalctl -b -u tagstation -o cat --no-pager | grep -qF "$connected"; }
broker_on_loopback_only() {
  [ "$(ss -Htln | awk '{ print $4 }' | grep ':1883$' | tr '\n' ' ')" = "127.0.0.1:1883 " ]
}
no_station_process() { ! pgrep -x tagstation; }
finish() {
  if [ "$fails" -eq 0 ]; then
    echo "RESULT ok $seconds $note"
  else
    echo "RESULT FAIL $seconds $note"
  fi
  exit 0
}

# The test's cloud side signs in as "cloud" when the broker checks sign-ins.
cloud_auth=()
[ ! -f "$here/broker-checks" ] || cloud_auth=(-u cloud -P "$(cat "$here/cloud")")

case "${1:-}" in
  broker)
    # mosquitto on the VM's loopback; with the test plugin it checks every
    # sign-in as the cloud does (user: the serial; password: derived from
    # the raw password).
    conf_d=/etc/mosquitto/conf.d/vm-test.conf
    if [ -f "$here/libmosq_auth.so" ]; then
      install -d /usr/local/lib/vm-test
      install -m 0644 "$here/libmosq_auth.so" /usr/local/lib/vm-test/
      install -d -o mosquitto /var/lib/vm-test
      umask 077
      {
        echo "per_listener_settings false"
        echo "listener 1883 127.0.0.1"
        echo "allow_anonymous false"
        echo "plugin /usr/local/lib/vm-test/libmosq_auth.so"
        echo "plugin_opt_record /var/lib/vm-test/auth.record"
        echo "plugin_opt_cloud $(cat "$here/cloud")"
        echo "plugin_opt_device_$serial $(cat "$here/secret")"
      } >"$conf_d"
      umask 022
      touch "$here/broker-checks"
      note="sign-in checked by the test plugin"
    else
      printf 'listener 1883 127.0.0.1\nallow_anonymous true\n' >"$conf_d"
      note="no sign-in check (plugin not built)"
    fi
    t0=$(now)
    systemctl restart mosquitto
    seconds=$(since "$t0")
    check "mosquitto runs" systemctl is-active --quiet mosquitto
    check "it listens on 127.0.0.1:1883 only" broker_on_loopback_only
    finish
    ;;

  install)
    cd /root/debs || exit 1
    apt-get update -qq >"$here/update.log" 2>&1
    t0=$(now)
    apt-get install -y --no-install-recommends "./$PREV" >"$here/install.log" 2>&1 </dev/null
    rc=$?
    seconds=$(since "$t0")
    check "apt installs $PREV and its dependencies from the local folder" test "$rc" -eq 0
    check "postinst made $conf, mode 0600 root" test "$(stat -c '%a %U' $conf)" = "600 root"
    check "postinst: not started, no board chosen yet" \
      grep -q "tagstation: not started: /etc/tagstation.conf chooses no board yet" "$here/install.log"
    check "the unit is enabled" systemctl is-enabled --quiet tagstation
    check "the station is not running" no_station_process
    note="$(grep -c '^Setting up' "$here/install.log") packages set up"
    finish
    ;;

  first-start)
    # Provisioning as docs/operators.md says: the serial, the raw password
    # (0600), the settings; the board simulated (no board here either), the
    # probe and the broker on the VM's own loopback.
    printf '%s' "$serial" >/root/savedDevSn
    install -m 0600 "$here/secret" /root/mqttRawPassword
    sed -i 's|^# board = real$|board = sim|;
      s|^# board_sim_dir = \(.*\)$|board_sim_dir = \1|;
      s|^# probe_hosts = .*$|probe_hosts = 127.0.0.1 127.0.0.1|;
      s|^# mqtt_host =$|mqtt_host = 127.0.0.1|' "$conf"
    check "the settings choose the simulated board" grep -qx "board = sim" "$conf"
    mkdir -p "$(sed -n 's/^board_sim_dir = //p' "$conf")"
    check "mosquitto runs on the VM's loopback" systemctl is-active --quiet mosquitto
    t0=$(now)
    systemctl start tagstation
    wait_until 120 logged "$connected"
    seconds=$(since "$t0")
    for line in "version:$VERSION" "saved stationsn:$serial" "saved mqttRawPassword loaded" \
      "net ok" "$connected"; do
      check "logged: $line" logged "$line"
    done
    [ ! -f "$here/broker-checks" ] ||
      check "the broker accepted the station's sign-in" grep -q "^accept $serial " /var/lib/vm-test/auth.record
    missing=$(count_logged "uart_open FATAL")
    note="start to MQTT connected; serial lines missing: $missing"
    finish
    ;;

  status)
    t0=$(now)
    systemctl status tagstation --no-pager >"$here/status.txt" 2>&1
    rc=$?
    seconds=$(since "$t0")
    check "systemctl status: exit 0, active (running)" \
      bash -c "[ $rc -eq 0 ] && grep -q 'active (running)' $here/status.txt"
    lines=$(journalctl -u tagstation --no-pager -o cat | wc -l)
    check "journalctl -u tagstation shows the station's lines" test "$lines" -gt 10
    note="$(grep -o 'Memory: [^ ]*' "$here/status.txt"), $lines journal lines"
    finish
    ;;

  ctl)
    t0=$(now)
    tagstationctl status >"$here/ctl.txt" 2>&1
    rc=$?
    seconds=$(since "$t0")
    check "tagstationctl status: exit 0" test "$rc" -eq 0
    check "it names the station" grep -q "$serial" "$here/ctl.txt"
    note=$(grep -m1 "line failures" "$here/ctl.txt")
    finish
    ;;

  line-appears)
    # The VM has no radio module: /dev/ttyS4 and /dev/ttysWK0 are missing
    # since the start. Each is logged once however often its reader tried;
    # then a terminal appears at /dev/ttyS4 (a pseudo-terminal held by
    # script(1)) and the station opens it without a restart; then it goes.
    check "each missing line logged once (uart_open FATAL x2)" test "$(count_logged "uart_open FATAL")" -eq 2
    check "and its failure once (read_data_until_time:seclect error x2)" \
      test "$(count_logged "read_data_until_time:seclect error")" -eq 2
    script -q -c 'exec sleep 600' /dev/null </dev/null >/dev/null 2>&1 &
    holder=$!
    wait_until 10 pgrep -P "$holder" -x sleep
    child=$(pgrep -P "$holder" -x sleep)
    pts=$(readlink "/proc/$child/fd/0")
    again="read_data_until_time:/dev/ttyS4 works again"
    t0=$(now)
    ln -s "$pts" /dev/ttyS4
    wait_until 10 logged "$again"
    seconds=$(since "$t0")
    check "logged once: $again" test "$(count_logged "$again")" -eq 1
    check "the station holds the terminal" bash -c "ls -l /proc/$(main_pid)/fd | grep -q '$pts\$'"
    check "tagstationctl: the failure counted once" \
      bash -c "tagstationctl status | grep -q 'line failures send 0, data 1, back 1, other 0'"
    closed="read_data_until_time:/dev/ttyS4 closed"
    kill "$child" "$holder" 2>/dev/null
    rm -f /dev/ttyS4
    wait_until 10 logged "$closed"
    check "gone again: logged once as closed" test "$(count_logged "$closed")" -eq 1
    check "tagstationctl: counted as a second failure" \
      bash -c "tagstationctl status | grep -q 'line failures send 0, data 2, back 1, other 0'"
    check "the station kept running" active
    note="link made to works again logged; then gone, logged once"
    finish
    ;;

  5003)
    id="vm-5003-$$"
    msg='{"messageId":"'$id'","deviceId":"'$serial'","timestamp":1,"msg":"{\"msgType\":\"5003\",\"data\":{}}"}'
    : >"$here/sub.txt"
    # Line-buffered: the SUBACK line shows as it comes.
    stdbuf -oL -eL mosquitto_sub "${cloud_auth[@]}" -h 127.0.0.1 -t iot/10045/message/report -d -W 60 \
      >"$here/sub.txt" 2>&1 &
    sub=$!
    wait_until 20 grep -q SUBACK "$here/sub.txt"
    check "the cloud side subscribed to the reports" grep -q SUBACK "$here/sub.txt"
    t0=$(now)
    mosquitto_pub "${cloud_auth[@]}" -h 127.0.0.1 -q 1 -t "iot/10045/$serial/message/adviceDevice" -m "$msg"
    wait_until 60 grep -Eq "\"messageId\": *\"$id\"" "$here/sub.txt"
    seconds=$(since "$t0")
    kill "$sub" 2>/dev/null
    wait "$sub" 2>/dev/null
    report=$(grep -E "\"messageId\": *\"$id\"" "$here/sub.txt")
    check "the station report came with the command's messageId" test -n "$report"
    check "it is a station status report (9008)" grep -Eq '"msgType": *"9008"' <<<"$report"
    check "it carries the address of eth0" grep -Eq '"ip": *"[0-9]' <<<"$report"
    check "logged: 5003 need report station info" \
      bash -c "journalctl -u tagstation -o cat --no-pager | grep -q '5003 need report station info'"
    note="command published to report received"
    finish
    ;;

  restart)
    p=$(main_pid)
    t0=$(now)
    systemctl restart tagstation
    seconds=$(since "$t0")
    check "a new main process, active" new_main "$p"
    t1=$(now)
    wait_until 60 logged "$connected"
    check "connected again" logged "$connected"
    note="systemctl restart; connected $(since "$t1") s later"
    finish
    ;;

  stop)
    t0=$(now)
    systemctl stop tagstation
    seconds=$(since "$t0")
    check "inactive" bash -c '! systemctl is-active --quiet tagstation'
    check "no station process" no_station_process
    systemctl start tagstation
    wait_until 60 logged "$connected"
    check "started again and connected" logged "$connected"
    note="systemctl stop"
    finish
    ;;

  kill)
    p=$(main_pid)
    t0=$(now)
    kill -9 "$p"
    wait_until 60 new_main "$p"
    seconds=$(since "$t0")
    check "systemd started a new main process" new_main "$p"
    wait_until 60 logged "$connected"
    check "connected again" logged "$connected"
    note="kill -9 to the new process (RestartSec=10)"
    finish
    ;;

  after-reboot)
    wait_until 180 connected_this_boot
    check "the station runs again" active
    check "it connected in this boot" connected_this_boot
    # Seconds since the kernel started, from the journal's monotonic stamp.
    seconds=$(journalctl -b -u tagstation -o short-monotonic --no-pager |
      grep -F "$connected" | head -n1 | sed 's/^\[ *\([0-9.]*\)\].*/\1/')
    seconds=$(printf '%.2f' "${seconds:-0}")
    note="kernel start to MQTT connected"
    finish
    ;;

  upgrade)
    before=$(md5sum <"$conf")
    p=$(main_pid)
    cd /root/debs || exit 1
    t0=$(now)
    DEBIAN_FRONTEND=noninteractive apt-get install -y "./$CUR" >"$here/upgrade.log" 2>&1 </dev/null
    rc=$?
    seconds=$(since "$t0")
    check "DEBIAN_FRONTEND=noninteractive apt-get install -y of $CUR" test "$rc" -eq 0
    check "no question asked" bash -c "! grep -Eq 'Configuration file|conffile|end of file on stdin' $here/upgrade.log"
    check "the site's $conf kept byte for byte" test "$(md5sum <"$conf")" = "$before"
    check "still mode 0600 root" test "$(stat -c '%a %U' $conf)" = "600 root"
    check "the new key is named" grep -q "keys it does not mention.*metrics_interval_s" "$here/upgrade.log"
    check "dpkg has $VERSION" test "$(dpkg-query -W -f='${Version}' tagstation)" = "$VERSION"
    check "the new template is installed" \
      grep -qx "# tagstation settings" /usr/share/tagstation/tagstation.conf.example
    check "restarted on the new binary at once" new_main "$p"
    wait_until 60 logged "$connected"
    check "connected again" logged "$connected"
    note="apt-get install, restart included"
    finish
    ;;

  purge)
    wants=/etc/systemd/system/multi-user.target.wants/tagstation.service
    t0=$(now)
    apt-get purge -y tagstation >"$here/purge.log" 2>&1 </dev/null
    rc=$?
    seconds=$(since "$t0")
    check "apt-get purge" test "$rc" -eq 0
    check "no station process" no_station_process
    check "systemd knows no tagstation unit" \
      bash -c '[ -z "$(systemctl list-units --all --no-legend "tagstation*")" ] && ! systemctl cat tagstation'
    check "no enable link" bash -c "[ ! -e $wants ] && [ ! -L $wants ]"
    check "no dangling link in /etc/systemd" bash -c '[ -z "$(find /etc/systemd -xtype l)" ]'
    check "no $conf, no /etc/tagstation/" bash -c "[ ! -e $conf ] && [ ! -e /etc/tagstation ]"
    check "no credential left (mqttRawPassword)" bash -c '[ -z "$(ls /root/mqttRawPassword* /root/.tmp-* 2>/dev/null)" ]'
    check "no /run/tagstation" test ! -e /run/tagstation
    check "savedDevSn kept, and said so" grep -q "purge kept in /root: savedDevSn" "$here/purge.log"
    left=$(find / -xdev \( -path /proc -o -path /sys -o -path /var/lib/dpkg -o -path /root/debs \
      -o -path /root/vm-test -o -path /var/log/journal \) -prune -o -name '*tagstation*' -print |
      tr '\n' ' ')
    note="left: ${left:-nothing}"
    finish
    ;;

  *)
    echo "usage: vm-steps.sh broker|install|first-start|status|ctl|line-appears|5003|restart|stop|kill|after-reboot|upgrade|purge" >&2
    exit 2
    ;;
esac
