#!/usr/bin/env bash
# Runs the browser tests (tests/browser): a scripted Debian Chromium drives the
# desktop page against the server binary and signs in through real OpenID
# providers: oidc-provider (npm), Glewlwyd and LemonLDAP::NG (Debian packages,
# started by the tests on loopback ports with their state in temp folders).
# Builds nothing: takes the binary as $1, or build/trellios.
# Installs what it needs when missing: Debian's chromium, fonts-liberation and
# the providers' packages (scripts/deps.sh test) and the npm packages pinned in
# tests/browser/package-lock.json (npm ci).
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

scripts/deps.sh test  # chromium, fonts-liberation and the providers among them

# shellcheck source=scripts/browser-env.sh
source scripts/browser-env.sh browser-tests

export TRELLIOS_BINARY="$binary"
export CHROMIUM=${CHROMIUM:-$(command -v chromium)}
npx --no-install playwright test
