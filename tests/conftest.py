"""Fixtures that start the real binaries: the stand-in cloud and Service."""
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("CORVELLE_BUILD_DIR", ROOT / "build"))


def binary(*parts):
    path = BUILD.joinpath(*parts)
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    return path


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def http(method, url, body=None, headers=None, timeout=10):
    """Returns (status, body bytes, headers) without raising on error statuses."""
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


class DevCloud:
    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.state_path = workdir / "cloud-state.json"
        self.proc = None
        self.port = None

    def start(self, port=0):
        port_file = self.workdir / "cloud-port"
        if port_file.exists():
            port_file.unlink()
        self.proc = subprocess.Popen(
            [str(binary("devcloud", "devcloud")), "--state", str(self.state_path),
             "--listen", f"127.0.0.1:{port}", "--port-file", str(port_file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: port_file.exists() and port_file.read_text(), what="devcloud port")
        self.port = int(port_file.read_text())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def admin(self, method, path, payload=None):
        body = json.dumps(payload) if payload is not None else None
        status, data, _ = http(method, self.url + "/_devcloud/" + path, body,
                               {"Content-Type": "application/json"})
        assert status == 200, (status, data)
        return json.loads(data) if data.strip().startswith((b"{", b"[")) else data

    def add_service(self, machine, record):
        return self.admin("POST", f"resource/{machine}/services", record)

    def add_resource(self, machine, os_name="uos"):
        state = self.admin("GET", "state")
        state["resources"].setdefault(machine, {"os": os_name, "services": []})
        self.admin("PUT", "state", state)

    def set_user(self, cookie_value, user_id=1):
        state = self.admin("GET", "state")
        state["users"][cookie_value] = user_id
        self.admin("PUT", "state", state)

    def fault(self, match, mode="status", status=500, count=1, seconds=0):
        self.admin("POST", "faults", {"match": match, "mode": mode, "status": status,
                                      "count": count, "seconds": seconds})

    def requests(self):
        return self.admin("GET", "requests")


@pytest.fixture
def devcloud(tmp_path):
    cloud = DevCloud(tmp_path).start()
    yield cloud
    cloud.stop()


ENGINE_STUB = """#!/bin/sh
# Sync engine stand-in: keys and configuration are prepared by the test; the
# daemon run just stays up.
case "$1" in -generate=*) exit 0;; esac
echo $$ >> "{root}/child-pids"
exec sleep 3600
"""

# Options that would make an engine reach out of the machine.
QUIET_ENGINE_OPTIONS = {
    "natEnabled": "false", "localAnnounceEnabled": "false", "relaysEnabled": "false",
    "crashReportingEnabled": "false", "urAccepted": "-1", "startBrowser": "false",
    "globalAnnounceEnabled": "true",
    # Peers that start a moment apart find each other without a minute's wait.
    "reconnectionIntervalS": "2",
}


def quiet_engine_config(path: Path):
    import xml.etree.ElementTree as ET
    tree = ET.parse(path)
    options = tree.getroot().find("options")
    for key, value in QUIET_ENGINE_OPTIONS.items():
        node = options.find(key)
        if node is None:
            node = ET.SubElement(options, key)
        node.text = value
    tree.write(path)


@pytest.fixture(scope="session")
def engine_template(tmp_path_factory):
    """A sync engine home made by the real engine's generate run, with its
    outgoing features switched off."""
    syncthing = shutil.which("syncthing")
    if not syncthing:
        pytest.fail("syncthing is not installed (scripts/install-deps.sh installs it)")
    home = tmp_path_factory.mktemp("engine") / "home"
    subprocess.run([syncthing, f"-generate={home}"], check=True, capture_output=True,
                   env=dict(os.environ, HOME=str(home.parent), STMONITORED="1"))
    quiet_engine_config(home / "config.xml")
    return home


def kill_engines(home: Path):
    """Engines leave Service's process group; find them by their home directory."""
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"-home={home}".encode() in cmdline:
            try:
                os.kill(int(proc.name), signal.SIGKILL)
            except ProcessLookupError:
                pass


class Node:
    """An install directory holding a copy of Service, with its own machine code,
    database directory and data directory."""

    def __init__(self, root: Path, cloud_url: str, machine="0123456789abcdef0123456789abcdef",
                 engine_template=None, real_engine=False):
        self.root = root
        self.install = root / "install"
        self.install.mkdir(parents=True)
        (self.install / "conf").mkdir()
        self.db = root / "db"
        self.db.mkdir()
        self.data = root / "data"
        self.machine = machine
        (root / "machine-id").write_text(machine + "\n")
        shutil.copy2(binary("Service", "Service"), self.install / "Service")
        self.env = dict(os.environ,
                        CORVELLE_MACHINE_ID_FILE=str(root / "machine-id"),
                        CORVELLE_DB_DIR=str(self.db),
                        CORVELLE_CLOUD_API_URL=cloud_url,
                        TZ="UTC")
        self.proc = None
        self.stderr_path = root / "service-stderr.log"
        self.engine_home = self.db / "syncthing"
        self.gui_port = None
        if engine_template is not None:
            shutil.copytree(engine_template, self.engine_home)
        if real_engine:
            os.symlink(shutil.which("syncthing"), self.install / "syncthing")
            self.gui_port = free_port()
            self.env["STGUIADDRESS"] = f"127.0.0.1:{self.gui_port}"
        else:
            stub = self.install / "syncthing"
            stub.write_text(ENGINE_STUB.format(root=root))
            stub.chmod(0o755)

    def write_conf(self, text=None, is_logging=False):
        if text is None:
            text = f"data_dir: {self.data}\nis_logging: {'true' if is_logging else 'false'}\nos: uos\n"
        (self.install / "conf" / "service.yaml").write_text(text)

    def run(self, *args, timeout=10):
        return subprocess.run([str(self.install / "Service"), *args], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, wait=True):
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([str(self.install / "Service")], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.stderr,
                                     stderr=self.stderr)
        if wait:
            self.wait_serving()
        return self

    def wait_serving(self, timeout=15):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"Service exited with {self.proc.returncode}: {self.log()}")
            try:
                port = (self.install / "port").read_text()
                status, body, _ = http("GET", f"http://127.0.0.1:{port}/vantor/corvelle/service/ping",
                                       timeout=1)
                return status == 200 and body == b".vantor.corvelle.service.pong"
            except Exception:  # not (yet) a port of a serving Service
                return False
        wait_for(ready, timeout=timeout, what="Service control API")

    @property
    def api(self):
        return "http://127.0.0.1:" + (self.install / "port").read_text()

    def log(self):
        return self.stderr_path.read_text() if self.stderr_path.exists() else ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        kill_children_of(self)
        kill_engines(self.engine_home)

    def engine_rest(self, method, path, payload=None):
        import xml.etree.ElementTree as ET
        key = ET.parse(self.engine_home / "config.xml").getroot().find("gui/apikey").text
        body = json.dumps(payload) if payload is not None else None
        return http(method, f"http://127.0.0.1:{self.gui_port}{path}", body,
                    {"X-API-Key": key, "Content-Type": "application/json"})

    def install_process_stub(self, script):
        path = self.install / "Process"
        path.write_text(script)
        path.chmod(0o755)
        return path


@pytest.fixture
def node(tmp_path, devcloud, engine_template):
    n = Node(tmp_path / "node", devcloud.url, engine_template=engine_template)
    yield n
    n.stop()


def kill_children_of(node):
    """Supervised children outlive Service by design; tests end them by PID:
    those recorded by stubs, and programs started from the node's install
    directory."""
    pids = node.root / "child-pids"
    if pids.exists():
        for line in pids.read_text().split():
            try:
                os.kill(int(line), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    prefix = f"{node.install}/".encode()
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            argv0 = (proc / "cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if argv0.startswith(prefix):
            try:
                os.kill(int(proc.name), signal.SIGKILL)
            except ProcessLookupError:
                pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
