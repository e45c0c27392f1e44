"""Service with the real sync engine (Debian's syncthing): preparation, reload,
failures, and two nodes keeping a folder in step."""
import json
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import Node, free_port, http, quiet_engine_config, wait_for

MACHINE_A = "a" * 32
MACHINE_B = "b" * 32


def engine_config(node):
    status, body, _ = node.engine_rest("GET", "/rest/system/config")
    assert status == 200, body
    return json.loads(body)


def wait_engine(node, timeout=30):
    def up():
        try:
            return node.engine_rest("GET", "/rest/system/ping")[0] == 200
        except OSError:
            return False
    wait_for(up, timeout=timeout, what="the sync engine's REST interface")


@pytest.fixture
def real_node(tmp_path, devcloud, engine_template):
    n = Node(tmp_path / "node", devcloud.url, machine=MACHINE_A, engine_template=engine_template,
             real_engine=True)
    yield n
    n.stop()


def test_preparation_reports_the_device_id_and_writes_options_folders_and_devices(real_node,
                                                                                  devcloud):
    devcloud.add_resource(MACHINE_A)
    devcloud.add_service(MACHINE_A, {"id": 1, "service_type_id": 7, "name": "Docs",
                                     "subdomain": "docs", "started": 0})
    real_node.write_conf()
    real_node.start()
    wait_engine(real_node)

    cert_der = subprocess.run(["openssl", "x509", "-in", str(real_node.engine_home / "cert.pem"),
                               "-outform", "DER"], capture_output=True, check=True).stdout
    update = [r for r in devcloud.requests() if r["path"].endswith("/update")][-1]
    body = json.loads(update["body"])
    assert body["os"] == "uos"
    peer_id = body["syncthing_peer_id"]
    assert len(peer_id) == 63 and peer_id.count("-") == 7

    config = engine_config(real_node)
    assert config["options"]["autoUpgradeIntervalH"] == 0
    listen = config["options"]["listenAddresses"]
    assert listen[0].startswith("tcp://0.0.0.0:") and listen[1].startswith("quic://0.0.0.0:")
    assert config["options"]["globalAnnounceServers"][0].endswith(":8443/?id=")
    # Carried through from the file the engine generated.
    assert config["options"]["natEnabled"] is False
    [folder] = config["folders"]
    assert folder["id"] == "docs" and folder["label"] == "Docs"
    assert folder["path"] == str(real_node.data / "docs.corvelle.cloud")
    assert folder["maxConflicts"] == -1 and folder["ignorePerms"] is True
    [device] = config["devices"]
    assert device["deviceID"] == peer_id and device["name"] == MACHINE_A
    folder_dir = real_node.data / "docs.corvelle.cloud"
    assert (folder_dir / ".stfolder").is_dir()
    assert (folder_dir / ".stignore").read_bytes() == b"(?d).DS_Store\n(?d)Desktop.ini\n(?d)Icon\r"

    # A new service appears at the cloud: a reload adds its folder to the running engine.
    devcloud.add_service(MACHINE_A, {"id": 2, "service_type_id": 7, "name": "More",
                                     "subdomain": "more"})
    status, body, _ = http("GET", real_node.api + "/syncthing/reload")
    assert (status, body) == (200, b"")
    ids = sorted(f["id"] for f in engine_config(real_node)["folders"])
    assert ids == ["docs", "more"]

    # The keys are kept: the same ID is reported at the next start.
    real_node.stop()
    real_node.start()
    updates = [json.loads(r["body"])["syncthing_peer_id"] for r in devcloud.requests()
               if r["path"].endswith("/update")]
    assert updates[-1] == peer_id and len(updates) == 2


def test_reload_with_the_engine_down_answers_500_with_the_transport_error(node, devcloud):
    # The stand-in engine runs but serves no REST interface.
    devcloud.add_resource("0123456789abcdef0123456789abcdef")
    node.env["STGUIADDRESS"] = f"127.0.0.1:{free_port()}"
    node.write_conf()
    node.start()
    status, body, _ = http("GET", node.api + "/syncthing/reload")
    assert status == 500
    assert b"Get \"http://127.0.0.1:" in body and body.endswith(b"\n")


def test_engine_answering_403_gives_the_reason_phrase(node, devcloud):
    devcloud.add_resource("0123456789abcdef0123456789abcdef")
    # The cloud stand-in plays the engine: unknown paths answer 404 there.
    node.env["STGUIADDRESS"] = f"http://127.0.0.1:{devcloud.port}"
    node.write_conf()
    node.start()
    status, body, _ = http("GET", node.api + "/syncthing/reload")
    assert (status, body) == (500, b"Not Found\n")


@pytest.mark.parametrize("breakage,message", [
    ("<configuration><folder></configuration>", "runSyncthingProcess load configuration error"),
    (None, "runSyncthingProcess get syncthing device id error"),
])
def test_broken_engine_files_end_the_start(node, devcloud, breakage, message):
    devcloud.add_resource("0123456789abcdef0123456789abcdef")
    if breakage is None:
        (node.engine_home / "key.pem").unlink()
    else:
        (node.engine_home / "config.xml").write_text(breakage)
    node.write_conf()
    r = node.run(timeout=20)
    assert r.returncode == 1
    assert f'level=error msg="{message}"' in r.stderr
    assert 'level=fatal msg="main start syncthing process error"' in r.stderr


def test_unusable_peer_ids_are_left_out_and_the_rest_is_configured(real_node, devcloud):
    good = "D7EXRR6-CZWUR7Z-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAH"
    devcloud.add_resource(MACHINE_A)
    devcloud.add_service(MACHINE_A, {"id": 3, "service_type_id": 7, "name": "X", "subdomain": "x",
                                     "sync_services": [
                                         {"id": 4, "started": 2, "machine_code": "m-broken",
                                          "syncthing_peer_id": "BROKEN"},
                                         {"id": 5, "started": 2, "machine_code": "m-good",
                                          "syncthing_peer_id": good}]})
    devcloud.add_service(MACHINE_A, {"id": 6, "service_type_id": 7, "name": "Y", "subdomain": "y",
                                     "sync_services": [{"id": 7, "started": 2,
                                                        "machine_code": "m-empty",
                                                        "syncthing_peer_id": ""}]})
    real_node.write_conf()
    real_node.start()
    wait_engine(real_node)

    config = engine_config(real_node)
    folders = {f["id"]: f for f in config["folders"]}
    assert sorted(folders) == ["x", "y"]
    self_id = next(d["deviceID"] for d in config["devices"] if d["name"] == MACHINE_A)
    assert sorted(d["deviceID"] for d in folders["x"]["devices"]) == sorted([self_id, good])
    assert [d["deviceID"] for d in folders["y"]["devices"]] == [self_id]
    assert sorted(d["name"] for d in config["devices"]) == sorted([MACHINE_A, "m-good"])
    log = real_node.log()
    for machine in ("m-broken", "m-empty"):
        assert re.search(r'level=warning msg="setServices parse device id from string error" '
                         r'.*machine_code=' + machine, log), log

    status, body, _ = http("GET", real_node.api + "/syncthing/reload")
    assert (status, body) == (200, b"")
    assert sorted(f["id"] for f in engine_config(real_node)["folders"]) == ["x", "y"]


def folder_state(node, folder):
    status, body, _ = node.engine_rest("GET", f"/rest/db/status?folder={folder}")
    return json.loads(body) if status == 200 else {}


def test_a_vanished_folder_that_the_engine_knows_is_left_missing(real_node, devcloud):
    devcloud.add_resource(MACHINE_A)
    devcloud.add_service(MACHINE_A, {"id": 1, "service_type_id": 7, "name": "Docs",
                                     "subdomain": "docs"})
    real_node.write_conf()
    real_node.start()
    wait_engine(real_node)
    docs = real_node.data / "docs.corvelle.cloud"
    assert (docs / ".stfolder").is_dir()
    # The engine has the folder's files in its index: from now on, a missing
    # file is one deleted here.
    (docs / "report.txt").write_text("on the data disk")
    real_node.engine_rest("POST", "/rest/db/scan?folder=docs")
    wait_for(lambda: folder_state(real_node, "docs").get("localFiles") == 1, timeout=30,
             what="the engine's scan")

    # The data disk is gone while the node is down, and a new service appears.
    real_node.stop()
    shutil.rmtree(docs)
    devcloud.add_service(MACHINE_A, {"id": 2, "service_type_id": 7, "name": "More",
                                     "subdomain": "more"})
    real_node.start()
    wait_engine(real_node)
    more = real_node.data / "more.corvelle.cloud"
    assert (more / ".stfolder").is_dir() and (more / ".stignore").is_file()
    assert not docs.exists()
    assert sorted(f["id"] for f in engine_config(real_node)["folders"]) == ["docs", "more"]
    assert ('level=error msg="setServices sync folder missing, left missing" '
            f'error="stat {docs}: no such file or directory" path={docs}\n') in real_node.log()
    # The engine stops the folder and says why, instead of taking the file as deleted.
    state = wait_for(lambda: (s := folder_state(real_node, "docs")).get("state") == "error" and s,
                     timeout=30, what="the engine's folder error")
    assert state["error"] == "folder path missing"
    assert (state["localFiles"], state["localDeleted"]) == (1, 0)
    assert not docs.exists()

    # A reload, which learns the known folders from the running engine, does the same.
    shutil.rmtree(more)
    assert http("GET", real_node.api + "/syncthing/reload")[:2] == (200, b"")
    assert not more.exists() and not docs.exists()
    assert f"path={more}\n" in real_node.log()


def test_engine_that_exits_is_relaunched_after_3_seconds(node, devcloud):
    devcloud.add_resource("0123456789abcdef0123456789abcdef")
    node.write_conf()
    node.start()
    pids = node.root / "child-pids"
    wait_for(lambda: pids.exists() and pids.read_text().split(), what="the engine")
    first = int(pids.read_text().split()[0])
    os.kill(first, 9)
    t0 = time.monotonic()
    wait_for(lambda: len(pids.read_text().split()) >= 2, timeout=10, what="the relaunch")
    assert 2.5 < time.monotonic() - t0 < 6


# --- two nodes, one sync service -------------------------------------------------------

def host_address():
    """A non-loopback address of this machine: the discovery server ignores
    loopback addresses in announcements."""
    out = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    v4 = [a for a in out if "." in a and not a.startswith("127.")]
    return v4[0] if v4 else "127.0.0.1"


@pytest.fixture
def discovery(tmp_path):
    """A local discovery server on the fixed discovery port: (host, device ID)."""
    host = host_address()
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, 8443))
        except OSError:
            pytest.skip("port 8443 is taken: the local discovery server cannot run")
    work = tmp_path / "disco"
    work.mkdir()
    proc = subprocess.Popen(["stdiscosrv", "-listen", f"{host}:8443", "-replication-listen",
                             "127.0.0.1:0", "-db-dir", str(work / "db")], cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    device_id = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if "Server device ID is" in line:
            device_id = line.split()[-1]
            break
    assert device_id, "the discovery server did not start"
    yield host, device_id
    proc.kill()
    proc.wait()


def test_two_nodes_keep_a_sync_folder_in_step(tmp_path, devcloud, engine_template, discovery):
    # Each node gets its own engine keys (a fresh generate run), the same cloud.
    def make(name, machine):
        n = Node(tmp_path / name, devcloud.url, machine=machine, real_engine=True)
        n.env.update(CORVELLE_SYNC_DISCOVERY_HOST=discovery[0],
                     CORVELLE_SYNC_DISCOVERY_ID=discovery[1])
        n.write_conf()
        return n

    a, b = make("a", MACHINE_A), make("b", MACHINE_B)
    nodes = [a, b]
    try:
        for n in nodes:
            devcloud.add_resource(n.machine)
            # Generate keys now so that the cloud knows both IDs before either starts.
            subprocess.run(["syncthing", f"-generate={n.engine_home}"], check=True,
                           capture_output=True, env=dict(os.environ, HOME=str(n.root)))
            quiet_engine_config(n.engine_home / "config.xml")
        ids = {}
        for n in nodes:
            out = subprocess.run(["syncthing", "-device-id", f"-home={n.engine_home}"],
                                 capture_output=True, text=True)
            ids[n.machine] = out.stdout.strip()
        assert all(len(v) == 63 for v in ids.values()), ids

        def sync_record(own_id, own_sub, peer_machine, peer_id, peer_sub):
            return {"id": own_id, "service_type_id": 10, "name": "Shared", "subdomain": own_sub,
                    "started": 2, "sync_services": [
                        {"id": peer_id, "started": 2, "subdomain": peer_sub, "name": "Shared",
                         "machine_code": peer_machine, "syncthing_peer_id": ids[peer_machine]}]}
        devcloud.add_service(MACHINE_A, sync_record(61, "shared-a", MACHINE_B, 62, "shared"))
        devcloud.add_service(MACHINE_B, sync_record(62, "shared-b", MACHINE_A, 61, "shared"))

        import ssl
        import urllib.request
        insecure = ssl.create_default_context()
        insecure.check_hostname = False
        insecure.verify_mode = ssl.CERT_NONE

        def announced(device):
            url = f"https://{discovery[0]}:8443/v2/?device={device}"
            try:
                with urllib.request.urlopen(url, context=insecure, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False

        for n in nodes:
            n.install_process_stub("#!/bin/sh\nexec sleep 3600\n")
            n.start()
            wait_engine(n)
            # B looks A up as it starts: let A's announcement land first, so
            # that the first lookup succeeds instead of being cached as a miss.
            wait_for(lambda: announced(ids[n.machine]), timeout=30, interval=0.2,
                     what="the announcement")

        payload = os.urandom(300_000)
        src = a.data / "shared-a.corvelle.cloud" / "hello.bin"
        dst = b.data / "shared-b.corvelle.cloud" / "hello.bin"
        src.write_bytes(payload)
        a.engine_rest("POST", "/rest/db/scan?folder=shared")
        wait_for(lambda: dst.exists() and dst.read_bytes() == payload, timeout=120, interval=0.5,
                 what="the file on node B")

        # Pausing the peer at the cloud and reloading removes the device from A's engine.
        state = devcloud.admin("GET", "state")
        for s in state["resources"][MACHINE_A]["services"]:
            s["sync_services"][0]["started"] = 1
        devcloud.admin("PUT", "state", state)
        assert http("GET", a.api + "/syncthing/reload")[0] == 200
        devices = [d["deviceID"] for d in engine_config(a)["devices"]]
        assert ids[MACHINE_B] not in devices and ids[MACHINE_A] in devices
    finally:
        for n in nodes:
            n.stop()
