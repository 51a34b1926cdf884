#!/usr/bin/env bash
# Builds the TrelliOS image with podman from the release binary:
#   deploy/container/build.sh [IMAGE]     (default IMAGE: localhost/trellios:latest)
# The release binary is built into build-release when it is missing
# (TRELLIOS_BIN names another one). The root tree holds the binary, every
# shared library ldd lists for it (at the paths ldd gives, plus the dynamic
# loader), the CA certificates, and passwd/group/nsswitch files for the
# numeric user 65532.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
image=${1:-localhost/trellios:latest}

bin=${TRELLIOS_BIN:-$repo/build-release/trellios}
if [ -z "${TRELLIOS_BIN:-}" ] && [ ! -x "$bin" ]; then
  "$repo/scripts/deps.sh" build
  cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$repo/build-release" -j "${TRELLIOS_JOBS:-8}" trellios
fi
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 2; }
command -v podman >/dev/null || { echo "podman is missing: scripts/deps.sh deploy" >&2; exit 2; }

ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
root=$ctx/rootfs
mkdir -p "$root/usr/local/bin" "$root/etc/ssl/certs" "$ctx/data"
install -m 0755 "$bin" "$root/usr/local/bin/trellios"
strip --strip-unneeded "$root/usr/local/bin/trellios"

# Every library with the path the loader found it at, and the loader itself
# (the one entry that ldd gives without "=>").
libs=$(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)
[ -n "$libs" ] || { echo "ldd found no libraries for $bin" >&2; exit 1; }
for lib in $libs; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
printf 'root:x:0:0:root:/:/sbin/nologin\ntrellios:x:65532:65532:TrelliOS:/data:/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\ntrellios:x:65532:\n' >"$root/etc/group"
printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
mkdir -m 1777 "$root/tmp"
chmod 0700 "$ctx/data"

cp "$here/Containerfile" "$ctx/Containerfile"
# The docker format: the OCI image format has no place for HEALTHCHECK.
podman build --quiet --no-cache --format docker -f "$ctx/Containerfile" -t "$image" "$ctx" >/dev/null
echo "built $image ($(podman image inspect --format '{{.Size}}' "$image") bytes)"
