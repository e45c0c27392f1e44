#!/usr/bin/env python3
"""Process figures: start-up from exec to "Listening on" with an existing
database (stand-in cloud on loopback, no relays), and resident memory of the
idle, listening program.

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


def main():
    work = Path(tempfile.mkdtemp(prefix="corvelle-process-bench-"))
    cloud = None
    try:
        port_file = work / "cloud-port"
        cloud = subprocess.Popen([str(BUILD / "devcloud" / "devcloud"), "--state",
                                  str(work / "state.json"), "--listen", "127.0.0.1:0",
                                  "--port-file", str(port_file)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not (port_file.exists() and port_file.read_text()):
            time.sleep(0.02)
        cloud_url = f"http://127.0.0.1:{port_file.read_text()}"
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
        print(f"Process start-up to \"Listening on\" (existing database, {RUNS} runs):")
        print(f"  median {statistics.median(times):.1f} ms, min {min(times):.1f} ms, "
              f"max {max(times):.1f} ms (target < 100 ms)")
        print(f"resident memory idle: {idle / 1024:.1f} MiB (target < 15 MiB)")
    finally:
        if cloud:
            cloud.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
