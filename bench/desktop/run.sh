#!/usr/bin/env bash
# Memory of the desktop agent through a session (every process of it) and its first window's
# time, on a release build, in a private X session with a tray host, beside a baseline build
# when one is named.   bench/desktop/run.sh [--baseline PATH/print-agent] [measure.py options]
source "$(dirname "$0")/../../scripts/lib.sh"
install_packages "${BUILD_PACKAGES[@]}" xvfb xauth trayer xdotool openbox wmctrl x11-utils python3
cd "$ROOT"
cmake --preset release >/dev/null
cmake --build build/release --target print-agent
exec tests/desktop/desktop_session.sh --tray -- python3 bench/desktop/measure.py "$ROOT/build/release/print-agent" "$@"
