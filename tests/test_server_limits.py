"""The file server against hostile clients: stalled and idle connections,
descriptor exhaustion, password guessing and broken request bodies.

The client time-outs are shortened through CORVELLE_HTTP_TIMEOUT_MS."""
import base64
import gzip
import io
import json
import os
import resource
import socket
import tarfile
import time
import zlib

import pytest

from conftest import http
from test_process import SUFFIX, proc_node  # noqa: F401 (fixture)

TIMEOUT_MS = 1500
STALLED = 70  # more than the 64 handlers that may work at once
PASSWORD = "admin-pass-1"


def start(proc_node, subdomain, timeout_ms=TIMEOUT_MS, preexec_fn=None):
    proc_node.env["CORVELLE_HTTP_TIMEOUT_MS"] = str(timeout_ms)
    run = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": subdomain},
                                  preexec_fn=preexec_fn)
    return run, run.port()


def post_login(port, username, password, headers=None, timeout=10):
    return http("POST", f"http://127.0.0.1:{port}/api/login",
                json.dumps({"username": username, "password": password}), headers, timeout)


def token_of(port):
    status, body, _ = post_login(port, "admin", PASSWORD)
    assert status == 200, body
    return body.decode()


def send(port, data, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    if data:
        s.sendall(data)
    return s


def read_head(s, timeout=10):
    s.settimeout(timeout)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return head


def drained_to_end(s, deadline):
    """True when the server closed the connection before the deadline (what
    it still had in flight is read and dropped)."""
    while True:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        if not data:
            return True


def enable_webdav(port, token):
    auth = {"X-Auth": token}
    base = f"http://127.0.0.1:{port}"
    assert http("POST", base + "/api/sync-settings", '{"username":"dav","password":"secret"}',
                auth)[0] == 200
    assert http("POST", base + "/api/sync-enable", "", auth)[0] == 200


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# Each kind opens one stalled connection: its request has reached a handler,
# which then waits for the client.
def stalled_upload(port, token, i):
    return send(port, (f"POST /api/resources/up-{i}.bin HTTP/1.1\r\nHost: x\r\nX-Auth: {token}\r\n"
                       "Content-Length: 10000000\r\n\r\n").encode() + b"u" * 1000)


def stalled_download(port, token, i):
    # A small receive buffer, never read: the answer stops moving.
    return send(port, f"GET /api/raw/big.bin HTTP/1.1\r\nHost: x\r\nX-Auth: {token}\r\n\r\n"
                .encode(), rcvbuf=4096)


def stalled_login(port, token, i):
    return send(port, b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n"
                      b'{"username": "adm')


def stalled_console(port, token, i):
    s = send(port, (f"GET /api/command/ HTTP/1.1\r\nHost: x\r\nX-Auth: {token}\r\n"
                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    assert read_head(s).startswith(b"HTTP/1.1 101")
    return s  # and never says which command to run


def stalled_webdav_put(port, token, i):
    return send(port, (f"PUT /sync/put-{i}.bin HTTP/1.1\r\nHost: x\r\n"
                       f"Authorization: {basic('dav', 'secret')}\r\n"
                       "Content-Length: 10000000\r\n\r\n").encode() + b"w" * 1000)


def slow_upload_completes(port, token):
    """An upload that takes several time-outs in all, but never pauses for one."""
    pieces = [bytes([65 + i]) * 1024 for i in range(8)]
    s = send(port, (f"POST /api/resources/slow.bin HTTP/1.1\r\nHost: x\r\nX-Auth: {token}\r\n"
                    f"Content-Length: {len(pieces) * 1024}\r\n\r\n").encode())
    for piece in pieces:
        time.sleep(TIMEOUT_MS / 1000 / 3)
        s.sendall(piece)
    head = read_head(s)
    s.close()
    assert head.startswith(b"HTTP/1.1 200"), head
    return b"".join(pieces)


@pytest.mark.parametrize("kind", [stalled_upload, stalled_download, stalled_login,
                                  stalled_console, stalled_webdav_put],
                         ids=["upload", "download", "login", "console", "webdav-put"])
def test_stalled_clients_do_not_lock_others_out_and_are_closed(proc_node, kind):
    run, port = start(proc_node, "stall")
    token = token_of(port)
    serve = proc_node.data / ("stall" + SUFFIX)
    (serve / "big.bin").write_bytes(os.urandom(1 << 20) * 32)
    enable_webdav(port, token)

    opened = time.monotonic()
    stalled = [kind(port, token, i) for i in range(STALLED)]
    time.sleep(0.3)  # their handlers are running and waiting
    # Another request, one that needs a handler of its own, still answers.
    assert post_login(port, "admin", PASSWORD, timeout=5)[0] == 200

    # The stalled connections end once they have been silent for the time-out.
    time.sleep(max(0.0, opened + TIMEOUT_MS / 1000 + 1 - time.monotonic()))
    deadline = time.monotonic() + 8
    still_open = [i for i, s in enumerate(stalled) if not drained_to_end(s, deadline)]
    assert still_open == []
    for s in stalled:
        s.close()

    if kind is stalled_upload:
        content = slow_upload_completes(port, token)
        assert (serve / "slow.bin").read_bytes() == content


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy_share(pid, seconds=1.0):
    """Share of one processor that the process used over `seconds`."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def test_stalled_archive_downloads_stop_compressing_and_leave_room(proc_node):
    # tar.gz is compressed on threads shared by every download: clients that
    # stop reading hold only their few blocks in flight, and others are
    # still served.
    run, port = start(proc_node, "archives", timeout_ms=60000)
    token = token_of(port)
    serve = proc_node.data / ("archives" + SUFFIX)
    (serve / "big").mkdir()
    (serve / "big" / "noise.bin").write_bytes(os.urandom(1 << 20) * 64)
    (serve / "small" / "sub").mkdir(parents=True)
    files = {"small/a.txt": b"hello archive " * 50000, "small/sub/b.bin": os.urandom(300000),
             "small/empty": b""}
    for name, content in files.items():
        (serve / name).write_bytes(content)
    stalled = [send(port, f"GET /api/raw/big/?algo=targz HTTP/1.1\r\nHost: x\r\n"
                          f"X-Auth: {token}\r\n\r\n".encode(), rcvbuf=4096) for _ in range(8)]
    deadline = time.monotonic() + 20
    while busy_share(run.proc.pid, 0.5) > 0.1:  # what fits in the buffers is made
        assert time.monotonic() < deadline, "still compressing for clients that read nothing"

    status, body, _ = http("GET", f"http://127.0.0.1:{port}/api/raw/small/?algo=targz",
                           headers={"X-Auth": token}, timeout=30)
    assert status == 200
    data = gzip.decompress(body)  # checks the CRC and the length
    assert zlib.decompressobj(wbits=31).decompress(body) == data  # a single member
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        got = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    assert got == files

    for s in stalled:
        s.close()
    assert busy_share(run.proc.pid, 1.0) < 0.3


@pytest.fixture
def many_descriptors():
    """Lets the test itself hold a few thousand sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 3000:
        pytest.skip(f"the hard descriptor limit ({hard}) is too low for this test")
    resource.setrlimit(resource.RLIMIT_NOFILE, (3000, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def file_limit(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def idle_connections(port, count):
    return [send(port, b"") for _ in range(count)]


def test_idle_connections_beyond_the_usual_soft_limit(proc_node, many_descriptors):
    # The usual soft limit of 1,024 with room above it: Process raises it.
    run, port = start(proc_node, "idle", timeout_ms=60000, preexec_fn=file_limit(1024, 2048))
    idle = idle_connections(port, 1100)
    try:
        assert post_login(port, "admin", PASSWORD, timeout=5)[0] == 200
        assert busy_share(run.proc.pid) < 0.3
    finally:
        for s in idle:
            s.close()


def test_out_of_descriptors_the_server_waits_and_recovers(proc_node, many_descriptors):
    # No room above the limit: accepting fails until idle connections close.
    run, port = start(proc_node, "full", preexec_fn=file_limit(256, 256))
    idle = idle_connections(port, 300)
    try:
        time.sleep(0.3)
        assert busy_share(run.proc.pid) < 0.3  # no spinning on the failing accept
        # Idle connections close after the time-out and make room.
        assert post_login(port, "admin", PASSWORD, timeout=15)[0] == 200
    finally:
        for s in idle:
            s.close()


def login_attempt(port, password, headers=None):
    return post_login(port, "admin", password, headers)


def webdav_attempt(port, password, headers=None):
    return http("PROPFIND", f"http://127.0.0.1:{port}/sync/",
                headers={"Authorization": basic("dav", password), "Depth": "0",
                         **(headers or {})})


@pytest.mark.parametrize("attempt,refused,accepted", [
    (login_attempt, 403, 200),
    (webdav_attempt, 401, 207),
], ids=["login", "webdav"])
def test_failed_sign_ins_of_a_name_are_slowed_down(proc_node, attempt, refused, accepted):
    run, port = start(proc_node, "guess")
    enable_webdav(port, token_of(port))
    password = PASSWORD if attempt is login_attempt else "secret"
    for _ in range(5):
        assert attempt(port, "wrong")[0] == refused
    status, _, headers = attempt(port, "wrong")
    assert status == 429
    wait = int(headers["Retry-After"])
    assert wait >= 1
    # While held back, not even the right password is checked.
    assert attempt(port, password)[0] == 429
    time.sleep(wait)
    assert attempt(port, password)[0] == accepted
    # Success starts the name's count again.
    assert attempt(port, "wrong")[0] == refused


def test_failed_logins_from_one_visitor_address_are_slowed_down(proc_node):
    run, port = start(proc_node, "addr")
    # Loopback is the tunnel: the relay's X-Forwarded-For entry is the visitor.
    guesser = {"X-Forwarded-For": "203.0.113.5"}
    for i in range(10):  # unknown names count too
        assert post_login(port, f"nobody-{i}", "wrong", guesser)[0] == 403
    status, _, headers = post_login(port, "admin", PASSWORD, guesser)
    assert status == 429 and int(headers["Retry-After"]) >= 1
    # The last entry is the one the relay added; others may be made up.
    assert post_login(port, "admin", PASSWORD,
                      {"X-Forwarded-For": "203.0.113.5, 198.51.100.7"})[0] == 200
    # Without the header all visitors share one address: it is not held back.
    assert post_login(port, "admin", PASSWORD)[0] == 200


@pytest.mark.parametrize("method,path", [
    ("POST", "/api/resources/new.txt"),
    ("PUT", "/api/resources/old.txt"),
    ("POST", "/api/login"),
    ("PUT", "/sync/dav.txt"),
])
def test_bad_chunk_size_answers_400(proc_node, method, path):
    run, port = start(proc_node, "chunk")
    token = token_of(port)
    enable_webdav(port, token)
    (proc_node.data / ("chunk" + SUFFIX) / "old.txt").write_text("old")
    s = send(port, (f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-Auth: {token}\r\n"
                    f"Authorization: {basic('dav', 'secret')}\r\n"
                    "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n").encode())
    head = read_head(s)
    s.close()
    assert head.split(b"\r\n")[0] == b"HTTP/1.1 400 Bad Request"
