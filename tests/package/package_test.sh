#!/usr/bin/env bash
# The Debian package of a build folder: lintian finds no error and no warning in it; it holds the
# program, its menu entry, its icon, its manual page, its copyright file and a changelog of its
# version, every data file root's and readable by all; its Depends names the package of every shared
# library the program links; as root (and when no Quillotone package is installed already) it
# installs, runs and removes cleanly.
set -euo pipefail
build=$1
work=$(mktemp -d)
installed=
cleanup() {
  if [ -n "$installed" ]; then dpkg -r quillotone >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Under a strict umask, so that a mode the package owes to the builder's umask shows.
(umask 077 && cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack did not make the package"; }
deb=$(ls "$work"/quillotone_*.deb)

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/quillotone ./usr/share/applications/app.quillotone.desktop \
         ./usr/share/icons/hicolor/scalable/apps/quillotone.svg \
         ./usr/share/icons/hicolor/symbolic/apps/quillotone-symbolic.svg \
         ./usr/share/man/man1/quillotone.1.gz \
         ./usr/share/doc/quillotone/copyright ./usr/share/doc/quillotone/changelog.gz; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package: $contents"
done
while read -r mode owner _ _ _ path; do
  case $path in
    */) [ "$mode $owner" = "drwxr-xr-x root/root" ] || fail "$path is $mode $owner" ;;
    ./usr/bin/*) [ "$mode $owner" = "-rwxr-xr-x root/root" ] || fail "$path is $mode $owner" ;;
    *) [ "$mode $owner" = "-rw-r--r-- root/root" ] || fail "$path is $mode $owner" ;;
  esac
done <<<"$contents"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quillotone/changelog.gz | gzip -dc >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the changelog's last entry is not of version $(dpkg-deb -f "$deb" Version)"

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/app.quillotone.desktop |
  grep -qx 'Exec="quillotone" app' || fail "the menu entry does not start quillotone from PATH"

# Every library the program needs comes from a package that Depends names.
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')  # the package names alone
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
needed=$(objdump -p "$build/quillotone" | awk '/NEEDED/ {print $2}')
[ -n "$needed" ] || fail "no libraries found in $build/quillotone"
for lib in $needed; do
  pkg=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | grep -v -- '-dev:' | head -n1 | cut -d: -f1 || true)
  [ -n "$pkg" ] || fail "no package holds $lib"
  grep -qxF "$pkg" <<<"$depended" || fail "$lib comes from $pkg, which Depends lacks: $depends"
done
echo "Depends: $depends"

# Informational tags are shown, not counted.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 ||
  { grep -v 'running with root privileges' "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }
grep -v 'running with root privileges' "$work/lintian.log" || true

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the package is not installed"
  exit 0
fi
if dpkg-query -W -f='${Status}' quillotone 2>/dev/null | grep -q 'install ok installed'; then
  echo "a Quillotone package is installed already: left as it is"
  exit 0
fi
installed=yes
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
for f in /usr/bin/quillotone /usr/share/applications/app.quillotone.desktop \
         /usr/share/icons/hicolor/scalable/apps/quillotone.svg; do
  [ -e "$f" ] || fail "$f not installed"
done
HOME="$work" /usr/bin/quillotone help | grep -q quillotone || fail "the installed program does not run"
dpkg -r quillotone >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
installed=
for f in /usr/bin/quillotone /usr/share/applications/app.quillotone.desktop \
         /usr/share/icons/hicolor/scalable/apps/quillotone.svg; do
  [ ! -e "$f" ] || fail "$f left after removal"
done
echo "installed, ran and removed"
