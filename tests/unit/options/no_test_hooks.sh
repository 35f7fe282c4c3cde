#!/bin/sh
# Configures the project as a packager would, with nothing but a build type, and checks that no
# file of the program is compiled with the test hooks: a remote-debugging port into the settings
# page (which shows the pairing token) must never ship.
set -eu
source_dir="$1"
build="$(mktemp -d "${TMPDIR:-/tmp}/pa-plain-build.XXXXXX")"
trap 'rm -rf "$build"' EXIT
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
commands="$build/compile_commands.json"
grep -q 'src/shell/webui/web_engine_env.cpp' "$commands" ||
  { echo "no compile command for web_engine_env.cpp" >&2; exit 1; }
if grep -q 'PRINT_AGENT_TEST_BUILD' "$commands"; then
  echo "a plain build compiles the test hooks in:" >&2
  grep 'PRINT_AGENT_TEST_BUILD' "$commands" | grep -o '[^ ]*\.cpp' | sort -u >&2
  exit 1
fi
echo "no test hook in a plain build"
