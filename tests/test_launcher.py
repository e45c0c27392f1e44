"""Black-box tests of the Launcher: single instance and the activation queue,
deep links, service discovery, and its window under a private X server.

Each test gets its own install directory (a copy of the binary, conf/,
launcher-gui/ and the port file), its own TMPDIR (lock file, queue key file),
a stand-in for the service's control API, and stand-ins for xdg-open and
systemctl on PATH that record their arguments. No desktop session, D-Bus
session bus or network is used."""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import ROOT, binary, wait_for  # noqa: E402

XVFB = shutil.which("Xvfb")
pytestmark = pytest.mark.skipif(
    XVFB is None, reason="Xvfb is missing (scripts/install-deps.sh installs xvfb); the launcher needs a display")

DEEP_LINK = "corvellelauncher:start=1;startServiceId=42;startAuthCookieName=tok;startAuthCookieValue=a%2Bb"


@pytest.fixture(scope="module")
def display(tmp_path_factory):
    """A private X server for the module's launchers."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen([XVFB, "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    assert number.strip(), "Xvfb did not report its display"
    yield ":" + number.decode().strip()
    proc.terminate()
    proc.wait(10)


class StandInService:
    """The service's control API: ping, /services, /services/refresh, /start."""

    def __init__(self, services="[]"):
        self.services = services
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with outer.lock:
                    outer.requests.append(("GET", self.path, b""))
                if self.path == "/vantor/corvelle/service/ping":
                    self.answer(b".vantor.corvelle.service.pong")
                elif self.path == "/services":
                    self.answer(outer.services.encode())
                else:
                    self.answer(b"")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.lock:
                    outer.requests.append(("POST", self.path, body, self.headers.get("Content-Type")))
                self.answer(b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_port

    def count(self, method, path):
        with self.lock:
            return sum(1 for r in self.requests if r[0] == method and r[1] == path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


RECORDER = """#!/bin/sh
echo "$0 $*" >> "{log}"
exit {status}
"""


class Install:
    def __init__(self, root: Path, display: str, os_name="ubuntu"):
        self.root = root
        self.dir = root / "install"
        (self.dir / "conf").mkdir(parents=True)
        shutil.copy2(binary("Launcher", "Launcher"), self.dir / "Launcher")
        os.symlink(ROOT / "launcher-gui", self.dir / "launcher-gui")
        (self.dir / "conf" / "service.yaml").write_text(
            f"data_dir: {root / 'data'}\nis_logging: false\nos: {os_name}\n")
        self.tmp = root / "tmp"
        self.tmp.mkdir()
        self.bin = root / "bin"
        self.bin.mkdir()
        self.calls = root / "calls.log"
        self.calls.touch()
        for name in ("xdg-open", "systemctl"):
            script = self.bin / name
            script.write_text(RECORDER.format(log=self.calls, status=1 if name == "systemctl" else 0))
            script.chmod(0o755)
        self.env = dict(os.environ, DISPLAY=display, TMPDIR=str(self.tmp), NO_AT_BRIDGE="1",
                        PATH=f"{self.bin}:{os.environ['PATH']}",
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={root}/no-bus",
                        XDG_CACHE_HOME=str(root / "cache"), XDG_RUNTIME_DIR=str(root),
                        LANG="en_US.UTF-8", TZ="UTC")
        self.procs = []

    def write_port(self, text):
        (self.dir / "port").write_text(text)

    def start(self, *args, name="launcher"):
        err = self.root / f"{name}-{len(self.procs)}.err"
        proc = subprocess.Popen([str(self.dir / "Launcher"), *args], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=open(err, "wb"))
        proc.err_path = err
        self.procs.append(proc)
        return proc

    def run(self, *args, timeout=20):
        proc = self.start(*args, name="messenger")
        proc.wait(timeout)
        return proc.returncode, proc.err_path.read_text(errors="replace")

    def calls_of(self, program):
        return [line.split(" ", 1)[1] if " " in line else "" for line in self.calls.read_text().splitlines()
                if line.split(" ", 1)[0].endswith("/" + program)]

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)


@pytest.fixture
def node(tmp_path, display):
    service = StandInService()
    inst = Install(tmp_path, display)
    inst.write_port(str(service.port))
    inst.service = service
    yield inst
    inst.stop_all()
    service.stop()
    # The queue outlives its launcher by design; leave none behind from tests.
    key_file = inst.tmp / "com.vantor.corvelle.launcher"
    if key_file.exists():
        st = key_file.stat()
        key = ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
        subprocess.run(["ipcrm", "-Q", str(key)], capture_output=True)


def log_of(proc):
    return proc.err_path.read_text(errors="replace")


def start_first(node, services="[]"):
    """Starts the first launcher and waits until it owns the queue and has
    counted the services (its last start-up step)."""
    node.service.services = services
    proc = node.start()
    wait_for(lambda: node.service.count("GET", "/services") >= 1 or proc.poll() is not None,
             timeout=30, what="first launcher counting the services")
    assert proc.poll() is None, log_of(proc)
    return proc


def test_second_launcher_hands_its_activation_to_the_first(node):
    first = start_first(node, services='[{"id":1,"subdomain":"a"}]')
    # With services, start-up opens the data directory.
    wait_for(lambda: len(node.calls_of("xdg-open")) == 1, what="data directory opened")
    status, err = node.run()
    assert status == 0
    assert "main quit because of duplicate instance" in err
    # Byte 1: the first launcher counts the services again and opens the folder.
    wait_for(lambda: len(node.calls_of("xdg-open")) == 2, what="activation acted on")
    assert node.calls_of("xdg-open") == [str(node.root / "data")] * 2
    assert first.poll() is None
    assert (node.tmp / "com.vantor.corvelle.launcher.lock").exists()


def test_two_launchers_started_at_once_leave_exactly_one(node):
    node.service.services = "[]"
    a, b = node.start(), node.start()
    wait_for(lambda: a.poll() is not None or b.poll() is not None, timeout=30, what="one launcher to exit")
    survivors = [p for p in (a, b) if p.poll() is None]
    quitter = a if survivors == [b] else b
    assert len(survivors) == 1
    assert quitter.returncode == 0
    assert "main quit because of duplicate instance" in log_of(quitter)


def test_deep_link_start_request_from_a_second_launcher(node):
    first = start_first(node)
    wait_for(lambda: "gui main window shown" in log_of(first), timeout=30, what="window shown on ready")
    node.run("-")  # nothing in particular: plain activation
    shown = log_of(first).count("gui main window shown")
    status, err = node.run(DEEP_LINK)
    assert status == 0
    posts = [r for r in node.service.requests if r[0] == "POST"]
    assert len(posts) == 1
    _, path, body, ctype = posts[0]
    assert path == "/start" and ctype == "application/x-www-form-urlencoded"
    assert urllib.parse.parse_qs(body.decode()) == {
        "service_id": ["42"], "auth_cookie_name": ["tok"], "auth_cookie_value": ["a%2Bb"]}
    # Byte 2: the window is shown again.
    wait_for(lambda: log_of(first).count("gui main window shown") > shown, what="window shown for byte 2")


def test_queue_and_lock_survive_a_crashed_first_launcher(node):
    crashed = start_first(node, services='[{"id":1}]')
    crashed.kill()
    crashed.wait(10)
    assert (node.tmp / "com.vantor.corvelle.launcher.lock").exists()  # stale lock file
    calls = len(node.calls_of("xdg-open"))
    before = node.service.count("GET", "/services")
    first = node.start()
    wait_for(lambda: node.service.count("GET", "/services") > before, timeout=30, what="new first launcher")
    wait_for(lambda: len(node.calls_of("xdg-open")) == calls + 1, what="start-up folder")
    status, err = node.run()
    assert status == 0 and "duplicate instance" in err
    wait_for(lambda: len(node.calls_of("xdg-open")) == calls + 2, what="activation through the new queue")
    assert first.poll() is None


@pytest.mark.parametrize("link", [
    "corvellelauncher:start;startServiceId=7",
    "corvellelauncher:foo=bar;startServiceId==3;;;=",
    "corvellelauncher:start=1;startServiceId=" + "9" * 100_000,
    "corvellelauncher:start=1;startAuthCookieValue=\udcff\udcfe",
])
def test_malformed_deep_links(node, link):
    first = start_first(node)
    requests = len(node.service.requests)
    status, err = node.run(link)
    assert status == 0, err
    assert "duplicate instance" in err
    posts = [r for r in node.service.requests[requests:] if r[0] == "POST"]
    if "start=1" in link:
        assert posts and posts[0][1] == "/start"
        if "9999" in link:
            assert b"service_id=9223372036854775807" in posts[0][2]
    else:
        assert not posts
    assert first.poll() is None


def test_service_not_answering(node):
    node.service.stop()
    status, err = node.run(timeout=30)
    assert status == 1
    assert 'msg="get service count error"' in err
    # Two liveness checks, each followed by the service manager's start command.
    assert node.calls_of("systemctl") == ["restart Corvelle.service"] * 2


def test_no_port_file_stops_the_launcher(node):
    (node.dir / "port").unlink()
    status, err = node.run(DEEP_LINK)
    assert status == 1
    assert 'msg="main read port file error"' in err


def test_window_stays_hidden_with_services_and_signals_end_in_order(node):
    first = start_first(node, services='[{"id":1},{"id":2}]')
    # Start-up count, the page's "ready" count and its "services" request.
    wait_for(lambda: node.service.count("GET", "/services") >= 3, timeout=30, what="page ready")
    assert "gui main window shown" not in log_of(first)
    first.send_signal(signal.SIGTERM)
    assert first.wait(10) == 0
    assert 'msg="main exit"' in log_of(first)
    assert not (node.tmp / "com.vantor.corvelle.launcher.lock").exists()
