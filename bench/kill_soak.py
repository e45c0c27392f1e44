#!/usr/bin/env python3
"""Kill loop: SIGKILLs the real Process at a random moment of a write and
checks what the next start finds.

Operations (ROUNDS each, default 50): resource upload (PUT /api/resources),
WebDAV PUT, WebDAV COPY over an existing file, WebDAV MOVE with overwrite of a
file and of a directory tree, and a settings write (PUT /api/settings). Each
round prepares old content, starts the operation, kills Process after a
random delay within the operation's measured duration, starts Process again,
waits for its sweep of leftover temporaries and checks:
  - the target holds the whole old or the whole new content, never a part;
  - MOVE: the data is at exactly one of source and target, or both are as
    they were before;
  - the settings are readable and old or new;
  - no temporary is left below the served directory.

Usage: /usr/bin/python3 bench/kill_soak.py [build-dir]   (default: build)
Not part of CI: it takes a few minutes. Processes are stopped by their PID.
"""
import base64
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
MACHINE = "d" * 32
ROUNDS = int(os.environ.get("SOAK_ROUNDS", "50"))
SUFFIX = ".cloud.test"
FILE_SIZE = 48 << 20
TREE_FILES = 400
TREE_FILE_SIZE = 32 << 10
TEMPORARY = re.compile(r"^\.syncthing\.|^\.davput-.*\.tmp$|^\..*\.part-[0-9a-f]{16}$")


def spawn_listening(cmd, port_file):
    proc = subprocess.Popen(cmd + ["--port-file", str(port_file)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while not (port_file.exists() and port_file.read_text().strip()):
        time.sleep(0.02)
    return proc, port_file.read_text().strip()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def tree_state(path, new_digest, old_digest):
    """'new' or 'old' when the tree holds all files of one version, 'missing'
    when it is not there, else 'mixed'."""
    if not path.exists():
        return "missing"
    if not path.is_dir():
        return "mixed"
    names = sorted(os.listdir(path))
    if names != [f"f{i:04d}" for i in range(TREE_FILES)]:
        return "mixed"
    kinds = {digest(path / n) for n in names}
    if kinds == {new_digest}:
        return "new"
    if kinds == {old_digest}:
        return "old"
    return "mixed"


def file_state(path, new_digest, old_digest):
    if not path.exists():
        return "missing"
    d = digest(path)
    return "new" if d == new_digest else "old" if d == old_digest else "mixed"


def leftovers(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            if TEMPORARY.search(name):
                found.append(os.path.join(dirpath, name))
    return found


class Node:
    def __init__(self, work):
        self.work = work
        self.cloud, port = spawn_listening(
            [str(BUILD / "devcloud" / "devcloud"), "--state", str(work / "state.json"),
             "--listen", "127.0.0.1:0"], work / "cloud-port")
        cloud_url = f"http://127.0.0.1:{port}"
        req = urllib.request.Request(
            f"{cloud_url}/_devcloud/resource/{MACHINE}/services", method="POST",
            data=json.dumps({"service_type_id": 7, "name": "soak", "subdomain": "soak"}).encode(),
            headers={"Content-Type": "application/json"})
        service_id = json.loads(urllib.request.urlopen(req).read())["id"]
        install = work / "install"
        install.mkdir()
        shutil.copy2(BUILD / "Process" / "Process", install / "Process")
        (work / "machine-id").write_text(MACHINE + "\n")
        self.env = dict(os.environ, CORVELLE_MACHINE_ID_FILE=str(work / "machine-id"),
                        CORVELLE_CLOUD_API_URL=cloud_url, CORVELLE_RELAY_ENDPOINTS="",
                        CORVELLE_CLOUD_DOMAIN_SUFFIX=SUFFIX,
                        CORVELLE_ADMIN_PASSWORD="soak-password")
        self.install = install
        self.args = [str(install / "Process"), str(service_id), str(work / "data"),
                     str(work / "db")]
        self.serve = work / "data" / ("soak" + SUFFIX)
        self.proc = None
        self.port = None
        self.token = None
        self.log_path = work / "process.log"

    def start(self):
        """Starts Process and waits until it listens and has swept."""
        log = open(self.log_path, "w")
        self.listening_since = None
        self.proc = subprocess.Popen(self.args, env=self.env, cwd=self.install,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.log_path.read_text()
            m = re.search(r"Listening on \S*:(\d+)", text)
            if m and self.listening_since is None:
                self.listening_since = time.monotonic()
            # The sweep of leftovers runs in the background; a build without
            # it is given a few seconds.
            if m and ("swept temporaries" in text or
                      time.monotonic() - self.listening_since > 5):
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                raise SystemExit(f"Process ended: {text}")
            time.sleep(0.01)
        else:
            raise SystemExit("Process did not start: " + self.log_path.read_text())
        status, body = self.request("POST", "/api/login",
                                    json.dumps({"username": "admin",
                                                "password": "soak-password"}))
        assert status == 200, body
        self.token = body.decode()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, 9)
        if self.proc:
            self.proc.wait()

    def request(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def auth(self):
        return {"X-Auth": self.token}

    def dav(self):
        return {"Authorization": "Basic " + base64.b64encode(b"soak:dav-pw").decode()}

    def stop(self):
        self.kill()
        if self.cloud.poll() is None:
            self.cloud.kill()
            self.cloud.wait()


class Soak:
    def __init__(self, node):
        self.node = node
        self.new = os.urandom(FILE_SIZE)
        self.old = os.urandom(FILE_SIZE)
        self.new_digest = hashlib.sha256(self.new).hexdigest()
        self.old_digest = hashlib.sha256(self.old).hexdigest()
        self.tree_new = os.urandom(TREE_FILE_SIZE)
        self.tree_old = os.urandom(TREE_FILE_SIZE)
        self.tree_new_digest = hashlib.sha256(self.tree_new).hexdigest()
        self.tree_old_digest = hashlib.sha256(self.tree_old).hexdigest()

    # Each operation: prepare() on disk, run() the request (in a thread),
    # check() after the restart, returning an empty text when sound.

    def write_file(self, rel, data):
        path = self.node.serve / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.parent / "prepare.partial"
        tmp.write_bytes(data)
        os.replace(tmp, path)

    def write_tree(self, rel, data):
        path = self.node.serve / rel
        if path.exists():
            shutil.rmtree(path)
        path.mkdir(parents=True)
        for i in range(TREE_FILES):
            (path / f"f{i:04d}").write_bytes(data)

    def ops(self):
        n = self.node
        serve = n.serve

        def upload():
            return n.request("PUT", "/api/resources/up/target.bin", self.new, n.auth())

        def dav_put():
            return n.request("PUT", "/sync/dav/target.bin", self.new, n.dav())

        def copy():
            return n.request("COPY", "/sync/copy/src.bin", None,
                             {**n.dav(), "Destination": "/sync/copy/dst.bin", "Overwrite": "T"})

        def move_file():
            return n.request("MOVE", "/sync/move/src.bin", None,
                             {**n.dav(), "Destination": "/sync/move/dst.bin", "Overwrite": "T"})

        def move_tree():
            return n.request("MOVE", "/sync/mvtree/src", None,
                             {**n.dav(), "Destination": "/sync/mvtree/dst", "Overwrite": "T"})

        def settings_write():
            status, body = n.request("GET", "/api/settings", None, n.auth())
            data = json.loads(body)
            data["shell"] = ["new-" + str(self.round)]
            return n.request("PUT", "/api/settings", json.dumps(data), n.auth())

        def files_state(src_rel, dst_rel):
            return (file_state(serve / src_rel, self.new_digest, self.old_digest),
                    file_state(serve / dst_rel, self.new_digest, self.old_digest))

        def check_target(rel):
            state = file_state(serve / rel, self.new_digest, self.old_digest)
            return "" if state in ("new", "old") else f"target {state}"

        def check_copy():
            src, dst = files_state("copy/src.bin", "copy/dst.bin")
            if src != "new":
                return f"source {src}"
            return "" if dst in ("new", "old") else f"target {dst}"

        def check_move(src, dst):
            if (src, dst) in (("missing", "new"), ("new", "old")):
                return ""
            return f"source {src}, target {dst}"

        def check_settings():
            status, body = n.request("GET", "/api/settings", None, n.auth())
            if status != 200:
                return f"settings answer {status}"
            shell = json.loads(body).get("shell")
            if shell not in (["old"], ["new-" + str(self.round)]):
                return f"settings shell {shell}"
            return ""

        def prepare_settings():
            status, body = n.request("GET", "/api/settings", None, n.auth())
            data = json.loads(body)
            data["shell"] = ["old"]
            assert n.request("PUT", "/api/settings", json.dumps(data), n.auth())[0] == 200

        return [
            ("resource upload", lambda: self.write_file("up/target.bin", self.old), upload,
             lambda: check_target("up/target.bin")),
            ("WebDAV PUT", lambda: self.write_file("dav/target.bin", self.old), dav_put,
             lambda: check_target("dav/target.bin")),
            ("WebDAV COPY over a file",
             lambda: (self.write_file("copy/src.bin", self.new),
                      self.write_file("copy/dst.bin", self.old)), copy, check_copy),
            ("WebDAV MOVE over a file",
             lambda: (self.write_file("move/src.bin", self.new),
                      self.write_file("move/dst.bin", self.old)), move_file,
             lambda: check_move(*files_state("move/src.bin", "move/dst.bin"))),
            ("WebDAV MOVE over a tree",
             lambda: (self.write_tree("mvtree/src", self.tree_new),
                      self.write_tree("mvtree/dst", self.tree_old)), move_tree,
             lambda: check_move(
                 tree_state(serve / "mvtree/src", self.tree_new_digest, self.tree_old_digest),
                 tree_state(serve / "mvtree/dst", self.tree_new_digest, self.tree_old_digest))),
            ("settings write", prepare_settings, settings_write, check_settings),
        ]

    def run(self):
        n = self.node
        self.round = 0
        n.start()
        assert n.request("POST", "/api/sync-settings",
                         json.dumps({"username": "soak", "password": "dav-pw"}), n.auth())[0] == 200
        assert n.request("POST", "/api/sync-enable", "", n.auth())[0] == 200
        results = []
        for name, prepare, op, check in self.ops():
            # The operation's duration, from a few rounds without a kill.
            durations = []
            for _ in range(3):
                prepare()
                t0 = time.perf_counter()
                status, _ = op()
                durations.append(time.perf_counter() - t0)
                assert status in (200, 201, 204), (name, status)
                problem = check()
                assert not problem, (name, problem)
            span = max(durations) * 1.2
            bad = leftover_count = mid = 0
            examples = []
            for self.round in range(1, ROUNDS + 1):
                prepare()
                answered = []

                def send():
                    try:
                        answered.append(op()[0])
                    except Exception:  # the connection dies with Process
                        pass
                thread = threading.Thread(target=send)
                thread.start()
                time.sleep(random.uniform(0, span))
                n.kill()
                thread.join()
                if not answered:
                    mid += 1
                n.start()
                left = leftovers(n.serve)
                leftover_count += len(left)
                problem = check()
                if problem:
                    bad += 1
                    if len(examples) < 3:
                        examples.append(f"round {self.round}: {problem}")
                if left and len(examples) < 3:
                    examples.append(f"round {self.round}: left {left[:2]}")
            results.append((name, ROUNDS, mid, bad, leftover_count, examples,
                            sum(durations) / len(durations)))
            print(f"{name:26} rounds {ROUNDS:3}  killed mid-operation {mid:3}  "
                  f"bad outcomes {bad:3}  leftover temporaries {leftover_count:3}  "
                  f"(operation takes {1000 * sum(durations) / len(durations):.0f} ms)",
                  flush=True)
            for e in examples:
                print("    " + e, flush=True)
        return results


def main():
    if not (BUILD / "Process" / "Process").exists():
        raise SystemExit(f"{BUILD}/Process/Process is missing: build first")
    work = Path(tempfile.mkdtemp(prefix="corvelle-kill-soak-"))
    node = Node(work)
    try:
        results = Soak(node).run()
    finally:
        node.stop()
        shutil.rmtree(work, ignore_errors=True)
    bad = sum(r[3] for r in results)
    left = sum(r[4] for r in results)
    print(f"total: bad outcomes {bad}, leftover temporaries {left}")
    return 1 if bad or left else 0


if __name__ == "__main__":
    sys.exit(main())
