#!/usr/bin/env python3
"""Launcher figures under a private Xvfb, with a stand-in for the service's
control API answering zero services (so the window is shown on "ready"):
cold start from exec to the window shown, resident memory of the launcher
with its WebKit processes once the page is shown (RSS and PSS, the latter
counting shared pages once), and CPU used while idle.

Usage: bench/launcher_bench.py [build-dir]    (default: build)
Targets: window shown < 1 s; memory < 60 MiB with the WebKit processes;
idle CPU 0 %.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
os.environ["CORVELLE_BUILD_DIR"] = str(BUILD)
sys.path.insert(0, str(ROOT / "tests"))
import test_launcher as t  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
IDLE_SECONDS = 10


def descendants(pid):
    children = {}
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit():
            try:
                ppid = int((proc / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(proc.name))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total


def main():
    display_gen = t.display.__wrapped__(None) if hasattr(t.display, "__wrapped__") else None
    if display_gen is None:
        raise SystemExit("cannot start Xvfb through the test fixture")
    display = next(display_gen)
    starts, memory, idle = [], [], []
    try:
        for run in range(RUNS):
            with tempfile.TemporaryDirectory() as tmp:
                service = t.StandInService("[]")
                node = t.Install(Path(tmp), display)
                node.write_port(str(service.port))
                node.service = service
                began = time.monotonic()
                proc = node.start()
                while "gui main window shown" not in t.log_of(proc):
                    if proc.poll() is not None:
                        raise SystemExit(t.log_of(proc))
                    time.sleep(0.002)
                starts.append(time.monotonic() - began)
                time.sleep(2)  # let the page finish loading and painting
                pids = descendants(proc.pid)
                memory.append(memory_kib(pids))
                before = cpu_ticks(pids)
                time.sleep(IDLE_SECONDS)
                idle.append((cpu_ticks(pids) - before) / os.sysconf("SC_CLK_TCK") / IDLE_SECONDS * 100)
                proc.send_signal(signal.SIGTERM)
                proc.wait(10)
                service.stop()
                subprocess.run(["ipcrm", "-Q", str(queue_key(node))], capture_output=True)
    finally:
        next(display_gen, None)
    print(f"cold start to window shown: median {statistics.median(starts) * 1000:.0f} ms "
          f"(min {min(starts) * 1000:.0f}, max {max(starts) * 1000:.0f}, {RUNS} runs)")
    print(f"memory with the window shown (launcher + WebKit processes): "
          f"RSS {statistics.median(m[0] for m in memory) / 1024:.1f} MiB, "
          f"PSS {statistics.median(m[1] for m in memory) / 1024:.1f} MiB")
    print(f"idle CPU over {IDLE_SECONDS} s: median {statistics.median(idle):.2f} %")


def queue_key(node):
    st = (node.tmp / "com.vantor.corvelle.launcher").stat()
    return ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


if __name__ == "__main__":
    main()
