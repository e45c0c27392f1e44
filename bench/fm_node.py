"""A file service as deployed, for the benches: the stand-in cloud on
loopback knows one file service, and the real Process (copied into an install
folder of its own, no relays) serves it. Everything started here is stopped
by PID."""
import json
import os
import shutil
import subprocess
import threading
import urllib.request
from pathlib import Path

from process_bench import spawn_listening
from proctree import kill_tree

MACHINE = "c" * 32
SUFFIX = ".bench.test"
PASSWORD = "bench-password"


class Node:
    """The stand-in cloud with one file service `subdomain`, and the command
    that runs its Process. `files` is the folder the service shows."""

    def __init__(self, build, work, subdomain="bench"):
        self.work = Path(work)
        self.cloud, cloud_port = spawn_listening(
            [str(Path(build) / "devcloud" / "devcloud"), "--state", str(self.work / "state.json"),
             "--listen", "127.0.0.1:0"], self.work / "cloud-port")
        try:
            self._register(build, subdomain, cloud_port)
        except BaseException:
            kill_tree(self.cloud)
            raise
        self.proc = None
        self.base = None

    def _register(self, build, subdomain, cloud_port):
        cloud_url = f"http://127.0.0.1:{cloud_port}"
        req = urllib.request.Request(
            f"{cloud_url}/_devcloud/resource/{MACHINE}/services", method="POST",
            data=json.dumps({"service_type_id": 7, "name": subdomain,
                             "subdomain": subdomain}).encode(),
            headers={"Content-Type": "application/json"})
        service_id = json.loads(urllib.request.urlopen(req).read())["id"]
        install = self.work / "install"
        install.mkdir()
        shutil.copy2(Path(build) / "Process" / "Process", install / "Process")
        (self.work / "machine-id").write_text(MACHINE + "\n")
        self.env = dict(os.environ, CORVELLE_MACHINE_ID_FILE=str(self.work / "machine-id"),
                        CORVELLE_CLOUD_API_URL=cloud_url, CORVELLE_RELAY_ENDPOINTS="",
                        CORVELLE_CLOUD_DOMAIN_SUFFIX=SUFFIX, CORVELLE_ADMIN_PASSWORD=PASSWORD)
        self.install = install
        self.args = [str(install / "Process"), str(service_id), str(self.work / "data"),
                     str(self.work / "db")]
        self.files = self.work / "data" / (subdomain + SUFFIX)

    def start(self):
        """Starts Process and waits until it listens; sets proc and base."""
        p = subprocess.Popen(self.args, env=self.env, cwd=self.install, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        for line in p.stdout:
            if "Listening on" in line:
                addr = line.rsplit("Listening on", 1)[1].strip().split()[0].strip('"')
                threading.Thread(target=p.stdout.read, daemon=True).start()
                self.proc = p
                self.base = addr if addr.startswith("http") else "http://" + addr
                return
        p.wait()
        raise SystemExit("Process ended before listening")

    def login(self):
        """A token of the administrator, for X-Auth."""
        return urllib.request.urlopen(urllib.request.Request(
            self.base + "/api/login", method="POST",
            data=json.dumps({"username": "admin", "password": PASSWORD}).encode())
        ).read().decode()

    def stop_process(self):
        if self.proc:
            kill_tree(self.proc)
            self.proc = None

    def stop(self):
        self.stop_process()
        if self.cloud:
            kill_tree(self.cloud)
            self.cloud = None
