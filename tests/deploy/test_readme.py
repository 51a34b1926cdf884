"""README.md's deployment commands, each found there as written and run in a
mount namespace whose /etc, /usr/local/bin, /var/lib and /srv are overlays
(installing the unit, back-up during writes, restore, the data folder's
owner), and compose.yaml through podman-compose --dry-run. What cannot run
on this machine (systemd, starting a container, docker) is skipped with the
reason and what is tested instead.

The compose part makes a network and a volume of the run's own (the
project named after the run, the compose file's external network given the
run's network name), so that two runs on one machine do not meet; the
subnet of the README's network command is taken once at a time, under a
lock of this machine."""
import contextlib
import fcntl
import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

import support
from conftest import README, RELEASE_BUILD, REPO


def need(cmd: str):
    assert support.readme_has(README, cmd), f"README.md has no line: {cmd}"


def skip_readme(cmd: str, why: str):
    """The README's cmd, which cannot run here."""
    need(cmd)
    pytest.skip(f"README: {cmd}: {why}")


def run_readme(sandbox, cmd: str):
    """The README's cmd, run in the namespace; passes when it exits 0."""
    need(cmd)
    p = sandbox.sh(cmd)
    assert (p.returncode, p.stdout + p.stderr) == (0, ""), cmd


@pytest.fixture(scope="module")
def sandbox(run, bin):
    """A copy of the checkout's deploy/ with the binary under test as
    build-release/trellios, and the namespace the commands run in."""
    checkout = run.tmp / "checkout"
    (checkout / "build-release").mkdir(parents=True)
    shutil.copytree(REPO / "deploy", checkout / "deploy")
    shutil.copy2(bin, checkout / "build-release/trellios")
    return support.Sandbox(run, checkout)


@pytest.mark.parametrize("cmd", RELEASE_BUILD)
def test_readme_release_build(release_built, cmd):
    """The release binary tested here came from these commands."""
    if not release_built:
        skip_readme(cmd, "the binary under test was given (TRELLIOS_BIN), so the release build did not run")
    need(cmd)


# ---- systemd: the installation as written; systemd itself does not run here --------

@pytest.mark.parametrize("cmd", [
    "install -m 0755 build-release/trellios /usr/local/bin/trellios",
    "install -D -m 0640 deploy/systemd/trellios.env.example /etc/trellios/trellios.env",
    "install -m 0644 deploy/systemd/trellios.service /etc/systemd/system/",
])
def test_readme_install(sandbox, cmd):
    run_readme(sandbox, cmd)


def test_readme_installed_files_and_modes(sandbox):
    out = sandbox.out('stat -c "%n %a" /usr/local/bin/trellios /etc/trellios/trellios.env '
                      '/etc/systemd/system/trellios.service')
    assert out == ("/usr/local/bin/trellios 755\n/etc/trellios/trellios.env 640\n"
                   "/etc/systemd/system/trellios.service 644")


def systemd_state() -> str:
    p = subprocess.run(["systemctl", "is-system-running"], capture_output=True, text=True)
    return (p.stdout + p.stderr).strip()


def test_readme_systemctl_enable():
    skip_readme("systemctl daemon-reload && systemctl enable --now trellios",
                f"systemd is not running on this machine ({systemd_state()}); the installed unit is checked with "
                "systemd-analyze verify instead")


def test_readme_installed_unit_passes_verify_with_its_execstart(sandbox):
    p = sandbox.sh("systemd-analyze verify /etc/systemd/system/trellios.service")
    assert (p.returncode, p.stdout + p.stderr) == (0, "")


def test_readme_version_of_the_installed_binary(sandbox, version):
    need("trellios --version")
    assert sandbox.out("trellios --version") == f"TrelliOS {version}"


# ---- back-up while the server writes, restore with it stopped -----------------------------
# The server runs with the unit's data directory, in the namespace.

BACKUP = "cp -p /var/lib/trellios/trellios.json trellios-backup.json"
DATA_ENV = {"TRELLIOS_DATA_DIR": "/var/lib/trellios"}


@pytest.fixture(scope="module")
def backup(sandbox, run):
    server = run.server(sandbox.enter("/usr/local/bin/trellios"), DATA_ENV, "backup")
    return {"server": server}


def put_palette(curl, server, palette: str) -> int:
    return curl("-X", "PUT", "-H", "Content-Type: application/json", "--data", f'{{"palette":"{palette}"}}',
                f"{server.base}/api/settings").status


def test_backup_a_first_write(backup, curl):
    assert put_palette(curl, backup["server"], "amber") == 204


def test_backup_copies_taken_during_writes_are_whole_store_files(backup, sandbox, curl):
    """30 copies taken while another client writes all the time. The writer
    ends by a flag and is waited for, so no write of it is still in flight
    when the next one is acknowledged."""
    need(BACKUP)
    stop = threading.Event()
    writes = []

    def writer():
        while not stop.is_set():
            writes.append(put_palette(curl, backup["server"], "green"))
            writes.append(put_palette(curl, backup["server"], "blue"))

    t = threading.Thread(target=writer)
    t.start()
    broken = []
    try:
        for i in range(30):
            p = sandbox.sh(BACKUP)
            try:
                json.loads((sandbox.checkout / "trellios-backup.json").read_text())["users"]["local"]
            except (ValueError, KeyError, OSError) as e:
                broken.append(f"copy {i}: {e}")
            if p.returncode:
                broken.append(f"copy {i}: {p.stderr}")
    finally:
        stop.set()
        t.join()
    assert broken == []
    assert writes and set(writes) == {204}, f"the writer's answers: {sorted(set(writes))}"


def test_backup_a_write_acknowledged_after_the_writer_stopped(backup, curl):
    assert put_palette(curl, backup["server"], "amber") == 204


def test_backup_the_copy_keeps_the_files_mode(backup, sandbox):
    need(BACKUP)
    p = sandbox.sh(BACKUP)
    assert p.returncode == 0, p.stderr
    assert f"{(sandbox.checkout / 'trellios-backup.json').stat().st_mode & 0o777:o}" == "600"


def test_backup_a_change_after_the_copy(backup, curl):
    assert put_palette(curl, backup["server"], "ice") == 204


def test_readme_systemctl_stop():
    skip_readme("systemctl stop trellios",
                "no systemd here; the server gets SIGTERM, as the unit's KillSignal sends it")


def test_restore_the_server_stopped_by_sigterm_with_status_0(backup):
    assert support.stop_by_term(backup["server"], grace=30) == 0


def test_restore_copy_back(sandbox):
    run_readme(sandbox, "cp trellios-backup.json /var/lib/trellios/trellios.json")


def test_readme_systemctl_start():
    skip_readme("systemctl start trellios",
                "no systemd here; the installed binary is started with the unit's data directory")


@pytest.fixture(scope="module")
def restored(sandbox, run, backup):
    return run.server(sandbox.enter("/usr/local/bin/trellios"), DATA_ENV, "restored")


def test_restore_the_server_has_the_state_of_the_copy(restored, curl):
    r = curl(f"{restored.base}/api/me")
    palette = json.loads(r.body).get("settings", {}).get("palette") if r.status == 200 else None
    assert (r.status, palette) == (200, "amber"), r


def test_restore_the_store_file_keeps_its_mode(restored, sandbox):
    assert sandbox.out("stat -c %a /var/lib/trellios/trellios.json") == "600"


def test_readme_systemctl_restart():
    skip_readme("systemctl restart trellios", "no systemd here; its install command is the one tested above")


# ---- the container commands that make sense without a running container ---------------

def test_readme_container_env_file(sandbox):
    run_readme(sandbox, "cp deploy/systemd/trellios.env.example deploy/container/trellios.env")


def test_readme_data_folder_for_the_image(sandbox):
    run_readme(sandbox, "mkdir -p /srv/trellios && chown 65532:65532 /srv/trellios")


def test_readme_data_folder_belongs_to_the_images_user(sandbox):
    assert sandbox.out("stat -c %u:%g /srv/trellios") == "65532:65532"


def test_readme_podman_unshare():
    skip_readme("mkdir -p ~/trellios-data && podman unshare chown 65532:65532 ~/trellios-data",
                f"podman unshare is for rootless podman; this test runs as {pwd.getpwuid(os.getuid()).pw_name}; "
                "the rootful chown is tested above")


def test_readme_build_sh():
    skip_readme("deploy/container/build.sh", "it would replace this machine's localhost/trellios images; build.sh "
                "ran with a name of the test's own")


# ---- compose -------------------------------------------------------------------------------
# Containers cannot start here: the README's compose commands run with
# --dry-run, which shows the podman commands they run. On the way
# podman-compose makes the project's volume, which is removed again.

NET_CREATE = "podman network create --subnet 10.89.64.0/24 trellios"
COMPOSE_UP = "podman-compose -f deploy/container/compose.yaml up -d"
COMPOSE_DOWN = "podman-compose -f deploy/container/compose.yaml down -t 15"
COMPOSE = REPO / "deploy/container/compose.yaml"


def podman(*args) -> subprocess.CompletedProcess:
    return subprocess.run(["podman", *args], capture_output=True, text=True)


@pytest.fixture(scope="module")
def compose(sandbox, run):
    """The run's own network (the README's command with the run's name) and
    project; the subnet is this machine's to give once, so runs take it in
    turn for the length of the compose tests."""
    for cmd in (NET_CREATE, COMPOSE_UP, COMPOSE_DOWN):
        need(cmd)
    own = f"trellios-deploy-{os.getpid()}"
    lock = open(Path(tempfile.gettempdir()) / "trellios-deploy-tests.subnet.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        clash = subprocess.run(["bash", "-c", "podman network inspect --format '{{.Name}} {{range .Subnets}}"
                                "{{.Subnet}} {{end}}' $(podman network ls -q)"], capture_output=True, text=True).stdout
        if " 10.89.64.0/24 " in clash + " ":
            pytest.skip(f"compose: a network of this machine has the subnet 10.89.64.0/24 already: {clash.strip()}")
        assert NET_CREATE.endswith(" trellios")
        net = subprocess.run(["bash", "-c", NET_CREATE[: -len("trellios")] + own], cwd=sandbox.checkout,
                             capture_output=True, text=True)
        if net.returncode == 0:
            run.defer(podman, "network", "rm", "-f", own)
        project = own
        run.defer(podman, "volume", "rm", "-f", f"{project}_trellios-data")
        # The copy's compose file names the run's network for the external "trellios".
        support.render(COMPOSE, sandbox.checkout / "deploy/container/compose.yaml",
                       [("    external: true", f"    external: true\n    name: {own}")])
        yield {"net": net, "own": own, "project": project}
    finally:
        # Gone before the next run takes the subnet.
        podman("volume", "rm", "-f", f"{own}_trellios-data")
        podman("network", "rm", "-f", own)
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()


def dry_run(compose, sandbox, cmd: str, prefix: str) -> str:
    cmd = cmd.replace("podman-compose ", f"podman-compose --dry-run -p {compose['project']} ", 1)
    p = subprocess.run(["bash", "-c", cmd], cwd=sandbox.checkout, capture_output=True, text=True)
    lines = [line for line in (p.stdout + p.stderr).splitlines() if line.startswith(prefix)]
    assert lines, f"{cmd}: no {prefix!r} line in\n{p.stdout}{p.stderr}"
    return "\n".join(lines)


def test_compose_network_create(compose):
    """The README's command, with the run's network name in place of "trellios"."""
    net = compose["net"]
    assert (net.returncode, (net.stdout + net.stderr).strip()) == (0, compose["own"])


def test_compose_network_has_the_subnet_the_compose_file_trusts(compose):
    got = podman("network", "inspect", "--format", "{{range .Subnets}}{{.Subnet}}{{end}}", compose["own"])
    assert got.stdout.strip() == "10.89.64.0/24", got.stderr
    assert "10.89.64.0/24" in re.search(r"TRELLIOS_TRUSTED_PROXIES: \"([^\"]*)\"", COMPOSE.read_text()).group(1)


@pytest.fixture(scope="module")
def up(compose, sandbox):
    return dry_run(compose, sandbox, COMPOSE_UP, "podman run ")


def default_image() -> str:
    m = re.search(r"^name=\$\{1:-(.*)\}$", (REPO / "deploy/container/build.sh").read_text(), re.M)
    return m.group(1) if m else "no default image in build.sh"


# What the dry run's "podman run" must hold; {own}, {project}, {checkout}
# are the run's network, project and checkout copy.
RUN_HOLDS = [" --name=trellios ", " -u 65532:65532 ", " --read-only ", " --cap-drop ALL ",
             " --security-opt no-new-privileges:true ", " -p 127.0.0.1:8080:8080 ",
             " -v {project}_trellios-data:/data ", " --env-file {checkout}/deploy/container/trellios.env ",
             " --net {own} ", " --stop-signal SIGTERM ", " -e TRELLIOS_TRUSTED_PROXIES=127.0.0.1,10.89.64.0/24 ",
             " {image}:latest$"]


@pytest.mark.parametrize("want", RUN_HOLDS,
                         ids=[w.strip(" $").replace("{image}", "the image build.sh names") for w in RUN_HOLDS])
def test_compose_up_runs_the_container_with(up, compose, sandbox, want):
    pattern = want.format(own=compose["own"], project=compose["project"], checkout=sandbox.checkout,
                          image=default_image())
    assert re.search(pattern, up, re.M), up


def test_compose_nothing_runs_a_shell_which_the_image_lacks(up):
    assert "/bin/sh" not in up


def test_compose_down_gives_the_stop_its_grace(compose, sandbox):
    assert dry_run(compose, sandbox, COMPOSE_DOWN, "podman stop ") == "podman stop -t 15 trellios"


def test_compose_and_systemd_grace_exceeds_the_servers_stop_timeout(backup):
    """stop_grace_period, down -t and TimeoutStopSec against the stop
    time-out the server names in its stop line."""
    m = re.search(r"laufende Anfragen haben bis zu (\d+) s$", backup["server"].log(), re.M)
    assert m, "no stop line in the back-up server's log"
    stop = int(m.group(1))
    grace = int(re.search(r"^ *stop_grace_period: *(\d+)s$", COMPOSE.read_text(), re.M).group(1))
    down = int(re.search(r" -t (\d+)$", COMPOSE_DOWN).group(1))
    unit = int(re.search(r"^TimeoutStopSec=(\d+)s$", (REPO / "deploy/systemd/trellios.service").read_text(),
                         re.M).group(1))
    assert stop < grace and stop < down and stop < unit, (stop, grace, down, unit)


def test_systemd_the_unit_stops_with_sigterm():
    assert re.findall(r"^KillSignal=.*$", (REPO / "deploy/systemd/trellios.service").read_text(), re.M) == [
        "KillSignal=SIGTERM"]


# ---- docker ----------------------------------------------------------------------------

def quiet(*argv) -> bool:
    with contextlib.suppress(OSError):
        return subprocess.run(argv, capture_output=True).returncode == 0
    return False


def test_readme_docker_network_create():
    cmd = "docker network create --subnet 10.89.64.0/24 trellios"
    if quiet("docker", "info"):
        skip_readme(cmd, "not run, to leave this machine's docker alone")
    skip_readme(cmd, "no docker daemon answers on this machine")


@pytest.mark.parametrize("cmd", ["docker compose -f deploy/container/compose.yaml up -d",
                                 "docker compose -f deploy/container/compose.yaml down"])
def test_readme_docker_compose(sandbox, cmd):
    if not quiet("docker", "compose", "version"):
        skip_readme(cmd, "docker compose is not installed here; podman-compose read the same file above")
    need(cmd)
    p = subprocess.run(["docker", "compose", "-f", "deploy/container/compose.yaml", "config", "-q"],
                       cwd=sandbox.checkout, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
