"""Crash consistency of kelvord: uploads interrupted by kill -9 leave nothing for good.

Concurrent uploads (chunked and unchunked NARs, some deduplicating against each other, some
sent slowly so that a kill finds them half-way) run against kelvord while it is killed with
SIGKILL at random moments, for a few rounds. Afterwards every upload that got 200 downloads
byte for byte, no narinfo is served whose NAR is incomplete, and one collection run (with
the age of pending rows and the liveness timeout of holders shortened) leaves no row or file
that no object needs; after the caches are destroyed, a run leaves nothing at all.

Runs on SQLite, and on PostgreSQL when KELVOR_TEST_PG_ADMIN_URL and KELVOR_TEST_DATABASE_URL
are set (as scripts/test-services sets them). The binaries come from KELVORD and KELVORADM.
"""

import base64
import hashlib
import http.client
import json
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scratch_database import ScratchDatabase  # noqa: E402
from server_process import (free_port, make_token, private_environment, stop,  # noqa: E402
                            wait_until_accepting)

KELVORD = os.environ.get("KELVORD", "")
KELVORADM = os.environ.get("KELVORADM", "")
SECRET_B64 = base64.b64encode(b"kelvord crash test secret").decode()
CACHES = ("one", "two")
ROUNDS = 4
UPLOADERS = 6
# Liveness timeout of holders and age of stale pending rows for the collection runs.
HOLDER_TIMEOUT = 1.0
NIX32 = "0123456789abcdfghijklmnpqrsvwxyz"


def store_path_hash(index):
    out = ""
    for _ in range(32):
        out += NIX32[index % 32]
        index //= 32
    return out


def nar_hash(nar):
    return "sha256:" + hashlib.sha256(nar).hexdigest()


class Database:
    """Read access to the server's database, for the checks."""

    def __init__(self, url):
        self.url = url

    def rows(self, sql):
        if self.url.startswith("sqlite://"):
            path = self.url[len("sqlite://"):].split("?")[0]
            with sqlite3.connect(path) as connection:
                return [tuple(r) for r in connection.execute(sql).fetchall()]
        result = subprocess.run(["psql", self.url, "-At", "-F", "\t", "-c", sql],
                                capture_output=True, text=True, timeout=60, check=True)
        return [tuple(line.split("\t")) for line in result.stdout.splitlines() if line]

    def count(self, sql):
        return int(self.rows(sql)[0][0])


class Kelvord:
    def __init__(self, root, database_url):
        self.root = root
        self.storage = os.path.join(root, "storage")
        self.config = os.path.join(root, "server.toml")
        with open(self.config, "w") as f:
            f.write("\n".join([
                f'token-hs256-secret-base64 = "{SECRET_B64}"',
                "[database]", f'url = "{database_url}"',
                "[storage]", 'type = "local"', f'path = "{self.storage}"',
                "[chunking]", "nar-size-threshold = 65536", "min-size = 4096",
                "avg-size = 16384", "max-size = 65536",
                "[compression]", 'type = "none"',  # downloads are then the NAR itself
                "[garbage-collection]", 'interval = "12 hours"',
            ]) + "\n")
        self.env = private_environment(root)
        self.log = open(os.path.join(root, "kelvord.log"), "a+")
        self.process = None
        self.port = None

    def run_once(self, mode, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        result = subprocess.run([KELVORD, "-f", self.config, "--mode", mode], env=env,
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError(f"{mode} failed: {result.stdout}{result.stderr}")
        return result

    def start(self, extra_env=None):
        self.port = free_port()
        self.process = subprocess.Popen(
            [KELVORD, "-f", self.config, "--mode", "api-server", "--listen",
             f"127.0.0.1:{self.port}"], env=dict(self.env, **(extra_env or {})), stdout=self.log,
            stderr=subprocess.STDOUT)
        wait_until_accepting(self.process, self.port)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None

    def stop(self):
        stop(self.process)
        self.process = None

    def make_token(self):
        return make_token(self.config, self.env, "crash",
                          ("--pull", "--push", "--create-cache", "--destroy-cache"))

    def request(self, method, path, body=None, headers=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()


def upload_head(port, token, cache, path_hash, nar):
    info = {"cache": cache, "store_path_hash": path_hash,
            "store_path": f"/nix/store/{path_hash}-crash", "references": [], "system": None,
            "deriver": None, "sigs": [], "ca": None, "nar_hash": nar_hash(nar),
            "nar_size": len(nar)}
    return (f"PUT /_api/v1/upload-path HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Bearer {token}\r\nX-Kelvor-Nar-Info: {json.dumps(info)}\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {len(nar)}\r\n"
            "Connection: close\r\n\r\n").encode()


def send_upload(port, token, cache, path_hash, nar, slow, pause=0.1):
    """Sends one upload (when slow, in eight parts `pause` seconds apart); returns the
    status, or None when the server went away."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(upload_head(port, token, cache, path_hash, nar))
            step = max(1, len(nar) // 8) if slow else len(nar)
            for start in range(0, len(nar), step):
                s.sendall(nar[start:start + step])
                if slow:
                    time.sleep(pause)
            reply = b""
            while b"\r\n" not in reply:
                data = s.recv(65536)
                if not data:
                    return None
                reply += data
            return int(reply.split(b" ", 2)[1])
    except OSError:
        return None


class CrashTestBase:
    engine = None

    def setUp(self):
        if not (KELVORD and KELVORADM):
            self.skipTest("KELVORD and KELVORADM must be set")
        self.tmp = tempfile.TemporaryDirectory(prefix="kelvor-crash-")
        self.root = self.tmp.name
        self.scratch = ScratchDatabase(self, self.engine, self.root, "kelvor_crash")
        url = self.scratch.url
        self.db = Database(url)
        self.server = Kelvord(self.root, url)
        self.random = random.Random(int.from_bytes(os.urandom(4), "little"))

    def tearDown(self):
        if hasattr(self, "server"):
            self.server.kill()
            self.server.log.close()
        if getattr(self, "scratch", None):
            self.scratch.drop()
        if hasattr(self, "tmp"):
            self.tmp.cleanup()

    # ---- the workload ----

    def make_nars(self):
        """Unchunked and chunked NARs; some share content, so chunks and whole NARs repeat."""
        shared = os.urandom(300_000)
        nars = []
        for i in range(40):
            kind = i % 4
            if kind == 0:
                nars.append(os.urandom(self.random.randrange(100, 60_000)))
            elif kind == 1:
                nars.append(os.urandom(self.random.randrange(70_000, 700_000)))
            elif kind == 2:
                # Shares most chunks with other NARs of this kind.
                nars.append(shared[:self.random.randrange(100_000, 300_000)] + os.urandom(5000))
            else:
                # The very same NAR as an earlier one, under another store path.
                nars.append(nars[self.random.randrange(len(nars))])
        return nars

    def run_round(self, token, nars, acknowledged, next_path):
        self.server.start()
        stop = threading.Event()
        lock = threading.Lock()

        def uploader(seed):
            rng = random.Random(seed)
            while not stop.is_set():
                with lock:
                    index = next_path[0]
                    next_path[0] += 1
                nar = nars[rng.randrange(len(nars))]
                cache = rng.choice(CACHES)
                path_hash = store_path_hash(index)
                status = send_upload(self.server.port, token, cache, path_hash, nar,
                                     slow=rng.random() < 0.5)
                if status is None:
                    return
                if status == 200:
                    with lock:
                        acknowledged[(cache, path_hash)] = nar

        threads = [threading.Thread(target=uploader, args=(self.random.random(),))
                   for _ in range(UPLOADERS)]
        for thread in threads:
            thread.start()
        time.sleep(self.random.uniform(0.5, 2.0))
        self.server.kill()
        stop.set()
        for thread in threads:
            thread.join(timeout=60)

    # ---- the checks ----

    def check_downloads(self, token, acknowledged):
        auth = {"Authorization": f"Bearer {token}"}
        for (cache, path_hash), nar in acknowledged.items():
            status, _, body = self.server.request("GET", f"/{cache}/{path_hash}.narinfo",
                                                  headers=auth)
            self.assertEqual(status, 200, (cache, path_hash, body))
            status, _, body = self.server.request("GET", f"/{cache}/nar/{path_hash}.nar",
                                                  headers=auth)
            self.assertEqual(status, 200, (cache, path_hash))
            self.assertTrue(body == nar, f"{cache}/{path_hash}: the NAR differs")
        # Whatever narinfo is served, its NAR is whole.
        objects = self.db.rows(
            'SELECT "cache"."name", "object"."store_path_hash" FROM "object" JOIN "cache" ON '
            '"cache"."id" = "object"."cache_id"')
        for cache, path_hash in objects:
            status, _, info = self.server.request("GET", f"/{cache}/{path_hash}.narinfo",
                                                  headers=auth)
            if status != 200:
                continue
            fields = dict(line.split(": ", 1) for line in info.decode().splitlines()
                          if ": " in line)
            status, _, body = self.server.request("GET", f"/{cache}/nar/{path_hash}.nar",
                                                  headers=auth)
            self.assertEqual(status, 200, (cache, path_hash))
            self.assertEqual(len(body), int(fields["NarSize"]), (cache, path_hash))

    def collect(self, stale_upload_age="0"):
        """One collection run once every killed server counts as stopped."""
        time.sleep(HOLDER_TIMEOUT * 1.5)
        self.server.run_once("garbage-collector-once", {
            "KELVOR_SERVER_HOLDER_TIMEOUT_FOR_TEST": str(HOLDER_TIMEOUT),
            "KELVOR_SERVER_STALE_UPLOAD_AGE_FOR_TEST": stale_upload_age,
        })

    def stored_files(self):
        return sorted(os.listdir(self.server.storage)) if os.path.isdir(
            self.server.storage) else []

    def check_nothing_unneeded(self):
        db = self.db
        self.assertEqual(db.count("SELECT COUNT(*) FROM \"nar\" WHERE \"state\" <> 'V'"), 0)
        self.assertEqual(db.count("SELECT COUNT(*) FROM \"chunk\" WHERE \"state\" <> 'V'"), 0)
        self.assertEqual(db.count('SELECT COUNT(*) FROM "nar" WHERE "holders_count" <> 0'), 0)
        self.assertEqual(db.count('SELECT COUNT(*) FROM "chunk" WHERE "holders_count" <> 0'), 0)
        self.assertEqual(db.count('SELECT COUNT(*) FROM "hold"'), 0)
        self.assertEqual(db.count('SELECT COUNT(*) FROM "holder"'), 0)
        self.assertEqual(db.count(
            'SELECT COUNT(*) FROM "nar" WHERE NOT EXISTS (SELECT 1 FROM "object" WHERE '
            '"object"."nar_id" = "nar"."id")'), 0)
        self.assertEqual(db.count(
            'SELECT COUNT(*) FROM "chunk" WHERE NOT EXISTS (SELECT 1 FROM "chunkref" WHERE '
            '"chunkref"."chunk_id" = "chunk"."id")'), 0)
        files = set(r[0][len("local:"):] for r in db.rows('SELECT "remote_file_id" FROM "chunk"'))
        self.assertEqual(set(self.stored_files()), files)

    def create_caches(self, token):
        for cache in CACHES:
            body = json.dumps({"keypair": "Generate", "is_public": False,
                               "store_dir": "/nix/store", "priority": 41,
                               "upstream_cache_key_names": []})
            status, _, reply = self.server.request(
                "POST", f"/_api/v1/cache-config/{cache}", body=body,
                headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
            self.assertEqual(status, 200, reply)

    def test_kill_during_uploads_leaves_nothing_for_good(self):
        self.server.run_once("db-migrations")
        self.server.start()
        token = self.server.make_token()
        self.create_caches(token)
        self.server.stop()

        nars = self.make_nars()
        acknowledged = {}
        next_path = [1]
        for _ in range(ROUNDS):
            self.run_round(token, nars, acknowledged, next_path)
        self.assertGreater(len(acknowledged), 0)
        # The kills left something to reclaim.
        self.assertGreater(self.db.count('SELECT COUNT(*) FROM "holder"'), 0)

        self.server.start()
        self.check_downloads(token, acknowledged)
        self.server.stop()

        left = {what: self.db.count(sql) for what, sql in (
            ("pending NARs", "SELECT COUNT(*) FROM \"nar\" WHERE \"state\" = 'P'"),
            ("pending chunks", "SELECT COUNT(*) FROM \"chunk\" WHERE \"state\" = 'P'"),
            ("held chunks", 'SELECT COUNT(*) FROM "chunk" WHERE "holders_count" <> 0'),
            ("stopped holders", 'SELECT COUNT(*) FROM "holder"'))}
        print(f"\n{self.engine}: {len(acknowledged)} uploads acknowledged; left by the kills: "
              f"{left}; {len(self.stored_files())} files", flush=True)
        self.collect()
        self.check_nothing_unneeded()
        self.server.start()
        self.check_downloads(token, acknowledged)
        for cache in CACHES:
            status, _, reply = self.server.request(
                "DELETE", f"/_api/v1/cache-config/{cache}",
                headers={"Authorization": f"Bearer {token}"})
            self.assertEqual(status, 200, reply)
        self.server.stop()

        self.collect()
        for table in ("object", "nar", "chunkref", "chunk", "hold", "holder"):
            self.assertEqual(self.db.count(f'SELECT COUNT(*) FROM "{table}"'), 0, table)
        self.assertEqual(self.stored_files(), [])



    def test_a_live_servers_holds_outlast_a_collection(self):
        """Two servers share the database; one is killed, the other holds a NAR meanwhile."""
        self.server.run_once("db-migrations")
        live_env = {"KELVOR_SERVER_HOLDER_TIMEOUT_FOR_TEST": str(HOLDER_TIMEOUT)}
        self.server.start(live_env)
        token = self.server.make_token()
        self.create_caches(token)
        nar = os.urandom(400_000)
        self.assertEqual(send_upload(self.server.port, token, "one", store_path_hash(1), nar,
                                     slow=False), 200)
        other = Kelvord(self.root, self.db.url)
        other.start(live_env)
        try:
            # The server to be killed takes holds of its own (a chunked upload half sent).
            doomed = threading.Thread(target=send_upload, args=(
                other.port, token, "two", store_path_hash(2), os.urandom(500_000), True))
            doomed.start()
            # The live server holds the stored NAR while it reads the proof of possession.
            result = {}
            proof = threading.Thread(target=lambda: result.update(status=send_upload(
                self.server.port, token, "two", store_path_hash(3), nar, slow=True, pause=0.6)))
            proof.start()
            time.sleep(0.3)
            other.kill()
            doomed.join(timeout=30)
            self.assertEqual(self.db.count('SELECT COUNT(*) FROM "holder"'), 2)
            self.collect(stale_upload_age=str(24 * 3600))
            # Only the killed server's holds went; the live one's hold on the NAR is there.
            self.assertEqual(self.db.count('SELECT COUNT(*) FROM "holder"'), 1)
            self.assertGreater(self.db.count(
                'SELECT COUNT(*) FROM "nar" WHERE "holders_count" > 0'), 0)
            proof.join(timeout=60)
            self.assertEqual(result.get("status"), 200)
        finally:
            other.kill()
            other.log.close()
        status, _, body = self.server.request("GET", f"/two/nar/{store_path_hash(3)}.nar",
                                              headers={"Authorization": f"Bearer {token}"})
        self.assertEqual(status, 200)
        self.assertTrue(body == nar)
        self.assertEqual(self.db.count('SELECT COUNT(*) FROM "nar" WHERE "holders_count" <> 0'),
                         0)


class SqliteCrashTest(CrashTestBase, unittest.TestCase):
    engine = "sqlite"


class PostgresCrashTest(CrashTestBase, unittest.TestCase):
    engine = "postgres"


if __name__ == "__main__":
    unittest.main()
