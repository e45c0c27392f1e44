"""A whole local node: stand-in cloud and relay, Service, and the Process it
runs for a file service, reached by a visitor through the relay."""
import base64
import json
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import ROOT, binary, http, wait_for

MACHINE = "0123456789abcdef0123456789abcdef"


def visitor(port, subdomain, method, path, body=None, headers=None, timeout=10):
    """A request to the relay's visitor port for a subdomain's node."""
    h = {"Host": f"{subdomain}.localhost:{port}"}
    h.update(headers or {})
    return http(method, f"http://127.0.0.1:{port}{path}", body, h, timeout=timeout)


@pytest.fixture
def relay(tmp_path, devcloud):
    certs = tmp_path / "certs"
    subprocess.run([str(ROOT / "devcloud" / "make-relay-certs.sh"), str(certs)], check=True)
    port_file = tmp_path / "relay-ports"
    log = open(tmp_path / "relay.log", "w")
    proc = subprocess.Popen(
        [str(binary("devcloud", "corvelle-devrelay")), "--state", str(devcloud.state_path),
         "--cert", str(certs / "relay.pem"), "--key", str(certs / "relay.key"),
         "--ca", str(certs / "ca.pem"), "--tunnel", "127.0.0.1:0", "--visitors", "127.0.0.1:0",
         "--port-file", str(port_file)], stdout=log, stderr=log)
    wait_for(lambda: port_file.exists() and port_file.read_text().strip(), what="relay ports")
    tunnel, visitors = (int(p) for p in port_file.read_text().split())
    yield {"certs": certs, "tunnel": tunnel, "visitors": visitors}
    proc.kill()
    proc.wait()


def test_file_service_through_the_relay(node, devcloud, relay):
    shutil.copy2(binary("Process", "Process"), node.install / "Process")
    certs = relay["certs"]
    node.env.update(CORVELLE_RELAY_ENDPOINTS=f"127.0.0.1:{relay['tunnel']}",
                    CORVELLE_RELAY_CA_FILE=str(certs / "ca.pem"),
                    CORVELLE_TUNNEL_CERT_FILE=str(certs / "node.pem"),
                    CORVELLE_TUNNEL_KEY_FILE=str(certs / "node.key"),
                    CORVELLE_CLOUD_DOMAIN_SUFFIX=".localhost",
                    CORVELLE_ADMIN_PASSWORD="e2e-admin-pw")
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 70, "service_type_id": 7, "name": "E2E",
                                   "subdomain": "efiles", "started": 2})
    node.write_conf(is_logging=True)
    node.start()
    port = relay["visitors"]

    def logged_in():
        status, token, _ = visitor(port, "efiles", "POST", "/api/login",
                                   json.dumps({"username": "admin", "password": "e2e-admin-pw"}),
                                   timeout=3)
        return token.decode() if status == 200 else None
    token = wait_for(logged_in, timeout=30, interval=0.3, what="login through the relay")
    auth = {"X-Auth": token}

    # Upload, list, download through the tunnel.
    content = b"hello through the tunnel\n" * 1000
    status, _, _ = visitor(port, "efiles", "POST", "/api/resources/notes.txt", content, auth)
    assert status == 200
    status, body, _ = visitor(port, "efiles", "GET", "/api/resources/", headers=auth)
    assert status == 200
    assert [i["name"] for i in json.loads(body)["items"]] == ["notes.txt"]
    status, body, _ = visitor(port, "efiles", "GET", "/api/raw/notes.txt", headers=auth)
    assert (status, body) == (200, content)
    served = node.data / "efiles.localhost" / "notes.txt"
    assert served.read_bytes() == content

    # WebDAV through the tunnel once an administrator has switched it on.
    assert visitor(port, "efiles", "POST", "/api/sync-settings",
                   '{"username":"dav","password":"dav-pw"}', auth)[0] == 200
    assert visitor(port, "efiles", "POST", "/api/sync-enable", "", auth)[0] == 200
    basic = {"Authorization": "Basic " + base64.b64encode(b"dav:dav-pw").decode()}
    assert visitor(port, "efiles", "PUT", "/sync/dav.txt", b"via webdav", basic)[0] in (200, 201, 204)
    status, body, _ = visitor(port, "efiles", "PROPFIND", "/sync/", None, {**basic, "Depth": "1"})
    assert status == 207
    assert b"dav.txt" in body and b"notes.txt" in body
    assert visitor(port, "efiles", "PROPFIND", "/sync/", None, {"Depth": "1"})[0] == 401

    # Killing Process: Service relaunches it and the tunnel comes back.
    pid = subprocess.run(["pgrep", "-f", f"^{node.install}/Process "], capture_output=True,
                         text=True).stdout.split()
    assert pid, "no Process running"
    subprocess.run(["kill", "-9", *pid])
    def back():
        try:
            return visitor(port, "efiles", "GET", "/api/resources/notes.txt",
                           headers={"X-Auth": token}, timeout=3)[0] == 200
        except OSError:  # the relay cut the stream of the killed session
            return False
    wait_for(back, timeout=30, interval=0.3, what="the relaunched Process through the relay")
    new_pid = subprocess.run(["pgrep", "-f", f"^{node.install}/Process "], capture_output=True,
                             text=True).stdout.split()
    assert new_pid and new_pid != pid
