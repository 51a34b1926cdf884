#!/usr/bin/env bash
# Makes the README's screenshots (docs/images/terminal.png, desktop.png,
# trellibar.png): builds the server, lets Debian's Chromium take the pictures
# (tests/browser/screenshots.mjs: demo apps under made-up host names served on
# loopback, a stand-in weather service, the clock standing still), then shrinks
# them with pngquant and optipng. Not part of the tests: it writes files.
# Needs Node 20 or later on PATH; installs the rest (scripts/deps.sh docs, npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh docs
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build trellios

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "screenshots: node and npm (Node 20 or later) are needed on PATH" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "screenshots: Node $node_major is too old; 20 or later is needed" >&2
  exit 1
fi

cd tests/browser
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules ] || ! npm ls --depth=0 >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
TRELLIOS_BINARY="$root/build/trellios" CHROMIUM="${CHROMIUM:-$(command -v chromium)}" node screenshots.mjs "$out"

mkdir -p "$root/docs/images"
for f in "$out"/*.png; do
  # 98: the quantised file would be larger, 99: below the quality floor; the
  # picture then stays as it is.
  rc=0
  pngquant --force --skip-if-larger --speed 1 --quality 70-95 --output "$f" -- "$f" || rc=$?
  case $rc in 0|98|99) ;; *) exit "$rc" ;; esac
  optipng -quiet -o2 "$f"
  install -m 0644 "$f" "$root/docs/images/"
  echo "screenshots: docs/images/$(basename "$f") $(stat -c %s "$f") bytes"
done
