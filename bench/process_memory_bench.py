#!/usr/bin/env python3
"""Process memory and threads after load: the real Process (stand-in cloud on
loopback, no relays) serving one file service whose folder holds 10,000
files. Each round starts a fresh Process, reads its idle resident memory and
thread count, sends 32 clients at once that each list the folder 4 times
through the API (GET /api/resources/big/ with X-Auth, as the front end
does), and reads memory and threads again at the peak and 1, 3 and 10 s
after the load ended. Medians over the rounds are printed.

Usage: bench/process_memory_bench.py [build-dir]    (default: build)
Target: 3 s after the load, resident memory within 1.5x idle; a bounded
number of threads whatever the client count.
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node import Node  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
ROUNDS = int(os.environ.get("BENCH_RUNS", "5"))
CLIENTS, REQUESTS, ENTRIES = 32, 4, 10000


def status_of(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0])


def main():
    work = Path(tempfile.mkdtemp(prefix="corvelle-memory-bench-"))
    node = None
    try:
        node = Node(BUILD, work)
        node.start()
        big = node.files / "big"
        big.mkdir(parents=True, exist_ok=True)
        for i in range(ENTRIES):
            (big / f"file-{i:05}.txt").write_bytes(b"some text\n" * (i % 7))
        node.stop_process()

        rows = {k: [] for k in ("idle", "peak", "1 s", "3 s", "10 s")}
        for _ in range(ROUNDS):
            node.start()
            proc, base = node.proc, node.base
            token = node.login()
            time.sleep(1)
            rows["idle"].append(status_of(proc.pid))
            peak = [0.0, 0]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    rss, threads = status_of(proc.pid)
                    peak[0], peak[1] = max(peak[0], rss), max(peak[1], threads)
                    time.sleep(0.05)

            def client():
                for _ in range(REQUESTS):
                    body = urllib.request.urlopen(urllib.request.Request(
                        base + "/api/resources/big/", headers={"X-Auth": token})).read()
                    assert len(json.loads(body)["items"]) == ENTRIES

            watcher = threading.Thread(target=sample)
            watcher.start()
            clients = [threading.Thread(target=client) for _ in range(CLIENTS)]
            for c in clients:
                c.start()
            for c in clients:
                c.join()
            ended = time.monotonic()
            done.set()
            watcher.join()
            rows["peak"].append(tuple(peak))
            for label, at in (("1 s", 1), ("3 s", 3), ("10 s", 10)):
                time.sleep(max(0.0, ended + at - time.monotonic()))
                rows[label].append(status_of(proc.pid))
            node.stop_process()

        print(f"Process after {CLIENTS} clients x {REQUESTS} listings of {ENTRIES} files "
              f"(medians of {ROUNDS} rounds):")
        idle_rss = statistics.median(r for r, _ in rows["idle"])
        for label, values in rows.items():
            rss = statistics.median(r for r, _ in values)
            threads = statistics.median(t for _, t in values)
            print(f"  {label:>5}: {rss:6.1f} MiB resident ({rss / idle_rss:4.2f}x idle), "
                  f"{threads:.0f} threads")
        print("  target: within 1.5x idle 3 s after the load; threads bounded")
    finally:
        if node:
            node.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
