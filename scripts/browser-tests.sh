#!/usr/bin/env bash
# Runs the browser tests (tests/browser): a scripted Debian Chromium drives the
# desktop page against the server binary and signs in through a real OpenID
# provider (oidc-provider).
# Builds nothing: takes the binary as $1, or build/trellios.
# Installs what it needs when missing: Debian's chromium and fonts-liberation
# (apt) and the npm packages pinned in tests/browser/package-lock.json (npm ci).
# Needs Node 20 or later on PATH (Debian's own nodejs package is too old).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

binary=${1:-build/trellios}
case "$binary" in /*) ;; *) binary="$root/$binary" ;; esac
if [ ! -x "$binary" ]; then
  echo "browser-tests: no server binary at $binary (build it first)" >&2
  exit 1
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "browser-tests: node and npm (Node 20 or later) are needed on PATH" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "browser-tests: Node $node_major is too old; 20 or later is needed" >&2
  exit 1
fi

pkgs=(chromium fonts-liberation)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi

cd tests/browser
# Playwright must never fetch a browser of its own: Debian's chromium is used.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules ] || ! npm ls --depth=0 >/dev/null 2>&1; then
  npm ci --no-audit --no-fund
fi

export TRELLIOS_BINARY="$binary"
export CHROMIUM=${CHROMIUM:-$(command -v chromium)}
npx --no-install playwright test
