#!/usr/bin/env python3
"""Memory of kelvord under clients that hold connections open, beside nginx under the same load.

Phase 1: 1,000 anonymous clients each announce a 2 MiB JSON body, send its first 256 KiB at
once and then one more byte every second; beside them 1,000 connections send nothing. While
they are held, a normal request must be answered, and kelvord's resident memory must stay
under 256 MiB.
Phase 2: 200 authenticated uploads of a 10 MiB NAR each send 1 KiB of it and then one byte a
second.

The reference is nginx (one worker) with the same clients, proxying to a closed port: it
reads each body before it would connect upstream, keeping 16 KiB in memory and the rest in a
temporary file. Figures are resident set sizes (master and worker for nginx), sampled while the
clients are held; the ratio is kelvord / nginx from the same run.

Usage: hostile_clients_bench.py [BUILD_DIR]   ($KELVOR_BUILD_DIR first, default build; the exit
status is 1 when a bound is missed)
"""

import base64
import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

IDLE = 1000
SLOW = 1000
UPLOADS = 200
JSON_SIZE = 2 * 1024 * 1024
UPFRONT = 256 * 1024
UPLOAD_UPFRONT = 1024
NAR_SIZE = 10 * 1024 * 1024
HOLD_SECONDS = 8
RSS_BOUND = 256 * 1024 * 1024
PHASE_LIMIT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_of(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except FileNotFoundError:
            pass
    return total


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except (FileNotFoundError, IndexError, ValueError):
            pass
    return out


def wait_for_port(port, process, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start listening")


def request(port, method, path, body=b"", headers=None, timeout=10):
    """One request on a fresh connection: (status, seconds taken)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        head += f"Content-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, time.monotonic() - started


class Crowd:
    """Idle connections, and connections that send a head and part of a body, then trickle."""

    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.idle_sockets = []
        self.slow_sockets = []

    def idle(self, count):
        for _ in range(count):
            self.idle_sockets.append(socket.create_connection(("127.0.0.1", self.port)))

    def slow(self, count, head, upfront):
        pending = {}
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.setblocking(False)
            self.slow_sockets.append(s)
            pending[s] = memoryview(head + b" " * upfront)
            self.selector.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + PHASE_LIMIT
        while pending and time.monotonic() < deadline:
            for key, _ in self.selector.select(timeout=1):
                s = key.fileobj
                try:
                    sent = s.send(pending[s][:65536])
                    pending[s] = pending[s][sent:]
                except BlockingIOError:
                    continue
                except OSError:
                    pending[s] = memoryview(b"")
                if not pending[s]:
                    del pending[s]
                    self.selector.unregister(s)
        for s in pending:
            self.selector.unregister(s)

    def trickle(self):
        """One more body byte on every slow connection."""
        for s in self.slow_sockets:
            try:
                s.send(b" ")
            except OSError:
                pass

    def still_waiting(self):
        """Slow connections that have neither been answered nor closed by the server."""
        count = 0
        for s in self.slow_sockets:
            try:
                s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    def close(self):
        for s in self.idle_sockets + self.slow_sockets:
            s.close()
        self.selector.close()


def json_head():
    return (f"POST /_api/v1/get-missing-paths HTTP/1.1\r\nHost: bench\r\n"
            f"Content-Type: application/json\r\nContent-Length: {JSON_SIZE}\r\n\r\n").encode()


def upload_head(index, token):
    store_hash = "".join("0123456789abcdfghijklmnpqrsvwxyz"[(index * 7 + i) % 32]
                         for i in range(32))
    info = {"cache": "bench", "store_path_hash": store_hash,
            "store_path": f"/nix/store/{store_hash}-bench-{index}", "references": [],
            "system": None, "deriver": None, "sigs": [], "ca": None,
            "nar_hash": "sha256:" + "0" * 64, "nar_size": NAR_SIZE}
    return (f"PUT /_api/v1/upload-path HTTP/1.1\r\nHost: bench\r\n"
            f"Authorization: Bearer {token}\r\nX-Kelvor-Nar-Info: {json.dumps(info)}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {NAR_SIZE}\r\n\r\n"
            ).encode()


def hold(port, pids, crowd):
    """Trickles for HOLD_SECONDS, sampling memory; a normal request halfway. (peak, status, s)"""
    peak = rss_of(pids())
    status, took = 0, 0.0
    for second in range(HOLD_SECONDS):
        crowd.trickle()
        if second == HOLD_SECONDS // 2:
            status, took = request(port, "GET", "/")
        time.sleep(1)
        peak = max(peak, rss_of(pids()))
    return peak, status, took


def run_phase(name, port, pids, setup):
    base = rss_of(pids())
    crowd = Crowd(port)
    try:
        setup(crowd)
        peak, status, took = hold(port, pids, crowd)
        waiting = crowd.still_waiting()
    finally:
        crowd.close()
    print(f"  {name}: rss {base / 2**20:.1f} -> peak {peak / 2**20:.1f} MiB; "
          f"{waiting} of {len(crowd.slow_sockets)} slow clients still unanswered; "
          f"normal request {status} in {took * 1000:.0f} ms")
    time.sleep(1)
    return base, peak, status


def start_kelvord(build, root, port):
    secret = base64.b64encode(os.urandom(32)).decode()
    config = os.path.join(root, "server.toml")
    with open(config, "w") as f:
        f.write("\n".join([
            f'token-hs256-secret-base64 = "{secret}"',
            "[database]", f'url = "sqlite://{root}/server.db?mode=rwc"',
            "[storage]", 'type = "local"', f'path = "{root}/storage"',
            "[chunking]", "nar-size-threshold = 65536", "min-size = 16384",
            "avg-size = 65536", "max-size = 262144",
            "[garbage-collection]", 'interval = "0s"']) + "\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVOR_", "XDG_"))}
    env["HOME"] = root
    log = open(os.path.join(root, "kelvord.log"), "w")
    process = subprocess.Popen(
        [os.path.join(build, "server/src/kelvord"), "-f", config, "--listen",
         f"127.0.0.1:{port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(port, process)
    flags = []
    for flag in ("--pull", "--push", "--create-cache"):
        flags += [flag, "*"]
    token = subprocess.run(
        [os.path.join(build, "server/src/adm/kelvoradm"), "-f", config, "make-token", "--sub",
         "bench", "--validity", "1d", *flags], env=env, capture_output=True, text=True,
        check=True).stdout.strip()
    body = json.dumps({"keypair": "Generate", "is_public": False, "store_dir": "/nix/store",
                       "priority": 41, "upstream_cache_key_names": []}).encode()
    status, _ = request(port, "POST", "/_api/v1/cache-config/bench", body,
                        {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
    if status != 200:
        raise RuntimeError(f"creating the cache: {status}")
    return process, token


def start_nginx(root, port):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes 1;
worker_rlimit_nofile 16384;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  server {{
    listen 127.0.0.1:{port};
    client_max_body_size 16m;
    location / {{ proxy_pass http://127.0.0.1:9; }}
  }}
}}
""")
    process = subprocess.Popen([nginx, "-c", conf, "-p", root], stderr=subprocess.DEVNULL)
    wait_for_port(port, process)
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    positional = [arg for arg in sys.argv[1:] if not arg.startswith("-")]
    build = os.environ.get("KELVOR_BUILD_DIR") or (positional[0] if positional else "build")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < IDLE + SLOW + 100:
        print(f"hostile_clients: needs {IDLE + SLOW + 100} descriptors, the limit is {hard}")
        return 1
    ok = True
    results = {"kelvord": [], "nginx": []}
    with tempfile.TemporaryDirectory(prefix="kelvor-hostile-") as root:
        os.chmod(root, 0o755)  # nginx's worker may run as another user
        for phase in ("anonymous", "uploads"):
            for server in ("kelvord", "nginx"):
                # A fresh process per phase: memory one phase freed but kept is not counted
                # as the next phase's.
                port = free_port()
                home = os.path.join(root, f"{server}-{phase}")
                os.makedirs(home, mode=0o755)
                token = ""
                if server == "kelvord":
                    process, token = start_kelvord(build, home, port)
                    pids = lambda: [process.pid]
                else:
                    process = start_nginx(home, port)
                    pids = lambda: [process.pid] + children_of(process.pid)
                print(f"{server}:")
                try:
                    if phase == "anonymous":
                        def setup(crowd):
                            crowd.idle(IDLE)
                            crowd.slow(SLOW, json_head(), UPFRONT)
                        name = "1,000 slow JSON bodies + 1,000 idle"
                    else:
                        def setup(crowd, token=token):
                            for i in range(UPLOADS):
                                crowd.slow(1, upload_head(i, token), UPLOAD_UPFRONT)
                        name = "200 slow uploads"
                    results[server].append(run_phase(name, port, pids, setup))
                finally:
                    stop(process)
    (k1, k2), (n1, n2) = results["kelvord"], results["nginx"]
    print(f"peak rss kelvord / nginx: slow bodies + idle {k1[1] / n1[1]:.2f}, "
          f"slow uploads {k2[1] / n2[1]:.2f}")
    per_upload = (k2[1] - k2[0]) / UPLOADS
    print(f"kelvord memory per slow upload: {per_upload / 1024:.0f} KiB")
    if k1[1] >= RSS_BOUND:
        print(f"FAIL: kelvord held {k1[1] / 2**20:.1f} MiB (bound {RSS_BOUND / 2**20:.0f} MiB)")
        ok = False
    if k1[2] != 200 or k2[2] != 200:
        print("FAIL: a normal request was not answered 200 while clients were held")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
