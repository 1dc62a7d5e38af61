#!/usr/bin/env bash
# The package on a clean machine: a minimal Debian system made with debootstrap (nothing of
# Qt, OpenCV or the build tools in it), where apt installs the .deb with its dependencies; then
# every library the program and Qt's X11 plugin need must resolve, the desktop entry must be
# there, and the program started from it under Xvfb must show its window with the keypad
# picture. Too slow and too heavy on downloads for every test run: run it by hand, as root.
#
# tests/package/clean_machine_check.sh DEB FIND_PICTURE [SCREENSHOT]
# (FIND_PICTURE: the build's cmake/install/varnolde_find_picture, run outside the clean system)
set -euo pipefail

deb=$(realpath "$1")
find_picture=$(realpath "$2")
shot=${3:-}
[ "$(id -u)" -eq 0 ] || { echo "run it as root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The machine's own Debian mirror, as its apt sources name it.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)

root=$(mktemp -d /tmp/varnolde-clean.XXXXXX)
pids=()
cleanup() {
    set +e
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    sleep 1
    umount "$root/dev" "$root/proc" 2>/dev/null
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

echo "== debootstrap $suite (minbase)"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 || { tail -20 "$root.log"; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
in_root apt-get update -qq
cp "$deb" "$root/tmp/"

echo "== apt-get install ./$(basename "$deb") on the clean system"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >/dev/null
in_root dpkg-query -W -f='${Package} ${Version}\n' varnolde

echo "== libraries of the program and of Qt's X11 plugin"
missing=$(in_root sh -c 'ldd /usr/bin/varnolde /usr/lib/*/qt6/plugins/platforms/libqxcb.so /usr/lib/*/qt6/plugins/imageformats/libqjpeg.so' | grep "not found" || true)
[ -z "$missing" ] || { echo "FAIL: missing libraries:"; echo "$missing"; exit 1; }
echo "all resolve"
in_root test -f /usr/share/applications/varnolde.desktop
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/varnolde.desktop")

echo "== starting '$exec_line' under Xvfb (test tools installed after the check above)"
in_root apt-get install -y -qq --no-install-recommends xvfb xdotool imagemagick x11-utils >/dev/null
pids+=("$(in_root sh -c 'Xvfb :42 -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 & echo $!')")
sleep 2
pids+=("$(in_root sh -c "mkdir -p /tmp/user && cd /tmp/user && DISPLAY=:42 HOME=/tmp/user XDG_RUNTIME_DIR=/tmp/user $exec_line >/tmp/program.log 2>&1 & echo \$!")")
window=$(in_root sh -c "DISPLAY=:42 timeout 30 xdotool search --sync --onlyvisible --name '^Varnolde\$'" | head -n1)
[ -n "$window" ] || { echo "FAIL: no Varnolde window"; cat "$root/tmp/program.log"; exit 1; }
sleep 2
in_root sh -c "DISPLAY=:42 import -window $window /tmp/window.png"
if [ -n "$shot" ]; then cp "$root/tmp/window.png" "$shot"; fi
in_root sh -c "DISPLAY=:42 xdotool getwindowgeometry $window"
in_root sh -c "DISPLAY=:42 xprop -id $window _NET_WM_ICON" | head -n1 | grep "Icon (128 x 128)" \
    || { echo "FAIL: the window has no icon"; exit 1; }
"$find_picture" "$root/tmp/window.png" "$root/usr/share/varnolde/numpad2.jpg" \
    || { echo "FAIL: the keypad picture is not shown"; exit 1; }
echo "PASS: installed on a clean $suite system with its dependencies, window shown"
