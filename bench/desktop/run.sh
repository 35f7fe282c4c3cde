#!/usr/bin/env bash
# Memory of the desktop agent (idle, settings shown, settings closed; every process of it) and
# its time to the first /status answer against the headless agent's, on a release build, in a
# private X session with a tray host.   bench/desktop/run.sh [--runs N]
source "$(dirname "$0")/../../scripts/lib.sh"
install_packages "${BUILD_PACKAGES[@]}" xvfb xauth trayer xdotool openbox wmctrl x11-utils python3
cd "$ROOT"
cmake --preset release >/dev/null
cmake --build build/release --target print-agent print_agent_webui
exec tests/desktop/desktop_session.sh --tray -- python3 bench/desktop/measure.py "$ROOT/build/release/print-agent" "$@"
