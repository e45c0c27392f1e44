#!/usr/bin/env python3
"""Process figures: start-up from exec to "Listening on" with an existing
database (stand-in cloud on loopback, no relays), and resident memory of the
idle, listening program: without a relay, and with its tunnel connected to
the stand-in relay.

Usage: bench/process_bench.py [build-dir]    (default: build)
Targets: start-up < 100 ms, idle RSS < 15 MiB.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
MACHINE = "c" * 32
RUNS = int(os.environ.get("BENCH_RUNS", "20"))


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def spawn_listening(cmd, port_file):
    """Starts a stand-in server that writes its port(s) to port_file; returns
    the process and what it wrote, once written."""
    proc = subprocess.Popen(cmd + ["--port-file", str(port_file)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while not (port_file.exists() and port_file.read_text().strip()):
        time.sleep(0.02)
    return proc, port_file.read_text().strip()


def main():
    work = Path(tempfile.mkdtemp(prefix="corvelle-process-bench-"))
    cloud = relay = None
    try:
        cloud, cloud_port = spawn_listening(
            [str(BUILD / "devcloud" / "devcloud"), "--state", str(work / "state.json"),
             "--listen", "127.0.0.1:0"], work / "cloud-port")
        cloud_url = f"http://127.0.0.1:{cloud_port}"
        req = urllib.request.Request(
            f"{cloud_url}/_devcloud/resource/{MACHINE}/services", method="POST",
            data=json.dumps({"service_type_id": 7, "name": "bench", "subdomain": "bench"}).encode(),
            headers={"Content-Type": "application/json"})
        service_id = json.loads(urllib.request.urlopen(req).read())["id"]

        install = work / "install"
        install.mkdir()
        shutil.copy2(BUILD / "Process" / "Process", install / "Process")
        (work / "machine-id").write_text(MACHINE + "\n")
        env = dict(os.environ, CORVELLE_MACHINE_ID_FILE=str(work / "machine-id"),
                   CORVELLE_CLOUD_API_URL=cloud_url, CORVELLE_RELAY_ENDPOINTS="",
                   CORVELLE_ADMIN_PASSWORD="bench-password")
        args = [str(install / "Process"), str(service_id), str(work / "data"), str(work / "db")]

        def start():
            t0 = time.perf_counter()
            proc = subprocess.Popen(args, env=env, cwd=install, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            for line in proc.stdout:
                if "Listening on" in line:
                    return proc, (time.perf_counter() - t0) * 1000
            raise SystemExit("Process ended before listening")

        proc, _ = start()  # first run: creates the database (bcrypt included)
        proc.kill()
        proc.wait()
        times = []
        for _ in range(RUNS):
            proc, ms = start()
            times.append(ms)
            proc.kill()
            proc.wait()
        proc, _ = start()
        time.sleep(1)
        idle = rss_kib(proc.pid)
        proc.kill()
        proc.wait()

        # The same, with the tunnel up: TLS to the stand-in relay.
        certs = work / "certs"
        subprocess.run([str(ROOT / "devcloud" / "make-relay-certs.sh"), str(certs)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        relay, relay_ports = spawn_listening(
            [str(BUILD / "devcloud" / "corvelle-devrelay"), "--state", str(work / "state.json"),
             "--cert", str(certs / "relay.pem"), "--key", str(certs / "relay.key"),
             "--ca", str(certs / "ca.pem"), "--tunnel", "127.0.0.1:0", "--visitors",
             "127.0.0.1:0"], work / "relay-ports")
        tunnel_port, visitor_port = relay_ports.split()
        env.update(CORVELLE_RELAY_ENDPOINTS=f"127.0.0.1:{tunnel_port}",
                   CORVELLE_RELAY_CA_FILE=str(certs / "ca.pem"),
                   CORVELLE_TUNNEL_CERT_FILE=str(certs / "node.pem"),
                   CORVELLE_TUNNEL_KEY_FILE=str(certs / "node.key"))
        proc, _ = start()
        deadline = time.monotonic() + 10
        while True:  # the relay answers for the subdomain once the tunnel is up
            try:
                urllib.request.urlopen(urllib.request.Request(
                    f"http://127.0.0.1:{visitor_port}/", headers={"Host": "bench.localhost"}))
                break
            except urllib.error.HTTPError as e:
                if e.code != 502:
                    break
            if time.monotonic() > deadline:
                raise SystemExit("the tunnel did not come up")
            time.sleep(0.1)
        time.sleep(1)
        idle_tunnel = rss_kib(proc.pid)
        proc.kill()
        proc.wait()
        print(f"Process start-up to \"Listening on\" (existing database, {RUNS} runs):")
        print(f"  median {statistics.median(times):.1f} ms, min {min(times):.1f} ms, "
              f"max {max(times):.1f} ms (target < 100 ms)")
        print(f"resident memory idle: {idle / 1024:.1f} MiB without a relay, "
              f"{idle_tunnel / 1024:.1f} MiB with the tunnel connected (target < 15 MiB)")
    finally:
        for p in (cloud, relay):
            if p:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
