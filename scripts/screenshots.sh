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

# shellcheck source=scripts/browser-env.sh
source scripts/browser-env.sh screenshots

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
