# Shared by the README's commands: package installation and the build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The package lists follow the Debian release (/etc/os-release); PRINT_AGENT_RELEASE names one
# of the known lists instead, for a relative of Debian that has the same packages.
known_releases="bookworm (Debian 12), trixie (Debian 13)"
release="${PRINT_AGENT_RELEASE:-$( (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}"))}"
case "$release" in
  bookworm)
    BOOST_PACKAGES=(libboost1.81-dev libboost-url1.81-dev)
    CLANG_VERSION=16 ;;
  trixie)
    BOOST_PACKAGES=(libboost-dev libboost-url-dev)
    CLANG_VERSION=19 ;;
  *)
    echo "print-agent: this system is $( (. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || echo unknown)" \
      "(release '${release:-none}'); the scripts know $known_releases." \
      "PRINT_AGENT_RELEASE=trixie tries the Debian 13 package lists here." >&2
    exit 2 ;;
esac
export CLANG_VERSION

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config ccache
  "${BOOST_PACKAGES[@]}" nlohmann-json3-dev libspdlog-dev libcurl4-openssl-dev libcups2-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-qpa-plugins libxcb1-dev
  libgl1-mesa-dri fonts-dejavu-core dpkg-dev file)
# What the agent runs at run time: lp and lpstat; Qt's platform plugin for Wayland sessions.
RUN_PACKAGES=(cups-client qt6-wayland)
TEST_PACKAGES=(libgtest-dev libgmock-dev cups cups-client curl openssl python3 chromium poppler-utils fonts-noto-color-emoji
  xvfb xauth trayer xdotool openbox wmctrl x11-utils imagemagick qt6-gtk-platformtheme
  "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev" desktop-file-utils appstream iproute2
  qt6-wayland sway grim dbus-daemon dbus-bin mako-notifier gnupg apt-utils)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs only what is missing, so a second run touches nothing.
install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# configure_and_build <preset>
configure_and_build() {
  local preset="$1"
  cd "$ROOT"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
}

# A machine with no CUPS server of its own gets one, so a queue a person adds can be printed to.
# A server named in CUPS_SERVER or client.conf is used as it is.
ensure_cups_server() {
  [ -n "${CUPS_SERVER:-}" ] && return 0
  grep -qsE '^[[:space:]]*ServerName' /etc/cups/client.conf && return 0
  install_packages cups
  # No init system in a container or chroot: start the scheduler ourselves.
  if ! LC_ALL=C lpstat -r 2>/dev/null | grep -q "scheduler is running"; then
    as_root sh -c 'service cups start >/dev/null 2>&1 || cupsd' || true
  fi
}

# Node.js and npm for the browser tests; a machine that already has them keeps its own.
ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  install_packages nodejs npm
}

# npm ci only when the lock file changed since the last install (its hash is kept beside node_modules).
npm_ci_if_changed() {
  local dir="$1" stamp="$1/node_modules/.lock-hash" hash
  hash="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$hash" > "$stamp"
}
