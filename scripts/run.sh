#!/usr/bin/env bash
# Builds the server and runs it without sign-in, with its data in ./data,
# on http://127.0.0.1:8080/ (override with TRELLIOS_ADDR / TRELLIOS_DATA_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLIOS_TESTS=OFF >/dev/null
ninja -C build trellios
export TRELLIOS_ADDR="${TRELLIOS_ADDR:-127.0.0.1:8080}"
export TRELLIOS_DATA_DIR="${TRELLIOS_DATA_DIR:-$PWD/data}"
port="${TRELLIOS_ADDR##*:}"
host="${TRELLIOS_ADDR%:*}"
[ -z "$host" ] || [ "$host" = "0.0.0.0" ] && host=127.0.0.1
echo "TrelliOS: öffne http://${host}:${port}/ im Browser (Strg+C beendet)."
exec build/trellios
