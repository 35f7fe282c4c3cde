#!/usr/bin/env bash
# The publishing script's check of the signing key's strength, primary key and signing subkeys:
# an Ed25519 key publishes; an Ed25519 primary key with an RSA 2048 signing subkey (what gpg
# would sign with) and an RSA 2048 primary key are refused, naming the weak key, and write nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
WORK="$(mktemp -d)"
export GNUPGHOME="$WORK/gnupg"
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
mkdir -m 700 "$GNUPGHOME"

# new_key <file> <primary algorithm> <primary usage> [subkey algorithm]: a secret key in <file>.
new_key() {
  local uid="$1 <$1@print-agent.example>"
  gpg --batch --quiet --passphrase "" --quick-gen-key "$uid" "$2" "$3" never 2>/dev/null
  local fpr
  fpr="$(gpg --batch --with-colons --list-secret-keys "$uid" | awk -F: '$1 == "fpr" { print $10; exit }')"
  [ -z "${4:-}" ] || gpg --batch --quiet --passphrase "" --quick-add-key "$fpr" "$4" sign never 2>/dev/null
  gpg --batch --armor --export-secret-keys "$fpr" >"$WORK/$1.asc" 2>/dev/null
}
new_key strong ed25519 sign
new_key weak-subkey ed25519 cert rsa2048
new_key weak-primary rsa2048 sign

# The smallest package (its file named as apt-ftparchive indexes it).
mkdir -p "$WORK/deb/DEBIAN"
printf 'Package: pa-publish-check\nVersion: 1.0~deb12\nArchitecture: all\nMaintainer: Print Agent <pa@print-agent.example>\nDescription: publish check\n' \
  >"$WORK/deb/DEBIAN/control"
DEB="$WORK/pa-publish-check_1.0~deb12_all.deb"
dpkg-deb --build --root-owner-group "$WORK/deb" "$DEB" >/dev/null

failed=0
# publish <key> <expected status> <expected text>
publish() {
  local status=0 output
  output="$(GNUPGHOME="$WORK/publish-home" "$ROOT/packaging/publish_repository.sh" \
    --signing-key "$WORK/$1.asc" --out "$WORK/out-$1" "$DEB" 2>&1)" || status=$?
  echo "$1: status $status: $output"
  if [ "$status" -ne "$2" ] || ! grep -qE "$3" <<<"$output"; then
    echo "  expected status $2 and /$3/"; failed=1
  fi
  if [ "$2" -ne 0 ] && [ -e "$WORK/out-$1" ]; then echo "  wrote $WORK/out-$1"; failed=1; fi
}
publish strong 0 "dists/bookworm: 1 package\(s\), signed by"
publish weak-subkey 1 "signing subkey [0-9A-F]+ is RSA 2048: Debian 13 wants 3072 bits or more"
publish weak-primary 1 "key [0-9A-F]+ is RSA 2048: Debian 13 wants 3072 bits or more"
exit "$failed"
