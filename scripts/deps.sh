#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the server,
# to test its deployment recipes and to make the screenshots of the README.
# Usage: scripts/deps.sh [build|test|bench|deploy|docs]   (default: build)
set -euo pipefail
what=${1:-build}
pkgs=(build-essential cmake ninja-build pkg-config libboost-dev libfmt-dev
      libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libutf8proc-dev
      libcjose-dev libjansson-dev libgtest-dev ca-certificates)
case "$what" in
  build) ;;
  test)  pkgs+=(python3 strace curl chromium fonts-liberation) ;;
  bench) pkgs+=(wrk nginx curl python3) ;;
  deploy) pkgs+=(nginx openssl curl python3 systemd podman podman-compose) ;;
  docs)  pkgs+=(chromium fonts-liberation fonts-dejavu-core pngquant optipng) ;;
  *) echo "unknown set: $what" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq -o DPkg::Lock::Timeout=600
$sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
