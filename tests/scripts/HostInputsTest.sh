#!/usr/bin/env bash
# idxhost, which scripts/host compiles on a person's first run, is built from its own folder and the
# libraries it links (the platform, the system, the request builders), nothing of the tests or the
# benchmarks: every object ninja lists among its inputs lies in one of those targets.
# Usage: HostInputsTest.sh BUILD_DIR NINJA
set -uo pipefail
build_dir="$1"
ninja="$2"
allowed='^(host/CMakeFiles/(idxhost|idxhostagent)\.dir|platform/CMakeFiles/idxplatform\.dir|src/CMakeFiles/idxappobjects\.dir|tests/support/requests/CMakeFiles/idxtestrequests\.dir)/'

if ! inputs="$("$ninja" -C "$build_dir" -t inputs idxhost 2>&1)"; then
  echo "FAIL: ninja -t inputs idxhost failed:"
  echo "$inputs" | sed 's/^/    /'
  exit 1
fi
objects="$(printf '%s\n' "$inputs" | grep -E '\.o$')"
# The host's own main() among them: the listing is of the program, not of nothing.
if ! printf '%s\n' "$objects" | grep -q '^host/CMakeFiles/idxhost\.dir/IdxHost\.cpp\.o$'; then
  echo "FAIL: idxhost's inputs do not list its own IdxHost.cpp object:"
  printf '%s\n' "$inputs" | head -20 | sed 's/^/    /'
  exit 1
fi
others="$(printf '%s\n' "$objects" | grep -vE "$allowed")"
if [ -n "$others" ]; then
  echo "FAIL: idxhost compiles objects outside its own folder and the libraries it links:"
  printf '%s\n' "$others" | sed 's/^/    /'
  exit 1
fi
echo "idxhost: $(printf '%s\n' "$objects" | wc -l) objects, all of its folder and its libraries"
