"""End-to-end test of kelvord with the real Nix client as the substituter.

Store paths are added to a private Nix store, their NARs are pushed to a running kelvord
through the upload API, and Nix then substitutes them from the server into fresh private
stores, requiring and verifying the cache's signatures. The same flow runs as a table: each
compression type (zstd, xz, brotli, none) over SQLite and local storage, and zstd and brotli
over PostgreSQL and S3 (moto) when scripts/test-services provides them. Among the paths are
NARs big enough to be chunked and small ones stored as one chunk, and a closure whose top
path has four references, uploaded in another order than Nix sorts them.

The binaries come from the KELVORD and KELVORADM environment variables (set by CTest); the
test is skipped when `nix-store` is not on PATH. Nix runs as the current user without a
daemon, on stores under a temporary directory, and never reaches the network.
"""

import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import sqlite3
import stat
import subprocess
import tempfile
import time
import unittest
import uuid

KELVORD = os.environ.get("KELVORD", "")
KELVORADM = os.environ.get("KELVORADM", "")
NIX_STORE = shutil.which("nix-store")
STORE_DIR = "/nix/store"
PUBLIC_CACHE = "e2e-public"
PRIVATE_CACHE = "e2e-private"
BIG_SIZE = 5 * 1024 * 1024
NAR_SIZE_THRESHOLD = 65536


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# How each compression type is named on the Compression line of a narinfo.
COMPRESSION_NAMES = {"zstd": "zstd", "xz": "xz", "brotli": "br", "none": "none"}


class SqliteLocal:
    """A server's data in an SQLite file and a local storage directory."""

    name = "SQLite and local storage"

    @staticmethod
    def missing():
        return None

    def __init__(self, root):
        self.path = os.path.join(root, "server.db")
        self.storage = os.path.join(root, "storage")

    def config_lines(self):
        return ["[database]", f'url = "sqlite://{self.path}?mode=rwc"',
                "[storage]", 'type = "local"', f'path = "{self.storage}"']

    def query(self, sql):
        with sqlite3.connect(self.path) as db:
            return [tuple(row) for row in db.execute(sql)]

    def cleanup(self):
        pass


class PostgresS3:
    """A server's data in a PostgreSQL schema of its own and an S3 bucket of its own (moto)."""

    name = "PostgreSQL and S3"

    @staticmethod
    def missing():
        if not os.environ.get("KELVOR_TEST_DATABASE_URL"):
            return "KELVOR_TEST_DATABASE_URL is not set (run under scripts/test-services)"
        if not os.environ.get("KELVOR_TEST_S3_ENDPOINT"):
            return "KELVOR_TEST_S3_ENDPOINT is not set (run under scripts/test-services)"
        if not shutil.which("psql"):
            return "psql is not on PATH"
        return None

    def __init__(self, root):
        tag = uuid.uuid4().hex[:12]
        self.admin_url = os.environ["KELVOR_TEST_DATABASE_URL"]
        self.schema = f"kelvor_e2e_{tag}"
        separator = "&" if "?" in self.admin_url else "?"
        self.url = f"{self.admin_url}{separator}options=-csearch_path%3D{self.schema}"
        self.psql(self.admin_url, f'CREATE SCHEMA "{self.schema}"')
        self.endpoint = os.environ["KELVOR_TEST_S3_ENDPOINT"]
        self.bucket = f"kelvor-e2e-{tag}"
        import boto3  # on the image, as moto's client
        boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1",
                     aws_access_key_id="AKIDMOTO",
                     aws_secret_access_key="moto-secret").create_bucket(Bucket=self.bucket)

    @staticmethod
    def psql(url, sql):
        result = subprocess.run(["psql", "-X", "-q", "-At", "-F", "|", "-v", "ON_ERROR_STOP=1",
                                 url, "-c", sql], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr}")
        return result.stdout

    def config_lines(self):
        return ["[database]", f'url = "{self.url}"',
                "[storage]", 'type = "s3"', 'region = "us-east-1"', f'bucket = "{self.bucket}"',
                f'endpoint = "{self.endpoint}"', "[storage.credentials]",
                'access_key_id = "AKIDMOTO"', 'secret_access_key = "moto-secret"']

    def query(self, sql):
        rows = []
        for line in self.psql(self.url, sql).splitlines():
            rows.append(tuple(int(v) if v.lstrip("-").isdigit() else v for v in line.split("|")))
        return rows

    def cleanup(self):
        self.psql(self.admin_url, f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE')


def config_text(backend, compression):
    secret = base64.b64encode(os.urandom(32)).decode()
    return "\n".join([
        f'token-hs256-secret-base64 = "{secret}"',
        *backend.config_lines(),
        '[chunking]',
        f'nar-size-threshold = {NAR_SIZE_THRESHOLD}',
        'min-size = 16384',
        'avg-size = 65536',
        'max-size = 262144',
        '[compression]',
        f'type = "{compression}"',
    ]) + "\n"


def tree_snapshot(root):
    """Every entry under root: relative path -> (kind, executable bit, content or link target)."""
    entries = {}
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(directory, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                entries[relative] = ("symlink", False, os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                entries[relative] = ("directory", False, None)
            else:
                with open(path, "rb") as f:
                    entries[relative] = ("file", bool(info.st_mode & stat.S_IXUSR), f.read())
    return entries


def path_snapshot(path):
    if os.path.isdir(path) and not os.path.islink(path):
        return tree_snapshot(path)
    with open(path, "rb") as f:
        return {".": ("file", bool(os.lstat(path).st_mode & stat.S_IXUSR), f.read())}


class Server:
    """A kelvord in monolithic mode over a private database and storage."""

    def __init__(self, root, compression, backend):
        self.root = root
        self.config = os.path.join(root, "server.toml")
        with open(self.config, "w") as f:
            f.write(config_text(backend, compression))
        self.port = free_port()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("KELVOR_", "XDG_", "AWS_"))}
        self.env["HOME"] = os.path.join(root, "server-home")
        os.makedirs(self.env["HOME"])
        self.log = open(os.path.join(root, "kelvord.log"), "w+")
        self.process = None
        try:
            self.process = subprocess.Popen(
                [KELVORD, "--mode", "monolithic", "-f", self.config,
                 "--listen", f"127.0.0.1:{self.port}"],
                env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
            self.wait_until_bound()
        except Exception:
            self.stop()
            raise

    def wait_until_bound(self, timeout=30.0):
        # The server prints its address before it binds: poll until a connection is accepted.
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"kelvord exited with {self.process.returncode}:\n"
                                   + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() >= deadline:
                    raise RuntimeError("kelvord did not accept connections:\n" + self.output())
                time.sleep(0.05)

    def output(self):
        if self.log.closed:
            return ""
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def make_token(self):
        flags = []
        for flag in ("--pull", "--push", "--delete", "--create-cache", "--configure-cache",
                     "--configure-cache-retention", "--destroy-cache"):
            flags += [flag, "*"]
        result = subprocess.run(
            [KELVORADM, "-f", self.config, "make-token", "--sub", "e2e", "--validity", "1d",
             *flags], env=self.env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("make-token failed: " + result.stderr)
        return result.stdout.strip()

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def url(self, cache):
        return f"http://127.0.0.1:{self.port}/{cache}"


class NixStore:
    """Runs Nix commands on private stores with a configuration that reaches no network."""

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "nix-home")
        self.conf_dir = os.path.join(root, "nix-conf")
        os.makedirs(self.home)
        os.makedirs(self.conf_dir)
        self.runs = 0

    def env(self, extra_config=""):
        # A fresh cache directory per command, so no narinfo answer is remembered.
        self.runs += 1
        cache = os.path.join(self.root, f"nix-cache-{self.runs}")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("NIX_", "XDG_", "KELVOR_"))}
        env.update({
            "HOME": self.home,
            "XDG_CACHE_HOME": cache,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "NIX_CONF_DIR": self.conf_dir,
            "NIX_CONFIG": "\n".join([
                "experimental-features = nix-command",
                "build-users-group =",
                "sandbox = false",
                "substituters =",
                "narinfo-cache-positive-ttl = 0",
                "narinfo-cache-negative-ttl = 0",
                "connect-timeout = 10",
                "download-attempts = 1",
                extra_config,
            ]) + "\n",
        })
        return env

    def run(self, *args, extra_config="", check=True, text=True):
        result = subprocess.run(list(args), env=self.env(extra_config), capture_output=True,
                                text=text, timeout=300)
        if check and result.returncode != 0:
            raise AssertionError(f"{args} failed with {result.returncode}:\n{result.stderr}")
        return result

    def real_path(self, store, store_path):
        return os.path.join(store, store_path.lstrip("/"))

    def dump(self, store, store_path):
        return self.run(NIX_STORE, "--dump", self.real_path(store, store_path),
                        text=False).stdout

    def path_info(self, store, store_path):
        result = self.run("nix", "path-info", "--store", store, "--json", store_path)
        return json.loads(result.stdout)[0]

    def is_valid(self, store, store_path):
        result = self.run(NIX_STORE, "--store", store, "--check-validity", store_path,
                          check=False)
        return result.returncode == 0


@unittest.skipUnless(KELVORD and KELVORADM, "KELVORD and KELVORADM are not set")
@unittest.skipUnless(NIX_STORE, "nix-store is not on PATH (install Debian's nix-bin)")
class NixSubstituterCase:
    """Pushes store paths through the upload API and substitutes them with Nix. Each
    subclass picks the compression type and where the server keeps its data."""

    compression = "zstd"
    backend_class = SqliteLocal
    # Paths pushed with their content address, which Nix trusts without a signature; every
    # other path is pushed as input-addressed, so Nix must check its signature.
    ca_paths = ("dep", "with-ref")

    @classmethod
    def setUpClass(cls):
        missing = cls.backend_class.missing()
        if missing:
            raise unittest.SkipTest(missing)
        cls.tmp = tempfile.TemporaryDirectory(prefix="kelvor-e2e-")
        cls.root = cls.tmp.name
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.backend = cls.backend_class(cls.root)
        cls.addClassCleanup(cls.backend.cleanup)
        cls.server = Server(cls.root, cls.compression, cls.backend)
        cls.addClassCleanup(cls.server.stop)
        cls.token = cls.server.make_token()
        cls.nix = NixStore(cls.root)
        cls.source = os.path.join(cls.root, "source-store")
        cls.make_source_paths()
        cls.create_caches()
        cls.upload_results = {}
        for cache in (PUBLIC_CACHE, PRIVATE_CACHE):
            for name, store_path in cls.paths.items():
                first = cls.upload(cache, store_path)
                second = cls.upload(cache, store_path)
                cls.upload_results[(cache, name)] = (first, second)

    @classmethod
    def make_source_paths(cls):
        files = os.path.join(cls.root, "files")
        os.makedirs(os.path.join(files, "tree", "sub"))
        with open(os.path.join(files, "small.txt"), "w") as f:
            f.write("a small file\n")
        big_data = os.urandom(BIG_SIZE)
        with open(os.path.join(files, "big.bin"), "wb") as f:
            f.write(big_data)
        # Shares all but its tail with big.bin, so most of its chunks are already stored.
        with open(os.path.join(files, "big-grown.bin"), "wb") as f:
            f.write(big_data + os.urandom(100000))
        with open(os.path.join(files, "tree", "run.sh"), "w") as f:
            f.write("#!/bin/sh\necho hi\n")
        os.chmod(os.path.join(files, "tree", "run.sh"), 0o755)
        with open(os.path.join(files, "tree", "sub", "empty"), "w"):
            pass
        os.symlink("../run.sh", os.path.join(files, "tree", "sub", "link"))
        added = cls.nix.run(NIX_STORE, "--store", cls.source, "--add",
                            *(os.path.join(files, n)
                              for n in ("small.txt", "big.bin", "big-grown.bin", "tree")))
        small, big, big_grown, tree = added.stdout.split()
        # A text path that refers to another one, so a closure has references.
        expression = ('builtins.toFile "with-ref" "refers to '
                      '${builtins.toFile "dep" "the dependency"}"')
        with_ref = json.loads(cls.nix.run(
            "nix-instantiate", "--store", cls.source, "--eval", "--read-write-mode", "-E",
            expression).stdout)
        dep = cls.nix.path_info(cls.source, with_ref)["references"][0]
        # The top of a closure with four references: one-chunk and many-chunk NARs.
        expression = (f'builtins.toFile "top" "uses ${{{files}/small.txt}} '
                      f'${{{files}/big.bin}} ${{{files}/tree}} ${{builtins.toFile "dep" '
                      '"the dependency"}"')
        top = json.loads(cls.nix.run(
            "nix-instantiate", "--store", cls.source, "--eval", "--read-write-mode", "-E",
            expression).stdout)
        cls.paths = {"small": small, "big": big, "big-grown": big_grown, "tree": tree,
                     "dep": dep, "with-ref": with_ref, "top": top}

    @classmethod
    def create_caches(cls):
        cls.public_keys = {}
        for cache, is_public, priority in ((PUBLIC_CACHE, True, 41), (PRIVATE_CACHE, False, 42)):
            body = json.dumps({"keypair": "Generate", "is_public": is_public,
                               "store_dir": STORE_DIR, "priority": priority,
                               "upstream_cache_key_names": []})
            status, _, reply = cls.server.request(
                "POST", f"/_api/v1/cache-config/{cache}", body=body,
                headers={"Content-Type": "application/json",
                         "Authorization": f"Bearer {cls.token}"})
            if status != 200:
                raise AssertionError(f"creating {cache}: {status} {reply!r}")
            status, _, reply = cls.server.request(
                "GET", f"/_api/v1/cache-config/{cache}",
                headers={"Authorization": f"Bearer {cls.token}"})
            if status != 200:
                raise AssertionError(f"reading {cache}: {status} {reply!r}")
            cls.public_keys[cache] = json.loads(reply)["public_key"]

    @classmethod
    def uploaded_references(cls, store_path):
        """The references as pushed: the reverse of the sorted order Nix reports."""
        info = cls.nix.path_info(cls.source, store_path)
        return sorted((os.path.basename(r) for r in info["references"]), reverse=True)

    @classmethod
    def nar_info(cls, cache, store_path):
        info = cls.nix.path_info(cls.source, store_path)
        nar = cls.nix.dump(cls.source, store_path)
        keep_ca = store_path in (cls.paths[name] for name in cls.ca_paths)
        record = {
            "cache": cache,
            "store_path_hash": os.path.basename(store_path)[:32],
            "store_path": store_path,
            "references": cls.uploaded_references(store_path),
            "system": None,
            "deriver": None,
            "sigs": [],
            "ca": info.get("ca") if keep_ca else None,
            "nar_hash": "sha256:" + hashlib.sha256(nar).hexdigest(),
            "nar_size": len(nar),
        }
        return record, nar

    @classmethod
    def upload(cls, cache, store_path, token=None):
        record, nar = cls.nar_info(cache, store_path)
        headers = {"X-Kelvor-Nar-Info": json.dumps(record),
                   "Content-Type": "application/octet-stream"}
        if token is not False:
            headers["Authorization"] = f"Bearer {token or cls.token}"
        status, _, reply = cls.server.request("PUT", "/_api/v1/upload-path", body=nar,
                                              headers=headers)
        return status, reply

    def chunked(self, nar_size):
        # Concatenated Brotli streams do not decode as one, so Brotli NARs are kept whole.
        return nar_size >= NAR_SIZE_THRESHOLD and self.compression != "brotli"

    def nix_config(self, cache, key=None, netrc=None):
        lines = ["require-sigs = true", f"trusted-public-keys = {key or self.public_keys[cache]}"]
        if netrc:
            lines.append(f"netrc-file = {netrc}")
        return "\n".join(lines)

    def fresh_store(self, label):
        return os.path.join(self.root, f"store-{label}-{self.nix.runs}")

    def assert_same_contents(self, store, store_path):
        self.assertEqual(self.nix.dump(store, store_path),
                         self.nix.dump(self.source, store_path), store_path)
        self.assertEqual(path_snapshot(self.nix.real_path(store, store_path)),
                         path_snapshot(self.nix.real_path(self.source, store_path)), store_path)

    def write_netrc(self, password):
        path = os.path.join(self.root, f"netrc-{self.nix.runs}")
        with open(path, "w") as f:
            f.write(f"machine 127.0.0.1 password {password}\n")
        return path

    # ---- uploads ----

    def test_uploads_are_stored_then_deduplicated(self):
        for (cache, name), (first, second) in self.upload_results.items():
            with self.subTest(cache=cache, path=name):
                self.assertEqual(first[0], 200, first[1])
                self.assertEqual(second[0], 200, second[1])
                second_reply = json.loads(second[1])
                self.assertEqual(second_reply, {"kind": "Deduplicated",
                                                "frac_deduplicated": None})
                first_reply = json.loads(first[1])
                if cache == PUBLIC_CACHE:
                    self.assertEqual(first_reply["kind"], "Uploaded")
                    self.assertIsInstance(first_reply["file_size"], int)
                    if name == "big-grown" and self.chunked(BIG_SIZE):
                        self.assertGreater(first_reply["frac_deduplicated"], 0.5)
                else:
                    # The NAR is already stored for the public cache.
                    self.assertEqual(first_reply["kind"], "Deduplicated")

    def test_big_nars_are_chunked_and_small_ones_are_not(self):
        counts = dict(self.backend.query("SELECT nar_hash, num_chunks FROM nar"))
        for name, store_path in self.paths.items():
            record, _ = self.nar_info(PUBLIC_CACHE, store_path)
            with self.subTest(path=name):
                if self.chunked(record["nar_size"]):
                    self.assertGreater(counts[record["nar_hash"]], 1)
                else:
                    self.assertEqual(counts[record["nar_hash"]], 1)
        self.assertGreater(self.nar_info(PUBLIC_CACHE, self.paths["big"])[0]["nar_size"],
                           BIG_SIZE)
        compressions = {c for (c,) in self.backend.query("SELECT DISTINCT compression FROM nar")}
        self.assertEqual(compressions, {COMPRESSION_NAMES[self.compression]})

    def test_narinfo_has_the_lines_nix_relies_on(self):
        store_hash = os.path.basename(self.paths["small"])[:32]
        status, headers, body = self.server.request(
            "GET", f"/{PUBLIC_CACHE}/{store_hash}.narinfo")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "text/x-nix-narinfo")
        text = body.decode()
        self.assertTrue(text.endswith("\n"), text)
        self.assertIn(f"\nURL: nar/{store_hash}.nar\n", text)
        self.assertIn(f"\nCompression: {COMPRESSION_NAMES[self.compression]}\n", text)
        self.assertIn("\nReferences: \n", text)
        status, head_headers, head_body = self.server.request(
            "HEAD", f"/{PUBLIC_CACHE}/{store_hash}.narinfo")
        self.assertEqual((status, head_body), (200, b""))
        self.assertEqual(head_headers.get("Content-Type"), "text/x-nix-narinfo")

    def test_narinfo_keeps_the_uploaded_order_of_references(self):
        uploaded = self.uploaded_references(self.paths["top"])
        self.assertGreaterEqual(len(uploaded), 3)
        self.assertNotEqual(uploaded, sorted(uploaded))
        store_hash = os.path.basename(self.paths["top"])[:32]
        status, _, body = self.server.request("GET", f"/{PUBLIC_CACHE}/{store_hash}.narinfo")
        self.assertEqual(status, 200, body)
        self.assertIn("\nReferences: " + " ".join(uploaded) + "\n", body.decode())

    def test_anonymous_upload_is_refused(self):
        # Anyone may pull from the public cache, so the refused push there is a 403.
        for cache, expected in ((PUBLIC_CACHE, 403), (PRIVATE_CACHE, 401)):
            with self.subTest(cache=cache):
                status, reply = self.upload(cache, self.paths["small"], token=False)
                self.assertEqual(status, expected, reply)

    # ---- substitution ----

    def test_closure_is_copied_with_required_signatures_and_verifies(self):
        # The top path's signature covers its four references, pushed in another order.
        closure = [self.paths[n] for n in ("top", "small", "big", "tree", "dep")]
        store = self.fresh_store("closure")
        config = self.nix_config(PUBLIC_CACHE)
        self.nix.run("nix", "copy", "--from", self.server.url(PUBLIC_CACHE), "--to", store,
                     self.paths["top"], extra_config=config)
        for store_path in closure:
            with self.subTest(path=store_path):
                self.assertTrue(self.nix.is_valid(store, store_path))
                self.assertEqual(self.nix.dump(store, store_path),
                                 self.nix.dump(self.source, store_path))
        info = self.nix.path_info(store, self.paths["top"])
        self.assertEqual(sorted(info["references"]),
                         sorted(self.nix.path_info(self.source, self.paths["top"])["references"]))
        self.assertNotIn("ca", info)
        self.nix.run("nix", "store", "verify", "--store", store, "--sigs-needed", "1", *closure,
                     extra_config=config)
        # The cache itself: every NAR downloaded through the server matches its NarHash and
        # every narinfo carries a signature by the trusted key.
        self.nix.run("nix", "store", "verify", "--store", self.server.url(PUBLIC_CACHE),
                     "--sigs-needed", "1", *self.paths.values(), extra_config=config)

    def test_nix_copy_from_public_cache_verifies_and_copies_every_path(self):
        store = self.fresh_store("copy")
        self.nix.run("nix", "copy", "--from", self.server.url(PUBLIC_CACHE), "--to", store,
                     *self.paths.values(), extra_config=self.nix_config(PUBLIC_CACHE))
        for name, store_path in self.paths.items():
            with self.subTest(path=name):
                self.assertTrue(self.nix.is_valid(store, store_path))
                self.assert_same_contents(store, store_path)
        info = self.nix.path_info(store, self.paths["with-ref"])
        self.assertEqual(info["references"], [self.paths["dep"]])
        self.assertEqual(info["ca"], self.nix.path_info(self.source, self.paths["with-ref"])["ca"])
        key_name = self.public_keys[PUBLIC_CACHE].split(":")[0]
        for name in ("small", "big", "big-grown", "tree", "top"):
            info = self.nix.path_info(store, self.paths[name])
            self.assertNotIn("ca", info)
            signatures = info.get("signatures", [])
            self.assertEqual([s.split(":")[0] for s in signatures], [key_name], signatures)

    def test_realise_substitutes_a_closure_from_the_public_cache(self):
        store = self.fresh_store("realise")
        config = self.nix_config(PUBLIC_CACHE).replace(
            "trusted-public-keys", f"substituters = {self.server.url(PUBLIC_CACHE)}\n"
                                   "trusted-public-keys", 1)
        self.nix.run(NIX_STORE, "--store", store, "--realise", self.paths["with-ref"],
                     self.paths["big"], self.paths["big-grown"], extra_config=config)
        for name in ("with-ref", "dep", "big", "big-grown"):
            with self.subTest(path=name):
                self.assert_same_contents(store, self.paths[name])
        self.assertFalse(self.nix.is_valid(store, self.paths["small"]))

    def test_signature_of_another_key_is_rejected(self):
        secret = os.path.join(self.root, "other.sec")
        public = os.path.join(self.root, "other.pub")
        self.nix.run(NIX_STORE, "--store", "dummy://", "--generate-binary-cache-key",
                     PUBLIC_CACHE, secret, public)
        with open(public) as f:
            other_key = f.read().strip()
        self.assertNotEqual(other_key, self.public_keys[PUBLIC_CACHE])
        store = self.fresh_store("wrong-key")
        result = self.nix.run("nix", "copy", "--from", self.server.url(PUBLIC_CACHE), "--to",
                              store, self.paths["small"], check=False,
                              extra_config=self.nix_config(PUBLIC_CACHE, key=other_key))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("lacks a valid signature", result.stderr)
        self.assertFalse(self.nix.is_valid(store, self.paths["small"]))

    def test_private_cache_needs_the_token_from_a_netrc_file(self):
        wanted = [self.paths["tree"], self.paths["big"]]
        store = self.fresh_store("private")
        netrc = self.write_netrc(self.token)
        self.nix.run("nix", "copy", "--from", self.server.url(PRIVATE_CACHE), "--to", store,
                     *wanted, extra_config=self.nix_config(PRIVATE_CACHE, netrc=netrc))
        for store_path in wanted:
            self.assert_same_contents(store, store_path)

        status, _, _ = self.server.request("GET", f"/{PRIVATE_CACHE}/nix-cache-info")
        self.assertEqual(status, 401)
        for label, netrc in (("no-netrc", None), ("bad-token", self.write_netrc("not-a-token"))):
            with self.subTest(label):
                store = self.fresh_store(label)
                result = self.nix.run(
                    "nix", "copy", "--from", self.server.url(PRIVATE_CACHE), "--to", store,
                    self.paths["small"], check=False,
                    extra_config=self.nix_config(PRIVATE_CACHE, netrc=netrc))
                self.assertNotEqual(result.returncode, 0)
                # nix-cache-info answers 401, which Nix reports as not being a cache.
                self.assertIn("does not appear to be a binary cache", result.stderr)
                self.assertFalse(self.nix.is_valid(store, self.paths["small"]))

    def test_missing_path_is_not_substituted(self):
        # A path the cache does not hold: Nix gets 404 and reports it as not available.
        missing = STORE_DIR + "/" + "0" * 32 + "-missing"
        store = self.fresh_store("missing")
        result = self.nix.run("nix", "copy", "--from", self.server.url(PUBLIC_CACHE), "--to",
                              store, missing, check=False,
                              extra_config=self.nix_config(PUBLIC_CACHE))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"path '{missing}' is required, but there is no substituter",
                      result.stderr)
        status, _, _ = self.server.request("GET", f"/{PUBLIC_CACHE}/{'0' * 32}.narinfo")
        self.assertEqual(status, 404)


class ZstdSqliteLocalTest(NixSubstituterCase, unittest.TestCase):
    compression = "zstd"


class XzSqliteLocalTest(NixSubstituterCase, unittest.TestCase):
    compression = "xz"


class BrotliSqliteLocalTest(NixSubstituterCase, unittest.TestCase):
    compression = "brotli"


class UncompressedSqliteLocalTest(NixSubstituterCase, unittest.TestCase):
    compression = "none"


# Over S3 a NAR of one chunk is a redirect to a presigned URL, and chunks of the others are
# streamed from the bucket.
class ZstdPostgresS3Test(NixSubstituterCase, unittest.TestCase):
    compression = "zstd"
    backend_class = PostgresS3


class BrotliPostgresS3Test(NixSubstituterCase, unittest.TestCase):
    compression = "brotli"
    backend_class = PostgresS3


if __name__ == "__main__":
    unittest.main()
