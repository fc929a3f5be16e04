#!/usr/bin/env bash
# A user's build of any type never stops on a compiler warning (a newer or differently tuned
# compiler's new warning must not break it); the test command's builds, with QUILLOTONE_WERROR,
# treat warnings as errors. Configures scratch build folders and reads the compile commands.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

flags_of() {  # build folder → every compile command of our own sources, one per line
  python3 - "$1/compile_commands.json" "$source/src" <<'PY'
import json, sys
for c in json.load(open(sys.argv[1])):
    if c["file"].startswith(sys.argv[2]):
        print(c["command"])
PY
}

for type in Release Debug RelWithDebInfo MinSizeRel; do
  cmake -S "$source" -B "$work/$type" -G Ninja -DCMAKE_BUILD_TYPE=$type -DQUILLOTONE_TESTS=OFF \
    -DQUILLOTONE_BENCH=OFF >"$work/$type.log" 2>&1 || { cat "$work/$type.log"; fail "$type does not configure"; }
  commands=$(flags_of "$work/$type")
  [ -n "$commands" ] || fail "$type: no compile commands"
  if grep -q -- '-Werror' <<<"$commands"; then fail "$type: a user's build treats warnings as errors"; fi
  grep -q -- '-Wall' <<<"$commands" || fail "$type: the warnings are not even shown"
done

cmake -S "$source" -B "$work/strict" -G Ninja -DQUILLOTONE_WERROR=ON -DQUILLOTONE_TESTS=OFF -DQUILLOTONE_BENCH=OFF \
  >"$work/strict.log" 2>&1 || { cat "$work/strict.log"; fail "QUILLOTONE_WERROR=ON does not configure"; }
strict=$(flags_of "$work/strict")
if grep -v -q -- '-Werror' <<<"$strict"; then fail "with QUILLOTONE_WERROR a source compiles without -Werror"; fi
echo "no -Werror in Release, Debug, RelWithDebInfo, MinSizeRel; -Werror everywhere with QUILLOTONE_WERROR"
