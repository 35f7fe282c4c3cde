#!/usr/bin/env bash
# The README's two commands as a new user meets them: a fresh Debian root (debootstrap minbase
# with git and ca-certificates only), this checkout cloned into it, then `./scripts/run` until the
# agent answers /status (it is stopped then) and `CI=true ./scripts/test`; prints each step's time.
# Needs root and the Debian mirror. Too slow for CI (an hour or more on two cores).
#
#   tests/distro/fresh_root.sh bookworm|trixie [--again]
#
# --again: the root of the last run once more, its clone moved to this checkout's HEAD, and only
# `CI=true ./scripts/test` (its packages, node_modules and build are kept: a second run's time).
# The clone is of the committed HEAD, as CI's is. The root shares this machine's network (apt needs
# it), so nothing else may listen on 127.0.0.1:12998 meanwhile. The debootstrap base is kept in
# $PA_ROOT_CACHE (default /var/tmp/pa-roots) and copied for each run; logs go to
# build/fresh-root/<release>/. PA_CCACHE=<folder> lends the root a compiler cache of the same
# release (bound at its /root/.cache/ccache; the clone sits at /work/main, so a cache filled by a
# build of the same files there gives hits): the times are then those of a warm cache.
set -euo pipefail
RELEASE="${1:-}"
AGAIN=false
case "$RELEASE ${2:-}" in
  "bookworm " | "trixie ") ;;
  "bookworm --again" | "trixie --again") AGAIN=true ;;
  *) echo "usage: $0 bookworm|trixie [--again]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "fresh_root.sh: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
command -v debootstrap >/dev/null || apt-get install -y -q --no-install-recommends debootstrap >/dev/null
command -v curl >/dev/null || apt-get install -y -q --no-install-recommends curl >/dev/null

OUT="$ROOT/build/fresh-root/$RELEASE"
mkdir -p "$OUT"
CACHE="${PA_ROOT_CACHE:-/var/tmp/pa-roots}"
BASE="$CACHE/$RELEASE-base"
CH="$CACHE/$RELEASE-fresh"
step() { printf '\n== %s\n' "$*"; }
took() { printf '   %s: %d min %02d s\n' "$1" $(($2 / 60)) $(($2 % 60)); }

if curl -s -o /dev/null --max-time 2 http://127.0.0.1:12998/status; then
  echo "fresh_root.sh: something already answers on 127.0.0.1:12998; stop it first" >&2
  exit 1
fi

mkdir -p "$CACHE"
if $AGAIN; then
  [ -d "$CH/work/main/.git" ] || { echo "fresh_root.sh: no root of an earlier run in $CH" >&2; exit 1; }
elif [ ! -x "$BASE/usr/bin/git" ]; then
  step "debootstrap --variant=minbase --include=git,ca-certificates $RELEASE (once)"
  rm -rf --one-file-system "$BASE"
  debootstrap --variant=minbase --include=git,ca-certificates "$RELEASE" "$BASE" \
    http://deb.debian.org/debian >"$CACHE/$RELEASE-debootstrap.log"
fi

# Whatever the root still runs (the agent, a cupsd the run command started) ends with it.
in_root_pids() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$CH" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local pids
  pids="$(in_root_pids)"
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  for m in root/.cache/ccache dev/shm dev/pts dev proc; do umount -l "$CH/$m" 2>/dev/null || true; done
  umount -l "$CH" 2>/dev/null || true
}
trap cleanup EXIT
cleanup
grep -qE " $CH[/ ]" /proc/mounts && { echo "fresh_root.sh: $CH still has mounts" >&2; exit 1; }
if ! $AGAIN; then
  rm -rf --one-file-system "$CH"
  cp -a "$BASE" "$CH"
fi
# The root a mount of its own, as a machine's or a container's is (the desktop tests' mount
# namespace needs / to be one).
mount --bind "$CH" "$CH"
mount --make-private "$CH"
mount -t proc proc "$CH/proc"
mount --bind /dev "$CH/dev"
mount --bind /dev/pts "$CH/dev/pts"
mount -t tmpfs -o mode=1777 shm "$CH/dev/shm"
cp /etc/resolv.conf "$CH/etc/resolv.conf"
# A network that inspects TLS has its own authority, which a machine set up on it trusts too.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$CH/usr/local/share/ca-certificates/"
  chroot "$CH" update-ca-certificates >/dev/null 2>&1
fi
ENV=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=xterm
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
in_root() { chroot "$CH" /usr/bin/env -i "${ENV[@]}" "$@"; }

step "$(in_root sh -c '. /etc/os-release && echo "$PRETTY_NAME"'), checkout $(git -C "$ROOT" rev-parse --short HEAD)"
if $AGAIN; then
  git -C "$CH/work/main" fetch -q "$ROOT" HEAD
  git -C "$CH/work/main" checkout -q --detach FETCH_HEAD
else
  mkdir -p "$CH/work"
  git clone -q "$ROOT" "$CH/work/main"
fi
if [ -n "${PA_CCACHE:-}" ]; then
  mkdir -p "$CH/root/.cache/ccache"
  mount --bind "$PA_CCACHE" "$CH/root/.cache/ccache"
  echo "   with the compiler cache $PA_CCACHE"
fi

run_took=0
log="$OUT/test.log"
if $AGAIN; then
  log="$OUT/test-again-$(date +%Y%m%d-%H%M%S).log"
else
  step "./scripts/run (until /status answers)"
  start=$SECONDS
  setsid chroot "$CH" /usr/bin/env -i "${ENV[@]}" sh -c 'cd /work/main && exec ./scripts/run' \
    >"$OUT/run.log" 2>&1 &
  run_pid=$!
  status=""
  while kill -0 "$run_pid" 2>/dev/null; do
    status="$(curl -s --max-time 2 http://127.0.0.1:12998/status || true)"
    [ -n "$status" ] && break
    sleep 1
  done
  run_took=$((SECONDS - start))
  if [ -z "$status" ]; then
    echo "the run command ended without the agent answering; the end of $OUT/run.log:"
    tail -n 30 "$OUT/run.log"
    exit 1
  fi
  echo "   /status: $status"
  took "install, build and start" "$run_took"
  kill -TERM -- "-$run_pid" 2>/dev/null || true
  wait "$run_pid" && echo "   the agent stopped on SIGTERM with status 0" || echo "   the agent stopped with status $?"
fi

step "CI=true ./scripts/test"
start=$SECONDS
rc=0
in_root sh -c 'cd /work/main && CI=true ./scripts/test' >"$log" 2>&1 || rc=$?
test_took=$((SECONDS - start))
grep -E 'tests passed|tests failed|^The following tests|^[[:space:]]+[0-9]+ - |^target|^[a-z0-9_]+ +[0-9?]+ +[0-9?]+ +[0-9]+ +(ok|FAILED)' \
  "$log" || true
took "install, format check, build and every test layer" "$test_took"
echo "   exit status $rc (log: $log)"

step "times"
$AGAIN || took "./scripts/run" "$run_took"
took "./scripts/test" "$test_took"
exit "$rc"
