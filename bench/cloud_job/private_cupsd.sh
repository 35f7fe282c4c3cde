# A private cupsd in a folder of its own (nothing under /etc/cups is touched), with one raw queue
# whose backend copies every job's bytes into a capture folder. Source it, then:
#   start_private_cupsd DIR QUEUE   -> exports CUPS_SERVER; captured jobs land in DIR/capture
#   stop_private_cupsd
# Needs root (cupsd drops to the lp user for the backend).

start_private_cupsd() {
  local dir="$1" queue="$2"
  mkdir -p "$dir"/{spool,tmp,cache,state,log,capture,serverbin/backend}
  chmod 755 "$dir" "$dir/serverbin" "$dir/serverbin/backend"
  chown lp "$dir/capture"
  for sub in cgi-bin daemon driver filter monitor notifier; do
    [ -e "/usr/lib/cups/$sub" ] && ln -sfn "/usr/lib/cups/$sub" "$dir/serverbin/$sub"
  done
  cat > "$dir/serverbin/backend/capture" <<'SCRIPT'
#!/bin/sh
# capture:<folder> - writes each job's bytes, unchanged, to <folder>/job-<id>.bin
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture to a folder"'; exit 0; fi
out="${DEVICE_URI#capture:}/job-$1.bin"
if [ -n "$6" ]; then cat "$6" > "$out.part"; else cat > "$out.part"; fi && mv "$out.part" "$out"
SCRIPT
  chmod 755 "$dir/serverbin/backend/capture"
  cat > "$dir/cups-files.conf" <<CONF
User lp
Group lp
SystemGroup root
ServerRoot $dir
ServerBin $dir/serverbin
RequestRoot $dir/spool
TempDir $dir/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
CONF
  cat > "$dir/cupsd.conf" <<CONF
Listen $dir/cups.sock
Browsing Off
WebInterface No
LogLevel ${PRIVATE_CUPSD_LOGLEVEL:-warn}
MaxJobs 0
PreserveJobFiles No
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow all
</Location>
CONF
  cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" &
  PRIVATE_CUPSD_PID=$!
  export CUPS_SERVER="$dir/cups.sock"
  for _ in $(seq 100); do [ -S "$dir/cups.sock" ] && break; sleep 0.05; done
  lpadmin -p "$queue" -E -v "capture:$dir/capture"
  lpadmin -d "$queue"
}

stop_private_cupsd() {
  [ -n "${PRIVATE_CUPSD_PID:-}" ] || return 0
  kill "$PRIVATE_CUPSD_PID" 2>/dev/null || true
  wait "$PRIVATE_CUPSD_PID" 2>/dev/null || true
  PRIVATE_CUPSD_PID=
}
