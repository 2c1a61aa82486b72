"""Black-box tests of the narinfo and nix-cache-info answers against changes.

kelvord keeps the answers of these routes for a short while. A change made through the
server (an upload, a cache created, changed or destroyed) must show in its next answer, and
a change made by another process sharing the database (here: an object expired by a
separate collection run) within one second. Permissions are checked on every request.

Runs on SQLite, and on PostgreSQL when KELVOR_TEST_PG_ADMIN_URL and KELVOR_TEST_DATABASE_URL
are set (as under scripts/test-services).
"""

import base64
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scratch_database import ScratchDatabase  # noqa: E402
from server_process import (free_port, make_token, private_environment, stop,  # noqa: E402
                            wait_until_accepting)

KELVORD = os.environ.get("KELVORD", "")
KELVORADM = os.environ.get("KELVORADM", "")
SECRET_B64 = base64.b64encode(b"kelvord answers test secret").decode()
CACHE = "answers"
# The freshness rule is one second; the rest is slack for a loaded machine.
OTHERS_DEADLINE = 3.0


def nar_of_file(contents):
    def word(data):
        data = data.encode() if isinstance(data, str) else data
        return len(data).to_bytes(8, "little") + data + b"\0" * ((8 - len(data) % 8) % 8)
    return b"".join([word("nix-archive-1"), word("("), word("type"), word("regular"),
                     word("contents"), word(contents), word(")")])


def config(root, url, retention=None):
    lines = [f'token-hs256-secret-base64 = "{SECRET_B64}"',
             "[database]", f'url = "{url}"',
             "[storage]", 'type = "local"', f'path = "{root}/storage"',
             "[chunking]", "nar-size-threshold = 65536", "min-size = 16384",
             "avg-size = 65536", "max-size = 262144",
             "[garbage-collection]", 'interval = "0s"']
    if retention:
        lines.append(f'default-retention-period = "{retention}"')
    return "\n".join(lines) + "\n"


class AnswersTestBase:
    engine = None

    def setUp(self):
        if not (KELVORD and KELVORADM):
            self.skipTest("KELVORD and KELVORADM must be set")
        self.tmp = tempfile.TemporaryDirectory(prefix="kelvor-answers-")
        self.root = self.tmp.name
        self.scratch = ScratchDatabase(self, self.engine, self.root, "kelvor_answers")
        self.url = self.scratch.url
        self.config = os.path.join(self.root, "server.toml")
        with open(self.config, "w") as f:
            f.write(config(self.root, self.url))
        self.env = private_environment(self.root)
        self.log = open(os.path.join(self.root, "kelvord.log"), "a+")
        self.port = free_port()
        self.process = subprocess.Popen(
            [KELVORD, "-f", self.config, "--mode", "monolithic", "--listen",
             f"127.0.0.1:{self.port}"], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until_accepting(self.process, self.port)
        self.admin = self.token("--pull", "--push", "--create-cache", "--configure-cache",
                                "--destroy-cache")
        self.puller = self.token("--pull")

    def tearDown(self):
        stop(getattr(self, "process", None))
        if getattr(self, "log", None):
            self.log.close()
        if getattr(self, "scratch", None):
            self.scratch.drop()
        if getattr(self, "tmp", None):
            self.tmp.cleanup()

    def token(self, *flags):
        return make_token(self.config, self.env, "answers", flags)

    def request(self, method, path, token=None, body=None, headers=None):
        headers = dict(headers or {})
        if token:
            headers["Authorization"] = f"Bearer {token}"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def configure(self, method, body=None):
        status, text = self.request(method, f"/_api/v1/cache-config/{CACHE}", self.admin,
                                    json.dumps(body) if body is not None else None,
                                    {"Content-Type": "application/json"})
        self.assertEqual(status, 200, text)

    def upload(self, path_hash, nar):
        info = {"cache": CACHE, "store_path_hash": path_hash,
                "store_path": f"/nix/store/{path_hash}-answers", "references": [],
                "system": None, "deriver": None, "sigs": [], "ca": None,
                "nar_hash": "sha256:" + hashlib.sha256(nar).hexdigest(), "nar_size": len(nar)}
        status, text = self.request("PUT", "/_api/v1/upload-path", self.admin, nar,
                                    {"X-Kelvor-Nar-Info": json.dumps(info),
                                     "Content-Type": "application/octet-stream"})
        self.assertEqual(status, 200, text)

    def narinfo(self, path_hash, token=None):
        return self.request("GET", f"/{CACHE}/{path_hash}.narinfo", token)

    def field(self, text, name):
        for line in text.decode().splitlines():
            if line.startswith(name + ": "):
                return line[len(name) + 2:]
        return None

    def test_changes_through_the_server_show_in_the_next_answer(self):
        path_hash = "0" * 31 + "1"
        # Before the cache exists, and with every answer asked for twice.
        for _ in range(2):
            self.assertEqual(self.request("GET", f"/{CACHE}/nix-cache-info")[0], 401)
        self.configure("POST", {"keypair": "Generate", "is_public": True,
                                "store_dir": "/nix/store", "priority": 41,
                                "upstream_cache_key_names": []})
        for _ in range(2):
            self.assertEqual(self.request("GET", f"/{CACHE}/nix-cache-info")[0], 200)
            self.assertEqual(self.narinfo(path_hash)[0], 404)

        self.upload(path_hash, nar_of_file(b"first"))
        status, first = self.narinfo(path_hash)
        self.assertEqual(status, 200, first)
        # The same path uploaded again with other contents.
        self.upload(path_hash, nar_of_file(b"second"))
        status, second = self.narinfo(path_hash)
        self.assertEqual(status, 200, second)
        self.assertNotEqual(self.field(first, "NarHash"), self.field(second, "NarHash"))

        # Made private: the kept answers are still checked against each caller's token (to a
        # caller who may not pull, the path is one the cache does not hold).
        self.configure("PATCH", {"is_public": False})
        for _ in range(2):
            self.assertEqual(self.narinfo(path_hash)[0], 404)
            self.assertEqual(self.narinfo(path_hash, self.puller)[0], 200)
            self.assertEqual(self.request("GET", f"/{CACHE}/nix-cache-info")[0], 401)
            self.assertEqual(self.request("GET", f"/{CACHE}/nix-cache-info", self.puller)[0],
                             200)

        self.configure("PATCH", {"priority": 7})
        status, info = self.request("GET", f"/{CACHE}/nix-cache-info", self.puller)
        self.assertIn(b"Priority: 7\n", info)
        self.configure("PATCH", {"keypair": "Generate"})
        status, resigned = self.narinfo(path_hash, self.puller)
        self.assertEqual(status, 200)
        self.assertNotEqual(self.field(second, "Sig"), self.field(resigned, "Sig"))

        self.configure("DELETE")
        self.assertEqual(self.narinfo(path_hash, self.puller)[0], 404)
        self.assertEqual(self.request("GET", f"/{CACHE}/nix-cache-info", self.puller)[0], 404)

    def test_a_change_by_another_process_shows_within_a_second(self):
        path_hash = "0" * 31 + "2"
        self.configure("POST", {"keypair": "Generate", "is_public": True,
                                "store_dir": "/nix/store", "priority": 41,
                                "upstream_cache_key_names": []})
        self.upload(path_hash, nar_of_file(b"expires"))
        time.sleep(1.2)
        self.assertEqual(self.narinfo(path_hash)[0], 200)
        # A collection run of its own, with a retention period the object has outlived.
        collector_config = os.path.join(self.root, "collector.toml")
        with open(collector_config, "w") as f:
            f.write(config(self.root, self.url, retention="1s"))
        result = subprocess.run([KELVORD, "-f", collector_config, "--mode",
                                 "garbage-collector-once"], env=self.env, capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        gone = time.monotonic()
        while self.narinfo(path_hash)[0] != 404:
            self.assertLess(time.monotonic() - gone, OTHERS_DEADLINE,
                            "the expired object is still served")
            time.sleep(0.02)


@unittest.skipUnless(KELVORD, "KELVORD is not set")
class SqliteAnswersTest(AnswersTestBase, unittest.TestCase):
    engine = "sqlite"


@unittest.skipUnless(KELVORD, "KELVORD is not set")
class PostgresAnswersTest(AnswersTestBase, unittest.TestCase):
    engine = "postgres"


if __name__ == "__main__":
    unittest.main()
