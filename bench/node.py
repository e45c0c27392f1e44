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

from proctree import kill_tree

ROOT = Path(__file__).resolve().parent.parent
MACHINE = "c" * 32
SUFFIX = ".bench.test"
SUBDOMAIN = "bench"
PASSWORD = "bench-password"


def spawn_listening(cmd, port_file):
    proc = subprocess.Popen(cmd + ["--port-file", str(port_file)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not (port_file.exists() and port_file.read_text().strip()):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"{cmd[0]} did not start")
        time.sleep(0.02)
    return proc, port_file.read_text().strip()


def call(method, url, body=None, headers=None):
    req = urllib.request.Request(url, method=method, headers=headers or {},
                                 data=None if body is None else body.encode())
    with urllib.request.urlopen(req, timeout=30) as answer:
        return answer.read().decode()


def main():
    build, info = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    relay_wanted = "--relay" in sys.argv[3:]
    work = Path(tempfile.mkdtemp(prefix="corvelle-bench-node-"))
    work.chmod(0o755)  # peers' workers (nginx, apache) read test data as other users
    started = []
    stopping = threading.Event()

    def stop(*_):
        stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        cloud, cloud_port = spawn_listening(
            [str(build / "devcloud" / "devcloud"), "--state", str(work / "state.json"),
             "--listen", "127.0.0.1:0"], work / "cloud-port")
        started.append(cloud)
        cloud_url = f"http://127.0.0.1:{cloud_port}"
        service_id = json.loads(call(
            "POST", f"{cloud_url}/_devcloud/resource/{MACHINE}/services",
            json.dumps({"service_type_id": 7, "name": "bench", "subdomain": SUBDOMAIN}),
            {"Content-Type": "application/json"}))["id"]

        install = work / "install"
        install.mkdir()
        shutil.copy2(build / "Process" / "Process", install / "Process")
        # As installed: the web front end below the working directory.
        (install / "frontend").mkdir()
        (install / "frontend" / "dist").symlink_to(ROOT / "frontend" / "dist")
        (work / "machine-id").write_text(MACHINE + "\n")
        env = dict(os.environ, CORVELLE_MACHINE_ID_FILE=str(work / "machine-id"),
                   CORVELLE_CLOUD_API_URL=cloud_url, CORVELLE_RELAY_ENDPOINTS="",
                   CORVELLE_CLOUD_DOMAIN_SUFFIX=SUFFIX, CORVELLE_ADMIN_PASSWORD=PASSWORD)
        lines = {}
        if relay_wanted:
            certs = work / "certs"
            subprocess.run([str(ROOT / "devcloud" / "make-relay-certs.sh"), str(certs)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            relay, ports = spawn_listening(
                [str(build / "devcloud" / "corvelle-devrelay"), "--state",
                 str(work / "state.json"), "--cert", str(certs / "relay.pem"), "--key",
                 str(certs / "relay.key"), "--ca", str(certs / "ca.pem"), "--tunnel",
                 "127.0.0.1:0", "--visitors", "127.0.0.1:0"], work / "relay-ports")
            started.append(relay)
            tunnel_port, visitor_port = ports.split()
            env.update(CORVELLE_RELAY_ENDPOINTS=f"127.0.0.1:{tunnel_port}",
                       CORVELLE_RELAY_CA_FILE=str(certs / "ca.pem"),
                       CORVELLE_TUNNEL_CERT_FILE=str(certs / "node.pem"),
                       CORVELLE_TUNNEL_KEY_FILE=str(certs / "node.key"))
            lines.update(BENCH_RELAY_PORT=visitor_port, BENCH_HOST=f"{SUBDOMAIN}.localhost",
                         BENCH_RELAY_PID=relay.pid, BENCH_CERTS=str(certs))

        log = open(work / "process.log", "w")
        proc = subprocess.Popen(
            [str(install / "Process"), str(service_id), str(work / "data"), str(work / "db")],
            env=env, cwd=install, stdout=log, stderr=subprocess.STDOUT)
        started.append(proc)
        port = None
        deadline = time.monotonic() + 30
        while port is None:
            for line in (work / "process.log").read_text().splitlines():
                if "Listening on" in line:
                    port = line.rsplit("Listening on", 1)[1].split()[0].strip('"').rsplit(":", 1)[1]
            if proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("Process did not start:\n" + (work / "process.log").read_text())
            time.sleep(0.02)
        url = f"http://127.0.0.1:{port}"
        token = call("POST", url + "/api/login",
                     json.dumps({"username": "admin", "password": PASSWORD}))
        auth = {"X-Auth": token}
        call("POST", url + "/api/sync-settings",
             json.dumps({"username": "dav", "password": "dav-password"}), auth)
        call("POST", url + "/api/sync-enable", "", auth)
        if relay_wanted:
            deadline = time.monotonic() + 20
            while True:  # the relay answers for the service once the tunnel is up
                try:
                    call("GET", f"http://127.0.0.1:{lines['BENCH_RELAY_PORT']}/api/resources/",
                         headers={"Host": lines["BENCH_HOST"], **auth})
                    break
                except urllib.error.HTTPError as e:
                    if e.code != 502 or time.monotonic() > deadline:
                        raise SystemExit(f"the tunnel did not come up: {e}")
                time.sleep(0.1)
        files = work / "data" / (SUBDOMAIN + SUFFIX)
        lines.update(BENCH_PROCESS_PID=proc.pid, BENCH_URL=url, BENCH_TOKEN=token,
                     BENCH_PASSWORD=PASSWORD,
                     BENCH_FILES=str(files), BENCH_DAV_USER="dav",
                     BENCH_DAV_PASSWORD="dav-password")
        tmp = info.with_suffix(".tmp")
        tmp.write_text("".join(f"{k}={v}\n" for k, v in lines.items()))
        tmp.rename(info)
        while not stopping.wait(0.5):
            if proc.poll() is not None:
                print("Process ended:\n" + (work / "process.log").read_text(), file=sys.stderr)
                break
    finally:
        for p in reversed(started):
            kill_tree(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
