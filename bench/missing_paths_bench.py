#!/usr/bin/env python3
"""get-missing-paths with 50,000 store-path hashes, beside the same query in the engine's CLI.

For SQLite and for PostgreSQL (a private server): a kelvord over a fresh database whose cache
holds half of the requested paths answers POST /_api/v1/get-missing-paths; the reference is
the same SELECT, with the hashes written into its IN list, run by `sqlite3` (.timer) or
`psql` (\\timing) on the same database. Each figure is the median of several runs, the ratio
kelvord's time over the CLI's. The goal is an answer in under 0.2 s on both engines.

Usage: missing_paths_bench.py (binaries from $KELVOR_BUILD_DIR, default build)
"""

import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

import benchlib

HASHES = 50000
PRESENT = HASHES // 2
RUNS = 7
GOAL_SECONDS = 0.2
ALPHABET = "0123456789abcdfghijklmnpqrsvwxyz"


def store_path_hashes(count, seed):
    generator = random.Random(seed)
    seen = set()
    while len(seen) < count:
        seen.add("".join(generator.choice(ALPHABET) for _ in range(32)))
    return sorted(seen)


def seed_sql(cache_id, hashes, now):
    """One NAR row and an object row in the cache for each hash."""
    lines = ["BEGIN;",
             "INSERT INTO \"nar\" (\"state\", \"nar_hash\", \"nar_size\", \"compression\", "
             "\"num_chunks\", \"completeness_hint\", \"holders_count\", \"created_at\") VALUES "
             f"('V', 'sha256:{'0' * 64}', 1, 'none', 1, TRUE, 0, {now});"]
    for start in range(0, len(hashes), 1000):
        values = ",".join(
            f"({cache_id}, (SELECT MAX(\"id\") FROM \"nar\"), '{h}', '/nix/store/{h}-bench', "
            f"'[]', '[]', {now})" for h in hashes[start:start + 1000])
        lines.append("INSERT INTO \"object\" (\"cache_id\", \"nar_id\", \"store_path_hash\", "
                     "\"store_path\", \"references\", \"sigs\", \"created_at\") VALUES "
                     + values + ";")
    lines.append("COMMIT;")
    return "\n".join(lines) + "\n"


def reference_sql(hashes):
    listed = ", ".join(f"'{h}'" for h in hashes)
    return ("SELECT \"object\".\"store_path_hash\" AS \"store_path_hash\" FROM \"object\" "
            "INNER JOIN \"cache\" ON \"object\".\"cache_id\" = \"cache\".\"id\" "
            "INNER JOIN \"nar\" ON \"object\".\"nar_id\" = \"nar\".\"id\" "
            f"WHERE \"cache\".\"name\" = 'bench' AND \"object\".\"store_path_hash\" IN ({listed}) "
            "AND \"nar\".\"completeness_hint\" = TRUE;\n")


class SqliteCli:
    name = "SQLite"
    reference = "sqlite3 CLI"
    now = "'2024-01-01 00:00:00.000000'"

    def __init__(self, root):
        self.path = os.path.join(root, "bench.db")
        self.url = f"sqlite://{self.path}?mode=rwc"

    def run(self, sql):
        return subprocess.run(["sqlite3", self.path], input=sql, text=True, check=True,
                              capture_output=True).stdout

    def timed(self, sql, runs):
        out = self.run(".timer on\n.output /dev/null\n" + sql * runs)
        return [float(m) for m in re.findall(r"Run Time: real ([0-9.]+)", out)]


class PsqlCli:
    name = "PostgreSQL"
    reference = "psql"
    now = "now()"

    def __init__(self, postgres):
        self.url = postgres.create_database("missing_paths")

    def run(self, sql):
        return subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", self.url],
                              input=sql, text=True, check=True, capture_output=True).stdout

    def timed(self, sql, runs):
        out = self.run("\\timing on\n\\o /dev/null\n" + sql * runs)
        return [float(m) / 1000.0 for m in re.findall(r"Time: ([0-9.]+) ms", out)]


def measure(engine, root):
    server = benchlib.Kelvord(os.path.join(root, engine.name), engine.url).start()
    try:
        server.create_cache("bench", is_public=False)
        hashes = store_path_hashes(HASHES, 1)
        cache_id = engine.run("SELECT \"id\" FROM \"cache\" WHERE \"name\" = 'bench';").strip()
        engine.run(seed_sql(int(cache_id.splitlines()[-1]), hashes[:PRESENT], engine.now))
        body = json.dumps({"cache": "bench", "store_path_hashes": hashes})
        headers = {"Authorization": f"Bearer {server.token()}",
                   "Content-Type": "application/json"}

        def ask():
            status, text = server.request("POST", "/_api/v1/get-missing-paths", body, headers)
            if status != 200:
                raise RuntimeError(f"get-missing-paths answered {status}: {text[:200]!r}")
            return text

        missing = json.loads(ask())["missing_paths"]
        if len(missing) != HASHES - PRESENT:
            raise RuntimeError(f"expected {HASHES - PRESENT} missing paths, got {len(missing)}")
        times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            ask()
            times.append(time.perf_counter() - start)
        reference = engine.timed(reference_sql(hashes), RUNS)
        if len(reference) != RUNS:
            raise RuntimeError(f"{engine.reference} reported {len(reference)} timings")
    finally:
        server.stop()
    ours = benchlib.median(times)
    theirs = benchlib.median(reference)
    verdict = "meets" if ours < GOAL_SECONDS else "MISSES"
    benchlib.log(f"get-missing-paths, {HASHES} hashes ({PRESENT} present), {engine.name}: "
                 f"kelvord {ours:.3f} s, {engine.reference} {theirs:.3f} s, ratio "
                 f"{ours / theirs:.2f}x; {verdict} the {GOAL_SECONDS} s goal")


def main():
    with tempfile.TemporaryDirectory(prefix="kelvor-bench-missing-") as root:
        os.chmod(root, 0o755)  # the private PostgreSQL runs as its own user
        measure(SqliteCli(root), root)
        postgres = benchlib.Postgres(os.path.join(root, "postgres"))
        try:
            measure(PsqlCli(postgres), root)
        finally:
            postgres.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
