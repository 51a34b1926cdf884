#!/usr/bin/env bash
# The deployment recipes under deploy/ and the commands of README.md's
# deployment section, tried for real on loopback (tests/deploy, with pytest):
#  - nginx with each recipe of deploy/nginx in front of the server: TLS and
#    sign-in by OpenID Connect against a small provider, basic
#    authentication in proxy mode, and a stand-in sign-in service asked by
#    auth_request (test_nginx.py);
#  - TRELLIOS_TRUSTED_PROXIES and the systemd unit (test_service.py);
#  - the image of deploy/container/build.sh, its server started from the
#    mounted image with chroot as root (test_container.py);
#  - README.md's commands, each found there as written and run in a mount
#    namespace with overlays over /etc, /usr/local/bin, /var/lib and /srv,
#    and compose.yaml through podman-compose --dry-run (test_readme.py).
# What cannot run on this machine (systemd, starting a container, docker)
# is skipped with its reason, listed at the end. Every process started is
# ended by its PID, also on failure.
#
# Settings (environment): TRELLIOS_BIN, the server binary to test; without
# it, build-release/trellios, built (or brought up to date) first with
# README.md's commands. Arguments are passed on to pytest (e.g. -k proxy).
# Exit status: 0 when every test passed, non-zero otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh deploy
# Debian's Python, which has Debian's pytest (python3 on PATH may be another).
exec /usr/bin/python3 -m pytest -p no:cacheprovider -rs -v \
  tests/deploy/test_nginx.py tests/deploy/test_service.py tests/deploy/test_container.py tests/deploy/test_readme.py "$@"
