"""The litmus WebDAV suite against the real WebDAV handler under /sync."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import binary, wait_for

SUITES = ["basic", "copymove", "props", "locks", "http"]


@pytest.fixture
def dav_server(tmp_path):
    root = tmp_path / "serve"
    root.mkdir()
    port_file = tmp_path / "port"
    proc = subprocess.Popen(
        [str(binary("Process", "vantor", "corvelle-dav-test-server")), str(root),
         str(port_file), "litmus", "secret"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: port_file.exists() and port_file.read_text(), what="server port")
        yield f"http://127.0.0.1:{int(port_file.read_text())}/sync/", root
    finally:
        proc.terminate()
        proc.wait(5)


def test_litmus_suites_pass(dav_server, tmp_path):
    litmus = shutil.which("litmus")
    if litmus is None:
        pytest.skip("litmus is not installed (scripts/install-deps.sh installs it)")
    url, root = dav_server
    workdir = tmp_path / "litmus"
    workdir.mkdir()
    env = dict(os.environ, TESTS=" ".join(SUITES))
    run = subprocess.run([litmus, "--keep-going", url, "litmus", "secret"], cwd=workdir,
                         env=env, capture_output=True, text=True, timeout=300)
    out = run.stdout + run.stderr
    print(out)
    summaries = dict(re.findall(r"<- summary for `(\w+)': of \d+ tests run: (\d+) passed", out))
    failed = dict(re.findall(r"<- summary for `(\w+)': of \d+ tests run: \d+ passed, (\d+) failed",
                             out))
    assert sorted(summaries) == sorted(SUITES), out
    assert all(n == "0" for n in failed.values()), out
    assert run.returncode == 0, out
