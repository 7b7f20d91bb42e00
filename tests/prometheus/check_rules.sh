#!/usr/bin/env bash
# The station's Prometheus rules: promtool check rules, then promtool test
# rules with tests/prometheus/tagstation-rules.test.yml.
#   check_rules.sh SOURCE_DIR
# Exit status 77 (the ctest's skip code) only when promtool is not installed
# (scripts/setup.sh installs it, Debian package prometheus).
set -euo pipefail
src=${1:?usage: check_rules.sh SOURCE_DIR}
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
  echo "check_rules: promtool missing: run scripts/setup.sh (Debian package prometheus)"
  exit 77
fi
"$promtool" check rules "$src/packaging/prometheus/tagstation-rules.yml"
"$promtool" test rules "$src/tests/prometheus/tagstation-rules.test.yml"
