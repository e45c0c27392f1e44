"""Request bodies nested far deeper than any real one: the real Process
answers 400 and keeps serving, for WebDAV XML and for JSON bodies."""
import base64
import json

import pytest

from conftest import http
from test_process import login, proc_node  # noqa: F401  (fixture)

DEPTH = 60_000  # about 410 KiB of XML, well below the 1 MiB body limit


def deep_xml(root):
    return (f'<?xml version="1.0"?><D:{root} xmlns:D="DAV:">' + "<a>" * DEPTH + "</a>" * DEPTH
            + f"</D:{root}>")


def deep_json(key):
    # Half a million levels: just below the 1 MiB limit of JSON bodies.
    n = 500_000
    return '{"' + key + '":' + "[" * n + "]" * n + "}"


@pytest.fixture
def served(proc_node):  # noqa: F811
    run = proc_node.start_process({"service_type_id": 7, "name": "Deep", "subdomain": "deep"})
    base = f"http://127.0.0.1:{run.port()}"
    auth = {"X-Auth": login(base)}
    assert http("POST", base + "/api/sync-settings", '{"username":"u","password":"p"}',
                auth)[0] == 200
    assert http("POST", base + "/api/sync-enable", "", auth)[0] == 200
    return run, base, auth


def send(run, method, url, body, headers):
    """(status, body); status None when the connection broke (the process died)."""
    try:
        status, answer, _ = http(method, url, body, headers, timeout=60)
        return status, answer[:200]
    except OSError as e:
        run.proc.wait(5)
        return None, f"{e!r}, Process exit status {run.proc.returncode}"


def assert_serving(run, base, auth):
    assert run.proc.poll() is None, run.log()
    assert http("GET", base + "/api/service", headers=auth)[0] == 200


@pytest.mark.parametrize("method,path,root,extra", [
    ("PROPFIND", "/sync/", "propfind", {"Depth": "0"}),
    ("PROPPATCH", "/sync/f.txt", "propertyupdate", {}),
    ("LOCK", "/sync/f.txt", "lockinfo", {}),
])
def test_deeply_nested_webdav_bodies_are_refused(served, method, path, root, extra):
    run, base, auth = served
    dav = {"Authorization": "Basic " + base64.b64encode(b"u:p").decode(),
           "Content-Type": "application/xml"}
    (run.node.data / "deep.cloud.test" / "f.txt").write_text("x")
    status, body = send(run, method, base + path, deep_xml(root), {**dav, **extra})
    assert status == 400, (method, status, body)
    assert_serving(run, base, auth)
    # Ordinary bodies still work.
    status, _, _ = http("PROPFIND", base + "/sync/", '<D:propfind xmlns:D="DAV:"><D:allprop/>'
                        "</D:propfind>", {**dav, "Depth": "1"})
    assert status == 207


def test_deeply_nested_json_bodies_are_refused(served):
    run, base, auth = served
    cases = [
        ("PUT", "/api/settings", deep_json("defaults"), 400),
        ("POST", "/api/sync-settings", deep_json("username"), 400),
        ("POST", "/api/users", '{"what":"user","which":[],"data":' + deep_json("rules") + "}", 400),
        ("PUT", "/api/users/1", '{"what":"user","which":["all"],"data":'
         + deep_json("commands") + "}", 400),
        ("POST", "/api/syncthing-pause", deep_json("id"), 400),
        # A login body that is no credentials object answers 403, as any other.
        ("POST", "/api/login", deep_json("username"), 403),
    ]
    for method, path, body, want in cases:
        status, answer = send(run, method, base + path, body, auth)
        assert status == want, (method, path, status, answer)
        assert_serving(run, base, auth)
    # A token whose header nests deeply is refused like any other bad token.
    header = base64.urlsafe_b64encode(("[" * 3000 + "]" * 3000).encode()).decode().rstrip("=")
    forged = header + "." + auth["X-Auth"].split(".", 1)[1]
    assert http("GET", base + "/api/service", headers={"X-Auth": forged})[0] in (401, 403)
    assert_serving(run, base, auth)
    # An ordinary body is still read.
    assert http("PUT", base + "/api/settings", json.dumps({"createUserDir": True}), auth)[0] == 200
