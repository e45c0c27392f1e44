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


class Node:
    """An install directory holding a copy of Service, with its own machine code,
    database directory and data directory."""

    def __init__(self, root: Path, cloud_url: str, machine="0123456789abcdef0123456789abcdef"):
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

    def install_process_stub(self, script):
        path = self.install / "Process"
        path.write_text(script)
        path.chmod(0o755)
        return path


@pytest.fixture
def node(tmp_path, devcloud):
    n = Node(tmp_path / "node", devcloud.url)
    yield n
    n.stop()
    kill_children_of(n)


def kill_children_of(node):
    """Supervised children outlive Service by design; tests end them by PID."""
    pids = node.root / "child-pids"
    if pids.exists():
        for line in pids.read_text().split():
            try:
                os.kill(int(line), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
