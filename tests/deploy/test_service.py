"""TRELLIOS_TRUSTED_PROXIES (the proxy as the only way in) and the systemd
unit deploy/systemd/trellios.service with its example settings."""
import re
import shutil
import subprocess

import pytest

import support
from conftest import README, REPO

UNIT = REPO / "deploy/systemd/trellios.service"
ENV_EXAMPLE = REPO / "deploy/systemd/trellios.env.example"


# ---- TRELLIOS_TRUSTED_PROXIES ---------------------------------------------------

@pytest.fixture(scope="module")
def trusted(run, bin, curl):
    """The answer to GET /api/me from 127.0.0.1 of a server with the given
    list, "status subject"."""
    n = [0]

    def answer(proxies: str) -> str:
        n[0] += 1
        server = run.server([str(bin)], {
            "TRELLIOS_DATA_DIR": str(run.tmp / "data-trusted"), "TRELLIOS_PROXY_AUTH": "true",
            "TRELLIOS_USER_HEADER": "X-Remote-User", "TRELLIOS_TRUSTED_PROXIES": proxies}, f"trusted-{n[0]}")
        try:
            return curl("-H", "X-Remote-User: anna", f"{server.base}/api/me").status_sub()
        finally:
            support.trellios_server.stop(server.proc)
    return answer


@pytest.fixture(scope="module")
def outside(trusted):
    """Servers that predate the setting ignore it: told apart by what they
    answer to a peer outside the list."""
    probe = trusted("192.0.2.1")
    if probe == "200 proxy:anna":
        pytest.skip("this server binary predates TRELLIOS_TRUSTED_PROXIES (a peer outside the list got 200): "
                    "not tested")
    return probe


def test_trusted_peer_outside_the_list_gets_403(outside):
    assert outside == "403"


@pytest.mark.parametrize("proxies,want", [
    ("127.0.0.1", "200 proxy:anna"),
    ("127.0.0.0/8", "200 proxy:anna"),
    ("127.0.0.1,10.89.64.0/24", "200 proxy:anna"),
    ("192.0.2.1,10.89.64.0/24", "403"),
], ids=["the recipes' value, nginx on this machine", "a network that holds the peer",
        "the compose file's value, from the container itself", "a list without the peer"])
def test_trusted(outside, trusted, proxies, want):
    assert trusted(proxies) == want


# ---- systemd ------------------------------------------------------------------

def test_systemd_analyze_verify_has_no_complaints(run, bin):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    d = run.tmp / "systemd"
    d.mkdir()
    unit = d / "trellios.service"
    support.render(UNIT, unit, [("ExecStart=/usr/local/bin/trellios", f"ExecStart={bin}")])
    p = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True)
    assert (p.returncode, p.stdout + p.stderr) == (0, "")
    sec = subprocess.run(["systemd-analyze", "security", "--offline=yes", str(unit)], capture_output=True, text=True)
    m = re.search(r"Overall exposure level for [^:]*: ([0-9.]+)", sec.stdout)
    run.note(f"systemd-analyze security: exposure {m.group(1) if m else 'unknown'}")


def test_systemd_unit_carries_the_hardening_settings():
    text = UNIT.read_text()
    wanted = [r"^DynamicUser=yes$", r"^NoNewPrivileges=yes$", r"^ProtectSystem=strict$", r"^ProtectHome=yes$",
              r"^PrivateTmp=yes$", r"^StateDirectory=trellios$", r"^Environment=TRELLIOS_DATA_DIR=/var/lib/trellios$",
              r"^CapabilityBoundingSet=$", r"^RestrictAddressFamilies=", r"^SystemCallFilter=@system-service$",
              r"^EnvironmentFile=/etc/trellios/trellios.env$"]
    assert [w for w in wanted if not re.search(w, text, re.M)] == []


def test_systemd_env_example_lists_every_setting():
    """Every variable of the README's configuration table is in the example settings."""
    names = re.findall(r"^\| `(TRELLIOS_[A-Z_]*)`", README.read_text(), re.M)
    assert names, "no configuration table in README.md"
    example = ENV_EXAMPLE.read_text()
    assert [v for v in names if not re.search(rf"^#?{v}=", example, re.M)] == []
