"""The litmus WebDAV suite, and common command-line clients, against the real
WebDAV handler under /sync."""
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
    log = open(tmp_path / "server.log", "wb")
    proc = subprocess.Popen(
        [str(binary("Process", "vantor", "corvelle-dav-test-server")), str(root),
         str(port_file), "litmus", "secret"],
        stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_for(lambda: port_file.exists() and port_file.read_text(), what="server port")
        yield f"http://127.0.0.1:{int(port_file.read_text())}/sync/", root
    finally:
        proc.terminate()
        proc.wait(5)
        log.close()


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
    server_log = (tmp_path / "server.log").read_text(errors="replace")
    assert "ERROR" not in server_log, server_log


def test_cadaver_session(dav_server, tmp_path):
    cadaver = shutil.which("cadaver")
    if cadaver is None:
        pytest.skip("cadaver is not installed (scripts/install-deps.sh installs it)")
    url, root = dav_server
    home = tmp_path / "home"
    home.mkdir()
    netrc = home / ".netrc"
    netrc.write_text("machine 127.0.0.1\nlogin litmus\npassword secret\n")
    netrc.chmod(0o600)
    (home / "c.txt").write_text("cadaver file\n")
    script = ("mkcol cdir\ncd cdir\nput c.txt\nlock c.txt\nput c.txt\n"
              "propset c.txt color red\npropget c.txt color\nunlock c.txt\n"
              "copy c.txt d.txt\nmove d.txt e.txt\nget e.txt out.txt\ndelete c.txt\nls\nquit\n")
    run = subprocess.run([cadaver, url], input=script, cwd=home, capture_output=True, text=True,
                         env=dict(os.environ, HOME=str(home)), timeout=60)
    out = run.stdout + run.stderr
    assert "failed" not in out, out
    assert "Value of color is: red" in out, out
    assert (home / "out.txt").read_text() == "cadaver file\n"
    assert sorted(p.name for p in (root / "cdir").iterdir()) == ["e.txt"]


def test_rclone_copy_check_move_purge(dav_server, tmp_path):
    rclone = shutil.which("rclone")
    if rclone is None:
        pytest.skip("rclone is not installed")
    url, root = dav_server
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("hello")
    (src / "sub" / "b.bin").write_bytes(os.urandom(3_000_000))
    env = dict(os.environ, RCLONE_CONFIG=str(tmp_path / "rclone.conf"))
    obscured = subprocess.run([rclone, "obscure", "secret"], capture_output=True, text=True,
                              env=env, check=True).stdout.strip()
    remote = f":webdav,url='{url}',vendor=other,user=litmus,pass='{obscured}':"

    def rc(*args):
        run = subprocess.run([rclone, *args], capture_output=True, text=True, env=env, timeout=120)
        assert run.returncode == 0, (args, run.stdout, run.stderr)
        return run.stdout

    rc("copy", str(src), remote + "up")
    rc("check", str(src), remote + "up")
    assert (root / "up" / "sub" / "b.bin").read_bytes() == (src / "sub" / "b.bin").read_bytes()
    rc("moveto", remote + "up/a.txt", remote + "up/sub/a2.txt")
    rc("copyto", remote + "up/sub/b.bin", remote + "b-copy.bin")
    listing = rc("lsf", "-R", remote)
    assert sorted(listing.split()) == ["b-copy.bin", "up/", "up/sub/", "up/sub/a2.txt",
                                       "up/sub/b.bin"], listing
    rc("purge", remote + "up")
    assert sorted(p.name for p in root.iterdir()) == ["b-copy.bin"]
