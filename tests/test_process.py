"""Process end to end: the real program against the stand-in cloud."""
import json
import re
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

from conftest import Node, binary, http, wait_for

MACHINE = "0123456789abcdef0123456789abcdef"
SUFFIX = ".cloud.test"


class ProcessRun:
    """Process started directly, as Service starts it, with its output kept."""

    def __init__(self, node, service_id, admin_password="admin-pass-1"):
        self.node = node
        self.log_path = node.root / f"process-{service_id}.log"
        env = dict(node.env, CORVELLE_CLOUD_DOMAIN_SUFFIX=SUFFIX, CORVELLE_RELAY_ENDPOINTS="")
        if admin_password is not None:
            env["CORVELLE_ADMIN_PASSWORD"] = admin_password
        self.env = env
        self.args = [str(node.install / "Process"), str(service_id), str(node.data), str(node.db)]
        self.proc = None

    def start(self, preexec_fn=None):
        self.out = open(self.log_path, "w")
        self.proc = subprocess.Popen(self.args, env=self.env, cwd=self.node.install,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.out,
                                     preexec_fn=preexec_fn)
        return self

    def run(self, timeout=10):
        return subprocess.run(self.args, env=self.env, cwd=self.node.install,
                              capture_output=True, text=True, timeout=timeout)

    def log(self):
        return self.log_path.read_text()

    def port(self):
        def listening():
            if self.proc.poll() is not None:
                raise AssertionError(f"Process exited with {self.proc.returncode}: {self.log()}")
            m = re.search(r'Listening on \[::\]:(\d+)|Listening on [0-9.]+:(\d+)', self.log())
            return m and (m.group(1) or m.group(2))
        return int(wait_for(listening, timeout=15, what="Process listening"))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


@pytest.fixture
def proc_node(tmp_path, devcloud):
    node = Node(tmp_path / "node", devcloud.url, machine=MACHINE)
    import shutil
    shutil.copy2(binary("Process", "Process"), node.install / "Process")
    devcloud.add_resource(MACHINE)
    runs = []

    def start(record, preexec_fn=None, **kw):
        rec = devcloud.add_service(MACHINE, record)
        run = ProcessRun(node, rec["id"], **kw).start(preexec_fn)
        runs.append(run)
        return run
    node.start_process = start
    node.process_run = lambda sid, **kw: ProcessRun(node, sid, **kw)
    yield node
    for run in runs:
        run.stop()


def login(base, password="admin-pass-1"):
    status, token, _ = http("POST", base + "/api/login",
                            json.dumps({"username": "admin", "password": password}))
    assert status == 200, token
    return token.decode()


def test_basic_service_serves_its_api(proc_node, devcloud):
    run = proc_node.start_process({"service_type_id": 7, "name": "My files", "subdomain": "box"})
    base = f"http://127.0.0.1:{run.port()}"
    token = login(base)
    auth = {"X-Auth": token}

    status, body, _ = http("GET", base + "/api/service", headers=auth)
    assert status == 200
    record = json.loads(body)
    assert (record["name"], record["subdomain"], record["service_type_id"]) == ("My files", "box", 7)

    status, body, _ = http("GET", base + "/api/serve-path", headers=auth)
    serve = proc_node.data / ("box" + SUFFIX)
    assert json.loads(body) == str(serve).split("/")[1:]
    assert serve.is_dir()

    status, body, _ = http("GET", base + "/api/sync-settings", headers={**auth, "Host": "box.example"})
    assert json.loads(body) == {"username": "", "password": "", "address": "box.example/sync",
                                "enable": False}
    assert http("POST", base + "/api/sync-settings", '{"username":"u","password":"p"}',
                auth)[0] == 200
    assert http("POST", base + "/api/sync-enable", "", auth)[0] == 200
    assert json.loads(http("GET", base + "/api/sync-settings", headers=auth)[1])["enable"] is True
    assert http("POST", base + "/api/sync-settings", "{bad", auth)[0] == 400

    # A peer id that names no sync peer: success and no cloud request.
    before = len(devcloud.requests())
    assert http("POST", base + "/api/syncthing-pause", '{"id": 12345}', auth)[0] == 200
    assert len(devcloud.requests()) == before

    # The token's claims describe the service.
    payload = token.split(".")[1]
    import base64
    claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    assert claims["user"]["service_name"] == "My files"
    assert claims["user"]["service_type"] == 7


def test_first_run_password_is_generated_into_a_private_file(proc_node):
    run = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": "gen"},
                                  admin_password=None)
    base = f"http://127.0.0.1:{run.port()}"
    secret = proc_node.db / "gen.db.admin-password"
    assert secret.stat().st_mode & 0o777 == 0o600
    password = secret.read_text().strip()
    assert password not in run.log()
    assert str(secret) in run.log()
    login(base, password)


def test_second_process_for_a_running_service_fails_on_the_database_lock(proc_node):
    first = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": "once"})
    base = f"http://127.0.0.1:{first.port()}"
    import time
    started = time.monotonic()
    second = proc_node.process_run(first.args[1]).run(timeout=15)
    waited = time.monotonic() - started
    assert second.returncode != 0
    assert "could not open the database" in second.stdout + second.stderr
    assert waited >= 1.0  # it waited out the lock before giving up
    login(base)  # the first one still serves


def test_legacy_directory_is_renamed_and_database_reused(proc_node):
    legacy = proc_node.data / "old"
    legacy.mkdir(parents=True)
    (legacy / "keep.txt").write_text("kept")
    run = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": "old"})
    base = f"http://127.0.0.1:{run.port()}"
    assert (proc_node.data / ("old" + SUFFIX) / "keep.txt").read_text() == "kept"
    assert not legacy.exists()
    login(base)
    assert (proc_node.db / "old.db").stat().st_mode & 0o777 == 0o600

    # A second Process for the same service cannot take the database.
    second = proc_node.process_run(run.args[1]).run(timeout=15)
    assert second.returncode == 1
    assert "could not open the database" in second.stdout + second.stderr


@pytest.mark.parametrize("record,message", [
    ({"service_type_id": 1, "subdomain": "x"}, "invalid service type id=1"),
    ({"service_type_id": 8, "subdomain": "x"}, "invalid service type id=8"),
])
def test_invalid_types_are_fatal(proc_node, devcloud, record, message):
    rec = devcloud.add_service(MACHINE, record)
    result = proc_node.process_run(rec["id"]).run()
    assert result.returncode == 1
    assert message in result.stdout + result.stderr


def test_too_few_arguments_print_usage(proc_node):
    result = subprocess.run([str(proc_node.install / "Process"), "1", "data"],
                            capture_output=True, text=True, env=proc_node.env)
    assert result.returncode == 2
    assert "usage" in result.stderr


def test_options_on_the_root_answers_as_the_webdav_server(proc_node):
    # Windows' "Map network drive" asks OPTIONS / (without credentials) first.
    run = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": "mapdrive"})
    base = f"http://127.0.0.1:{run.port()}"
    auth = {"X-Auth": login(base)}
    assert http("POST", base + "/api/sync-settings", '{"username":"u","password":"p"}',
                auth)[0] == 200
    assert http("POST", base + "/api/sync-enable", "", auth)[0] == 200
    status, body, root = http("OPTIONS", base + "/")
    assert (status, body) == (200, b"")
    status, _, dav = http("OPTIONS", base + "/sync/")
    assert status == 200
    for name in ("DAV", "Allow", "MS-Author-Via"):
        assert root.get(name) and root.get(name) == dav.get(name), name
    assert http("POST", base + "/")[0] == 404


def png(width, height):
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" +
                    b"".join(bytes([x % 256, y % 256, 128]) for x in range(width))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def test_thumbnails_are_cached_beside_the_database(proc_node):
    run = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": "pics"})
    base = f"http://127.0.0.1:{run.port()}"
    auth = {"X-Auth": login(base)}
    (proc_node.data / ("pics" + SUFFIX) / "photo.png").write_bytes(png(400, 200))
    status, body, headers = http("GET", base + "/api/thumb/photo.png?size=128", headers=auth)
    assert status == 200, body
    assert headers["Content-Type"] == "image/webp" and body.startswith(b"RIFF")
    cache = proc_node.db / "pics.thumbs"
    assert [p.suffix for p in cache.iterdir()] == [".webp"]
    assert cache.stat().st_mode & 0o777 == 0o700
    etag = next(v for k, v in headers.items() if k.lower() == "etag")
    status, _, _ = http("GET", base + "/api/thumb/photo.png?size=128",
                        headers={**auth, "If-None-Match": etag})
    assert status == 304


def test_legacy_type_carries_its_webdav_account_over(proc_node, devcloud):
    old = json.dumps({"username": "olduser", "password": "oldpw"})
    run = proc_node.start_process({"service_type_id": 3, "name": "n", "subdomain": "leg",
                                   "old_user_data": old})
    base = f"http://127.0.0.1:{run.port()}"
    token = login(base)
    settings = json.loads(http("GET", base + "/api/sync-settings", headers={"X-Auth": token})[1])
    assert (settings["username"], settings["password"]) == ("olduser", "oldpw")


def test_legacy_type_with_broken_account_data_is_fatal(proc_node, devcloud):
    rec = devcloud.add_service(MACHINE, {"service_type_id": 2, "subdomain": "brk",
                                         "old_user_data": "not json"})
    result = proc_node.process_run(rec["id"]).run()
    assert result.returncode == 1
    assert "unmarshal response body json error" in result.stdout + result.stderr


class _ServiceStandIn(BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        _ServiceStandIn.seen.append((self.path, self.headers.get("X-Forwarded-For"),
                                     self.headers.get("Connection")))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"reloaded")

    def log_message(self, *args):
        pass


def test_sync_service_relays_reload_to_service(proc_node):
    server = HTTPServer(("127.0.0.1", 0), _ServiceStandIn)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        (proc_node.install / "port").write_text(str(server.server_address[1]))
        run = proc_node.start_process({"service_type_id": 5, "name": "s", "subdomain": "syncbox"})
        base = f"http://127.0.0.1:{run.port()}"
        status, body, _ = http("GET", base + "/syncthing/reload?x=1")
        assert (status, body) == (200, b"reloaded")
        assert _ServiceStandIn.seen[-1][0] == "/syncthing/reload?x=1"
        assert _ServiceStandIn.seen[-1][1] == "127.0.0.1"
        token = login(base)
        # No WebDAV account routes for a sync service.
        assert http("GET", base + "/api/sync-settings", headers={"X-Auth": token})[0] != 200
        server.shutdown()
        server.server_close()
        assert http("GET", base + "/syncthing/reload")[0] == 502
    finally:
        server.server_close()
