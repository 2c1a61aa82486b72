"""Shared pieces of the end-to-end benchmarks: a private PostgreSQL, kelvord and nginx
processes on loopback, caches with a fixed signing key, NAR uploads, wrk runs and the CPU
time of a process tree. Every benchmark runs kelvord and its reference in the same run and
reports ratios.
"""

import base64
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELVOR_BUILD_DIR", os.path.join(ROOT, "build"))
KELVORD = os.environ.get("KELVORD", os.path.join(BUILD, "server/src/kelvord"))
KELVORADM = os.environ.get("KELVORADM", os.path.join(BUILD, "server/src/adm/kelvoradm"))
DATA_DIR = os.environ.get("KELVOR_BENCH_DATA", "/tmp/kelvor-bench-data")
STORE_DIR = "/nix/store"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The chunking of the first-run configuration.
DEFAULT_CHUNKING = {"nar-size-threshold": 65536, "min-size": 16384, "avg-size": 65536,
                    "max-size": 262144}


def log(message):
    print(message, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process=None, timeout=60.0, what="server"):
    deadline = time.monotonic() + timeout
    while True:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what} exited with {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise RuntimeError(f"{what} did not accept connections on {port}")
            time.sleep(0.05)


def store_path_hash(seed):
    """A valid store-path hash (32 Nix base-32 characters) derived from `seed`: the MD5 of
    its decimal text in hexadecimal with "e" (not a Nix base-32 digit) written as "z". The
    same text comes from SQL on PostgreSQL (see PG_STORE_PATH_HASH)."""
    return hashlib.md5(str(seed).encode()).hexdigest().replace("e", "z")


# The store-path hash of the integer `i` in PostgreSQL's SQL, equal to store_path_hash(i).
PG_STORE_PATH_HASH = "translate(md5(i::text), 'e', 'z')"


def nar_of_file(contents, executable=False):
    """The NAR of a single regular file."""
    def word(data):
        if isinstance(data, str):
            data = data.encode()
        return len(data).to_bytes(8, "little") + data + b"\0" * ((8 - len(data) % 8) % 8)
    parts = [word("nix-archive-1"), word("("), word("type"), word("regular")]
    if executable:
        parts += [word("executable"), word("")]
    parts += [word("contents"), word(contents), word(")")]
    return b"".join(parts)


def sha256_file(path, block=1 << 20):
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            data = f.read(block)
            if not data:
                break
            digest.update(data)
            size += len(data)
    return "sha256:" + digest.hexdigest(), size


def dumped_nar(name, source, size=None):
    """The NAR of the directory `source` (its first `size` bytes when given), made once and
    kept under DATA_DIR as `name`."""
    os.makedirs(DATA_DIR, exist_ok=True)
    path = os.path.join(DATA_DIR, name)
    if os.path.exists(path) and (size is None or os.path.getsize(path) == size):
        return path
    nix_store = shutil.which("nix-store")
    if nix_store is None:
        raise RuntimeError("nix-store is not on PATH (Debian package nix-bin)")
    partial = path + ".partial"
    log(f"making {path} from the NAR of {source}")
    with open(partial, "wb") as out:
        dump = subprocess.Popen([nix_store, "--dump", source], stdout=subprocess.PIPE)
        left = size if size is not None else float("inf")
        while left > 0:
            data = dump.stdout.read(int(min(left, 1 << 20)))
            if not data:
                break
            out.write(data)
            left -= len(data)
        dump.kill()
        dump.wait()
    if size is not None and os.path.getsize(partial) != size:
        raise RuntimeError(f"the NAR of {source} is shorter than {size} bytes")
    os.rename(partial, path)
    return path


def system_libraries_nar(size=1 << 30):
    """A NAR of mixed data: the first `size` bytes of the NAR of the system libraries."""
    return dumped_nar(f"system-libraries-{size}.nar", "/usr/lib/x86_64-linux-gnu", size)


def usr_nar():
    """The NAR of /usr (several GiB of mixed data), for uploads taken as ranges of it."""
    return dumped_nar("usr.nar", "/usr")


def sha256_range(path, offset, size, block=1 << 20):
    """The typed SHA-256 of `size` bytes of `path` from `offset`, remembered under DATA_DIR."""
    memo = os.path.join(DATA_DIR, "hashes.json")
    key = f"{path}:{os.path.getsize(path)}:{offset}:{size}"
    known = {}
    if os.path.exists(memo):
        with open(memo) as f:
            known = json.load(f)
    if key not in known:
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            f.seek(offset)
            left = size
            while left > 0:
                data = f.read(min(block, left))
                if not data:
                    raise RuntimeError(f"{path} is shorter than {offset + size} bytes")
                digest.update(data)
                left -= len(data)
        known[key] = "sha256:" + digest.hexdigest()
        with open(memo, "w") as f:
            json.dump(known, f)
    return known[key]


class FileRange:
    """A readable window of a file, used as a request body."""

    def __init__(self, path, offset, size):
        self.file = open(path, "rb")
        self.file.seek(offset)
        self.left = size

    def read(self, n=-1):
        if self.left <= 0:
            return b""
        n = self.left if n is None or n < 0 else min(n, self.left)
        data = self.file.read(n)
        self.left -= len(data)
        return data

    def close(self):
        self.file.close()


def fixed_keypair(name="bench-key"):
    """A signing key pair in Nix's name:base64 form, made once and kept under DATA_DIR, so
    that every engine signs the same bytes."""
    os.makedirs(DATA_DIR, exist_ok=True)
    secret = os.path.join(DATA_DIR, f"{name}.secret")
    if not os.path.exists(secret):
        public = os.path.join(DATA_DIR, f"{name}.public")
        subprocess.run(["nix-store", "--store", "dummy://", "--generate-binary-cache-key", name,
                        secret, public], check=True, capture_output=True)
    with open(secret) as f:
        return f.read().strip()


class Process:
    """Base of the servers below: stopped with SIGTERM by pid, then SIGKILL."""

    process = None

    def pids(self):
        """The pid of the server and of its children (nginx workers)."""
        if self.process is None:
            return []
        pids = [self.process.pid]
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return pids

    def cpu_seconds(self):
        """User plus system CPU time of the server and its children so far."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime
            except OSError:
                pass
        return total / CLK_TCK

    def rss_peak_kib(self):
        """VmHWM of the server process."""
        try:
            with open(f"/proc/{self.process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Postgres(Process):
    """A private PostgreSQL 15 server on 127.0.0.1 with the durable defaults (fsync on)."""

    def __init__(self, root, options=()):
        self.root = root
        self.data = os.path.join(root, "pgdata")
        self.port = free_port()
        bindir = subprocess.run(["pg_config", "--bindir"], capture_output=True,
                                text=True).stdout.strip()
        if not os.path.exists(os.path.join(bindir, "initdb")):
            bindir = "/usr/lib/postgresql/15/bin"
        self.bindir = bindir
        self.as_postgres = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
        os.makedirs(self.data)
        os.chmod(root, 0o755)
        if os.getuid() == 0:
            shutil.chown(self.data, "postgres", "postgres")
        subprocess.run(self.as_postgres + [os.path.join(bindir, "initdb"), "-D", self.data,
                                           "-U", "postgres", "-A", "trust"],
                       check=True, capture_output=True)
        settings = ["-h", "127.0.0.1", "-p", str(self.port), "-k", self.data,
                    "-c", "max_connections=300", *options]
        subprocess.run(self.as_postgres + [os.path.join(bindir, "pg_ctl"), "-D", self.data, "-l",
                                           os.path.join(self.data, "server.log"), "-w", "-o",
                                           " ".join(settings), "start"],
                       check=True, capture_output=True)
        self.started = True

    def url(self, database):
        return f"postgres://postgres@127.0.0.1:{self.port}/{database}"

    def create_database(self, name):
        subprocess.run(self.as_postgres + [os.path.join(self.bindir, "createdb"), "-h",
                                           "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                                           name], check=True, capture_output=True)
        return self.url(name)

    def psql(self, database, sql):
        return subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", self.url(database)],
                              input=sql, text=True, check=True, capture_output=True).stdout

    def backend_cpu_seconds(self):
        """CPU time of every PostgreSQL process so far (the server and its backends)."""
        total = 0
        for stat_path in glob.glob("/proc/[0-9]*/stat"):
            try:
                with open(stat_path) as f:
                    text = f.read()
                if "(postgres)" not in text:
                    continue
                fields = text.rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / CLK_TCK

    def stop(self):
        if self.started:
            subprocess.run(self.as_postgres + [os.path.join(self.bindir, "pg_ctl"), "-D",
                                               self.data, "-m", "fast", "stop"],
                           capture_output=True)
            self.started = False


class Kelvord(Process):
    """kelvord in monolithic mode (collector off) over the given database and a local
    storage directory under `root`."""

    def __init__(self, root, database_url, chunking=None, compression="zstd", level=None,
                 extra_config="", env=None):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.config = os.path.join(root, "server.toml")
        self.storage = os.path.join(root, "storage")
        secret = base64.b64encode(os.urandom(32)).decode()
        chunking = chunking or DEFAULT_CHUNKING
        lines = [f'token-hs256-secret-base64 = "{secret}"', extra_config,
                 "[database]", f'url = "{database_url}"',
                 "[storage]", 'type = "local"', f'path = "{self.storage}"',
                 "[chunking]"] + [f"{k} = {v}" for k, v in chunking.items()] + [
                 "[compression]", f'type = "{compression}"'] + (
                 [f"level = {level}"] if level is not None else []) + [
                 "[garbage-collection]", 'interval = "0s"']
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("KELVOR_", "XDG_", "AWS_"))}
        self.env["HOME"] = os.path.join(root, "home")
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.env.update(env or {})
        self.port = None
        self._token = None

    def start(self, env=None):
        self.port = free_port()
        self.log = open(os.path.join(self.root, "kelvord.log"), "a")
        run_env = dict(self.env)
        run_env.update(env or {})
        self.process = subprocess.Popen(
            [KELVORD, "--mode", "monolithic", "-f", self.config, "--listen",
             f"127.0.0.1:{self.port}"], env=run_env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.process, what="kelvord")
        return self

    def stop(self):
        super().stop()
        if getattr(self, "log", None) is not None:
            self.log.close()
            self.log = None

    def token(self):
        if self._token is None:
            flags = []
            for flag in ("--pull", "--push", "--delete", "--create-cache", "--configure-cache",
                         "--configure-cache-retention", "--destroy-cache"):
                flags += [flag, "*"]
            result = subprocess.run([KELVORADM, "-f", self.config, "make-token", "--sub",
                                     "bench", "--validity", "1d", *flags], env=self.env,
                                    capture_output=True, text=True, check=True)
            self._token = result.stdout.strip()
        return self._token

    def connection(self, timeout=600, blocksize=1 << 20):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          blocksize=blocksize)

    def request(self, method, path, body=None, headers=None):
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def create_cache(self, name, keypair=None, is_public=True):
        body = json.dumps({
            "keypair": {"Keypair": keypair} if keypair else "Generate",
            "is_public": is_public, "store_dir": STORE_DIR, "priority": 41,
            "upstream_cache_key_names": []})
        status, text = self.request("POST", f"/_api/v1/cache-config/{name}", body,
                                    {"Authorization": f"Bearer {self.token()}",
                                     "Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"creating cache {name} answered {status}: {text!r}")

    def upload(self, cache, path_hash, name, nar, nar_hash=None, nar_size=None,
               connection=None):
        """Uploads a NAR given as bytes, a file path or a (path, offset, size) range of a
        file. Returns the JSON reply."""
        if isinstance(nar, (bytes, bytearray)):
            nar_hash = nar_hash or "sha256:" + hashlib.sha256(nar).hexdigest()
            nar_size = len(nar)
            body = nar
        elif isinstance(nar, tuple):
            path, offset, nar_size = nar
            nar_hash = nar_hash or sha256_range(path, offset, nar_size)
            body = FileRange(path, offset, nar_size)
        else:
            if nar_hash is None:
                nar_hash, nar_size = sha256_file(nar)
            body = open(nar, "rb")
        info = {"cache": cache, "store_path_hash": path_hash,
                "store_path": f"{STORE_DIR}/{path_hash}-{name}", "references": [],
                "system": None, "deriver": None, "sigs": [], "ca": None,
                "nar_hash": nar_hash, "nar_size": nar_size}
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request("PUT", "/_api/v1/upload-path", body=body, headers={
                "Authorization": f"Bearer {self.token()}", "X-Kelvor-Nar-Info": json.dumps(info),
                "Content-Type": "application/octet-stream", "Content-Length": str(nar_size)})
            response = connection.getresponse()
            text = response.read()
            if response.status != 200:
                raise RuntimeError(f"upload answered {response.status}: {text!r}")
            return json.loads(text)
        finally:
            if own:
                connection.close()
            if not isinstance(body, (bytes, bytearray)):
                body.close()


NGINX_CONF = """
worker_processes {workers};
daemon off;
error_log {root}/error.log warn;
pid {root}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  types {{ text/x-nix-narinfo narinfo; text/x-nix-cache-info nix-cache-info; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}{listen_options};
    root {docroot};
    location / {{ }}
  }}
}}
"""


class Nginx(Process):
    """nginx serving `docroot` as static files on a free loopback port."""

    def __init__(self, root, docroot, workers="auto", http2=False):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(root, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, root=root, port=self.port,
                                      docroot=docroot,
                                      listen_options=" http2" if http2 else ""))

    def start(self):
        self.process = subprocess.Popen(["nginx", "-c", self.conf, "-p", self.root],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, self.process, what="nginx")
        return self


WRK_PATHS_LUA = """
local paths = {}
for line in io.lines("%s") do paths[#paths + 1] = line end
math.randomseed(os.time() + (wrk.thread and tonumber(tostring(wrk.thread):match("0x%%x+")) or 0))
request = function()
  return wrk.format("GET", paths[math.random(#paths)])
end
"""


def _parse_size(text):
    units = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}
    match = re.match(r"([\d.]+)([KMGT]?B)", text)
    return float(match.group(1)) * units[match.group(2)]


def _parse_duration(text):
    units = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
    match = re.match(r"([\d.]+)(us|ms|s|m|h)$", text)
    if match is None:
        raise ValueError(f"wrk printed a duration this script cannot read: {text!r}")
    return float(match.group(1)) * units[match.group(2)]


def wrk(port, path, threads, connections, seconds, paths_file=None, latency=False):
    """Runs wrk against one path, or against random lines of `paths_file`. Returns requests
    per second, bytes per second, the p50 latency in seconds (with `latency`) and the count
    of non-2xx/3xx answers."""
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s"]
    script = None
    if paths_file:
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(WRK_PATHS_LUA % paths_file)
        script.close()
        args += ["-s", script.name]
    if latency:
        args.append("--latency")
    args.append(f"http://127.0.0.1:{port}{path}")
    try:
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    finally:
        if script:
            os.unlink(script.name)
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
              "bps": _parse_size(re.search(r"Transfer/sec:\s+(\S+)", out).group(1)),
              "errors": 0, "p50": None}
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if non2xx:
        result["errors"] = int(non2xx.group(1))
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                              r"timeout (\d+)", out)
    if socket_errors:
        result["errors"] += sum(int(x) for x in socket_errors.groups())
    if latency:
        result["p50"] = _parse_duration(re.search(r"50%\s+(\S+)", out).group(1))
    return result


def median(values):
    return statistics.median(values)


def ratio(ours, reference):
    return ours / reference if reference else float("nan")
