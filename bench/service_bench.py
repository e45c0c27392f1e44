#!/usr/bin/env python3
"""Service figures: start-up time to a serving control API (cloud answering,
sync engine not counted), resident memory at rest with supervised children,
and 1,000 concurrent pings.

Usage: bench/service_bench.py [build-dir]    (default: build)
Targets: start-up < 50 ms, RSS at rest < 8 MiB, all 1,000 pings answered.
"""
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from proctree import kill_tree

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
MACHINE = "b" * 32


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def smaps_kib(pid):
    """Pss and private (Private_Clean + Private_Dirty) from smaps_rollup."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[1].isdigit():
            fields[parts[0].rstrip(":")] = int(parts[1])
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def ping(port, timeout=1):
    url = f"http://127.0.0.1:{port}/vantor/corvelle/service/ping"
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read() == b".vantor.corvelle.service.pong"


async def concurrent_pings(port, n):
    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"GET /vantor/corvelle/service/ping HTTP/1.1\r\nHost: x\r\n"
                         b"Connection: close\r\n\r\n")
            await writer.drain()
            data = await reader.read()
            writer.close()
            return data.startswith(b"HTTP/1.1 200") and data.endswith(b".vantor.corvelle.service.pong")
        except OSError:
            return False
    results = await asyncio.gather(*(one() for _ in range(n)))
    return sum(results)


def main():
    work = Path(tempfile.mkdtemp(prefix="corvelle-bench-"))
    procs = []
    try:
        port_file = work / "cloud-port"
        cloud = subprocess.Popen([str(BUILD / "devcloud/devcloud"), "--state", str(work / "state.json"),
                                  "--port-file", str(port_file)], stdout=subprocess.DEVNULL)
        procs.append(cloud)
        while not (port_file.exists() and port_file.read_text()):
            time.sleep(0.01)
        cloud_url = "http://127.0.0.1:" + port_file.read_text()
        for i in range(3):
            body = f'{{"service_type_id":7,"subdomain":"s{i}","started":2}}'.encode()
            req = urllib.request.Request(f"{cloud_url}/_devcloud/resource/{MACHINE}/services",
                                         data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
            urllib.request.urlopen(req).read()

        install = work / "install"
        (install / "conf").mkdir(parents=True)
        shutil.copy2(BUILD / "Service/Service", install / "Service")
        (install / "Process").write_text("#!/bin/sh\nexec sleep 3600\n")
        (install / "Process").chmod(0o755)
        # The engine's own start is not counted: keys and configuration are
        # generated beforehand and a stand-in stays up in its place.
        (install / "syncthing").write_text(
            '#!/bin/sh\ncase "$1" in -generate=*) exit 0;; esac\nexec sleep 3600\n')
        (install / "syncthing").chmod(0o755)
        subprocess.run(["syncthing", f"-generate={work}/db/syncthing"], check=True,
                       capture_output=True, env=dict(os.environ, HOME=str(work)))
        (install / "conf/service.yaml").write_text(f"data_dir: {work}/data\nis_logging: true\nos: uos\n")
        (work / "machine-id").write_text(MACHINE)
        env = dict(os.environ, CORVELLE_MACHINE_ID_FILE=str(work / "machine-id"),
                   CORVELLE_DB_DIR=str(work / "db"), CORVELLE_CLOUD_API_URL=cloud_url)

        startups = []
        for run in range(10):
            port = install / "port"
            if port.exists():
                port.unlink()
            t0 = time.perf_counter()
            svc = subprocess.Popen([str(install / "Service")], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while True:
                if svc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"Service did not start (exit status {svc.poll()})")
                try:
                    if port.exists() and port.read_text() and ping(port.read_text()):
                        break
                except Exception:
                    pass
                time.sleep(0.0005)
            startups.append((time.perf_counter() - t0) * 1000)
            if run < 9:
                kill_tree(svc)
        procs.append(svc)
        time.sleep(2)
        rss = rss_kib(svc.pid)
        pss, private = smaps_kib(svc.pid)
        port = int((install / "port").read_text())
        answered = asyncio.run(concurrent_pings(port, 1000))
        rss_after = rss_kib(svc.pid)

        print(f"Service start-up to serving (median of 10): {statistics.median(startups):.1f} ms "
              f"(min {min(startups):.1f}, max {max(startups):.1f}; target < 50 ms)")
        print(f"Service resident memory at rest, 3 supervised children: {rss / 1024:.2f} MiB "
              f"(target < 8 MiB); proportional (Pss) {pss / 1024:.2f} MiB, private {private / 1024:.2f} MiB; "
              f"RSS after the ping burst: {rss_after / 1024:.2f} MiB")
        print(f"1000 concurrent pings answered: {answered}/1000")
    finally:
        for p in procs:
            kill_tree(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
