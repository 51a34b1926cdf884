#!/usr/bin/env bash
# Builds the TrelliOS image with podman from the release binary:
#   deploy/container/build.sh [NAME]     (default NAME: localhost/trellios)
# and tags it NAME:VERSION (the version the binary prints with --version,
# e.g. localhost/trellios:0.7) and NAME:latest, with the OCI labels
# org.opencontainers.image.{title,description,version,created} and .source
# (TRELLIOS_SOURCE_URL, else the checkout's git remote "origin"; left out
# when neither is known).
# The image's libcurl has HTTP and HTTPS only: minimal-curl.sh builds it
# from Debian's source of the libcurl4 installed here (same version and
# patches), in place of Debian's library, which pulls in about 11 MiB of
# libraries for other protocols; the image is about 13 MiB instead of 23.
# That needs Debian's source archive and a compiler (scripts/deps.sh build),
# about a minute the first time; the library is kept for the next build.
# TRELLIOS_IMAGE_CURL=debian takes Debian's libcurl as it is.
# The release binary is built into build-release when it is missing
# (TRELLIOS_BIN names another one). The root tree holds the binary, every
# shared library ldd lists for it (at the paths ldd gives, plus the dynamic
# loader), the CA certificates, and passwd/group/nsswitch files for the
# numeric user 65532.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
name=${1:-localhost/trellios}

bin=${TRELLIOS_BIN:-$repo/build-release/trellios}
if [ -z "${TRELLIOS_BIN:-}" ] && [ ! -x "$bin" ]; then
  "$repo/scripts/deps.sh" build
  cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$repo/build-release" -j "${TRELLIOS_JOBS:-8}" trellios
fi
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 2; }
command -v podman >/dev/null || { echo "podman is missing: scripts/deps.sh deploy" >&2; exit 2; }

# The version from the binary itself ("TrelliOS 0.7"), so it is written once.
version=$("$bin" --version)
version=${version#TrelliOS }
[[ "$version" =~ ^[0-9A-Za-z][0-9A-Za-z._-]*$ ]] || { echo "unexpected version from $bin --version: $version" >&2; exit 1; }
created=$(date -u ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"} +%Y-%m-%dT%H:%M:%SZ)
source_url=${TRELLIOS_SOURCE_URL:-$(git -C "$repo" remote get-url origin 2>/dev/null || true)}
labels=(--label "org.opencontainers.image.title=TrelliOS"
  --label "org.opencontainers.image.description=Self-hosted web desktop: one server that lists and opens your web apps"
  --label "org.opencontainers.image.version=$version"
  --label "org.opencontainers.image.created=$created")
[ -z "$source_url" ] || labels+=(--label "org.opencontainers.image.source=$source_url")

ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
root=$ctx/rootfs
mkdir -p "$root/usr/local/bin" "$root/etc/ssl/certs" "$ctx/data"
install -m 0755 "$bin" "$root/usr/local/bin/trellios"
strip --strip-unneeded "$root/usr/local/bin/trellios"

# Every library with the path the loader found it at, and the loader itself
# (the one entry that ldd gives without "=>"). With the minimal libcurl, ldd
# resolves the closure through it, and it goes where Debian's lies.
curl_dir=""
case "${TRELLIOS_IMAGE_CURL:-minimal}" in
  debian) ;;
  minimal) curl_dir=$(dirname "$("$here/minimal-curl.sh")") ;;
  *) echo "TRELLIOS_IMAGE_CURL: debian or minimal, not ${TRELLIOS_IMAGE_CURL}" >&2; exit 2 ;;
esac
debian_curl=$(ldd "$bin" | awk '$1 == "libcurl.so.4" { print $3 }')
libs=$(LD_LIBRARY_PATH=$curl_dir ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)
[ -n "$libs" ] || { echo "ldd found no libraries for $bin" >&2; exit 1; }
for lib in $libs; do
  dest=$lib
  [ -z "$curl_dir" ] || [ "$(dirname "$lib")" != "$curl_dir" ] || dest=$debian_curl
  mkdir -p "$root$(dirname "$dest")"
  cp -L "$lib" "$root$dest"
done

cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
printf 'root:x:0:0:root:/:/sbin/nologin\ntrellios:x:65532:65532:TrelliOS:/data:/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\ntrellios:x:65532:\n' >"$root/etc/group"
printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
mkdir -m 1777 "$root/tmp"
chmod 0700 "$ctx/data"

cp "$here/Containerfile" "$ctx/Containerfile"
# The docker format: the OCI image format has no place for HEALTHCHECK.
podman build --quiet --no-cache --format docker "${labels[@]}" \
  -f "$ctx/Containerfile" -t "$name:$version" -t "$name:latest" "$ctx" >/dev/null
echo "built $name:$version and $name:latest ($(podman image inspect --format '{{.Size}}' "$name:$version") bytes)"
[ -n "$source_url" ] || echo "no org.opencontainers.image.source label: set TRELLIOS_SOURCE_URL or a git remote origin"
