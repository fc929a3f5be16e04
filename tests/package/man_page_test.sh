#!/usr/bin/env bash
# The manual page that a build folder made: man renders it without a warning, and each command of the
# usage line that the program prints heads an entry in its COMMANDS section.
set -euo pipefail
build=$1
page=$build/packaging/share/quillotone.1.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$page" ] || fail "$page was not built"

# The check lintian makes: groff's warnings, in the locale and width it uses.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about the page: $warnings"

usage=$(HOME="$work" "$build/quillotone" help)
# "quillotone [app|install (Windows/Linux)|output ID|...]": each alternative's first word.
inner=${usage#quillotone [}
inner=${inner%]}
[ "$inner" != "$usage" ] || fail "unexpected usage line: $usage"
commands=$(tr '|' '\n' <<<"$inner" | awk '{print $1}')
[ -n "$commands" ] || fail "no command in the usage line: $usage"

# In plain text an entry's head starts at the section's indent: "       import-key" or "       keygen Creates".
section=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | col -b |
  awk '/^[A-Z]/ {inside = ($0 == "COMMANDS")} inside')
[ -n "$section" ] || fail "the page has no COMMANDS section"
for c in $commands; do
  grep -qE "^       $c( |,|\$)" <<<"$section" || fail "no entry for '$c' (from the usage line) in COMMANDS"
done
echo "commands described: $(echo $commands)"
