#!/usr/bin/env bash
# The AsyncAPI CLI pinned in package-lock.json (installed by scripts/setup.sh
# into tools/asyncapi/node_modules), kept off the network: no usage metrics
# (its analytics file says disabled, and CI=true), no update check, and a
# home folder of its own that is removed afterwards.
#   tools/asyncapi/asyncapi.sh validate docs/asyncapi.yaml
#   tools/asyncapi/asyncapi.sh generate models typescript docs/asyncapi.yaml -o DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli="$here/node_modules/@asyncapi/cli/bin/run_bin"
[ -e "$cli" ] || { echo "asyncapi.sh: $cli is missing; run scripts/setup.sh" >&2; exit 1; }
home=$(mktemp -d "${TMPDIR:-/tmp}/asyncapi-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
printf '{"analyticsEnabled":"false","infoMessageShown":"true","userID":"offline"}' >"$home/analytics.json"
HOME=$home CI=true ASYNCAPI_METRICS_CONFIG_PATH=$home/analytics.json \
  ASYNCAPI_SKIP_NEW_VERSION_CHECK=true NO_UPDATE_NOTIFIER=1 node "$cli" "$@"
