#!/usr/bin/env bash
# The repository's .clang-tidy finds what it is for: each name outside the
# scheme and a function body over 80 lines, in a sample file of one case per
# line, and nothing in the same sample written in the scheme. clang-tidy
# ignores an option it does not know, so a misspelt key would otherwise
# leave a kind of name unchecked without a word.
#   check_tidy.sh <source dir>
set -euo pipefail
top=$1
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "check_tidy: clang-tidy is not installed; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One bad name per case: "line of the name" and the kind clang-tidy names.
cat >"$work/bad.cpp" <<'CPP'
int GetDayStr();                       // function
int g_someGlobal = 0;                  // global variable
struct rec { int msgType; };           // member
void take(int messageId);              // parameter
constexpr int max_lines = 3;           // constexpr variable
const int global_limit = 3;            // global constant
enum colour { red, kBlue };            // enum constant
enum class shape { Round };            // scoped enum constant
struct BlockingRing {};                // struct
using FdGuard = int;                   // type alias
#define maxSize 4                      // macro definition
namespace Station {}                   // namespace
int body() {
  int localValue = 0;                  // variable
  static const int digits = 16;        // static constant
  return localValue + digits;
}
CPP
# Line 13 opens a function of 81 body lines.
{
  echo "int long_one() {"
  echo "  int total = 0;"
  for _ in $(seq 1 79); do echo "  total += 1;"; done
  echo "  return total;"
  echo "}"
} >>"$work/bad.cpp"
cat >"$work/good.cpp" <<'CPP'
int day_string();
int g_some_global = 0;
struct rec { int msg_type; };
void take(int message_id);
constexpr int kMaxLines = 3;
const int kGlobalLimit = 3;
enum colour { COLOUR_RED, COLOUR_BLUE };
enum class shape { round };
struct blocking_ring {};
using fd_guard = int;
#define MAX_SIZE 4
namespace station {}
int body() {
  int local_value = 0;
  static const int kDigits = 16;
  return local_value + kDigits;
}
int short_one() {
  int total = 0;
  return total;
}
CPP
printf '[{"directory":"%s","file":"%s/bad.cpp","command":"c++ -std=c++20 -c bad.cpp"},{"directory":"%s","file":"%s/good.cpp","command":"c++ -std=c++20 -c good.cpp"}]\n' \
  "$work" "$work" "$work" "$work" >"$work/compile_commands.json"

run() {
  "$tidy" --config-file="$top/.clang-tidy" -p "$work" --quiet "$work/$1" 2>/dev/null || true
}
bad=$(run bad.cpp)
fail=0
expect() {  # line kind
  if ! grep -qE "bad\.cpp:$1:[0-9]+: (warning|error): $2" <<<"$bad"; then
    echo "check_tidy: line $1: no finding \"$2\""
    fail=1
  fi
}
expect 1 "invalid case style for function 'GetDayStr'"
expect 2 "invalid case style for variable 'g_someGlobal'"
expect 3 "invalid case style for member 'msgType'"
expect 4 "invalid case style for parameter 'messageId'"
expect 5 "invalid case style for constexpr variable 'max_lines'"
expect 6 "invalid case style for global constant 'global_limit'"
expect 7 "invalid case style for enum constant 'red'"
expect 7 "invalid case style for enum constant 'kBlue'"
expect 8 "invalid case style for scoped enum constant 'Round'"
expect 9 "invalid case style for struct 'BlockingRing'"
expect 10 "invalid case style for type alias 'FdGuard'"
expect 11 "invalid case style for macro definition 'maxSize'"
expect 12 "invalid case style for namespace 'Station'"
expect 14 "invalid case style for variable 'localValue'"
expect 15 "invalid case style for static constant 'digits'"
expect 18 "function 'long_one' exceeds recommended size"
good=$(run good.cpp)
if grep -qE "(warning|error):" <<<"$good"; then
  echo "check_tidy: findings in the sample written in the scheme:"
  echo "$good"
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "check_tidy: clang-tidy said:"
  echo "$bad"
  exit 1
fi
echo "check_tidy: every case found, the scheme's sample clean"
