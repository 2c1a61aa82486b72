"""kelvord over HTTP/2 with prior knowledge, beside HTTP/1.1 on the same listener.

One request per kind of route is sent with curl over HTTP/1.1 and over HTTP/2; status,
headers (without the connection-specific ones) and body must agree. An upload cut off over
HTTP/2 leaves no pending row behind. The binaries come from KELVORD and KELVORADM; curl and
nghttp (nghttp2-client) are the clients.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_crash import KELVORADM, KELVORD, Database, Kelvord, nar_hash, store_path_hash  # noqa

# Fields that belong to one connection (or that HTTP/2 has no use for).
CONNECTION_FIELDS = {"connection", "keep-alive", "transfer-encoding", "date"}


def parse_head(path):
    """Status and fields of the last (final) response head curl dumped into `path`."""
    with open(path, "rb") as f:
        blocks = [b for b in f.read().split(b"\r\n\r\n") if b.strip()]
    lines = blocks[-1].decode().split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return status, fields


class Http2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (KELVORD and KELVORADM):
            raise unittest.SkipTest("KELVORD and KELVORADM must be set")
        if not shutil.which("curl"):
            raise unittest.SkipTest("curl is not installed")
        cls.tmp = tempfile.TemporaryDirectory(prefix="kelvor-http2-")
        cls.root = cls.tmp.name
        url = f"sqlite://{cls.root}/server.db?mode=rwc"
        cls.db = Database(url)
        cls.server = Kelvord(cls.root, url)
        cls.server.run_once("db-migrations")
        cls.server.start()
        cls.token = cls.server.make_token()
        body = json.dumps({"keypair": "Generate", "is_public": True, "store_dir": "/nix/store",
                           "priority": 41, "upstream_cache_key_names": []})
        status, _, reply = cls.server.request(
            "POST", "/_api/v1/cache-config/main", body=body,
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {cls.token}"})
        assert status == 200, reply
        # A chunked NAR (several chunks) and a small one, uploaded over HTTP/1.1.
        cls.nar = os.urandom(300_000)
        cls.nar_path = store_path_hash(7001)
        cls.upload_nar(cls.nar_path, cls.nar)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.log.close()
        cls.tmp.cleanup()

    @classmethod
    def nar_info(cls, path_hash, nar):
        return json.dumps({"cache": "main", "store_path_hash": path_hash,
                           "store_path": f"/nix/store/{path_hash}-http2", "references": [],
                           "system": None, "deriver": None, "sigs": [], "ca": None,
                           "nar_hash": nar_hash(nar), "nar_size": len(nar)})

    @classmethod
    def upload_nar(cls, path_hash, nar):
        status, _, reply = cls.server.request(
            "PUT", "/_api/v1/upload-path", body=nar,
            headers={"Authorization": f"Bearer {cls.token}",
                     "X-Kelvor-Nar-Info": cls.nar_info(path_hash, nar),
                     "Content-Type": "application/octet-stream"})
        assert status == 200, reply

    def curl(self, version, method, path, headers=(), body=None, extra=()):
        """One request; returns (status, fields, body)."""
        out = tempfile.mkdtemp(dir=self.root)
        args = ["curl", "-s", "-S", "--max-time", "30", "-D", f"{out}/head", "-o", f"{out}/body",
                "--http1.1" if version == 1 else "--http2-prior-knowledge"]
        args += ["-I"] if method == "HEAD" else ["-X", method]
        for header in headers:
            args += ["-H", header]
        if body is not None:
            with open(f"{out}/request", "wb") as f:
                f.write(body)
            args += ["--data-binary", f"@{out}/request", "-H", "Expect:"]
        args.append(f"http://127.0.0.1:{self.server.port}{path}")
        subprocess.run(args, check=True, capture_output=True, timeout=60, *extra)
        status, fields = parse_head(f"{out}/head")
        data = b""
        if method != "HEAD" and os.path.exists(f"{out}/body"):
            with open(f"{out}/body", "rb") as f:
                data = f.read()
        return status, fields, data

    def test_every_kind_of_route_answers_alike_over_both_protocols(self):
        auth = f"Authorization: Bearer {self.token}"
        config = json.dumps({"keypair": "Generate", "is_public": False,
                             "store_dir": "/nix/store", "priority": 40,
                             "upstream_cache_key_names": []}).encode()
        # Uploads of two different NARs of one size (the second of the same would deduplicate).
        smalls = {1: os.urandom(5000), 2: os.urandom(5000)}
        upload_fields = {v: "X-Kelvor-Nar-Info: " + self.nar_info(store_path_hash(7100 + v), nar)
                         for v, nar in smalls.items()}
        cases = [
            ("landing page", "GET", "/", [], None, 200),
            ("nix-cache-info", "GET", "/main/nix-cache-info", [], None, 200),
            ("narinfo", "GET", f"/main/{self.nar_path}.narinfo", [], None, 200),
            ("narinfo HEAD", "HEAD", f"/main/{self.nar_path}.narinfo", [], None, 200),
            ("NAR of several chunks", "GET", f"/main/nar/{self.nar_path}.nar", [], None, 200),
            # Creating a cache twice fails: each protocol creates its own.
            ("cache config POST", "POST", "/_api/v1/cache-config/other{v}",
             [auth, "Content-Type: application/json"], {1: config, 2: config}, 200),
            ("cache config GET", "GET", "/_api/v1/cache-config/main", [auth], None, 200),
            ("upload with a body", "PUT", "/_api/v1/upload-path",
             [auth, "Content-Type: application/octet-stream", "{upload}"], smalls, 200),
            ("404 fallback", "GET", "/no/such/route/here", [], None, 404),
            ("405", "DELETE", "/", [], None, 405),
            ("private cache without a token", "GET", "/other1/nix-cache-info", [], None, 401),
        ]
        for name, method, path, headers, bodies, status in cases:
            with self.subTest(name):
                answers = []
                for v in (1, 2):
                    fields = [upload_fields[v] if h == "{upload}" else h for h in headers]
                    # Over HTTP/2 the host is the authority (127.0.0.1:port) without its port;
                    # HTTP/1.1 is sent that host in its Host field.
                    if v == 1:
                        fields.append("Host: 127.0.0.1")
                    answers.append(self.curl(v, method, path.format(v=v), fields,
                                             bodies[v] if bodies else None))
                (status1, fields1, body1), (status2, fields2, body2) = answers
                self.assertEqual(status1, status)
                self.assertEqual(status2, status1)
                self.assertEqual(body2, body1)
                strip = lambda fields: {k: v for k, v in fields.items()
                                        if k not in CONNECTION_FIELDS}
                self.assertEqual(strip(fields2), strip(fields1))
        nar = self.curl(2, "GET", f"/main/nar/{self.nar_path}.nar")[2]
        self.assertEqual(nar, self.nar)
        # The API endpoint in a cache's configuration is built from that host.
        config = json.loads(self.curl(2, "GET", "/_api/v1/cache-config/main", [auth])[2])
        self.assertEqual(config["api_endpoint"], "http://127.0.0.1/")

    def test_a_request_without_any_host_is_refused(self):
        status, _, body = self.curl(1, "GET", "/", ["Host:"])
        self.assertEqual((status, body), (400, b"No host found in request"))

    def test_an_upload_cut_off_over_http2_leaves_no_pending_row(self):
        nar = os.urandom(3_000_000)
        path_hash = store_path_hash(7200)
        request = os.path.join(self.root, "cut.nar")
        with open(request, "wb") as f:
            f.write(nar)
        pending = "SELECT COUNT(*) FROM nar WHERE state = 'P'"
        self.assertEqual(self.db.count(pending), 0)
        # curl gives up after two seconds, a third of the way through: it resets the stream.
        client = subprocess.Popen(
            ["curl", "-s", "--http2-prior-knowledge", "--max-time", "2", "--limit-rate", "500K",
             "-X", "PUT", "-H", f"Authorization: Bearer {self.token}",
             "-H", "Content-Type: application/octet-stream",
             "-H", "X-Kelvor-Nar-Info: " + self.nar_info(path_hash, nar), "-H", "Expect:",
             "--data-binary", f"@{request}", f"http://127.0.0.1:{self.server.port}/_api/v1/upload-path"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = False
        while client.poll() is None:
            seen = seen or self.db.count(pending) > 0
            time.sleep(0.05)
        self.assertTrue(seen, "the upload never wrote its pending row")
        self.assertNotEqual(client.returncode, 0)
        deadline = time.monotonic() + 10
        while self.db.count(pending) > 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.db.count(pending), 0)
        status, _, _ = self.curl(2, "GET", f"/main/{path_hash}.narinfo", ["Host: 127.0.0.1"])
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
