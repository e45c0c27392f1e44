"""The Debian package: what packaging/build-deb.sh makes, checked with lintian
and systemd-analyze, then installed, upgraded, removed and purged in a
throw-away Debian root made with mmdebstrap.

The root holds the package's dependencies (not its recommendations: a server
installs without the launcher's desktop libraries), desktop-file-utils, so
that the URL scheme's registration can be seen, debconf for
dpkg-reconfigure, and systemd: the last test boots the root with
systemd-nspawn, so the unit really runs under systemd, even where the
machine's own init is not systemd. It is made once and kept in
~/.cache/corvelle-pkgtest, keyed by the dependency list, so later runs need no
network.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, wait_for

BIN = "opt/apps/com.vantor.corvelle/file/bin"
UNIT = "lib/systemd/system/Corvelle.service"
CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "corvelle-pkgtest"
MACHINE_ID = "0123456789abcdef0123456789abcdef\n"
# What the root needs to boot systemd in a container, and to ask the service.
BOOT_PACKAGES = {"systemd", "systemd-sysv", "dbus", "curl", "procps"}

# Warnings lintian may give, each with the reason it is kept.
KEPT_WARNINGS = {
    # The package is not uploaded to Debian: there is no bug for its first
    # version to close.
    "initial-upload-closes-no-bugs",
}


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 900)
    return subprocess.run(cmd, **kw)


def build_deb(out, version=None):
    cmd = [str(ROOT / "packaging" / "build-deb.sh"), "--build-dir", str(BUILD), "--out", str(out)]
    if version:
        cmd += ["--version", version]
    r = run(cmd)
    assert r.returncode == 0, r.stderr
    return Path(r.stdout.strip().splitlines()[-1])


def field(deb, name):
    return run(["dpkg-deb", "-f", str(deb), name]).stdout.strip()


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    if not (BUILD / "Launcher" / "Launcher").exists():
        pytest.fail("the Launcher is not built: the package carries all three programs")
    out = tmp_path_factory.mktemp("debs")
    first = build_deb(out)
    version = field(first, "Version")
    upstream, revision = version.rsplit("-", 1)
    second = build_deb(out, f"{upstream}-{int(revision) + 1}")
    return first, second


def test_package_contents_and_fields(debs):
    deb, _ = debs
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    for path in [f"{BIN}/Service", f"{BIN}/Process", f"{BIN}/Launcher",
                 f"{BIN}/frontend/index.html", f"{BIN}/launcher-gui/index.html",
                 f"{BIN}/launcher-gui/img/Icon@5x.png", UNIT,
                 "usr/share/applications/corvelle-launcher.desktop",
                 "etc/opt/corvelle/settings.yaml", "usr/share/doc/corvelle/copyright"]:
        assert re.search(rf"^-\S+ root/root .* \./{re.escape(path)}$", listing, re.M), path
    assert f"./{BIN}/syncthing -> /usr/bin/syncthing" in listing
    assert f"./{BIN}/conf/settings.yaml -> /etc/opt/corvelle/settings.yaml" in listing

    depends = field(deb, "Depends")
    # Computed from the binaries, plus what they open or run by name.
    for name in ["libc6", "libssl3", "libsqlite3-0", "libarchive13", "syncthing"]:
        assert re.search(rf"(^|, ){name}\b", depends), (name, depends)
    assert "libwebkit2gtk" not in depends and "libgtk-3" not in depends
    recommends = field(deb, "Recommends")
    assert "libwebkit2gtk-4.1-0" in recommends and "libvips42" in recommends, recommends
    assert field(deb, "Version") == re.search(
        r"project\(Corvelle VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1] + "-1"


def test_lintian_finds_no_errors(debs):
    if not shutil.which("lintian"):
        pytest.fail("lintian is missing: scripts/install-deps.sh installs it")
    r = run(["lintian", "--tag-display-limit", "0", str(debs[0])])
    tags = re.findall(r"^([EW]): corvelle[^:]*: (\S+)", r.stdout, re.M)
    assert not [t for level, t in tags if level == "E"], r.stdout
    assert {t for level, t in tags if level == "W"} <= KEPT_WARNINGS, r.stdout


def test_unit_verifies(debs, tmp_path):
    # systemd-analyze checks that the unit's programs exist, so the package
    # is unpacked into a root of its own first, beside this machine's units
    # (the targets it is ordered after).
    shutil.copytree("/lib/systemd/system", tmp_path / "lib/systemd/system", symlinks=True)
    run(["dpkg-deb", "-x", str(debs[0]), str(tmp_path)], check=True)
    r = run(["systemd-analyze", "verify", "--man=no", f"--root={tmp_path}",
             f"/{UNIT}"], env={**os.environ, "SYSTEMD_LOG_LEVEL": "warning"})
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr
    unit = (tmp_path / UNIT).read_text()
    for line in ["Restart=always", "UMask=0000", "ExecStart=/" + BIN + "/Service",
                 "WorkingDirectory=/" + BIN, "After=network-online.target"]:
        assert line in unit.splitlines(), line


# --- installing in a throw-away root ---------------------------------------

def base_root(deb, tmp_path):
    """A Debian root with the package's dependencies, from the cache."""
    if os.geteuid() != 0:
        pytest.skip("installing into a throw-away root needs root (chroot and mounts)")
    if not shutil.which("mmdebstrap"):
        pytest.fail("mmdebstrap is missing: scripts/install-deps.sh installs it")
    names = sorted({alt.split()[0].split(":")[0]
                    for dep in field(deb, "Depends").split(",")
                    for alt in [dep.split("|")[0].strip()]} | {"desktop-file-utils", "debconf", *BOOT_PACKAGES})
    key = hashlib.sha256(",".join(names).encode()).hexdigest()[:16]
    tar = CACHE / f"bookworm-{key}.tar"
    if not tar.exists():
        CACHE.mkdir(parents=True, exist_ok=True)
        for old in CACHE.glob("bookworm-*.tar"):
            old.unlink()
        part = tar.with_suffix(".part")
        r = run(["mmdebstrap", "--variant=apt", "--mode=root", "--format=tar", "--quiet",
                 "--include=" + ",".join(names), "bookworm", str(part)])
        assert r.returncode == 0, r.stderr[-4000:]
        part.rename(tar)
    root = tmp_path / "root"
    root.mkdir()
    with tarfile.open(tar) as t:
        t.extractall(root, numeric_owner=True)
    return root


def in_root(root, *cmd, check=True, env=None):
    """Runs a command inside the root, with its own /proc (the programs find
    their install directory through /proc/self/exe)."""
    r = run(["unshare", "--mount", "--pid", "--fork", f"--mount-proc={root}/proc",
             "chroot", str(root), *cmd], stdin=subprocess.DEVNULL,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                 "DEBIAN_FRONTEND": "noninteractive", **(env or {})})
    if check:
        assert r.returncode == 0, f"{cmd}: {r.stdout}\n{r.stderr}"
    return r


def dpkg_install(root, deb):
    shutil.copy(deb, root / "tmp" / deb.name)
    return in_root(root, "dpkg", "-i", f"/tmp/{deb.name}", check=False)


def test_install_upgrade_remove_purge(debs, tmp_path):
    first, second = debs
    root = base_root(first, tmp_path)
    (root / "etc/machine-id").write_text(MACHINE_ID)
    bin_dir = root / BIN

    # Install: the files land, the configuration is written, the unit is
    # enabled, the state directory is root's alone, the scheme is registered.
    r = dpkg_install(root, first)
    assert r.returncode == 0, r.stdout + r.stderr
    for name in ["Service", "Process", "Launcher"]:
        assert os.access(bin_dir / name, os.X_OK), name
    assert os.readlink(bin_dir / "syncthing") == "/usr/bin/syncthing"
    assert (root / "usr/bin/syncthing").exists()
    assert (bin_dir / "frontend/index.html").exists()
    assert (bin_dir / "conf/service.yaml").read_text() == \
        "data_dir: /var/lib/corvelle\nis_logging: false\nos: ubuntu\n"
    assert (root / "etc/corvelle").stat().st_mode & 0o777 == 0o700
    assert (root / "var/lib/corvelle").is_dir()
    assert (root / "etc/systemd/system/multi-user.target.wants/Corvelle.service").is_symlink()
    assert "x-scheme-handler/corvellelauncher=corvelle-launcher.desktop" in \
        (root / "usr/share/applications/mimeinfo.cache").read_text()
    # The installed service finds its configuration and install directory and
    # serves its control port (then it waits for a cloud that is not there).
    in_root(root, "timeout", "3", f"/{BIN}/Service", check=False,
            env={"CORVELLE_CLOUD_API_URL": "http://127.0.0.1:9"})
    assert (bin_dir / "port").read_text().isdigit()

    # What the user and the programs made meanwhile.
    settings = root / "etc/opt/corvelle/settings.yaml"
    settings.write_text(settings.read_text() + "cloud_domain_suffix: .example.test\n")
    (bin_dir / "conf/service.yaml").write_text(
        "data_dir: /var/lib/corvelle\nis_logging: true\nos: ubuntu\n")
    (root / "etc/corvelle/files.db").write_bytes(b"database")
    (root / "var/lib/corvelle/files").mkdir()
    (root / "var/lib/corvelle/files/notes.txt").write_text("mine")
    (bin_dir / "port").write_text("40000")

    # Upgrade: new version, everything the user or the programs wrote stays.
    r = dpkg_install(root, second)
    assert r.returncode == 0, r.stdout + r.stderr
    status = in_root(root, "dpkg-query", "-W", "-f=${Version} ${Status}", "corvelle").stdout
    assert status == field(second, "Version") + " install ok installed"
    assert settings.read_text().endswith("cloud_domain_suffix: .example.test\n")
    assert "is_logging: true" in (bin_dir / "conf/service.yaml").read_text()
    assert (root / "etc/corvelle/files.db").read_bytes() == b"database"
    assert (root / "var/lib/corvelle/files/notes.txt").read_text() == "mine"

    # Remove: the programs go, configuration and data stay.
    in_root(root, "dpkg", "--remove", "corvelle")
    assert not (bin_dir / "Service").exists() and not (root / UNIT).exists()
    assert settings.exists() and (bin_dir / "conf/service.yaml").exists()
    assert (root / "etc/corvelle/files.db").exists()
    assert (root / "var/lib/corvelle/files/notes.txt").read_text() == "mine"

    # Purge: configuration and state go, the user's files never do.
    in_root(root, "dpkg", "--purge", "corvelle")
    for gone in ["etc/opt/corvelle", "etc/corvelle", "opt/apps",
                 "etc/systemd/system/multi-user.target.wants/Corvelle.service"]:
        assert not os.path.lexists(root / gone), gone
    assert (root / "var/lib/corvelle/files/notes.txt").read_text() == "mine"


def test_install_without_machine_id_says_why(debs, tmp_path):
    first, _ = debs
    root = base_root(first, tmp_path)
    for f in ["etc/machine-id", "var/lib/dbus/machine-id"]:
        if os.path.lexists(root / f):
            (root / f).unlink()

    # The package installs; the missing id is named, with what to do.
    r = dpkg_install(root, first)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "get machine code error" in r.stderr and "/etc/machine-id" in r.stderr, r.stderr
    assert "dpkg-reconfigure corvelle" in r.stderr
    assert not (root / BIN / "conf/service.yaml").exists()
    # The service itself stops at once with the same clear reason (the unit
    # gives up after ten such starts instead of looping without a word).
    r = in_root(root, f"/{BIN}/Service", check=False)
    assert r.returncode == 1 and "get machine code error" in r.stderr, r.stderr

    # Once the machine has its id, configuring again completes the set-up.
    (root / "etc/machine-id").write_text(MACHINE_ID)
    in_root(root, "dpkg-reconfigure", "corvelle")
    assert "os: ubuntu" in (root / BIN / "conf/service.yaml").read_text()



# --- the unit under systemd, in a container -----------------------------------

PING = "/vantor/corvelle/service/ping"
PONG = ".vantor.corvelle.service.pong"


class Container:
    """The root booted with systemd-nspawn, without a network of its own, so
    that nothing it runs reaches beyond it."""

    def __init__(self, root: Path, log: Path):
        self.root, self.log, self.proc, self.leader = root, log, None, None

    def boot(self):
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--directory", str(self.root), "--boot",
             "--register=no", "--keep-unit", "--private-network", "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=self.log.open("w"), stderr=subprocess.STDOUT,
            start_new_session=True)
        self.leader = wait_for(self._init_pid, timeout=30, what="the container's init")
        wait_for(lambda: self.sh("systemctl is-system-running", check=False).stdout.strip()
                 in ("running", "degraded"), timeout=60, what="the container's boot")

    def _init_pid(self):
        if self.proc.poll() is not None:
            raise AssertionError("systemd-nspawn ended: " + self.log.read_text()[-2000:])
        for proc in Path("/proc").iterdir():
            if proc.name.isdigit():
                try:
                    stat = (proc / "stat").read_text()
                except OSError:
                    continue
                # nspawn's own helper children come and go; init is systemd.
                if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid and \
                        stat.split("(", 1)[1].startswith("systemd)"):
                    return int(proc.name)
        return None

    def sh(self, script, check=True):
        r = run(["nsenter", "--target", str(self.leader), "--all", "sh", "-c", script],
                stdin=subprocess.DEVNULL, timeout=300)
        if check:
            assert r.returncode == 0, f"{script}: {r.stdout}\n{r.stderr}"
        return r

    def stop(self):
        if self.proc and self.proc.poll() is None:
            if self.leader:
                self.sh("systemctl poweroff", check=False)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)


@pytest.fixture
def container(debs, tmp_path):
    if not shutil.which("systemd-nspawn"):
        pytest.fail("systemd-nspawn is missing: scripts/install-deps.sh installs systemd-container")
    root = base_root(debs[0], tmp_path)
    (root / "etc/machine-id").write_text(MACHINE_ID)
    # The stand-in cloud knows this machine and gives it no services.
    shutil.copy(BUILD / "devcloud" / "devcloud", root / "usr/local/bin/devcloud")
    (root / "root/cloud.json").write_text(json.dumps(
        {"resources": {MACHINE_ID.strip(): {"os": "ubuntu", "services": []}}}))
    (root / "etc/systemd/system/devcloud.service").write_text(
        "[Service]\nExecStart=/usr/local/bin/devcloud --state /root/cloud.json "
        "--listen 127.0.0.1:8780\n[Install]\nWantedBy=multi-user.target\n")
    os.symlink("/etc/systemd/system/devcloud.service",
               root / "etc/systemd/system/multi-user.target.wants/devcloud.service")
    box = Container(root, tmp_path / "container.log")
    try:
        box.boot()
        yield box
    finally:
        box.stop()


def main_pid(box):
    return int(box.sh("systemctl show -P MainPID Corvelle.service").stdout.strip())


def pong(box):
    r = box.sh(f"curl -s --max-time 2 http://127.0.0.1:$(cat /{BIN}/port){PING}", check=False)
    return r.stdout == PONG


def test_unit_runs_restarts_and_upgrades_under_systemd(debs, container):
    first, second = debs
    box = container
    # (The container's /tmp is a tmpfs of its own.)
    for deb in debs:
        shutil.copy(deb, box.root / "root" / deb.name)

    # Installing enables and starts the unit; pointed at the stand-in cloud
    # (a hand edit of settings.yaml and a restart), the service answers.
    box.sh(f"dpkg -i /root/{first.name}")
    assert box.sh("systemctl is-enabled Corvelle.service").stdout.strip() == "enabled"
    box.sh("echo 'cloud_api_url: http://127.0.0.1:8780' >> /etc/opt/corvelle/settings.yaml"
           " && systemctl restart Corvelle.service")
    wait_for(lambda: pong(box), timeout=60, what="the service's pong")
    first_pid = main_pid(box)

    # Killed, it comes back by itself.
    box.sh(f"kill -9 {first_pid}")
    wait_for(lambda: main_pid(box) not in (0, first_pid) and pong(box), timeout=60,
             what="the service restarted after kill -9")

    # An upgrade while it runs: the new binaries take over, and the whole
    # unit (the sync engine too) runs from them.
    before = main_pid(box)
    box.sh(f"dpkg -i /root/{second.name}")
    wait_for(lambda: main_pid(box) not in (0, before) and pong(box), timeout=60,
             what="the service restarted on upgrade")
    pids = [line.split()[1] for line in box.sh("ps -e -o unit=,pid=").stdout.splitlines()
            if line.split()[0] == "Corvelle.service"]
    exes = {box.sh(f"readlink /proc/{pid}/exe", check=False).stdout.strip() for pid in pids}
    assert exes and not any(e.endswith("(deleted)") for e in exes), exes
    assert f"/{BIN}/Service" in exes

    # Removing stops it and leaves nothing of it running.
    box.sh("dpkg --remove corvelle")
    assert box.sh("systemctl is-active Corvelle.service", check=False).stdout.strip() \
        in ("inactive", "failed")
    assert not box.sh(f"pgrep -f '^/{BIN}/'", check=False).stdout.strip()


def test_unit_without_machine_id_says_why_and_gives_up(debs, container):
    box = container
    shutil.copy(debs[0], box.root / "root" / debs[0].name)
    box.sh(f"dpkg -i /root/{debs[0].name}")
    # The machine's id unreadable to the service (systemd itself needs its
    # own); restarts quickened so that the start limit is reached soon.
    box.sh("mkdir -p /etc/systemd/system/Corvelle.service.d && printf '"
           "[Service]\\nEnvironment=CORVELLE_MACHINE_ID_FILE=/nonexistent\\nRestartSec=100ms\\n'"
           " > /etc/systemd/system/Corvelle.service.d/test.conf"
           " && systemctl daemon-reload && systemctl reset-failed Corvelle.service"
           " && systemctl restart Corvelle.service")
    def journal():
        return box.sh("journalctl -u Corvelle.service --no-pager -o cat").stdout

    wait_for(lambda: "Start request repeated too quickly" in journal(), timeout=60,
             what="the unit to give up")
    assert box.sh("systemctl show -P ActiveState Corvelle.service").stdout.strip() == "failed"
    text = journal()
    assert 'msg="get machine code error" error="open /nonexistent: no such file or directory"' \
        in text, text
    assert text.count("get machine code error") == 10, text
