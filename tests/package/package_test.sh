#!/usr/bin/env bash
# The Debian package as a user meets it: build it, check it with lintian, install it with apt,
# find the desktop entry, start the program the entry names under Xvfb and read its window through
# the end-to-end driver (title, status, icon, keypad picture), then remove the package again.
#
# package_test.sh BUILD_DIR FIND_PICTURE
# Exits 77 (skipped) when it may not install packages, or when varnolde is already installed on
# this machine (it leaves a user's own installation alone).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
find_picture=$(realpath "$2")

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! sudo -n true 2>/dev/null; then
        echo "SKIP: installing a package needs root or password-less sudo"
        exit 77
    fi
    as_root=(sudo -n)
fi
# Other build trees on this machine may run the same test: one at a time installs the package.
exec 9>/tmp/varnolde-package-test.lock
flock -w 900 9 || { echo "FAIL: another package test held the lock for 15 minutes"; exit 1; }
if dpkg-query -W -f='${Status}' varnolde 2>/dev/null | grep -q "ok installed"; then
    echo "SKIP: varnolde is already installed on this machine; the test leaves it alone"
    exit 77
fi

work=$(mktemp -d /tmp/varnolde-package.XXXXXX)
installed=0
cleanup() {
    local status=$?
    set +e
    if [ "$installed" -eq 1 ]; then
        if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq \
            -o DPkg::Lock::Timeout=300 varnolde >/dev/null; then
            echo "FAIL: could not remove the package again"
            status=1
        fi
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

echo "== building the package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack could not build the package"; }
debs=("$work"/package/varnolde_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one varnolde_*.deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -f "$deb" Depends | tee "$work/depends"
for needed in qt6-qpa-plugins libqt6widgets6 libopencv-videoio; do
    grep -q "$needed" "$work/depends" || fail "the package does not depend on $needed"
done

echo "== lintian"
lintian --fail-on error "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

echo "== installing with apt"
cd "$work/package"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "./$(basename "$deb")" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt-get could not install the package"; }
installed=1

echo "== the desktop entry"
entry=/usr/share/applications/varnolde.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx "Name=Varnolde" "$entry" || fail "the entry's Name is not Varnolde"
grep -qx "Categories=AudioVideo;Video;" "$entry" || fail "the entry's Categories are wrong"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
icon_name=$(sed -n 's/^Icon=//p' "$entry")
program=$(command -v "$exec_line") || fail "the entry's program '$exec_line' is not on PATH"
[ "$program" = /usr/bin/varnolde ] || fail "the entry starts $program, not the installed program"
for size in 16 32 48 256; do
    icon=/usr/share/icons/hicolor/${size}x${size}/apps/$icon_name.png
    file -b "$icon" | grep -q "PNG image data, $size x $size" || fail "no ${size}px icon at $icon"
done
[ -f /usr/share/icons/hicolor/scalable/apps/$icon_name.svg ] || fail "no scalable icon"
man -w varnolde >/dev/null || fail "man does not find the manual page"
zcat "$(man -w varnolde)" | grep -q "^\.SH KEYS" || fail "the manual page has no KEYS section"

echo "== starting $program under Xvfb, read through the end-to-end driver"
# Started by the file the desktop entry names, from a fresh folder: nothing of the build tree
# is on its way.
/usr/bin/python3 "$here/installed_window.py" "$program" "$find_picture" \
    /usr/share/varnolde/numpad2.jpg || fail "the installed program's window is not right"

echo "== removing the package"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq \
    -o DPkg::Lock::Timeout=300 varnolde >/dev/null || fail "apt-get could not remove the package"
installed=0
[ ! -e /usr/bin/varnolde ] && [ ! -e "$entry" ] && [ ! -d /usr/share/varnolde ] \
    || fail "files of the package remain after its removal"
echo "PASS: package built, lintian clean of errors, installed, started, removed"
