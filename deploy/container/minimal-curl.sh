#!/usr/bin/env bash
# Builds libcurl.so.4 with HTTP and HTTPS only, from Debian's source of the
# libcurl4 installed here (same version and security patches), and prints
# its path:
#   deploy/container/minimal-curl.sh
# It keeps the ABI of Debian's library (soname libcurl.so.4, versioned
# symbols CURL_OPENSSL_4) but links only OpenSSL, zlib and the C library,
# where Debian's links gnutls, krb5, ldap, ssh2, rtmp, psl, idn2, brotli,
# zstd and nghttp2 for protocols and features the server never uses. The
# source comes with apt-get source through an apt state of its own (deb-src
# lines of this script; the system's apt configuration is not touched). The
# result is kept in ${XDG_CACHE_HOME:-~/.cache}/trellios/ per version.
set -euo pipefail
for tool in dpkg-source patch gcc make; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/deps.sh deploy" >&2; exit 2; }
done
for h in zlib.h openssl/ssl.h; do
  echo "#include <$h>" | gcc -E -x c - >/dev/null 2>&1 || { echo "<$h> is missing: scripts/deps.sh deploy" >&2; exit 2; }
done
version=$(dpkg-query -W -f='${Version}' libcurl4)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/trellios/curl-minimal-$version
if [ -s "$cache/libcurl.so.4" ]; then
  echo "$cache/libcurl.so.4"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$work/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
apt=(apt-get -qq -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
"${apt[@]}" update >&2
(cd "$work" && "${apt[@]}" source --download-only "curl=$version" >&2)
dpkg-source -x "$work"/curl_*.dsc "$work/src" >/dev/null
cd "$work/src"
# Debian applies its gnutls and nss renames last; the OpenSSL build is without them.
for p in 99_nss.patch 90_gnutls.patch; do
  patch -s -R -p1 <"debian/patches/$p"
done
./configure --quiet --prefix=/usr --libdir="/usr/lib/$multiarch" --disable-static \
  --disable-dependency-tracking --enable-versioned-symbols --enable-threaded-resolver \
  --with-openssl --with-zlib --without-nghttp2 \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-alt-svc --disable-hsts \
  --without-libssh2 --without-libssh --without-librtmp --without-libidn2 --without-libpsl \
  --without-brotli --without-zstd --without-gssapi --without-libgsasl >&2
make -s -j "$(nproc)" -C lib >&2
mkdir -p "$cache"
strip --strip-unneeded -o "$cache/libcurl.so.4.tmp" lib/.libs/libcurl.so.4
mv "$cache/libcurl.so.4.tmp" "$cache/libcurl.so.4"
echo "$cache/libcurl.so.4"
