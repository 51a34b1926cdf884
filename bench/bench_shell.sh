#!/usr/bin/env bash
# How soon the desktop shell is visible after navigation, measured in Chromium
# with performance marks against the server on loopback. Prints figures.
# Usage: bench/bench_shell.sh [loads]   (builds nothing: uses build/trellios or $TRELLIOS_BINARY)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export TRELLIOS_BINARY=${TRELLIOS_BINARY:-$root/build/trellios}
export CHROMIUM=${CHROMIUM:-$(command -v chromium)}
cd tests/browser
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules ] || ! npm ls --depth=0 >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi
node bench/shell-paint.mjs "${1:-30}"
