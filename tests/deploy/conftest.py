"""What every deploy test module shares for the whole run: the server binary
(the release build as README.md writes it, unless TRELLIOS_BIN names one),
the run's temp folder and clean-up, the test certificate, the OpenID Connect
provider, and the summary line at the end."""
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import support

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
# The release build as README.md writes it.
RELEASE_BUILD = [
    "scripts/deps.sh build",
    "cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELLIOS_TESTS=OFF",
    "ninja -C build-release trellios",
]
APPS = '[{"id":"notes","name":"Notizen","url":"https://notes.example.org/"}]'
SUB, CLIENT_ID, CLIENT_SECRET = "deploy-user", "trellios-desk", "desk-secret"

_started = time.monotonic()
_run = None


@pytest.fixture(scope="session")
def run():
    global _run
    tmp = Path(tempfile.mkdtemp(prefix="trellios-deploy-"))
    tmp.chmod(0o711)  # nginx's workers run as nobody and read the htpasswd file here
    _run = support.Run(tmp)
    _run.defer(shutil.rmtree, tmp, True)
    yield _run
    _run.close()


@pytest.fixture(scope="session")
def release_built():
    """Whether the release build ran here with README.md's commands (it does
    unless TRELLIOS_BIN names the binary under test)."""
    if os.environ.get("TRELLIOS_BIN"):
        return False
    for cmd in RELEASE_BUILD:
        assert support.readme_has(README, cmd), f"README.md has no line: {cmd}"
        p = subprocess.run(["bash", "-c", cmd], cwd=REPO, capture_output=True, text=True)
        assert p.returncode == 0, f"{cmd}: status {p.returncode}\n{p.stdout[-3000:]}{p.stderr[-3000:]}"
    return True


@pytest.fixture(scope="session")
def bin(release_built) -> Path:
    b = Path(os.environ.get("TRELLIOS_BIN") or REPO / "build-release" / "trellios").resolve()
    if not os.access(b, os.X_OK):
        pytest.exit(f"no server binary at {b}", returncode=2)
    return b


@pytest.fixture(scope="session")
def version(bin) -> str:
    out = subprocess.run([str(bin), "--version"], capture_output=True, text=True, check=True).stdout.strip()
    return out.removeprefix("TrelliOS ")


@pytest.fixture(scope="session")
def cert(run):
    """A self-signed certificate for 127.0.0.1: (certificate, key)."""
    c, k = run.tmp / "cert.pem", run.tmp / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(k), "-out", str(c)],
                   check=True, capture_output=True)
    return c, k


@pytest.fixture(scope="session")
def curl(run, cert):
    d = run.tmp / "curl"
    d.mkdir()
    return support.Curl(cert[0], d)


@pytest.fixture(scope="session")
def provider(run):
    return support.Provider(run, run.tmp / "provider", SUB, CLIENT_ID, CLIENT_SECRET)


@pytest.fixture(scope="session")
def secret():
    return secrets.token_hex(32)


@pytest.fixture(scope="session")
def apps_key():
    return secrets.token_hex(16)


@pytest.fixture(scope="session")
def oidc_env(provider, secret):
    return {"TRELLIOS_OIDC_ISSUER": provider.issuer, "TRELLIOS_OIDC_CLIENT_ID": CLIENT_ID,
            "TRELLIOS_OIDC_CLIENT_SECRET": CLIENT_SECRET, "TRELLIOS_SESSION_SECRET": secret}


def pytest_configure(config):
    # SIGTERM (a CI time-out, scripts/test.sh ended) ends the run as Ctrl-C
    # does, so that the clean-up below still ends every process started here.
    signal.signal(signal.SIGTERM, signal.default_int_handler)


def pytest_unconfigure(config):
    # Also after an interruption, when pytest may not have torn the session
    # fixtures down; closing twice undoes nothing twice.
    if _run is not None:
        _run.close()


def pytest_terminal_summary(terminalreporter):
    stats = terminalreporter.stats

    def count(*keys):
        return sum(len(stats.get(k, [])) for k in keys)

    if _run is not None and _run.notes:
        terminalreporter.section("figures")
        for line in _run.notes:
            terminalreporter.write_line(line)
    terminalreporter.write_line(f"deploy tests took {time.monotonic() - _started:.0f} s")
    terminalreporter.write_line(
        f"deploy: {count('passed')} passed, {count('failed', 'error')} failed, {count('skipped')} skipped")
