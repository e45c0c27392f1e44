"""Unfinished writes of the real Process: invisible while they run, gone after a kill."""
import base64
import json
import os
import re
import socket
import urllib.parse

from conftest import http, wait_for
from test_process import SUFFIX, login, proc_node  # noqa: F401 (proc_node is a fixture)


def unnamed_files(pid, directory):
    """Files that the process has open in directory without a name."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(f"{directory}/#") and target.endswith(" (deleted)"):
            count += 1
    return count


def names_below(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def test_unfinished_upload_is_invisible_and_leftovers_go_at_start(proc_node):
    serve = proc_node.data / ("keep" + SUFFIX)
    (serve / "d").mkdir(parents=True)
    (serve / "d" / "notes.txt").write_text("old")
    # What writes of an earlier run left when it was killed: new content,
    # a copied tree, and the temporaries of earlier versions; and an entry
    # that was set aside to be replaced and must come back.
    leftovers = [".syncthing.corvelle-0123456789abcdef.tmp",
                 "d/.syncthing.corvelle-00000000000000aa.tmp/inner.txt",
                 "d/.davput-0123456789abcdef.tmp", "d/.notes.txt.part-0123456789abcdef"]
    for name in leftovers:
        (serve / name).parent.mkdir(parents=True, exist_ok=True)
        (serve / name).write_text("partial")
    (serve / "d" / ".syncthing.corvelle-00000000000000bb~lost.txt.tmp").write_text("kept")

    run = proc_node.start_process({"service_type_id": 7, "name": "n", "subdomain": "keep"})
    port = run.port()
    base = f"http://127.0.0.1:{port}"
    wait_for(lambda: "swept temporaries" in run.log(), what="sweep of leftovers")
    assert names_below(serve) == ["d", "d/lost.txt", "d/notes.txt"]
    assert (serve / "d" / "lost.txt").read_text() == "kept"

    token = login(base)
    auth = {"X-Auth": token}
    assert http("POST", base + "/api/sync-settings", '{"username":"u","password":"p"}',
                auth)[0] == 200
    assert http("POST", base + "/api/sync-enable", "", auth)[0] == 200
    dav = {"Authorization": "Basic " + base64.b64encode(b"u:p").decode(), "Depth": "1"}

    # An upload under way, through each of the two routes.
    for target in ("/api/resources/d/notes.txt", "/sync/d/notes.txt"):
        sock = socket.create_connection(("127.0.0.1", port))
        credentials = (f"X-Auth: {token}" if target.startswith("/api")
                       else f"Authorization: {dav['Authorization']}")
        sock.sendall(f"PUT {target} HTTP/1.1\r\nHost: x\r\n{credentials}\r\n"
                     f"Content-Length: 10000000\r\n\r\n".encode() + b"n" * 300000)
        wait_for(lambda: unnamed_files(run.proc.pid, serve / "d") == 1, what="upload under way")
        assert names_below(serve) == ["d", "d/lost.txt", "d/notes.txt"]
        status, body, _ = http("GET", base + "/api/resources/d", headers=auth)
        assert status == 200
        assert sorted(i["name"] for i in json.loads(body)["items"]) == ["lost.txt", "notes.txt"]
        status, body, _ = http("PROPFIND", base + "/sync/d/", headers=dav)
        assert status == 207
        hrefs = sorted(urllib.parse.unquote(h) for h in re.findall(r"<D:href>([^<]*)</D:href>",
                                                                   body.decode()))
        assert hrefs == ["/sync/d/", "/sync/d/lost.txt", "/sync/d/notes.txt"]
        if target.startswith("/sync"):
            run.stop()  # killed in the middle of the second upload
        sock.close()
        if run.proc.poll() is None:
            wait_for(lambda: unnamed_files(run.proc.pid, serve / "d") == 0, what="upload dropped")

    # The next start finds the old file and nothing else.
    again = proc_node.process_run(run.args[1]).start()
    try:
        again.port()
        wait_for(lambda: "swept temporaries" in again.log(), what="sweep of leftovers")
        assert names_below(serve) == ["d", "d/lost.txt", "d/notes.txt"]
        assert (serve / "d" / "notes.txt").read_text() == "old"
    finally:
        again.stop()
