#!/usr/bin/env python3
"""Listing a folder of 10,000 files through the real Process (stand-in cloud
on loopback, no relays) against nginx's JSON autoindex of the same folder
(worker_processes auto), in the same run:

  - big/:   10,000 small files of mixed kinds (text, JPEG, binary, Markdown,
            no extension: typed by their first bytes);
  - mixed/: the same 10,000 files and 500 sub-folders.

Ours is `GET /api/resources/<folder>/` with X-Auth, as the front end asks,
without Accept-Encoding (nginx does not compress its autoindex); the same
request with `Accept-Encoding: gzip` is timed too and shown against nginx.
Each round times ours and nginx alternately (the one that goes first
alternates too), BENCH_REQUESTS requests each; the figures are the medians of
all requests, as curl's time_total (connect to last byte) of a new connection
per request. Every answer is checked to list the whole folder first.

Usage: bench/listing_bench.py [build-dir]    (default: build)
       BENCH_RUNS=rounds (default 7), BENCH_REQUESTS=per round (default 5)
Target: ours <= 1.2x nginx's time.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node import Node  # noqa: E402
from proctree import kill_tree  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
ROUNDS = int(os.environ.get("BENCH_RUNS", "7"))
REQUESTS = int(os.environ.get("BENCH_REQUESTS", "5"))
FILES, FOLDERS = 10000, 500
KINDS = [(".txt", b"plain text\n" * 8), (".jpg", b"\xff\xd8\xff\xe0" + b"x" * 60),
         (".bin", bytes(range(64))), (".md", b"# title\n"), ("", b"no extension\n")]


def fill(folder, folders):
    folder.mkdir(parents=True)
    for i in range(FILES):
        ext, data = KINDS[i % len(KINDS)]
        (folder / f"file-{i}{ext}").write_bytes(data)
    for i in range(folders):
        (folder / f"dir-{i}").mkdir()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, root):
    port = free_port()
    conf = work / "nginx.conf"
    conf.write_text(f"""worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location / {{ autoindex on; autoindex_format json; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/")
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    kill_tree(proc)
    raise SystemExit("nginx did not start: " + (work / "nginx-error.log").read_text()[-500:])


def fetch(url, headers=()):
    req = urllib.request.Request(url, headers=dict(headers))
    with urllib.request.urlopen(req) as r:
        return r.read()


def timed(url, headers):
    cmd = ["curl", "-fsS", "-o", "/dev/null", "-w", "%{time_total}", url]
    for k, v in headers:
        cmd += ["-H", f"{k}: {v}"]
    return float(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def loadavg():
    return Path("/proc/loadavg").read_text().split()[:3]


def main():
    work = Path(tempfile.mkdtemp(prefix="corvelle-listing-bench-"))
    # Started as root, nginx's workers run as nobody: they must reach the files.
    work.chmod(0o755)
    node = nginx = None
    try:
        node = Node(BUILD, work)
        node.start()
        node.stop_process()  # the first start made the service's folder
        for sub in (node.work / "data", node.files):
            sub.chmod(0o755)
        fill(node.files / "big", 0)
        fill(node.files / "mixed", FOLDERS)
        node.start()
        token = node.login()
        nginx, nginx_url = start_nginx(work, node.files)

        cases = []
        for folder, entries in (("big", FILES), ("mixed", FILES + FOLDERS)):
            ours = (f"{node.base}/api/resources/{folder}/", [("X-Auth", token)])
            gzip = (ours[0], ours[1] + [("Accept-Encoding", "gzip")])
            peer = (f"{nginx_url}/{folder}/", [])
            # A failing server would be timed as a fast one: each must list it all.
            got = json.loads(fetch(*ours))
            assert len(got["items"]) == entries, (folder, len(got["items"]))
            assert got["numFiles"] == FILES and got["numDirs"] == entries - FILES
            assert len(json.loads(fetch(*peer))) == entries
            cases.append((folder, entries, {"ours": ours, "ours gzip": gzip, "nginx": peer}))

        load_before = loadavg()
        times = {(folder, who): [] for folder, _, servers in cases for who in servers}
        for rnd in range(ROUNDS):
            for folder, _, servers in cases:
                order = list(servers.items())
                if rnd % 2:
                    order.reverse()
                for who, (url, headers) in order:
                    timed(url, headers)  # warm-up of this round
                    for _ in range(REQUESTS):
                        times[(folder, who)].append(timed(url, headers))
        load_after = loadavg()

        print(f"Listing through Process against nginx JSON autoindex (worker_processes auto), "
              f"medians of {ROUNDS} alternating rounds x {REQUESTS} requests:")
        for folder, entries, servers in cases:
            peer = statistics.median(times[(folder, "nginx")])
            label = f"{FILES:,} files" + (f" + {FOLDERS} folders" if entries > FILES else "")
            print(f"  {folder}/ ({label}):")
            for who in servers:
                t = statistics.median(times[(folder, who)])
                ratio = "" if who == "nginx" else f"  {t / peer:.2f}x nginx"
                print(f"    {who:>9}: {t * 1000:7.1f} ms{ratio}")
        cc = Path("/proc/sys/net/ipv4/tcp_congestion_control").read_text().strip()
        print(f"  load average before {' '.join(load_before)}, after {' '.join(load_after)}; "
              f"congestion control {cc}; {os.cpu_count()} cores")
        print("  target: ours <= 1.2x nginx")
    finally:
        if nginx:
            kill_tree(nginx)
        if node:
            node.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
