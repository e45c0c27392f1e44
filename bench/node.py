#!/usr/bin/env python3
"""A node as deployed, for the benchmark scripts: the stand-in cloud on
loopback with one file service (type 7), the real Process serving it and,
with --relay, the stand-in relay with Process's tunnel connected to it.

Run in the background by a script; once everything answers it writes
KEY=VALUE lines to the info file (for `source`), then waits. SIGTERM or
SIGINT stops what it started, by PID, and removes the work directory:

  BENCH_PROCESS_PID  Process's PID (for memory figures)
  BENCH_URL          Process's own address, http://127.0.0.1:PORT
  BENCH_TOKEN        a sign-in token of "admin" (for X-Auth)
  BENCH_PASSWORD     the password of "admin"
  BENCH_FILES        the folder the service serves (create test data there)
  BENCH_DAV_USER, BENCH_DAV_PASSWORD   WebDAV account, enabled (/sync/)
  with --relay:
  BENCH_RELAY_PORT   the relay's visitor port; send "Host: $BENCH_HOST"
  BENCH_HOST         the service's host name at the relay
  BENCH_RELAY_PID    the relay's PID
  BENCH_CERTS        the certificates made by devcloud/make-relay-certs.sh
                     (relay.pem and relay.key name 127.0.0.1; ca.pem)

Usage: bench/node.py BUILD-DIR INFO-FILE [--relay]

Python benches import the Node class instead.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from process_bench import spawn_listening
from proctree import kill_tree

ROOT = Path(__file__).resolve().parent.parent
MACHINE = "c" * 32
SUFFIX = ".bench.test"
PASSWORD = "bench-password"


def call(method, url, body=None, headers=None):
    req = urllib.request.Request(url, method=method, headers=headers or {},
                                 data=None if body is None else body.encode())
    with urllib.request.urlopen(req, timeout=30) as answer:
        return answer.read().decode()


class Node:
    """The stand-in cloud with one file service `subdomain`, and the command
    that runs its Process. `files` is the folder the service shows."""

    def __init__(self, build, work, subdomain="bench", relay=False):
        self.work = Path(work)
        self.relay = self.proc = self.base = None
        self.cloud, cloud_port = spawn_listening(
            [str(Path(build) / "devcloud" / "devcloud"), "--state", str(self.work / "state.json"),
             "--listen", "127.0.0.1:0"], self.work / "cloud-port")
        try:
            self._register(build, subdomain, cloud_port)
            if relay:
                self._start_relay(build, subdomain)
        except BaseException:
            self.stop()
            raise

    def _register(self, build, subdomain, cloud_port):
        cloud_url = f"http://127.0.0.1:{cloud_port}"
        req = urllib.request.Request(
            f"{cloud_url}/_devcloud/resource/{MACHINE}/services", method="POST",
            data=json.dumps({"service_type_id": 7, "name": subdomain,
                             "subdomain": subdomain}).encode(),
            headers={"Content-Type": "application/json"})
        service_id = json.loads(urllib.request.urlopen(req).read())["id"]
        install = self.work / "install"
        install.mkdir()
        shutil.copy2(Path(build) / "Process" / "Process", install / "Process")
        # As installed: the web front end below the working directory.
        (install / "frontend").mkdir()
        (install / "frontend" / "dist").symlink_to(ROOT / "frontend" / "dist")
        (self.work / "machine-id").write_text(MACHINE + "\n")
        self.env = dict(os.environ, CORVELLE_MACHINE_ID_FILE=str(self.work / "machine-id"),
                        CORVELLE_CLOUD_API_URL=cloud_url, CORVELLE_RELAY_ENDPOINTS="",
                        CORVELLE_CLOUD_DOMAIN_SUFFIX=SUFFIX, CORVELLE_ADMIN_PASSWORD=PASSWORD)
        self.install = install
        self.args = [str(install / "Process"), str(service_id), str(self.work / "data"),
                     str(self.work / "db")]
        self.files = self.work / "data" / (subdomain + SUFFIX)

    def _start_relay(self, build, subdomain):
        """The stand-in relay, and Process's tunnel pointed at it; sets
        relay_port (visitors), host (the service's name there) and certs."""
        self.certs = self.work / "certs"
        subprocess.run([str(ROOT / "devcloud" / "make-relay-certs.sh"), str(self.certs)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.relay, ports = spawn_listening(
            [str(Path(build) / "devcloud" / "corvelle-devrelay"), "--state",
             str(self.work / "state.json"), "--cert", str(self.certs / "relay.pem"), "--key",
             str(self.certs / "relay.key"), "--ca", str(self.certs / "ca.pem"), "--tunnel",
             "127.0.0.1:0", "--visitors", "127.0.0.1:0"], self.work / "relay-ports")
        tunnel_port, self.relay_port = ports.split()
        self.host = f"{subdomain}.localhost"
        self.env.update(CORVELLE_RELAY_ENDPOINTS=f"127.0.0.1:{tunnel_port}",
                        CORVELLE_RELAY_CA_FILE=str(self.certs / "ca.pem"),
                        CORVELLE_TUNNEL_CERT_FILE=str(self.certs / "node.pem"),
                        CORVELLE_TUNNEL_KEY_FILE=str(self.certs / "node.key"))

    def wait_for_tunnel(self, token):
        """Waits until the relay answers for the service (502 until the
        tunnel is up)."""
        deadline = time.monotonic() + 20
        while True:
            try:
                call("GET", f"http://127.0.0.1:{self.relay_port}/api/resources/",
                     headers={"Host": self.host, "X-Auth": token})
                return
            except urllib.error.HTTPError as e:
                if e.code != 502 or time.monotonic() > deadline:
                    raise SystemExit(f"the tunnel did not come up: {e}")
            time.sleep(0.1)

    def start(self):
        """Starts Process and waits until it listens; sets proc and base."""
        p = subprocess.Popen(self.args, env=self.env, cwd=self.install, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        for line in p.stdout:
            if "Listening on" in line:
                addr = line.rsplit("Listening on", 1)[1].strip().split()[0].strip('"')
                port = addr.rsplit(":", 1)[1]
                threading.Thread(target=p.stdout.read, daemon=True).start()
                self.proc = p
                self.base = f"http://127.0.0.1:{port}"
                return
        p.wait()
        raise SystemExit("Process ended before listening")

    def login(self):
        """A token of the administrator, for X-Auth."""
        return call("POST", self.base + "/api/login",
                    json.dumps({"username": "admin", "password": PASSWORD}))

    def stop_process(self):
        if self.proc:
            kill_tree(self.proc)
            self.proc = None

    def stop(self):
        self.stop_process()
        for p in (self.relay, self.cloud):
            if p:
                kill_tree(p)
        self.relay = self.cloud = None


def main():
    build, info = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    relay_wanted = "--relay" in sys.argv[3:]
    work = Path(tempfile.mkdtemp(prefix="corvelle-bench-node-"))
    work.chmod(0o755)  # peers' workers (nginx, apache) read test data as other users
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    node = None
    try:
        node = Node(build, work, relay=relay_wanted)
        node.start()
        token = node.login()
        auth = {"X-Auth": token}
        call("POST", node.base + "/api/sync-settings",
             json.dumps({"username": "dav", "password": "dav-password"}), auth)
        call("POST", node.base + "/api/sync-enable", "", auth)
        lines = dict(BENCH_PROCESS_PID=node.proc.pid, BENCH_URL=node.base, BENCH_TOKEN=token,
                     BENCH_PASSWORD=PASSWORD, BENCH_FILES=str(node.files), BENCH_DAV_USER="dav",
                     BENCH_DAV_PASSWORD="dav-password")
        if relay_wanted:
            node.wait_for_tunnel(token)
            lines.update(BENCH_RELAY_PORT=node.relay_port, BENCH_HOST=node.host,
                         BENCH_RELAY_PID=node.relay.pid, BENCH_CERTS=str(node.certs))
        tmp = info.with_suffix(".tmp")
        tmp.write_text("".join(f"{k}={v}\n" for k, v in lines.items()))
        tmp.rename(info)
        while not stopping.wait(0.5):
            if node.proc.poll() is not None:
                print("Process ended", file=sys.stderr)
                break
    finally:
        if node:
            node.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
