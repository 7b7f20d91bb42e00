# shellcheck shell=bash
# Sourced by setup.sh and cross-build.sh: apt-get that waits for another apt
# or dpkg (unattended-upgrades, an admin's install) to finish instead of
# failing at once on its lock.
#
#   apt_get ARGS...    apt-get ARGS with the wait; uses $SUDO when set
#
# install, upgrade and the like wait through apt's own DPkg::Lock::Timeout.
# apt-get update (apt 2.6) does not apply that time-out to the lock of
# /var/lib/apt/lists, so a refused lock there is retried here, every 5 s up to
# the same 600 s. Any other failure is returned at once with apt's messages.
apt_lock_timeout=${APT_LOCK_TIMEOUT:-600}

apt_get() {
  local deadline=$((SECONDS + apt_lock_timeout)) out rc waited=""
  while :; do
    rc=0
    out=$(${SUDO:-} apt-get -o DPkg::Lock::Timeout="$apt_lock_timeout" "$@" 2>&1) || rc=$?
    if [ "$rc" -eq 0 ]; then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if grep -q 'Could not get lock' <<<"$out" && [ "$SECONDS" -lt "$deadline" ]; then
      [ -n "$waited" ] || echo "apt: another apt or dpkg holds the lock; waiting up to ${apt_lock_timeout}s" >&2
      waited=1
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return "$rc"
  done
}
