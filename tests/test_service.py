"""Black-box tests of the Service program against the stand-in cloud."""
import json
import re
import subprocess
import time

import pytest

from conftest import free_port, http, wait_for

MACHINE = "0123456789abcdef0123456789abcdef"
PEER_ID = "D7EXRR6-CZWUR7Z-FG7TT62-TEXCRUM-SPM4WA2-NP3RVGZ-P4JNR7I-YTH5TAH"

# A Process stand-in: records its pid, working directory and arguments, then exits.
# "$#" counts the arguments after argv[0]: 3 means an argument vector of four.
RECORDING_STUB = """#!/bin/sh
echo $$ >> "{root}/child-pids"
printf '%s|%s|%s|%s|%s|%s|%s\\n' "$(date +%s.%N)" "$PWD" "$#" "$1" "$2" "$3" "$0" >> "{root}/launches"
echo "stub output for service $1"
exit 3
"""


def launches(node):
    path = node.root / "launches"
    if not path.exists():
        return []
    return [line.split("|") for line in path.read_text().splitlines()]


# --- command line and configuration -------------------------------------------------

def test_write_conf_writes_the_three_keys_and_exits(node):
    r = node.run("-writeConf", "-writeDataDir", "/srv/my data", "-writeIsLogging", "-writeOs=uos")
    assert r.returncode == 0, r.stderr
    conf = node.install / "conf" / "service.yaml"
    assert conf.read_text() == "data_dir: /srv/my data\nis_logging: true\nos: uos\n"
    # Read by the launcher, written by the service alone (also over a file an
    # older version left writable by everyone).
    assert oct(conf.stat().st_mode & 0o777) == "0o644"
    conf.chmod(0o666)
    r = node.run("-writeConf")
    assert r.returncode == 0
    assert conf.read_text() == 'data_dir: ""\nis_logging: false\nos: ""\n'
    assert oct(conf.stat().st_mode & 0o777) == "0o644"


def test_write_conf_without_conf_directory_still_exits_zero(node):
    (node.install / "conf").rmdir()
    r = node.run("-writeConf", "-writeOs=uos")
    assert r.returncode == 0
    assert not (node.install / "conf").exists()


@pytest.mark.parametrize("args,message", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-writeOs"], "flag needs an argument: -writeOs"),
    (["-writeConf=perhaps"], 'invalid boolean value "perhaps" for -writeConf'),
    (["-help"], None),
])
def test_bad_flags_print_usage_and_exit_2(node, args, message):
    r = node.run(*args)
    assert r.returncode == 2
    assert "-writeDataDir string\n    \twrite data directory" in r.stderr
    if message:
        assert message in r.stderr


@pytest.mark.parametrize("setup,message", [
    (lambda n: None, "main read configure file error"),
    (lambda n: n.write_conf("is_logging: sometimes\n"), "unmarshal configure yaml file error"),
    (lambda n: n.write_conf("data_dir: [x\n"), "unmarshal configure yaml file error"),
    (lambda n: (n.write_conf(), (n.root / "machine-id").unlink()), "get machine code error"),
])
def test_startup_failures_are_fatal(node, setup, message):
    setup(node)
    r = node.run()
    assert r.returncode == 1
    assert f'level=fatal msg="{message}"' in r.stderr
    assert "error=" in r.stderr


def test_only_os_in_conf_still_starts(node, devcloud):
    devcloud.add_resource(MACHINE)
    node.write_conf("os: uos\n")
    node.start()
    status, body, _ = http("GET", node.api + "/services")
    assert status == 200 and body == b"[]\n"


# --- single instance and port file ---------------------------------------------------

def test_second_instance_exits_zero_without_touching_the_port_file(node, devcloud):
    devcloud.add_resource(MACHINE)
    node.write_conf()
    node.start()
    port_file = node.install / "port"
    before = (port_file.read_text(), port_file.stat().st_mtime_ns)
    started = time.monotonic()
    r = node.run(timeout=10)
    assert r.returncode == 0
    assert time.monotonic() - started < 3
    assert (port_file.read_text(), port_file.stat().st_mtime_ns) == before


@pytest.mark.parametrize("content", ["garbage", "", "1", "99999999", "/../x?"])
def test_stale_or_garbage_port_file_does_not_stop_the_start(node, devcloud, content):
    devcloud.add_resource(MACHINE)
    node.write_conf()
    (node.install / "port").write_text(content)
    (node.install / "port").chmod(0o666)
    node.start()
    port = (node.install / "port").read_text()
    assert re.fullmatch(r"[0-9]+", port) and port != content
    # Nobody but the service may point the launcher elsewhere.
    assert oct((node.install / "port").stat().st_mode & 0o777) == "0o644"


def test_port_file_of_another_program_answering_differently(node, devcloud):
    devcloud.add_resource(MACHINE)
    node.write_conf()
    # The cloud answers the ping path with 404: not a Service.
    (node.install / "port").write_text(str(devcloud.port))
    node.start()
    assert (node.install / "port").read_text() != str(devcloud.port)


# --- control API ---------------------------------------------------------------------

@pytest.fixture
def serving(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 11, "service_type_id": 7, "name": "<Docs & more>",
                                   "subdomain": "docs", "started": 0, "os": "uos",
                                   "sub_services": [{"id": 1}], "unknown": True,
                                   "sync_services": [{"id": 12, "started": 2, "subdomain": "p",
                                                      "machine_code": "m2", "os": "x",
                                                      "syncthing_peer_id": PEER_ID}]})
    node.write_conf()
    node.start()
    return node


def test_ping_any_method(serving):
    for method in ("GET", "POST", "DELETE", "PROPFIND"):
        status, body, _ = http(method, serving.api + "/vantor/corvelle/service/ping")
        assert (status, body) == (200, b".vantor.corvelle.service.pong")


@pytest.mark.parametrize("path", ["/", "/start/", "/services/", "/services/refresh/x",
                                  "/vantor/corvelle/service/ping/", "//start", "/START",
                                  "/syncthing/reload/"])
def test_other_paths_answer_404(serving, path):
    status, body, _ = http("GET", serving.api + path)
    assert status == 404


def test_services_lists_the_kept_keys_in_order_with_html_escapes(serving):
    status, body, headers = http("GET", serving.api + "/services")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert body == (
        b'[{"id":11,"user_id":0,"service_type_id":7,"name":"\\u003cDocs \\u0026 more\\u003e",'
        b'"created_at":0,"expired_at":0,"subdomain":"docs","public_addr":"","resource_id":0,'
        b'"started":0,"started_at":0,"sync_services":[{"id":12,"started":2,"subdomain":"p",'
        b'"name":"","machine_code":"m2","syncthing_peer_id":"' + PEER_ID.encode() + b'"}]}]\n')


def test_refresh_replaces_the_list_and_a_failure_keeps_it(serving, devcloud):
    devcloud.add_service(MACHINE, {"id": 20, "service_type_id": 7, "subdomain": "more"})
    status, body, _ = http("POST", serving.api + "/services/refresh")
    assert (status, body) == (200, b"")
    ids = [s["id"] for s in json.loads(http("GET", serving.api + "/services")[1])]
    assert ids == [11, 20]

    devcloud.fault("/resource/", status=500)
    status, body, headers = http("GET", serving.api + "/services/refresh")
    assert (status, body) == (500, b"Internal Server Error\n")
    assert headers["Content-Type"].startswith("text/plain")
    devcloud.fault("/resource/", mode="garbage")
    status, body, _ = http("GET", serving.api + "/services/refresh")
    assert status == 500 and body.endswith(b"\n") and len(body) > 1
    # count=2: a client may retry once on a reused connection that the server dropped.
    devcloud.fault("/resource/", mode="close", count=2)
    status, body, _ = http("GET", serving.api + "/services/refresh")
    assert status == 500
    ids = [s["id"] for s in json.loads(http("GET", serving.api + "/services")[1])]
    assert ids == [11, 20]


def test_null_list_is_written_as_null(serving, devcloud):
    state = devcloud.admin("GET", "state")
    state["resources"][MACHINE]["services"] = None
    devcloud.admin("PUT", "state", state)
    assert http("GET", serving.api + "/services/refresh")[0] == 200
    assert http("GET", serving.api + "/services")[1] == b"null\n"


def test_reload_without_sync_engine_answers_500_with_text(serving):
    status, body, _ = http("GET", serving.api + "/syncthing/reload")
    assert status == 500
    assert body.endswith(b"\n") and len(body) > 1


def test_hostile_requests_do_not_crash_the_service(serving):
    import socket
    port = int((serving.install / "port").read_text())
    junk = [b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
            b"POST /start HTTP/1.1\r\nContent-Length: 999999999\r\n\r\nabc",
            b"\x00\xff" * 1000, b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n"]
    for payload in junk:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(payload)
                s.shutdown(socket.SHUT_WR)
                s.recv(4096)
            except OSError:
                pass
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 413 ")
    assert http("GET", serving.api + "/vantor/corvelle/service/ping")[0] == 200


# --- start on request ----------------------------------------------------------------

def test_start_with_get_does_nothing(serving, devcloud):
    before = len(devcloud.requests())
    status, body, _ = http("GET", serving.api + "/start?service_id=11")
    assert (status, body) == (200, b"")
    assert len(devcloud.requests()) == before


@pytest.mark.parametrize("form", ["query", "urlencoded", "multipart"])
def test_start_file_service_appends_and_supervises(serving, devcloud, form):
    serving.install_process_stub(RECORDING_STUB.format(root=serving.root))
    devcloud.set_user("s3cret", 5)
    fields = {"service_id": "11", "auth_cookie_name": "token", "auth_cookie_value": "s3cret"}
    if form == "query":
        from urllib.parse import urlencode
        status, body, _ = http("POST", serving.api + "/start?" + urlencode(fields))
    elif form == "urlencoded":
        from urllib.parse import urlencode
        status, body, _ = http("POST", serving.api + "/start", urlencode(fields),
                               {"Content-Type": "application/x-www-form-urlencoded"})
    else:
        parts = "".join(f'--B\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                        for k, v in fields.items()) + "--B--\r\n"
        status, body, _ = http("POST", serving.api + "/start", parts,
                               {"Content-Type": "multipart/form-data; boundary=B"})
    assert (status, body) == (200, b"")
    start = [r for r in devcloud.requests() if r["path"].endswith("/user/start")]
    assert start[-1]["path"] == f"/resource/{MACHINE}/service/11/user/start"
    assert start[-1]["cookie"] == "token=s3cret"
    services = json.loads(http("GET", serving.api + "/services")[1])
    assert [s["id"] for s in services] == [11, 11]
    wait_for(lambda: launches(serving), what="the Process child")
    _, cwd, argc, sid, data, db, argv0 = launches(serving)[0]
    assert (cwd, argc, sid, data, db, argv0) == (str(serving.install), "3", "11",
                                                 str(serving.data), str(serving.db),
                                                 str(serving.install / "Process"))


def test_start_refused_by_the_cloud_answers_500_and_logs(serving, devcloud):
    status, body, _ = http("POST", serving.api + "/start?service_id=11&auth_cookie_name=token"
                                                 "&auth_cookie_value=wrong")
    assert (status, body) == (500, b"")
    status, _, _ = http("POST", serving.api + "/start?service_id=abc")
    assert status == 500
    paths = [r["path"] for r in devcloud.requests()]
    assert f"/resource/{MACHINE}/service/0/user/start" in paths
    wait_for(lambda: 'msg="startService post start service request error" error=Unauthorized'
             in serving.log(), what="the log line")


def test_start_sync_service_upgrades_its_old_subdomain_and_does_not_append(serving, devcloud):
    serving.install_process_stub(RECORDING_STUB.format(root=serving.root))
    devcloud.set_user("s3cret")
    devcloud.add_service(MACHINE, {"id": 30, "service_type_id": 5, "subdomain": "a" * 32,
                                   "started": 0})
    status, _, _ = http("POST", serving.api + "/start?service_id=30&auth_cookie_name=token"
                                              "&auth_cookie_value=s3cret")
    assert status == 200
    paths = [r["path"] for r in devcloud.requests()]
    assert f"/resource/{MACHINE}/service/30/upgrade-sync" in paths
    wait_for(lambda: any(l[3] == "30" for l in launches(serving)), what="the sync child")
    # Not appended: /services shows the cloud's list as the reload re-read it, once each.
    ids = [s["id"] for s in json.loads(http("GET", serving.api + "/services")[1])]
    assert ids == [11, 30]


# --- registration loop ---------------------------------------------------------------

def test_unknown_machine_is_registered_then_loaded(node, devcloud):
    node.write_conf()
    node.start()
    paths = [(r["method"], r["path"], r["body"]) for r in devcloud.requests()]
    assert paths[0] == ("GET", f"/resource/{MACHINE}/services", "")
    assert paths[1] == ("POST", "/resources/create",
                        json.dumps({"machine_code": MACHINE, "os": "uos"}, separators=(",", ":")))
    assert paths[2] == ("GET", f"/resource/{MACHINE}/services", "")
    # A port file created by the service: digits only, mode 0644.
    port_file = node.install / "port"
    assert re.fullmatch(r"[0-9]+", port_file.read_text())
    assert oct(port_file.stat().st_mode & 0o777) == "0o644"


def test_cloud_that_fails_first_is_retried_every_3_seconds(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.fault("/resource/", status=500, count=2)
    devcloud.fault("/resources/create", status=503, count=2)
    node.write_conf()
    started = time.monotonic()
    node.start(wait=False)
    node.wait_serving(timeout=20)
    elapsed = time.monotonic() - started
    assert 5.5 < elapsed < 12, elapsed
    kinds = [r["path"].split("/")[-1] for r in devcloud.requests()]
    assert kinds == ["services", "create", "services", "create", "services", "update"]


def test_cloud_down_at_start_then_up(node, devcloud):
    port = devcloud.port
    devcloud.stop()
    devcloud.add_resource  # the cloud comes back on the same port with a known machine
    node.write_conf()
    node.start(wait=False)
    time.sleep(1.5)
    assert node.proc.poll() is None
    devcloud.start(port=port)
    devcloud.add_resource(MACHINE)
    node.wait_serving(timeout=20)


def test_old_sync_subdomains_are_upgraded_during_registration(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 40, "service_type_id": 10, "subdomain": "b" * 32})
    devcloud.add_service(MACHINE, {"id": 41, "service_type_id": 7, "subdomain": "c" * 32})
    node.write_conf()
    node.start()
    paths = [r["path"] for r in devcloud.requests()]
    assert paths == [f"/resource/{MACHINE}/services",
                     f"/resource/{MACHINE}/service/40/upgrade-sync",
                     f"/resource/{MACHINE}/services",
                     f"/resource/{MACHINE}/update"]
    services = json.loads(http("GET", node.api + "/services")[1])
    assert len(services[0]["subdomain"]) != 32


# --- supervision ---------------------------------------------------------------------

def test_started_services_are_supervised_and_relaunched_after_3_seconds(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 50, "service_type_id": 7, "subdomain": "s",
                                   "started": 2})
    devcloud.add_service(MACHINE, {"id": 51, "service_type_id": 7, "subdomain": "t",
                                   "started": 0})
    node.install_process_stub(RECORDING_STUB.format(root=node.root))
    node.write_conf(is_logging=True)
    node.start()
    wait_for(lambda: len(launches(node)) >= 3, timeout=15, what="three launches")
    runs = launches(node)
    assert {r[3] for r in runs} == {"50"}
    gaps = [float(b[0]) - float(a[0]) for a, b in zip(runs, runs[1:])]
    assert all(2.8 < g < 5 for g in gaps), gaps
    assert all(r[2] == "3" for r in runs)
    # The children's output goes to the log file, named after the executable.
    logs = list(node.install.glob("Service-*.log"))
    assert len(logs) == 1
    assert re.fullmatch(r"Service-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log", logs[0].name)
    assert "stub output for service 50" in logs[0].read_text()


def test_empty_data_dir_is_passed_as_an_empty_fourth_argument(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 52, "service_type_id": 7, "started": 1})
    node.install_process_stub(RECORDING_STUB.format(root=node.root))
    node.write_conf("os: uos\n")
    node.start()
    wait_for(lambda: launches(node), what="a launch")
    assert launches(node)[0][2:6] == ["3", "52", "", str(node.db)]


def test_missing_process_executable_is_logged_once_and_supervision_ends(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 53, "service_type_id": 7, "started": 1})
    node.write_conf()
    node.start()
    msg = 'msg="serviceModel::runQuorrel start quorrel process error"'
    wait_for(lambda: msg in node.log(), what="the launch error")
    time.sleep(3.5)
    assert node.log().count(msg) == 1
    assert node.proc.poll() is None


def test_children_do_not_inherit_the_control_listener(node, devcloud):
    devcloud.add_resource(MACHINE)
    devcloud.add_service(MACHINE, {"id": 54, "service_type_id": 7, "started": 1})
    node.install_process_stub(f"""#!/bin/sh
echo $$ >> "{node.root}/child-pids"
echo $$ > "{node.root}/process-pid"
exec sleep 60
""")
    node.write_conf()
    node.start()
    pid_file = node.root / "process-pid"
    wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), what="the child")
    import os
    fd_dir = f"/proc/{pid_file.read_text().split()[0]}/fd"
    wait_for(lambda: os.readlink(f"{fd_dir}/1").endswith("service-stderr.log"), what="the exec")
    targets = {fd: os.readlink(f"{fd_dir}/{fd}") for fd in os.listdir(fd_dir)}
    assert sorted(int(fd) for fd in targets) == [0, 1, 2], targets
