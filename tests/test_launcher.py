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


# ---- the window and the tray ----------------------------------------------

def x_window(env, pid_log_check=None):
    """The launcher's main window: (id, viewable, x, y, width, height) of the
    370x650 toplevel named "Lumora", or None."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True,
                          text=True).stdout
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith("0x") and '"Lumora"' in line:
            info = subprocess.run(["xwininfo", "-id", parts[0]], env=env, capture_output=True,
                                  text=True).stdout
            fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l)
            if "Width" not in fields:
                continue  # gone between the two calls
            width, height = int(fields["Width"]), int(fields["Height"])
            if (width, height) != (370, 650):
                continue
            return (parts[0], "IsViewable" in fields["Map State"],
                    int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                    width, height)
    return None


# A page that reports what it is told: the first "refresh" (sent on
# "ready") does nothing, every later one performs the next step of STEPS.
MOVE_PAGE = """<!doctype html><html><body style="background:#c33"><script>
const steps = [
  () => launcher.send("move", {x: 10.7, y: 20.2}),
  () => launcher.send("move", {width: 400}),
];
let refreshes = 0;
launcher.onMessage((m) => { if (m === "refresh" && refreshes++ > 0 && steps.length) steps.shift()(); });
launcher.send("ready");
</script></body></html>"""


def use_page(node, html):
    """Puts a test page in place of launcher-gui/."""
    (node.dir / "launcher-gui").unlink()
    (node.dir / "launcher-gui").mkdir()
    (node.dir / "launcher-gui" / "index.html").write_text(html)


@pytest.fixture
def page_node(node, tmp_path):
    """The node with MOVE_PAGE in place of launcher-gui/."""
    use_page(node, MOVE_PAGE)
    return node


def test_window_appears_on_ready_centred_and_move_hides_moves_shows(page_node):
    node = page_node
    if not shutil.which("xwininfo"):
        pytest.skip("xwininfo is missing (scripts/install-deps.sh installs x11-utils)")
    first = start_first(node, services="[]")
    wait_for(lambda: (w := x_window(node.env)) and w[1], timeout=30, what="window shown on ready")
    _, _, x, y, _, _ = x_window(node.env)
    assert (x, y) == ((1280 - 370) // 2, (800 - 650) // 2)
    # Byte 2 sends "refresh": the page asks to move the window.
    assert node.run(DEEP_LINK)[0] == 0
    wait_for(lambda: (w := x_window(node.env)) and w[2:4] == (10, 20) and w[1], what="window moved and shown")
    assert log_of(first).count("gui main window shown") >= 3  # ready, byte 2, after the move
    # A size without a height is abandoned after hiding: the window stays hidden.
    assert node.run(DEEP_LINK)[0] == 0
    wait_for(lambda: 'msg="recover: ' in log_of(first), what="bad move logged")
    assert x_window(node.env)[1] is False
    assert first.poll() is None


@pytest.fixture
def session_bus(tmp_path):
    """A private D-Bus session bus (no watcher of tray icons on it)."""
    if not shutil.which("dbus-daemon") or not shutil.which("gdbus"):
        pytest.skip("dbus-daemon or gdbus is missing (scripts/install-deps.sh installs dbus)")
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    yield address
    proc.terminate()
    proc.wait(10)


def gdbus(env, dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                           "--method", method, "--", *args], env=dict(env, LC_ALL="C.UTF-8"), capture_output=True, text=True,
                          timeout=10)


def bus_name_of(env, pid):
    names = gdbus(env, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames").stdout
    import re
    for name in re.findall(r"'(:1\.\d+)'", names):
        out = gdbus(env, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if f"uint32 {pid}," in out:
            return name
    return None


ITEM = "/org/ayatana/NotificationItem/corvelle_launcher"


def tray_menu(node, pid):
    """(bus name, {label: item id}) of the launcher's exported tray menu."""
    import re
    name = wait_for(lambda: bus_name_of(node.env, pid), what="launcher on the bus")
    wait_for(lambda: gdbus(node.env, name, ITEM, "org.freedesktop.DBus.Properties.GetAll",
                           "org.kde.StatusNotifierItem").returncode == 0, what="tray item exported")
    layout = gdbus(node.env, name, ITEM + "/Menu", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]").stdout
    labels = re.findall(r"\((\d+), \{[^{}]*'label': <'([^']*)'>", layout)
    return name, dict((label, i) for i, label in labels)


def click_tray_item(node, name, item_id):
    """What a tray host does when the user picks a menu item."""
    gdbus(node.env, name, ITEM + "/Menu", "com.canonical.dbusmenu.Event", item_id, "clicked", "<0>", "0")


def test_tray_icon_and_quit_from_its_menu(node, session_bus):
    import re
    node.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus
    first = start_first(node, services='[{"id":1}]')
    name = wait_for(lambda: bus_name_of(node.env, first.pid), what="launcher on the bus")
    item = wait_for(lambda: (r := gdbus(node.env, name, ITEM, "org.freedesktop.DBus.Properties.GetAll",
                                        "org.kde.StatusNotifierItem")).returncode == 0 and r.stdout,
                    what="tray item exported")
    assert "'Title': <'Lumora'>" in item
    assert f"'IconName': <'{node.dir}/launcher-gui/img/Icon@5x.png'>" in item
    assert "'Status': <'Active'>" in item
    layout = gdbus(node.env, name, ITEM + "/Menu", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]").stdout
    labels = re.findall(r"\((\d+), \{[^{}]*'label': <'([^']*)'>", layout)
    assert [label for _, label in labels] == ["打开", "退出"]
    quit_id = dict((label, i) for i, label in labels)["退出"]
    click_tray_item(node, name, quit_id)
    assert first.wait(15) == 0
    assert 'msg="main exit"' in log_of(first)
    assert not (node.tmp / "com.vantor.corvelle.launcher.lock").exists()


# Hides or closes its window on the second "refresh" (the first comes with
# "ready", the second with a start request's activation).
GO_AWAY_PAGE = """<!doctype html><html><body style="background:#3c3"><script>
let refreshes = 0;
launcher.onMessage((m) => {
  if (m === "refresh" && refreshes++ === 1) {
    if ("%s" === "close") window.close(); else launcher.send("hide");
  }
});
launcher.send("ready");
</script></body></html>"""


@pytest.mark.parametrize("how", ["hide", "close"])
def test_tray_open_shows_the_window_the_page_hid_or_closed(node, session_bus, how):
    if not shutil.which("xwininfo"):
        pytest.skip("xwininfo is missing (scripts/install-deps.sh installs x11-utils)")
    node.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus
    use_page(node, GO_AWAY_PAGE % how)
    first = start_first(node, services="[]")
    wait_for(lambda: (w := x_window(node.env)) and w[1], timeout=30, what="window shown on ready")
    name, items = tray_menu(node, first.pid)
    assert node.run(DEEP_LINK)[0] == 0
    wait_for(lambda: not ((w := x_window(node.env)) and w[1]), timeout=15, what=f"window gone ({how})")
    if how == "close":
        assert "gui main window closed" in log_of(first)
        assert x_window(node.env) is None
    click_tray_item(node, name, items["打开"])
    wait_for(lambda: (w := x_window(node.env)) and w[1], timeout=30, what="window shown again by 打开")
    assert first.poll() is None, log_of(first)


@pytest.mark.parametrize("bus", ["unreachable", "none", "no host"])
def test_without_a_tray_host_the_launcher_says_so_and_works_on(node, request, bus):
    """No icon can be shown: the session bus address leads nowhere, there is
    no session bus (and no dbus-launch to start one), or the bus has no
    StatusNotifier host; Xvfb has no system tray either."""
    if bus == "none":
        del node.env["DBUS_SESSION_BUS_ADDRESS"]
        node.env["PATH"] = str(node.bin)
    elif bus == "no host":
        node.env["DBUS_SESSION_BUS_ADDRESS"] = request.getfixturevalue("session_bus")
    first = start_first(node, services="[]")
    wait_for(lambda: "gui main window shown" in log_of(first), timeout=30, what="window shown on ready")
    wait_for(lambda: "gui tray icon not shown: no StatusNotifier host and no system tray" in log_of(first),
             timeout=15, what="the missing tray logged")
    assert "gui tray has no StatusNotifier host, trying the system tray" in log_of(first)
    shown = log_of(first).count("gui main window shown")
    assert node.run(DEEP_LINK)[0] == 0
    wait_for(lambda: log_of(first).count("gui main window shown") > shown, what="window shown for byte 2")
    first.send_signal(signal.SIGTERM)
    assert first.wait(10) == 0
    assert 'msg="main exit"' in log_of(first)


def test_window_process_maps_no_gl_driver(node):
    """The window's side of WebKit and GTK draw without GL; Mesa's driver
    (and the LLVM it maps) stays in the page process, which needs it."""
    first = start_first(node)
    wait_for(lambda: "gui main window shown" in log_of(first), timeout=30, what="window shown on ready")
    maps = Path(f"/proc/{first.pid}/maps").read_text()
    assert [lib for lib in ("libLLVM", "_dri.so", "libEGL_mesa", "libGLX_mesa") if lib in maps] == []


def test_programs_the_launcher_starts_get_the_users_environment(node):
    """The variables the launcher sets for its toolkit stay out of the
    programs it starts for the user (here xdg-open on the data directory)."""
    (node.bin / "xdg-open").write_text(f"#!/bin/sh\nenv > {node.root}/xdg-open.env\n")
    node.env["GDK_BACKEND"] = "x11"
    first = start_first(node, services='[{"id":1}]')
    env_file = node.root / "xdg-open.env"
    wait_for(lambda: env_file.exists() and "GDK_BACKEND=" in env_file.read_text(), what="xdg-open started")
    names = {line.split("=", 1)[0] for line in env_file.read_text().splitlines() if "=" in line}
    assert {"GDK_BACKEND", "DISPLAY", "PATH", "TMPDIR"} <= names
    assert names.isdisjoint({"GDK_GL", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "JSC_useJIT",
                             "__EGL_VENDOR_LIBRARY_FILENAMES"})
    assert first.poll() is None


def x_click(env, x, y):
    """A left click at (x, y) on the screen through the XTEST extension."""
    import ctypes
    import ctypes.util
    names = [ctypes.util.find_library("X11"), ctypes.util.find_library("Xtst")]
    if None in names:
        pytest.skip("libX11 or libXtst is missing")
    x11, xtst = (ctypes.CDLL(n) for n in names)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    dpy = ctypes.c_void_p(x11.XOpenDisplay(env["DISPLAY"].encode()))
    assert dpy.value
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
    xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def centre_of_colour(width, height, rgb, colour, top):
    """Centre of the pixels of exactly `colour` below row `top`, or None."""
    xs, ys = [], []
    target = bytes(colour)
    for y in range(top, height):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        for x in range(width):
            if row[x * 3:x * 3 + 3] == target:
                xs.append(x)
                ys.append(y)
    return (sum(xs) // len(xs), sum(ys) // len(ys)) if len(xs) > 50 else None


@pytest.mark.parametrize("where", ["environment", "settings file"])
def test_cloud_button_opens_the_deployments_cloud_site(node, where):
    """The empty panel's "Open the cloud" goes to the deployment's
    cloud_web_url, which the launcher hands to the page."""
    if not shutil.which("xwd") or not shutil.which("xwininfo"):
        pytest.skip("xwd or xwininfo is missing (scripts/install-deps.sh installs x11-apps and x11-utils)")
    url = "https://cloud.example.test/start?from=launcher&lang=en"
    if where == "environment":
        node.env["CORVELLE_CLOUD_WEB_URL"] = url
    else:
        (node.dir / "conf" / "settings.yaml").write_text(f'cloud_web_url: "{url}"\n', encoding="utf-8")
    node.env.update(LANGUAGE="en_US", GTK_THEME="Adwaita")
    first = start_first(node, services="[]")
    window, _, left, top, _, _ = wait_for(lambda: (w := x_window(node.env)) and w[1] and w, timeout=30,
                                          what="window shown on ready")
    # The button is the one patch of the accent colour (#2563eb) below the title bar.
    button = wait_for(lambda: centre_of_colour(*xwd_rgb(node.env, window), (0x25, 0x63, 0xEB), 60),
                      timeout=30, interval=0.5, what="the panel's cloud button")
    x_click(node.env, left + button[0], top + button[1])
    wait_for(lambda: node.calls_of("xdg-open"), what="the cloud site opened")
    assert node.calls_of("xdg-open") == [url]
    assert first.poll() is None


# ---- screenshots of the panel ---------------------------------------------

SCREENSHOT_DIR = Path(os.environ.get("CORVELLE_SCREENSHOT_DIR", Path(os.environ.get(
    "CORVELLE_BUILD_DIR", ROOT / "build")) / "launcher-screenshots"))
REFERENCE = Path(__file__).resolve().parent / "data" / "launcher-panel-en-light.png"

THREE_SERVICES = """[
 {"id": 1, "name": "Photos", "service_type_id": 7, "started": 1, "expired_at": 4102444800,
  "subdomain": "photos", "public_addr": "photos.corvelle.cloud"},
 {"id": 2, "name": "Team folder", "service_type_id": 10, "started": 1, "expired_at": 4102444800,
  "subdomain": "team", "public_addr": "team.corvelle.cloud"},
 {"id": 3, "name": "Old backups", "service_type_id": 7, "started": 0, "expired_at": 946684800,
  "subdomain": "old", "public_addr": ""}
]"""


def xwd_rgb(env, window):
    """(width, height, RGB bytes) of a window, from xwd's dump."""
    import struct
    data = subprocess.run(["xwd", "-silent", "-id", window], env=env, capture_output=True,
                          check=True).stdout
    h = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order, bpp, stride, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
    masks = h[14:17]
    assert bpp == 32, bpp
    pixels = data[header_size + 12 * ncolors:]
    order = "<" if byte_order == 0 else ">"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    out = bytearray()
    for y in range(height):
        row = pixels[y * stride:y * stride + width * 4]
        for (value,) in struct.iter_unpack(order + "I", row):
            out += bytes(((value & m) >> s) & 0xFF for m, s in zip(masks, shifts))
    return width, height, bytes(out)


def write_png(path, width, height, rgb):
    import struct
    import zlib
    raw = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def read_png(path):
    """Reads the 8-bit RGB, filter-0 PNGs that write_png makes."""
    import struct
    import zlib
    data = path.read_bytes()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, payload = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", payload[:8])
        elif kind == b"IDAT":
            idat += payload
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    assert all(raw[y * stride] == 0 for y in range(height))
    return width, height, b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))


def shoot(node, services, name, extra_env):
    """Starts a launcher with `services`, shows its window through a second
    launcher's start request, waits until the page stops changing and writes
    the window's picture to SCREENSHOT_DIR/<name>.png."""
    node.env.update(extra_env)
    node.service.services = services
    first = start_first(node, services=services)
    assert node.run(DEEP_LINK)[0] == 0
    window = wait_for(lambda: (w := x_window(node.env)) and w[1] and w, timeout=30, what="window shown")[0]
    previous = None

    def settled():
        nonlocal previous
        shot = xwd_rgb(node.env, window)
        same = shot == previous and len(set(shot[2][i] for i in range(0, len(shot[2]), 997))) > 4
        previous = shot
        return same and shot
    width, height, rgb = wait_for(settled, timeout=30, interval=0.5, what="page painted")
    SCREENSHOT_DIR.mkdir(parents=True, exist_ok=True)
    write_png(SCREENSHOT_DIR / f"{name}.png", width, height, rgb)
    first.send_signal(signal.SIGTERM)
    assert first.wait(10) == 0
    return width, height, rgb


SHOTS = {
    "en-light-three": (THREE_SERVICES, {"LANGUAGE": "en_US", "GTK_THEME": "Adwaita"}),
    "en-light-empty": ("[]", {"LANGUAGE": "en_US", "GTK_THEME": "Adwaita"}),
    "en-dark-three": (THREE_SERVICES, {"LANGUAGE": "en_US", "GTK_THEME": "Adwaita:dark"}),
    "zh-cn-light-three": (THREE_SERVICES, {"LANGUAGE": "zh_CN", "GTK_THEME": "Adwaita"}),
    "zh-cn-dark-empty": ("[]", {"LANGUAGE": "zh_CN", "GTK_THEME": "Adwaita:dark"}),
}


@pytest.mark.parametrize("name", list(SHOTS))
def test_panel_screenshots(node, name):
    if not shutil.which("xwd") or not shutil.which("xwininfo"):
        pytest.skip("xwd or xwininfo is missing (scripts/install-deps.sh installs x11-apps and x11-utils)")
    services, env = SHOTS[name]
    width, height, rgb = shoot(node, services, name, env)
    assert (width, height) == (370, 650)
    if name != "en-light-three":
        return
    if os.environ.get("CORVELLE_UPDATE_REFERENCE"):
        REFERENCE.parent.mkdir(exist_ok=True)
        write_png(REFERENCE, width, height, rgb)
    ref_w, ref_h, ref = read_png(REFERENCE)
    assert (ref_w, ref_h) == (width, height)
    # Compared in 10x10-pixel blocks: glyph shapes and anti-aliasing that
    # differ between machines move few block means (the same panel in Chinese
    # differs in about 2 % of them); a blank page, a lost list or another
    # colour scheme differs in 9 % to 99 %.
    ours, theirs = blocks(rgb, width, height), blocks(ref, width, height)
    changed = sum(abs(a - b) > 16 for a, b in zip(ours, theirs)) / len(ours)
    assert changed < 0.05, f"{changed:.1%} of the panel differs from {REFERENCE.name}"


def blocks(rgb, width, height, size=10):
    """Mean brightness of each size x size block."""
    means = []
    for top in range(0, height - size + 1, size):
        for left in range(0, width - size + 1, size):
            total = sum(sum(rgb[(y * width + left) * 3:(y * width + left + size) * 3])
                        for y in range(top, top + size))
            means.append(total / (size * size * 3))
    return means


def test_xdg_open_of_a_deep_link_reaches_the_running_launcher(node, tmp_path):
    """The desktop entry, registered in a test XDG directory, makes the
    desktop's xdg-open start a second launcher with the link."""
    xdg_open = shutil.which("xdg-open", path=os.defpath + ":/usr/bin")
    if not xdg_open:
        pytest.skip("xdg-open is missing (xdg-utils)")
    entry = (ROOT / "Launcher" / "corvelle-launcher.desktop").read_text()
    entry = entry.replace("/opt/apps/com.vantor.corvelle/file/bin", str(node.dir))
    apps = tmp_path / "xdg-data" / "applications"
    apps.mkdir(parents=True)
    (apps / "corvelle-launcher.desktop").write_text(entry)
    config = tmp_path / "xdg-config"
    config.mkdir()
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/corvellelauncher=corvelle-launcher.desktop\n")
    first = start_first(node)
    wait_for(lambda: "gui main window shown" in log_of(first), timeout=30, what="window shown on ready")
    env = {k: v for k, v in node.env.items() if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION")}
    env.update(XDG_DATA_HOME=str(tmp_path / "xdg-data"), XDG_DATA_DIRS=str(tmp_path / "none"),
               XDG_CONFIG_HOME=str(config))
    subprocess.run([xdg_open, DEEP_LINK], env=env, check=True, timeout=30, capture_output=True)
    posts = [r for r in node.service.requests if r[0] == "POST"]
    assert [(r[1], urllib.parse.parse_qs(r[2].decode())["service_id"]) for r in posts] == [("/start", ["42"])]
    wait_for(lambda: log_of(first).count("gui main window shown") >= 2, what="window shown for byte 2")


def test_log_file_and_marker_file(node):
    import re
    conf = node.dir / "conf" / "service.yaml"
    conf.write_text(conf.read_text().replace("is_logging: false", "is_logging: true"))
    marker = node.root / "cache" / "Corvelle" / "welcome"
    first = start_first(node)
    wait_for(lambda: list(node.dir.glob("vantor-launcher-*.log")), what="log file")
    (log,) = node.dir.glob("vantor-launcher-*.log")
    assert re.fullmatch(r"vantor-launcher-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log", log.name)
    wait_for(lambda: "gui main window shown" in log.read_text(), timeout=30, what="log lines in the file")
    assert log.stat().st_mode & 0o777 == 0o666 & ~current_umask()
    assert marker.read_bytes() == b"welcome"
    first.send_signal(signal.SIGTERM)
    assert first.wait(10) == 0
    # An existing marker is left alone.
    marker.write_text("kept")
    before = node.service.count("GET", "/services")
    second = node.start()
    wait_for(lambda: node.service.count("GET", "/services") > before, timeout=30, what="second start-up")
    assert second.poll() is None
    assert marker.read_text() == "kept"


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
