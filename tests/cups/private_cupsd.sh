#!/usr/bin/env bash
# A private CUPS scheduler for tests and benchmarks: its own configuration, spool and logs under
# one folder, listening only on <folder>/cups.sock. Nothing of the system's CUPS is touched.
#
#   private_cupsd.sh start DIR [keep-history]
#                                       start cupsd; prints the CUPS_SERVER value (DIR/cups.sock);
#                                       with keep-history, ended jobs stay known as on a desktop
#   private_cupsd.sh add-queue DIR NAME a raw queue whose jobs land in DIR/capture/NAME/<job>.job
#   private_cupsd.sh add-driver-queue DIR NAME MODEL
#                                       as add-queue, with a driver (lpadmin -m MODEL): the
#                                       capture holds the driver's output, not the job's bytes
#   private_cupsd.sh add-failing-queue DIR NAME
#                                       a raw queue whose backend fails every job; CUPS aborts it
#   private_cupsd.sh default DIR NAME   make NAME the default destination
#   private_cupsd.sh stop DIR           stop cupsd and wait for it
#
# Runs as root (cupsd starts its backends as the user lp, so DIR must be reachable by lp).
set -euo pipefail

cmd="${1:?command}"
dir="$(cd "${2:?folder}" && pwd)"
export CUPS_SERVER="$dir/cups.sock"

start() {
  local history=No
  [ "${1:-}" = keep-history ] && history=Yes
  chmod 0755 "$dir"
  mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/bin/backend" "$dir/capture"
  chmod 0777 "$dir/capture"
  # Everything of ServerBin but the backends comes from the system's installation.
  for sub in cgi-bin daemon driver filter monitor notifier; do
    [ -e "/usr/lib/cups/$sub" ] && ln -sfn "/usr/lib/cups/$sub" "$dir/bin/$sub"
  done
  # cupsd refuses group- or world-writable backends; a 0755 one runs as lp.
  cat > "$dir/bin/backend/capture" <<'SH'
#!/bin/sh
# capture:<folder> — writes each job's bytes to <folder>/<job id, 6 digits>.job, whole or not at all.
if [ $# -eq 0 ]; then
  echo 'direct capture "Unknown" "Capture backend for tests"'
  exit 0
fi
out="${DEVICE_URI#capture:}"
name=$(printf '%06d' "$1")
if [ $# -ge 6 ]; then cat "$6"; else cat; fi > "$out/.$name.part" || exit 1
mv "$out/.$name.part" "$out/$name.job"
SH
  chmod 0755 "$dir/bin/backend/capture"
  cat > "$dir/bin/backend/failing" <<'SH'
#!/bin/sh
# failing:<anything> — reads the job, then fails as a jammed printer would.
if [ $# -eq 0 ]; then
  echo 'direct failing "Unknown" "Failing backend for tests"'
  exit 0
fi
if [ $# -ge 6 ]; then cat "$6"; else cat; fi > /dev/null
echo "ERROR: the printer reports a paper jam" >&2
exit 1
SH
  chmod 0755 "$dir/bin/backend/failing"

  cat > "$dir/cups-files.conf" <<CONF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ServerBin $dir/bin
DataDir /usr/share/cups
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
User lp
Group lp
SystemGroup root
FileDevice No
CONF
  cat > "$dir/cupsd.conf" <<CONF
Listen $dir/cups.sock
Browsing Off
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
LogLevel warn
MaxJobs 0
PreserveJobHistory $history
PreserveJobFiles No
DefaultPolicy open
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy open>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
CONF
  touch "$dir/etc/printers.conf"
  setsid cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 </dev/null &
  echo $! >"$dir/cupsd.pid"
  # Ready once the scheduler answers on its socket (bounded: about 20 s).
  for _ in $(seq 200); do
    if lpstat -r 2>/dev/null | grep -q 'is running'; then
      echo "$CUPS_SERVER"
      return 0
    fi
    if ! kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "private cupsd did not start; its output:" >&2
  cat "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
  return 1
}

add_queue() {
  local name="${1:?queue name}"
  mkdir -p "$dir/capture/$name"
  chmod 0777 "$dir/capture/$name"
  # The backend runs as lp: every folder above the capture folder must let lp through.
  if ! runuser -u lp -- test -w "$dir/capture/$name"; then
    echo "the user lp can't write to $dir/capture/$name (a parent folder closed to others?)" >&2
    return 1
  fi
  lpadmin -p "$name" -E -v "capture:$dir/capture/$name"
}

add_driver_queue() {
  add_queue "${1:?queue name}"
  lpadmin -p "$1" -m "${2:?model}"
}

add_failing_queue() {
  lpadmin -p "${1:?queue name}" -E -v failing:/ -o printer-error-policy=abort-job
}

stop() {
  [ -f "$dir/cupsd.pid" ] || return 0
  local pid
  pid="$(cat "$dir/cupsd.pid")"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/cupsd.pid"
}

case "$cmd" in
  start) start "${3:-}" ;;
  add-queue) add_queue "${3:-}" ;;
  add-driver-queue) add_driver_queue "${3:-}" "${4:-}" ;;
  add-failing-queue) add_failing_queue "${3:-}" ;;
  default) lpadmin -d "${3:?queue name}" ;;
  stop) stop ;;
  *) echo "unknown command: $cmd" >&2; exit 2 ;;
esac
