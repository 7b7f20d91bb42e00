#!/usr/bin/env bash
# The station's folders are used one way: base <- link <- cloud <- app.
#   check_layers.sh <source dir> <binary dir> <c++ compiler>
# 1. No include line in a product folder names a folder above it.
# 2. The build enforces it: a source compiled against a layer's view folder
#    (what the layer's library is built with) cannot include a header of the
#    layer above.
set -u
src=$1 bin=$2 cxx=$3
order=(base link cloud app)
status=0
rank() { local i; for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && echo "$i"; done; }
for layer in "${order[@]}"; do
  mine=$(rank "$layer")
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -n 's/^#include "\([a-z]*\)\/.*/\1/p' <<<"${line#*:}")
    [ -n "$inc" ] || continue
    theirs=$(rank "$inc")
    [ -n "$theirs" ] || continue
    if [ "$theirs" -gt "$mine" ]; then
      echo "FAIL: $file includes a header of $inc/, above $layer/: ${line#*:}"
      status=1
    fi
  done < <(cd "$src" && grep -H '^#include "' "$layer"/*.h "$layer"/*.cpp 2>/dev/null)
done
[ $status -eq 0 ] && echo "ok: no include line runs against base <- link <- cloud <- app"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
for pair in "base link/uart_utils.h" "link cloud/mqtt_utils.h" "cloud app/housekeeping.h"; do
  set -- $pair
  printf '#include "%s"\n' "$2" >"$probe/up.cpp"
  if "$cxx" -std=c++20 -fsyntax-only -I"$bin/layers/$1" -I"$bin/generated" \
      -I/usr/include/json-c "$probe/up.cpp" 2>/dev/null; then
    echo "FAIL: $1/ can include $2"
    status=1
  else
    echo "ok: $1/ cannot include $2"
  fi
  # The layer's own view does hold its own and the lower headers.
  own=$(cd "$src" && ls "$1"/*.h | head -n 1)
  printf '#include "%s"\n' "$own" >"$probe/own.cpp"
  if ! "$cxx" -std=c++20 -fsyntax-only -I"$bin/layers/$1" -I"$bin/generated" \
      -I/usr/include/json-c "$probe/own.cpp" 2>/dev/null; then
    echo "FAIL: $1/ cannot include its own $own"
    status=1
  fi
done
# The technician's page (web/) stands apart: it talks to the station only
# through the control socket, includes no header of the station's folders,
# and its view holds only its own folder.
if grep -H '^#include "\(base\|link\|cloud\|app\)/' "$src"/web/*.h "$src"/web/*.cpp 2>/dev/null; then
  echo "FAIL: web/ includes a header of the station"
  status=1
else
  echo "ok: web/ includes no header of the station"
fi
printf '#include "base/settings.h"\n' >"$probe/web.cpp"
if "$cxx" -std=c++20 -fsyntax-only -I"$bin/layers/web" "$probe/web.cpp" 2>/dev/null; then
  echo "FAIL: web/ can include base/settings.h"
  status=1
else
  echo "ok: web/ cannot include base/settings.h"
fi
exit $status
