#!/usr/bin/env bash
# What a user waits for and what goes over the wire when the desktop and the
# bar load, measured in Chromium against the server on loopback: the menu bar's
# first frame after navigation start, and the bytes Chromium's own network
# counters give for the page, its script and styles (first and repeat visit)
# and for the bar's script shown again. Prints the figures beside the targets.
# Usage: bench/bench_shell.sh [loads]   (builds nothing: uses build/trellios or $TRELLIOS_BINARY)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
binary=${TRELLIOS_BINARY:-build/trellios}
case "$binary" in /*) ;; *) binary="$root/$binary" ;; esac
export TRELLIOS_BINARY=$binary
export CHROMIUM=${CHROMIUM:-$(command -v chromium)}
cd tests/browser
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules ] || ! npm ls --depth=0 >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi
node bench/shell-paint.mjs "${1:-10}"
