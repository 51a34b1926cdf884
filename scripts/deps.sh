#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the server,
# to fuzz it, to test its deployment recipes and to make the README's screenshots.
# Usage: scripts/deps.sh [build|test|bench|fuzz|deploy|docs]   (default: build)
set -euo pipefail
what=${1:-build}
pkgs=(build-essential cmake ninja-build pkg-config libboost-dev libfmt-dev
      libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libutf8proc-dev
      libcjose-dev libjansson-dev libgtest-dev ca-certificates zlib1g-dev libbrotli-dev)
case "$what" in
  build) ;;
  # The browser tests' OpenID providers: Glewlwyd (its default SQLite set-up
  # through dbconfig) and LemonLDAP::NG's portal behind nginx, with the Perl
  # modules its portal and OpenID Connect issuer load that are only recommended.
  test)  pkgs+=(python3 python3-pytest strace curl chromium fonts-liberation
                glewlwyd dbconfig-sqlite3 sqlite3
                lemonldap-ng lemonldap-ng-fastcgi-server nginx libgd-securityimage-perl
                libimage-magick-perl libstring-random-perl libio-string-perl) ;;
  # perf counts system calls per request (strace where the tracepoints cannot be had).
  bench) pkgs+=(wrk nginx curl python3 linux-perf strace) ;;
  # clang 19: the first of Debian 12's clang versions whose concepts level lets
  # libstdc++ 12 provide std::expected; libFuzzer comes with its runtime, and
  # llvm-19 brings the symbolizer for the sanitizers' reports.
  fuzz)  pkgs+=(clang-19 libclang-rt-19-dev llvm-19) ;;
  deploy) pkgs+=(nginx openssl curl python3 python3-pytest systemd podman podman-compose dpkg-dev zlib1g-dev) ;;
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
