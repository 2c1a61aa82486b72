#!/usr/bin/env python3
"""Serving benchmark: kelvord against nginx serving the same bytes from files, in one run.

For each engine (SQLite, PostgreSQL; local storage), one cache holds N objects (default
100,000) that share one small NAR, plus a NAR of about 1 GiB of system libraries in the
default chunks and a NAR of one chunk. Every narinfo, the nix-cache-info and the NARs are
fetched from kelvord once and written under nginx's document root, so both servers answer
with the same bytes; every engine's kelvord is asked for every narinfo and missing path once
before the cases run, as nginx's files sit in the page cache after the copy. Then wrk runs each case against kelvord and nginx in alternating
rounds; the median of the rounds is reported with the ratio kelvord / nginx.

    bench/serve_bench.py [--engines sqlite,postgres] [--cases a,b] [--objects N]
                         [--rounds R] [--seconds S] [--quick]
"""

import argparse
import concurrent.futures
import http.client
import os
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

CACHE = "bench"
# Environment that turns kelvord's store of narinfo and nix-cache-info answers off, for the
# case that measures the database path itself (a test and benchmark setting only).
DB_PATH_SERVER_ENV = {"KELVOR_SERVER_RESPONSE_CACHE_BYTES_FOR_TEST": "0"}

# name: (kind, what, threads, connections, goal)
# kind "path" hits one path, "random" random lines of a file of paths; goals are ratios
# kelvord/nginx (throughput at least, latency and CPU at most).
CASES = {
    "narinfo_hot_t4c64": ("path", "hot", 4, 64, ">= 1.0"),
    "narinfo_hot_t8c256": ("path", "hot", 8, 256, ">= 1.0"),
    "narinfo_random_t4c64": ("random", "narinfo", 4, 64, ">= 1.0"),
    "narinfo_random_t8c256": ("random", "narinfo", 8, 256, ">= 1.0"),
    "narinfo_db_path_t4c64": ("random", "narinfo", 4, 64, ">= 0.25"),
    "narinfo_missing_t4c64": ("random", "missing", 4, 64, ">= 1.0"),
    "nix_cache_info_t4c64": ("path", "nix-cache-info", 4, 64, ">= 1.0"),
    "narinfo_sequential_p50": ("random", "narinfo", 1, 1, "<= 1.5 (latency)"),
    "narinfo_cpu_per_request": ("random", "narinfo", 4, 64, "<= 2.0 (CPU)"),
    "nar_chunked_c1": ("path", "nar-chunked", 1, 1, ">= 0.9"),
    "nar_chunked_c8": ("path", "nar-chunked", 8, 8, ">= 0.9"),
    "nar_one_chunk_c1": ("path", "nar-one-chunk", 1, 1, ">= 0.9"),
    "nar_one_chunk_c8": ("path", "nar-one-chunk", 8, 8, ">= 0.9"),
}


def seed_objects(engine, database, kelvord_root, pg, count):
    """Adds objects 0..count-1 to the cache by copying the template object (the small NAR),
    each with its own store-path hash."""
    columns = ('"cache_id", "nar_id", "store_path_hash", "store_path", "references", '
               '"system", "deriver", "sigs", "ca", "created_at", "last_accessed_at", '
               '"created_by"')
    template = b.store_path_hash("template")
    if engine == "sqlite":
        db = sqlite3.connect(database)
        (template_id,) = db.execute('SELECT "id" FROM "object" WHERE "store_path_hash" = ?',
                                    (template,)).fetchone()
        rows = ((b.store_path_hash(i), f"{b.STORE_DIR}/{b.store_path_hash(i)}-object-{i}",
                 template_id) for i in range(count))
        db.executemany(
            f'INSERT INTO "object" ({columns}) SELECT "cache_id", "nar_id", ?, ?, '
            '"references", "system", "deriver", "sigs", "ca", "created_at", '
            '"last_accessed_at", "created_by" FROM "object" WHERE "id" = ?', rows)
        db.commit()
        db.close()
    else:
        pg.psql(database, f"""
            INSERT INTO "object" ({columns})
            SELECT t."cache_id", t."nar_id", {b.PG_STORE_PATH_HASH},
                   '{b.STORE_DIR}/' || {b.PG_STORE_PATH_HASH} || '-object-' || i,
                   t."references", t."system", t."deriver", t."sigs", t."ca", t."created_at",
                   t."last_accessed_at", t."created_by"
            FROM "object" t, generate_series(0, {count - 1}) AS i
            WHERE t."store_path_hash" = '{template}';
            ANALYZE;
        """)


def fetch_all(port, paths, docroot, threads=32):
    """GETs every path from kelvord and writes the body under docroot; each must be 200."""
    def work(chunk):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        for path in chunk:
            connection.request("GET", path)
            response = connection.getresponse()
            body = response.read()
            if response.status != 200:
                raise RuntimeError(f"GET {path} answered {response.status}")
            target = os.path.join(docroot, path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(body)
        connection.close()
    chunks = [paths[i::threads] for i in range(threads)]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for future in [pool.submit(work, c) for c in chunks]:
            future.result()


def warm(port, paths, threads=32):
    """GETs every path once (200 or 404), so that kelvord's store of answers is as warm as
    nginx's page cache is after the copy of its files."""
    def work(chunk):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        for path in chunk:
            connection.request("GET", path)
            response = connection.getresponse()
            response.read()
            if response.status not in (200, 404):
                raise RuntimeError(f"GET {path} answered {response.status}")
        connection.close()
    chunks = [paths[i::threads] for i in range(threads)]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for future in [pool.submit(work, c) for c in chunks]:
            future.result()


def same_bytes(port, paths, docroot):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for path in paths:
        connection.request("GET", path)
        body = connection.getresponse().read()
        with open(os.path.join(docroot, path.lstrip("/")), "rb") as f:
            if f.read() != body:
                raise RuntimeError(f"{path}: kelvord and the nginx copy differ")
    connection.close()


class Setup:
    """One engine's kelvord with its seeded cache, and the nginx copy of its bytes."""

    def __init__(self, engine, work, docroot, args, need_big):
        self.engine = engine
        self.pg = None
        root = os.path.join(work, engine)
        os.makedirs(root)
        if engine == "postgres":
            self.pg = b.Postgres(os.path.join(root, "pg"))
            url = self.pg.create_database("kelvor")
            database = "kelvor"
        else:
            database = os.path.join(root, "server.db")
            url = f"sqlite://{database}?mode=rwc"
        self.root, self.url = root, url
        self.kelvord = b.Kelvord(os.path.join(root, "kelvord"), url)
        self.kelvord.start()
        self.kelvord.create_cache(CACHE, keypair=b.fixed_keypair())
        template = b.store_path_hash("template")
        self.kelvord.upload(CACHE, template, "template", b.nar_of_file(b"x" * 2000))
        self.one_chunk = b.store_path_hash("one-chunk")
        with open(b.system_libraries_nar(), "rb") as f:
            self.kelvord.upload(CACHE, self.one_chunk, "one-chunk", f.read(60000))
        self.chunked = b.store_path_hash("chunked")
        if need_big:
            b.log(f"[{engine}] uploading the 1 GiB NAR")
            self.kelvord.upload(CACHE, self.chunked, "chunked", b.system_libraries_nar())
        self.kelvord.stop()
        b.log(f"[{engine}] seeding {args.objects} objects")
        seed_objects(engine, database, root, self.pg, args.objects)
        self.kelvord.start()

        self.paths = {
            "hot": f"/{CACHE}/{b.store_path_hash(0)}.narinfo",
            "nix-cache-info": f"/{CACHE}/nix-cache-info",
            "nar-one-chunk": f"/{CACHE}/nar/{self.one_chunk}.nar",
            "nar-chunked": f"/{CACHE}/nar/{self.chunked}.nar",
        }
        narinfos = [f"/{CACHE}/{b.store_path_hash(i)}.narinfo" for i in range(args.objects)]
        self.files = {"narinfo": os.path.join(work, "narinfo.paths"),
                      "missing": os.path.join(work, "missing.paths")}
        with open(self.files["narinfo"], "w") as f:
            f.write("\n".join(narinfos) + "\n")
        with open(self.files["missing"], "w") as f:
            f.write("\n".join(f"/{CACHE}/{b.store_path_hash(f'missing-{i}')}.narinfo"
                              for i in range(10000)) + "\n")
        fixed = [self.paths["nix-cache-info"], self.paths["nar-one-chunk"]] + (
            [self.paths["nar-chunked"]] if need_big else [])
        if not os.path.exists(os.path.join(docroot, CACHE, "nix-cache-info")):
            b.log(f"[{engine}] copying {len(narinfos)} narinfo and the NARs for nginx")
            fetch_all(self.kelvord.port, narinfos + fixed, docroot)
        else:
            # The fixed key and store paths make every engine answer the same bytes.
            same_bytes(self.kelvord.port, narinfos[:200] + fixed[:2], docroot)
            b.log(f"[{engine}] requesting every narinfo once")
            warm(self.kelvord.port, narinfos)
        missing = [f"/{CACHE}/{b.store_path_hash(f'missing-{i}')}.narinfo" for i in range(10000)]
        warm(self.kelvord.port, missing)

    def stop(self):
        self.kelvord.stop()
        if self.pg:
            self.pg.stop()


def run_case(name, setup, nginx, args):
    kind, what, threads, connections, goal = CASES[name]
    seconds = args.nar_seconds if what.startswith("nar-") else args.seconds
    latency = name.endswith("_p50")
    server = setup.kelvord
    if "db_path" in name:
        # A second kelvord on the same database with its store of answers off, so that the
        # main one keeps its state for the other cases.
        server = b.Kelvord(os.path.join(setup.root, "kelvord-db-path"), setup.url)
        server.start(env=DB_PATH_SERVER_ENV)
    results = {"kelvord": [], "nginx": []}
    cpu = {"kelvord": [], "nginx": [], "kelvord+postgres": []}
    for _ in range(args.rounds):
        for server_name, process in (("kelvord", server), ("nginx", nginx)):
            before = process.cpu_seconds()
            pg_before = (setup.pg.backend_cpu_seconds()
                         if setup.pg and server_name == "kelvord" else 0)
            if kind == "path":
                run = b.wrk(process.port, setup.paths[what], threads, connections, seconds,
                            latency=latency)
            else:
                run = b.wrk(process.port, "/", threads, connections, seconds,
                            paths_file=setup.files[what], latency=latency)
            requests = run["rps"] * seconds
            spent = process.cpu_seconds() - before
            cpu[server_name].append(spent / requests if requests else float("nan"))
            if server_name == "kelvord":
                pg_spent = (setup.pg.backend_cpu_seconds() - pg_before) if setup.pg else 0
                cpu["kelvord+postgres"].append((spent + pg_spent) / requests
                                               if requests else float("nan"))
            expect_errors = what == "missing"
            if run["errors"] and not expect_errors:
                b.log(f"  warning: {server_name} gave {run['errors']} errors in {name}")
            results[server_name].append(run)
    if server is not setup.kelvord:
        server.stop()
    if latency:
        ours = b.median([r["p50"] for r in results["kelvord"]])
        ref = b.median([r["p50"] for r in results["nginx"]])
        return name, f"{ours * 1e3:.3f} ms", f"{ref * 1e3:.3f} ms", b.ratio(ours, ref), goal
    if name.endswith("cpu_per_request"):
        ours = b.median(cpu["kelvord"])
        ref = b.median(cpu["nginx"])
        extra = ""
        if setup.pg:
            extra = f" (+postgres {b.median(cpu['kelvord+postgres']) * 1e6:.1f} us)"
        return (name, f"{ours * 1e6:.1f} us{extra}", f"{ref * 1e6:.1f} us", b.ratio(ours, ref),
                goal)
    if what.startswith("nar-"):
        ours = b.median([r["bps"] for r in results["kelvord"]])
        ref = b.median([r["bps"] for r in results["nginx"]])
        return name, f"{ours / 1e6:.1f} MB/s", f"{ref / 1e6:.1f} MB/s", b.ratio(ours, ref), goal
    ours = b.median([r["rps"] for r in results["kelvord"]])
    ref = b.median([r["rps"] for r in results["nginx"]])
    return name, f"{ours:,.0f}/s", f"{ref:,.0f}/s", b.ratio(ours, ref), goal


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engines", default="sqlite,postgres")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--objects", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--nar-seconds", type=int, default=10)
    parser.add_argument("--quick", action="store_true",
                        help="one round of 3 s (5 s for NARs) over 10,000 objects")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.seconds, args.nar_seconds = 1, 3, 5
        args.objects = min(args.objects, 10000)
    cases = [c for c in args.cases.split(",") if c]
    for case in cases:
        if case not in CASES:
            parser.error(f"unknown case {case}; known: {', '.join(CASES)}")
    need_big = any(CASES[c][1] == "nar-chunked" for c in cases)

    with tempfile.TemporaryDirectory(prefix="kelvor-serve-bench-") as work:
        os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
        docroot = os.path.join(work, "docroot")
        os.makedirs(docroot)
        nginx = None
        rows = []
        try:
            for engine in args.engines.split(","):
                setup = Setup(engine, work, docroot, args, need_big)
                try:
                    if nginx is None:
                        nginx = b.Nginx(os.path.join(work, "nginx"), docroot).start()
                    for case in cases:
                        b.log(f"[{engine}] {case}")
                        rows.append((engine,) + run_case(case, setup, nginx, args))
                finally:
                    setup.stop()
        finally:
            if nginx:
                nginx.stop()

    print()
    print(f"{'engine':9} {'case':26} {'kelvord':>28} {'nginx':>14} {'ratio':>7}  goal")
    for engine, case, ours, ref, value, goal in rows:
        print(f"{engine:9} {case:26} {ours:>28} {ref:>14} {value:7.3f}  {goal}")


if __name__ == "__main__":
    main()
