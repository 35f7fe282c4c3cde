#!/usr/bin/env bash
# Publishes the agent's signed Debian repository: the built packages of both releases go into
# a pool, apt-ftparchive writes each suite's Packages and Release, and gpg signs Release
# (InRelease and Release.gpg) with SHA-512, which Debian 12's gpgv and Debian 13's sqv accept.
#
#   packaging/publish_repository.sh --signing-key SECRET.asc [--signing-key NEXT.asc]
#       [--passphrase-file FILE] --out DIR PACKAGE.deb...
#
# Each package's suite comes from its version: ~deb12 -> bookworm, ~deb13 -> trixie. DIR may
# hold an earlier publication: its pool is kept (apt sees every version) and every suite in
# it is indexed and signed again. The secret keys are read into a throwaway keyring; each key,
# and each of its signing subkeys, must be Ed25519 (or ECDSA) or RSA of 3072 bits or more. Two
# --signing-key sign with both, for the overlap of a key rotation (docs/updates.md). Serve DIR
# over HTTPS as the package's APT_REPOSITORY_URL; DIR/public-keys.asc is the public half of what
# signed it.
source "$(dirname "$0")/../scripts/lib.sh"

usage() { echo "usage: $0 --signing-key SECRET.asc [--signing-key ...] [--passphrase-file FILE] --out DIR PACKAGE.deb..." >&2; exit 2; }
KEYS=()
PASSPHRASE=""
OUT=""
DEBS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --signing-key) KEYS+=("$(realpath "${2:?}")"); shift 2 ;;
    --passphrase-file) PASSPHRASE="$(realpath "${2:?}")"; shift 2 ;;
    --out) OUT="${2:?}"; shift 2 ;;
    -*) usage ;;
    *) DEBS+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#KEYS[@]} -gt 0 ] && [ -n "$OUT" ] && [ ${#DEBS[@]} -gt 0 ] || usage
install_packages apt-utils gnupg dpkg-dev
fail() { echo "publish_repository.sh: $*" >&2; exit 1; }

suite_of() {
  case "$1" in
    *~deb12) echo bookworm ;;
    *~deb13) echo trixie ;;
    *) return 1 ;;
  esac
}

GNUPGHOME="$(mktemp -d)"
export GNUPGHOME
trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
for key in "${KEYS[@]}"; do
  gpg --batch --quiet --import "$key" 2>/dev/null || fail "$key: not an OpenPGP key gpg can read"
done
# strong_enough <what> <bits> <algorithm>: 1 RSA, 17 DSA; 18/19/22 ECDH/ECDSA/EdDSA. SHA-1 era
# keys and short RSA are refused by sqv.
strong_enough() {
  case "$3" in
    1) [ "$2" -ge 3072 ] || fail "$1 is RSA $2: Debian 13 wants 3072 bits or more (or Ed25519)" ;;
    19 | 22) ;;
    *) fail "$1 (algorithm $3) is not accepted by Debian 13's sqv; use Ed25519 or RSA 3072+" ;;
  esac
}
SIGNERS=()
# The primary key binds the subkeys; gpg signs with the newest valid signing subkey where there
# is one: both are checked. Expired or revoked subkeys sign nothing.
while IFS=: read -r kind validity bits algo keyid _ _ _ _ _ _ caps _; do
  case "$kind" in
    sec)
      strong_enough "key $keyid" "$bits" "$algo"
      SIGNERS+=("$keyid") ;;
    ssb)
      [[ "$caps" == *s* && "$validity" != [er] ]] || continue
      strong_enough "signing subkey $keyid" "$bits" "$algo" ;;
  esac
done < <(gpg --batch --with-colons --list-secret-keys)
[ ${#SIGNERS[@]} -gt 0 ] || fail "no secret key in ${KEYS[*]}"

mkdir -p "$OUT"
OUT="$(realpath "$OUT")"
for deb in "${DEBS[@]}"; do
  version="$(dpkg-deb -f "$deb" Version)" || fail "$deb: not a package"
  name="$(dpkg-deb -f "$deb" Package)"
  suite="$(suite_of "$version")" || fail "$(basename "$deb"): version $version names no release (~deb12 or ~deb13)"
  pool="$OUT/pool/$suite/main/${name:0:1}/$name"
  mkdir -p "$pool"
  target="$pool/$(basename "$deb")"
  if [ -e "$target" ] && ! cmp -s "$deb" "$target"; then
    fail "$(basename "$deb") was published before with other contents; give the new build another version"
  fi
  cp "$deb" "$target"
done

GPG_SIGN=(gpg --batch --yes --digest-algo SHA512 --personal-digest-preferences SHA512)
[ -n "$PASSPHRASE" ] && GPG_SIGN+=(--pinentry-mode loopback --passphrase-file "$PASSPHRASE")
for signer in "${SIGNERS[@]}"; do GPG_SIGN+=(--local-user "$signer"); done

cd "$OUT"
for suite_dir in pool/*/; do
  suite="$(basename "$suite_dir")"
  dists="dists/$suite"
  rm -rf "$dists"
  archs="$(find "pool/$suite" -name '*.deb' -exec dpkg-deb -f {} Architecture \; | sort -u | tr '\n' ' ')"
  for arch in $archs; do
    mkdir -p "$dists/main/binary-$arch"
    apt-ftparchive --arch "$arch" packages "pool/$suite" >"$dists/main/binary-$arch/Packages"
    gzip -9 -n -k "$dists/main/binary-$arch/Packages"
  done
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin="$(dpkg-deb -f "$(find "pool/$suite" -name '*.deb' | head -n1)" Package)" \
    -o APT::FTPArchive::Release::Label="Print Agent" \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Architectures="${archs% }" \
    -o APT::FTPArchive::Release::MD5=false -o APT::FTPArchive::Release::SHA1=false \
    release "$dists" >"$OUT/.Release.tmp"
  mv "$OUT/.Release.tmp" "$dists/Release"
  "${GPG_SIGN[@]}" --clearsign --output "$dists/InRelease" "$dists/Release"
  "${GPG_SIGN[@]}" --armor --detach-sign --output "$dists/Release.gpg" "$dists/Release"
done
gpg --batch --armor --export "${SIGNERS[@]}" >"$OUT/public-keys.asc"

# What apt will do with it: gpgv everywhere, sqv (Debian 13's verifier) where it is installed.
gpg --batch --export "${SIGNERS[@]}" >"$GNUPGHOME/public.gpg"
for dists in dists/*; do
  gpgv --quiet --keyring "$GNUPGHOME/public.gpg" "$dists/InRelease" 2>/dev/null || fail "gpgv refuses $dists/InRelease"
  gpgv --quiet --keyring "$GNUPGHOME/public.gpg" "$dists/Release.gpg" "$dists/Release" 2>/dev/null ||
    fail "gpgv refuses $dists/Release.gpg"
  if command -v sqv >/dev/null; then
    sqv --keyring "$OUT/public-keys.asc" "$dists/Release.gpg" "$dists/Release" >/dev/null 2>&1 ||
      fail "sqv refuses $dists/Release.gpg"
  fi
  echo "$dists: $(cat "$dists"/main/binary-*/Packages | grep -c '^Package:') package(s), signed by ${SIGNERS[*]}"
done
