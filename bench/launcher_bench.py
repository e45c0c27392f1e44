#!/usr/bin/env python3
"""Launcher figures under a private Xvfb, with a stand-in for the service's
control API answering zero services (so the window is shown on "ready"):
cold start from exec to the window shown, resident memory of the launcher
with its WebKit processes once the page is shown (RSS, and PSS, which
divides each shared page among the processes mapping it), and CPU used
while idle: in the IDLE_SECONDS after the window is shown, which hold
WebKit's one-off work after loading the page, and in the IDLE_SECONDS after
that. Medians of BENCH_RUNS rounds (default 5); each round starts a new
launcher and stops it, and any WebKit process it left, by PID.

PSS depends on who else maps the same pages: Xvfb maps Mesa's driver and
LLVM too, so the page process's share of them is smaller here than with no
other GL user (and larger than beside a desktop compositor using Mesa).

Usage: bench/launcher_bench.py [build-dir]    (default: build)
BENCH_IDLE_SECONDS: each idle window (default 30 s).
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
from proctree import descendants  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "30"))


def memory_kib(pids):
    """{process name: (RSS, PSS)} in KiB, one entry per name (summed)."""
    out = {}
    for pid in pids:
        try:
            name = Path(f"/proc/{pid}/comm").read_text().strip()
            rss = pss = 0
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        except OSError:
            continue
        old = out.get(name, (0, 0))
        out[name] = (old[0] + rss, old[1] + pss)
    return out


def stop(proc, pids):
    """Ends the launcher, then any process of `pids` still there."""
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    deadline = time.monotonic() + 5
    for pid in pids:
        while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        if Path(f"/proc/{pid}").exists():
            os.kill(pid, signal.SIGKILL)


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total


def cpu_percent(pids):
    """CPU the processes use over the next IDLE_SECONDS, in % of one core."""
    before = cpu_ticks(pids)
    time.sleep(IDLE_SECONDS)
    return (cpu_ticks(pids) - before) / os.sysconf("SC_CLK_TCK") / IDLE_SECONDS * 100


def print_memory(title, memory):
    totals = [tuple(sum(v[i] for v in m.values()) for i in (0, 1)) for m in memory]
    print(f"{title} (launcher + WebKit processes): "
          f"RSS {statistics.median(t[0] for t in totals) / 1024:.1f} MiB, "
          f"PSS {statistics.median(t[1] for t in totals) / 1024:.1f} MiB")
    for name in sorted({n for m in memory for n in m}):
        print(f"  {name}: RSS {statistics.median(m.get(name, (0, 0))[0] for m in memory) / 1024:.1f} MiB, "
              f"PSS {statistics.median(m.get(name, (0, 0))[1] for m in memory) / 1024:.1f} MiB")


def main():
    display_gen = t.display.__wrapped__(None) if hasattr(t.display, "__wrapped__") else None
    if display_gen is None:
        raise SystemExit("cannot start Xvfb through the test fixture")
    display = next(display_gen)
    starts, memory, settled, idle, steady = [], [], [], [], []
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
                pids = [proc.pid] + descendants(proc.pid)
                memory.append(memory_kib(pids))
                idle.append(cpu_percent(pids))
                # The first window holds WebKit's one-off work after a load
                # (garbage collection, memory release, idle threads ending);
                # the second shows what stays.
                settled.append(memory_kib(pids))
                steady.append(cpu_percent(pids))
                stop(proc, [p for p in pids if p != proc.pid])
                service.stop()
                subprocess.run(["ipcrm", "-Q", str(queue_key(node))], capture_output=True)
    finally:
        next(display_gen, None)
    print(f"cold start to window shown: median {statistics.median(starts) * 1000:.0f} ms "
          f"(min {min(starts) * 1000:.0f}, max {max(starts) * 1000:.0f}, {RUNS} runs)")
    print_memory("memory 2 s after the window is shown", memory)
    print_memory(f"memory {2 + IDLE_SECONDS} s after", settled)
    tick = 100 / os.sysconf("SC_CLK_TCK") / IDLE_SECONDS
    for title, figures in ((f"CPU from 2 to {2 + IDLE_SECONDS} s after the window is shown", idle),
                           (f"idle CPU from {2 + IDLE_SECONDS} to {2 + 2 * IDLE_SECONDS} s", steady)):
        print(f"{title}: median {statistics.median(figures):.3f} % "
              f"(max {max(figures):.3f} %, one clock tick is {tick:.3f} %)")


def queue_key(node):
    st = (node.tmp / "com.vantor.corvelle.launcher").stat()
    return ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


if __name__ == "__main__":
    main()
