#!/usr/bin/env python3
"""A large chunked upload and the requests beside it, for one or more kelvord builds.

For each binary given: a fresh kelvord (api-server, SQLite or PostgreSQL, local storage,
small chunks so that the NAR has many of them) receives one large NAR while a probe asks for
a narinfo every 200 ms. Reported per binary, from one run: upload throughput as a ratio to
`sha256sum` of the same file, the probe's slowest answer and its failures (during the upload
and for 15 s after its reply), how long after the reply every holders_count is back at 0,
and the server's peak RSS (VmHWM).

    bench/holds_release_bench.py [--kelvord before=/path/to/old/kelvord --kelvord after=...]
        [--kelvoradm PATH] [--size-mib 192] [--database-url postgres://...]

Without --kelvord, the binaries of $KELVOR_BUILD_DIR (default build) are used, as
`make bench` runs it.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

SECRET_B64 = base64.b64encode(b"upload holds benchmark secret").decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=600):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def info_header(cache, path_hash, nar_size, digest):
    return json.dumps({"cache": cache, "store_path_hash": path_hash,
                       "store_path": f"/nix/store/{path_hash}-bench", "references": [],
                       "system": None, "deriver": None, "sigs": [], "ca": None,
                       "nar_hash": "sha256:" + digest, "nar_size": nar_size})


def held_rows(database_url):
    sql = ('SELECT (SELECT COUNT(*) FROM "chunk" WHERE "holders_count" <> 0) + '
           '(SELECT COUNT(*) FROM "nar" WHERE "holders_count" <> 0)')
    if database_url.startswith("sqlite://"):
        path = database_url[len("sqlite://"):].split("?")[0]
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30) as connection:
            return connection.execute(sql).fetchone()[0]
    out = subprocess.run(["psql", database_url, "-At", "-c", sql], capture_output=True,
                         text=True, check=True).stdout
    return int(out.strip())


def run_one(label, kelvord, kelvoradm, nar_path, digest, size, database_url, root):
    storage = os.path.join(root, "storage")
    config = os.path.join(root, "server.toml")
    with open(config, "w") as f:
        f.write("\n".join([
            f'token-hs256-secret-base64 = "{SECRET_B64}"',
            "[database]", f'url = "{database_url}"',
            "[storage]", 'type = "local"', f'path = "{storage}"',
            "[chunking]", "nar-size-threshold = 65536", "min-size = 4096",
            "avg-size = 16384", "max-size = 65536",
            "[compression]", 'type = "none"',
        ]) + "\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVOR_", "XDG_"))}
    env["HOME"] = root
    subprocess.run([kelvord, "-f", config, "--mode", "db-migrations"], env=env, check=True,
                   capture_output=True)
    port = free_port()
    log = open(os.path.join(root, "kelvord.log"), "w")
    server = subprocess.Popen([kelvord, "-f", config, "--mode", "api-server", "--listen",
                               f"127.0.0.1:{port}"], env=env, stdout=log, stderr=log)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        flags = []
        for flag in ("--pull", "--push", "--create-cache"):
            flags += [flag, "*"]
        token = subprocess.run([kelvoradm, "-f", config, "make-token", "--sub", "bench",
                                "--validity", "1d", *flags], env=env, capture_output=True,
                               text=True, check=True).stdout.strip()
        auth = {"Authorization": f"Bearer {token}"}
        body = json.dumps({"keypair": "Generate", "is_public": False, "store_dir": "/nix/store",
                           "priority": 41, "upstream_cache_key_names": []})
        status, _ = request(port, "POST", "/_api/v1/cache-config/bench", body=body,
                            headers=dict(auth, **{"Content-Type": "application/json"}))
        assert status == 200, status
        small = os.urandom(1000)
        probe_hash = "0" * 32
        status, reply = request(port, "PUT", "/_api/v1/upload-path", body=small, headers=dict(
            auth, **{"X-Kelvor-Nar-Info": info_header("bench", probe_hash, len(small),
                                                      hashlib.sha256(small).hexdigest())}))
        assert status == 200, reply

        probes = []
        stop = threading.Event()

        def probe():
            while not stop.is_set():
                start = time.monotonic()
                try:
                    status, _ = request(port, "GET", f"/bench/{probe_hash}.narinfo",
                                        headers=auth, timeout=120)
                except OSError:
                    status = 0
                probes.append((time.monotonic() - start, status))
                time.sleep(0.2)

        thread = threading.Thread(target=probe)
        thread.start()
        start = time.monotonic()
        with open(nar_path, "rb") as nar:
            status, reply = request(port, "PUT", "/_api/v1/upload-path", body=nar, headers=dict(
                auth, **{"X-Kelvor-Nar-Info": info_header("bench", "1" * 32, size, digest),
                         "Content-Length": str(size)}))
        upload_seconds = time.monotonic() - start
        replied = time.monotonic()
        released_after = None
        while time.monotonic() - replied < 120:
            if held_rows(database_url) == 0:
                released_after = time.monotonic() - replied
                break
            time.sleep(0.1)
        while time.monotonic() - replied < 15:
            time.sleep(0.2)
        stop.set()
        thread.join()
        with open(f"/proc/{server.pid}/status") as f:
            hwm = next(line.split()[1] for line in f if line.startswith("VmHWM"))
        log.flush()
        with open(os.path.join(root, "kelvord.log")) as f:
            failed_releases = f.read().count("Failed to decrement holders count")
        return {
            "label": label, "status": status, "upload_s": upload_seconds,
            "mb_s": size / upload_seconds / 1e6,
            "probe_max_s": max(p[0] for p in probes),
            "probe_failures": sum(1 for p in probes if p[1] != 200), "probes": len(probes),
            "released_after_s": released_after, "failed_releases": failed_releases,
            "vm_hwm_mib": int(hwm) / 1024,
        }
    finally:
        server.terminate()
        server.wait()
        log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    build = os.environ.get("KELVOR_BUILD_DIR", "build")
    parser.add_argument("--kelvord", action="append", help="LABEL=PATH")
    parser.add_argument("--kelvoradm", default=os.path.join(build, "server/src/adm/kelvoradm"))
    parser.add_argument("--size-mib", type=int, default=192)
    parser.add_argument("--database-url", help="a PostgreSQL database to use (emptied first)")
    args, _ = parser.parse_known_args()
    if not args.kelvord:
        args.kelvord = ["this-build=" + os.path.join(build, "server/src/kelvord")]

    with tempfile.TemporaryDirectory(prefix="kelvor-bench-holds-") as tmp:
        nar_path = os.path.join(tmp, "nar")
        size = args.size_mib << 20
        with open(nar_path, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        start = time.monotonic()
        digest = subprocess.run(["sha256sum", nar_path], capture_output=True, text=True,
                                check=True).stdout.split()[0]
        sha_mb_s = size / (time.monotonic() - start) / 1e6
        results = []
        for spec in args.kelvord:
            label, path = spec.split("=", 1)
            root = os.path.join(tmp, label)
            os.makedirs(root)
            url = args.database_url or f"sqlite://{root}/server.db?mode=rwc"
            if args.database_url:
                subprocess.run(["psql", url, "-q", "-c", "DROP SCHEMA public CASCADE; "
                                "CREATE SCHEMA public;"], check=True, capture_output=True)
            results.append(run_one(label, path, args.kelvoradm, nar_path, digest, size, url,
                                   root))
        print(f"NAR of {args.size_mib} MiB; sha256sum {sha_mb_s:.0f} MB/s")
        for r in results:
            print(f"{r['label']}: status {r['status']}, upload {r['mb_s']:.1f} MB/s "
                  f"({r['mb_s'] / sha_mb_s:.3f}x sha256sum), narinfo probe slowest "
                  f"{r['probe_max_s']:.2f} s, {r['probe_failures']}/{r['probes']} failed, "
                  f"holds at 0 after {r['released_after_s']} s, "
                  f"{r['failed_releases']} failed releases, VmHWM {r['vm_hwm_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
