#!/usr/bin/env bash
# Updates as an installed agent gets them: on a fresh Debian of the release (a debootstrap
# minbase chroot), a signed repository served on loopback with a throwaway key; the agent is
# installed from it with apt, runs as an ordinary user and prints; then a newer build is
# published:
#   1. with its InRelease altered after signing: apt refuses it, nothing is upgraded, the agent
#      runs on;
#   2. signed as published: `apt-get update && apt-get upgrade -y`, nothing in hand: the running
#      agent becomes the new program by itself (same pid, its /proc/<pid>/exe the new file,
#      /status the new version); the time from the upgrade to the new version answering is
#      printed; jobs before and after print once; settings and token kept;
#   3. a job held in lp while apt reinstalls the package (its program replaced once more): the
#      agent waits for the job, prints it once, then restarts.
# Then lintian on the package; apt-get remove, after which the source (a conffile, its key inside)
# stays and apt-get update is clean; and apt-get purge, which leaves nothing of ours behind. Needs root
# and the Debian mirror; too slow for CI (run by hand). The agent runs in a network namespace of
# its own; the repository is served on 127.0.0.1:$PA_REPO_PORT (default 18790) of this machine.
#
#   tests/package/check_updates.sh bookworm|trixie [OLD.deb NEW.deb]
#
# Without packages it builds two versions (0.1.3, 0.1.4) in build/update-<version>
# with the repository settings, which needs this machine to be of the release named; packages
# for the other release must be built on it with the same settings and key:
#   cmake --preset release -B DIR -D PRINT_AGENT_VERSION=0.1.4 \
#     -D APT_REPOSITORY_URL=http://127.0.0.1:18790 -D APT_REPOSITORY_KEY=build/update-check/keys/public.asc
# The throwaway key is kept in build/update-check/keys; the chroot's base in $PA_CHROOT_CACHE
# (default /var/tmp/pa-chroot); the output in build/update-check/<release>/.
source "$(dirname "$0")/../../scripts/lib.sh"
TARGET="${1:-}"
case "$TARGET" in
  bookworm) SUFFIX="~deb12" ;;
  trixie) SUFFIX="~deb13" ;;
  *) echo "usage: $0 bookworm|trixie [OLD.deb NEW.deb]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "check_updates.sh: needs root (chroot, mounts, namespaces)" >&2; exit 1; }
install_packages debootstrap iproute2 apt-utils gnupg python3 curl util-linux

PORT="${PA_REPO_PORT:-18790}"
URL="http://127.0.0.1:$PORT"
WORK="$ROOT/build/update-check"
OUT="$WORK/$TARGET"
KEYS="$WORK/keys"
rm -rf "$OUT" && mkdir -p "$OUT/debs"
exec > >(tee "$OUT/proof.txt") 2>&1
step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*"; exit 1; }
wait_for() {  # wait_for <seconds> <command...>
  local limit=$(($1 * 5)); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

if [ ! -s "$KEYS/secret.asc" ]; then
  step "a throwaway Ed25519 signing key"
  mkdir -p "$KEYS"
  GNUPGHOME="$(mktemp -d)" sh -c 'gpg --batch --quiet --passphrase "" --quick-gen-key \
    "Print Agent test repository <repo@print-agent.example>" ed25519 sign never &&
    gpg --batch --armor --export >"$1/public.asc" &&
    gpg --batch --armor --export-secret-keys >"$1/secret.asc"; gpgconf --kill all; rm -rf "$GNUPGHOME"' \
    -- "$KEYS"
fi

VERSIONS=(0.1.3 0.1.4)
if [ $# -ge 3 ]; then
  DEBS=("$(realpath "$2")" "$(realpath "$3")")
else
  [ "$release" = "$TARGET" ] || fail "this machine is $release; give two packages built on $TARGET"
  for v in "${VERSIONS[@]}"; do
    BUILD="$ROOT/build/update-$v"  # beside build/release: the compiler cache serves both
    step "release build $v with the repository $URL"
    (cd "$ROOT" && cmake --preset release -B "$BUILD" -D PRINT_AGENT_VERSION="$v" -D APT_REPOSITORY_URL="$URL" \
      -D APT_REPOSITORY_KEY="$KEYS/public.asc" >"$OUT/cmake-$v.log" && nice cmake --build "$BUILD" >>"$OUT/cmake-$v.log") ||
      fail "build $v (see $OUT/cmake-$v.log)"
    (cd "$BUILD" && rm -f ./*.deb && cpack >>"$OUT/cmake-$v.log") || fail "cpack $v"
    cp "$BUILD"/*"$v$SUFFIX"_*.deb "$OUT/debs/"
  done
  DEBS=("$OUT"/debs/*0.1.3"$SUFFIX"_*.deb "$OUT"/debs/*0.1.4"$SUFFIX"_*.deb)
fi
NAME="$(dpkg-deb -f "${DEBS[0]}" Package)"
V=()
for deb in "${DEBS[@]}"; do
  V+=("$(dpkg-deb -f "$deb" Version)")
  case "${V[-1]}" in *"$SUFFIX") ;; *) fail "$(basename "$deb") is not a $TARGET package" ;; esac
  dpkg-deb -c "$deb" >"$OUT/contents.txt"
  grep -q "/etc/apt/sources.list.d/$NAME.sources" "$OUT/contents.txt" ||
    fail "$(basename "$deb") was built without APT_REPOSITORY_URL/APT_REPOSITORY_KEY"
done
echo "packages: ${V[*]}"

REPO="$OUT/repo"
publish() {  # publish <deb>...: the repository as the vendor's script writes it
  "$ROOT/packaging/publish_repository.sh" --signing-key "$KEYS/secret.asc" --out "$REPO" "$@"
}

# The chroot, as in check_package.sh.
CACHE="${PA_CHROOT_CACHE:-/var/tmp/pa-chroot}"
if [ ! -x "$CACHE/$TARGET/usr/bin/apt-get" ]; then
  step "debootstrap --variant=minbase $TARGET (once)"
  mkdir -p "$CACHE"
  debootstrap --variant=minbase "$TARGET" "$CACHE/$TARGET" http://deb.debian.org/debian >"$CACHE/$TARGET-debootstrap.log"
fi
CH="$CACHE/updates-$TARGET"
AGENT=""
SERVER=""
cleanup() {
  [ -n "$AGENT" ] && kill -KILL "$AGENT" 2>/dev/null
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  for m in dev/shm dev/pts dev proc; do umount -l "$CH/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
cleanup
grep -q " $CH/" /proc/mounts && fail "$CH still has mounts"
rm -rf --one-file-system "$CH"
cp -a "$CACHE/$TARGET" "$CH"
mount -t proc proc "$CH/proc"
mount --bind /dev "$CH/dev"
mount --bind /dev/pts "$CH/dev/pts"
mount -t tmpfs -o mode=1777 shm "$CH/dev/shm"
cp /etc/resolv.conf "$CH/etc/resolv.conf"
in_root() {
  chroot "$CH" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
installed() { in_root dpkg-query -W -f='${Version}' "$NAME" 2>/dev/null; }

step "$(in_root sh -c '. /etc/os-release && echo "$PRETTY_NAME"'): apt $(in_root dpkg-query -W -f='${Version}' apt), lintian"
in_root apt-get update -q >"$OUT/apt-update.log" || fail "apt-get update"
in_root apt-get install -y -q --no-install-recommends lintian >"$OUT/tools.log" || fail "installing lintian"
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /home \
    -o -path /root -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune \
    -o -print | sort
}
snapshot >"$OUT/files-before.txt"

step "lintian $(basename "${DEBS[0]}") ($(in_root dpkg-query -W -f='${Version}' lintian))"
cp "${DEBS[0]}" "$CH/tmp/"
in_root lintian --fail-on error --info "/tmp/$(basename "${DEBS[0]}")" >"$OUT/lintian.txt" ||
  { cat "$OUT/lintian.txt"; fail "lintian found errors"; }
cat "$OUT/lintian.txt"
echo "lintian: no error, $(grep -c '^W:' "$OUT/lintian.txt") warning(s); the one override:"
# (an override shown makes lintian's exit status 2)
in_root lintian --show-overrides "/tmp/$(basename "${DEBS[0]}")" | grep '^O:' || true

step "the repository on $URL with ${V[0]}; apt-get install $NAME from it"
publish "${DEBS[0]}"
python3 -m http.server --bind 127.0.0.1 --directory "$REPO" "$PORT" >"$OUT/http.log" 2>&1 &
SERVER=$!
wait_for 60 curl -sf "$URL/dists/$TARGET/InRelease" || fail "the repository is not served"
# The first install trusts the key through a source of its own, which goes once the package has
# put its own in place (two sources for one repository with different Signed-By conflict).
cp "$KEYS/public.asc" "$CH/tmp/bootstrap-key.asc"
printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /tmp/bootstrap-key.asc\n' "$URL" "$TARGET" \
  >"$CH/etc/apt/sources.list.d/bootstrap.sources"
in_root apt-get update -q >"$OUT/update-0.log" || { cat "$OUT/update-0.log"; fail "apt-get update"; }
in_root apt-get install -y -q "$NAME" >"$OUT/install.log" || { tail "$OUT/install.log"; fail "install"; }
rm "$CH/etc/apt/sources.list.d/bootstrap.sources"
echo "installed: $NAME $(installed)"
echo "--- /etc/apt/sources.list.d/$NAME.sources"
cat "$CH/etc/apt/sources.list.d/$NAME.sources"
in_root apt-get update -q >"$OUT/update-1.log" 2>&1 || { cat "$OUT/update-1.log"; fail "apt-get update with the package's own source"; }
grep -E "^(W|E):" "$OUT/update-1.log" && fail "apt warned about the package's source"
in_root apt-cache policy "$NAME" | sed -n '1,4p'

step "the agent as an ordinary user, a fake lp that keeps each job (and holds while /tmp/hold-lp exists)"
in_root useradd -m -u 1000 -s /bin/bash merchant
install -d -m 0700 -o 1000 -g 1000 "$CH/run/user/1000"
HOME_DIR="$CH/home/merchant"
mkdir -p "$HOME_DIR/bin" "$HOME_DIR/printed"
cat >"$HOME_DIR/bin/lp" <<'LP'
#!/bin/sh
# lp -d PRINTER -o raw FILE: the job's bytes are kept in ~/printed.
for last; do :; done
touch "$HOME/lp-running"
while [ -e /tmp/hold-lp ]; do sleep 0.2; done
n="$(date +%s%N)"
cp "$last" "$HOME/printed/job-$n"
rm -f "$HOME/lp-running"
echo "request id is Zebra-$n (1 file(s))"
LP
printf '#!/bin/sh\ncase "$1" in -e) echo Zebra ;; -d) echo "system default destination: Zebra" ;; esac\n' >"$HOME_DIR/bin/lpstat"
chmod 755 "$HOME_DIR/bin/lp" "$HOME_DIR/bin/lpstat"
TOKEN=3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d
CONFIG="$HOME_DIR/.config/com.example.print-agent"
mkdir -p "$CONFIG"
printf '{"pair_token":"%s","profiles":{"label":"Zebra"},"lang":"pl"}\n' "$TOKEN" >"$CONFIG/settings.json"
chmod 700 "$HOME_DIR/.config" "$CONFIG" && chmod 600 "$CONFIG/settings.json"
chown -R 1000:1000 "$HOME_DIR"
SETTINGS_SUM="$(sha256sum <"$CONFIG/settings.json")"

in_agent_net() { nsenter --net="/proc/$AGENT/ns/net" "$@"; }
status() { in_agent_net curl -s --max-time 2 http://127.0.0.1:12998/status; }
version() { status | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])' 2>/dev/null; }
JOBS=0
print_job() {  # print_job <text>: a ZPL label through the local API
  local body
  body="{\"profile_id\":\"label\",\"format\":\"zpl\",\"data\":\"$(printf '^XA^FD%s^FS^XZ' "$1" | base64 -w0)\"}"
  in_agent_net curl -s --max-time 5 -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "$body" http://127.0.0.1:12998/print
  echo
  JOBS=$((JOBS + 1))
}
printed() { find "$HOME_DIR/printed" -type f | wc -l; }
printed_is() { [ "$(printed)" -eq "$1" ]; }
version_is() { [ "$(version)" = "$1" ]; }
exe_is_installed() {  # the process runs the file now at /usr/bin/print-agent
  [ "$(stat -L -c %i "/proc/$AGENT/exe")" = "$(stat -c %i "$CH/usr/bin/print-agent")" ] &&
    ! readlink "/proc/$AGENT/exe" | grep -q deleted
}
log_file() { ls "$HOME_DIR"/.local/state/com.example.print-agent/logs/print-agent.log.* 2>/dev/null | head -n1; }
show() { echo "   pid $AGENT, exe $(readlink "/proc/$AGENT/exe" | sed "s|^$CH||"), /status $(status)"; }

unshare --net bash -c 'ip link set lo up && exec "$@"' -- \
  chroot --userspec=1000:1000 "$CH" /usr/bin/env -i PATH=/home/merchant/bin:/usr/bin:/bin HOME=/home/merchant \
  USER=merchant LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/user/1000 NO_COLOR=1 /usr/bin/print-agent >"$OUT/agent.out" 2>&1 &
AGENT=$!
wait_for 30 status || { cat "$OUT/agent.out"; fail "the agent does not answer"; }
PID0=$AGENT
show
[ "$(version)" = "${V[0]%"$SUFFIX"}" ] || fail "not ${V[0]%"$SUFFIX"}"
V_BEFORE="$(version)"
print_job "before the upgrade"
wait_for 10 printed_is 1 || fail "the first job was not printed"
echo "   jobs sent $JOBS, printed $(printed)"

step "1. ${V[1]} published, then its InRelease altered after signing"
publish "${DEBS[0]}" "${DEBS[1]}"
sed -i 's/^Label: Print Agent$/Label: Print Agent, altered/' "$REPO/dists/$TARGET/InRelease"
grep -q "altered" "$REPO/dists/$TARGET/InRelease" || fail "could not alter InRelease"
# apt says so and keeps the index it had (Debian 12's apt-get update still exits 0 then).
in_root apt-get update -q >"$OUT/update-altered.log" 2>&1
echo "   apt-get update exit status $?"
grep -E "^(W|E):" "$OUT/update-altered.log" | sed 's/^/   apt: /'
grep -qE "BADSIG|[Ss]ignature" "$OUT/update-altered.log" || fail "apt-get update did not refuse the altered InRelease"
in_root apt-get upgrade -y -q >"$OUT/upgrade-altered.log" 2>&1
echo "   installed: $(installed)"
[ "$(installed)" = "${V[0]}" ] || fail "apt upgraded from an altered repository"
sleep 35  # longer than the agent's look at its file
show
[ "$(version)" = "$V_BEFORE" ] && [ "$AGENT" = "$PID0" ] || fail "the agent did not run on"

step "2. ${V[1]} published as signed; apt-get update && apt-get upgrade -y, nothing in hand"
rm -rf "$REPO/dists"
publish "${DEBS[0]}" "${DEBS[1]}"
T0=$SECONDS
in_root sh -c 'apt-get update -q && apt-get upgrade -y -q' >"$OUT/upgrade-1.log" 2>&1 || { tail "$OUT/upgrade-1.log"; fail "upgrade"; }
T1=$SECONDS
echo "   installed: $(installed) (apt took $((T1 - T0)) s)"
NEW1="$(dpkg-deb -f "${DEBS[1]}" Version)"; NEW1="${NEW1%"$SUFFIX"}"
wait_for 180 version_is "$NEW1" || { show; fail "the agent is not $NEW1 after 180 s"; }
T2=$SECONDS
show
[ "$AGENT" = "$PID0" ] && kill -0 "$AGENT" || fail "the agent process is gone"
exe_is_installed || fail "the process does not run the installed file"
echo "   $V_BEFORE -> $(version): the new version answered $((T2 - T0)) s after apt-get update && upgrade began ($((T2 - T1)) s after it ended)"
print_job "after the upgrade"
wait_for 10 printed_is 2 || fail "the job after the upgrade was not printed"
echo "   jobs sent $JOBS, printed $(printed)"
[ "$(sha256sum <"$CONFIG/settings.json")" = "$SETTINGS_SUM" ] || fail "settings changed"
status | grep -q '"authorized":true' || fail "the token is gone"
echo "   settings.json unchanged, token kept (authorized: true)"
grep -E "Updates:|Запуск" "$(log_file)" | sed 's/^/   log: /'

step "3. a job held in lp while apt-get install --reinstall replaces the program again"
touch "$CH/tmp/hold-lp"
print_job "held in lp across the upgrade"
wait_for 10 test -e "$HOME_DIR/lp-running" || fail "lp did not start"
LP0=$SECONDS
in_root apt-get install --reinstall -y -q "$NAME" >"$OUT/reinstall.log" 2>&1 || { tail "$OUT/reinstall.log"; fail "reinstall"; }
T0=$SECONDS
INODE="$(stat -c %i "$CH/usr/bin/print-agent")"
echo "   reinstalled $(installed) ($((T0 - LP0)) s after lp took the job); lp holds the job"
# lp may run 60 s before the agent ends it: hold it 55 s, which leaves the agent more than one
# 30 s look at its file while the job is in hand.
[ $((LP0 + 55 - T0)) -gt 31 ] || fail "apt took too long to prove the wait ($((T0 - LP0)) s)"
while [ $((SECONDS - LP0)) -lt 55 ]; do
  sleep 2
  [ "$(stat -L -c %i "/proc/$AGENT/exe")" != "$INODE" ] || { show; fail "restarted while lp had the job"; }
done
echo "   $((SECONDS - T0)) s after the program was replaced, lp still holds the job and the agent still runs the old file"
rm "$CH/tmp/hold-lp"
T1=$SECONDS
wait_for 60 exe_is_installed || { show; fail "the agent does not run the new file 60 s after lp ended"; }
wait_for 30 status || fail "no /status after the restart"
T2=$SECONDS
show
echo "   restarted into the reinstalled program $((T2 - T1)) s after lp gave the job back"
wait_for 10 printed_is "$JOBS" || true
echo "   jobs sent $JOBS, printed $(printed)"
[ "$(printed)" -eq "$JOBS" ] || fail "printed $(printed) of $JOBS jobs"
grep -q "held in lp across the upgrade" "$HOME_DIR"/printed/* || fail "the held job's bytes are not the printer's"
grep -E "Updates:|Запуск|Агент остановлен" "$(log_file)" | sed 's/^/   log: /'
grep -q "Агент остановлен" "$(log_file)" && fail "a stop dropped jobs"
[ "$(sha256sum <"$CONFIG/settings.json")" = "$SETTINGS_SUM" ] || fail "settings changed"

kill -TERM "$AGENT"
wait "$AGENT"
echo "   agent stopped with status $?"
AGENT=""

step "apt-get remove $NAME, without purge: the source stays, and its key with it"
in_root apt-get remove -y -q "$NAME" >"$OUT/remove.log" 2>&1 || { tail "$OUT/remove.log"; fail "remove"; }
echo "   dpkg: $(in_root dpkg-query -W -f='${Package} ${Status}' "$NAME")"
[ -e "$CH/etc/apt/sources.list.d/$NAME.sources" ] || fail "remove took the source (a conffile) with it"
echo "   kept: /etc/apt/sources.list.d/$NAME.sources ($(grep -c '^ ' "$CH/etc/apt/sources.list.d/$NAME.sources") lines of key in Signed-By)"
update_status=0
in_root apt-get update -q >"$OUT/update-after-remove.log" 2>&1 || update_status=$?
sed 's/^/   apt: /' "$OUT/update-after-remove.log"
echo "   apt-get update exit status $update_status"
[ "$update_status" -eq 0 ] || fail "apt-get update after remove"
grep -E "^(W|E):" "$OUT/update-after-remove.log" && fail "apt warned after remove"
echo "   apt-get update after remove: exit 0, no warning"

step "apt-get purge $NAME"
in_root apt-get purge -y -q "$NAME" >"$OUT/purge.log" || fail "purge"
left=0
f="/etc/apt/sources.list.d/$NAME.sources"
[ -e "$CH$f" ] && { echo "left behind: $f"; left=1; }
snapshot >"$OUT/files-after.txt"
if grep -iE "print.agent|norva|com\.example" "$OUT/files-after.txt" >"$OUT/named-after.txt"; then
  echo "left behind:"; cat "$OUT/named-after.txt"; left=1
fi
diff "$OUT/files-before.txt" "$OUT/files-after.txt" >"$OUT/files-diff.txt" || true
echo "files outside the homes that differ from before the install: $(grep -c '^[<>]' "$OUT/files-diff.txt") (dependencies apt keeps; $OUT/files-diff.txt)"
in_root apt-get update -q >"$OUT/update-after-purge.log" 2>&1 || fail "apt-get update after the purge"
grep -E "^(W|E):" "$OUT/update-after-purge.log" && left=1
[ "$left" -eq 0 ] && echo "purge: the source, the key and every file of the package are gone; apt-get update is clean"
exit "$left"
