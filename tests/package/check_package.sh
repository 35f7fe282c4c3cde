#!/usr/bin/env bash
# The Debian package as a merchant meets it: on a fresh Debian of the release it was built for (a
# debootstrap minbase chroot), that release's lintian, then apt installs it; the agent runs from
# /usr/bin headless (/status, a second start, a pairing allowed and then denied from a terminal
# driven through tmux) and under Xvfb (tray, settings window on a second start); apt-get purge
# then leaves no file of ours outside the user's home. Needs root and the Debian mirror; the
# agents run in a network namespace of their own, so nothing else on the machine is reached on
# 127.0.0.1:12998.
#
#   tests/package/check_package.sh bookworm|trixie [PACKAGE.deb]
#
# Without a package it builds build/release and runs cpack, which needs this machine to be of the
# release named (a package for the other release is built on that release, e.g. in the root that
# tests/distro/fresh_root.sh makes). The chroot's base is kept in $PA_CHROOT_CACHE (default
# /var/tmp/pa-chroot) and copied for each run; screenshots and logs go to build/package-check/.
source "$(dirname "$0")/../../scripts/lib.sh"
TARGET="${1:-}"
case "$TARGET" in
  bookworm) SUFFIX="~deb12" ;;
  trixie) SUFFIX="~deb13" ;;
  *) echo "usage: $0 bookworm|trixie [PACKAGE.deb]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "check_package.sh: needs root (chroot, mounts, namespaces)" >&2; exit 1; }
install_packages debootstrap iproute2

OUT="$ROOT/build/package-check/$TARGET"
rm -rf "$OUT" && mkdir -p "$OUT"
DEB="${2:-}"
if [ -z "$DEB" ]; then
  [ "$release" = "$TARGET" ] || { echo "check_package.sh: this machine is $release; give a package built on $TARGET" >&2; exit 2; }
  configure_and_build release >/dev/null
  (cd "$ROOT/build/release" && cpack >/dev/null)
  DEB="$(ls "$ROOT"/build/release/*"$SUFFIX"_*.deb)"
fi
DEB="$(realpath "$DEB")"
NAME="$(dpkg-deb -f "$DEB" Package)"
case "$(dpkg-deb -f "$DEB" Version)" in
  *"$SUFFIX") ;;
  *) echo "check_package.sh: $(basename "$DEB") is not a $TARGET package (its version lacks $SUFFIX)" >&2; exit 2 ;;
esac
step() { printf '\n== %s\n' "$*"; }

CACHE="${PA_CHROOT_CACHE:-/var/tmp/pa-chroot}"
if [ ! -x "$CACHE/$TARGET/usr/bin/apt-get" ]; then
  step "debootstrap --variant=minbase $TARGET (once)"
  mkdir -p "$CACHE"
  debootstrap --variant=minbase "$TARGET" "$CACHE/$TARGET" http://deb.debian.org/debian >"$CACHE/$TARGET-debootstrap.log"
fi
CH="$CACHE/run-$TARGET"
unmount() { for m in dev/shm dev/pts dev proc; do umount -l "$CH/$m" 2>/dev/null || true; done; }
trap unmount EXIT
unmount
grep -q " $CH/" /proc/mounts && { echo "check_package.sh: $CH still has mounts" >&2; exit 1; }
rm -rf --one-file-system "$CH"
cp -a "$CACHE/$TARGET" "$CH"
mount -t proc proc "$CH/proc"
mount --bind /dev "$CH/dev"
mount --bind /dev/pts "$CH/dev/pts"
mount -t tmpfs -o mode=1777 shm "$CH/dev/shm"  # the web engine's shared memory, as on a desktop
cp /etc/resolv.conf "$CH/etc/resolv.conf"
as_root_inside() {
  chroot "$CH" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

step "the chroot's test tools and lintian, then a snapshot of its files"
as_root_inside apt-get update -q >"$OUT/apt-update.log"
as_root_inside apt-get install -y -q --no-install-recommends curl tmux procps xvfb xauth openbox trayer \
  xdotool imagemagick lintian >"$OUT/tools.log"
cp "$DEB" "$CH/tmp/"

step "lintian $(basename "$DEB") ($(as_root_inside dpkg-query -W -f='${Version}' lintian))"
as_root_inside lintian --fail-on error --info "/tmp/$(basename "$DEB")" | tee "$OUT/lintian.txt"
echo "lintian: no errors"
as_root_inside useradd -m -u 1000 -s /bin/bash merchant
# What a login session has: a private runtime folder.
install -d -m 0700 -o 1000 -g 1000 "$CH/run/user/1000"
snapshot() {
  as_root_inside find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /home \
    -o -path /root -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune \
    -o -print | sort
}
snapshot >"$OUT/files-before.txt"

step "apt-get install ./$(basename "$DEB")"
as_root_inside apt-get install -y -q "/tmp/$(basename "$DEB")" >"$OUT/install.log"
as_root_inside dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$NAME"
as_root_inside ls -l /usr/bin/print-agent

cp "$(dirname "$0")/session.sh" "$CH/tmp/session.sh"
as_merchant() {
  unshare --net bash -c 'ip link set lo up && exec "$@"' -- \
    chroot --userspec=1000:1000 "$CH" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/merchant \
    USER=merchant LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/user/1000 TERM=xterm "$@"
}
step "headless"
as_merchant bash /tmp/session.sh headless
step "desktop (Xvfb)"
as_merchant bash /tmp/session.sh desktop
cp "$CH"/tmp/*.png "$OUT/" 2>/dev/null || true

step "apt-get purge --autoremove $NAME"
as_root_inside apt-get purge -y -q --autoremove "$NAME" >"$OUT/purge.log"
as_root_inside dpkg-query -W "$NAME" 2>/dev/null && { echo "still known to dpkg"; exit 1; }
left=0
while read -r path; do
  path="${path#.}"
  [ -z "$path" ] || [ "${path%/}" != "$path" ] && continue  # folders: shared ones stay
  [ -e "$CH$path" ] && { echo "left behind: $path"; left=1; }
done < <(dpkg-deb --fsys-tarfile "$DEB" | tar -t)
snapshot >"$OUT/files-after.txt"
# Anything else outside the home that names the agent: a config, a cache, a stray socket.
if grep -iE "print.agent|norva|com\.example" "$OUT/files-after.txt" \
  >"$OUT/named-after.txt"; then
  echo "left behind:"; cat "$OUT/named-after.txt"; left=1
fi
# What apt keeps of the dependencies (packages that the test tools recommend, too) is not ours.
diff "$OUT/files-before.txt" "$OUT/files-after.txt" >"$OUT/files-diff.txt" || true
echo "files of dependencies apt keeps after purge --autoremove: $(grep -c '^>' "$OUT/files-diff.txt")" \
  "(none names the agent; list in $OUT/files-diff.txt)"
echo "merchant's home keeps:"; (cd "$CH/home/merchant" && find . -path ./.cache/fontconfig -prune -o -type f -print | sort)
echo "runtime folder holds: $(ls -A "$CH/run/user/1000")"
[ "$left" -eq 0 ] && echo "purge: nothing of ours left outside the user's home"
exit "$left"
