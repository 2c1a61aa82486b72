#!/usr/bin/env python3
"""Upload benchmark: kelvord's uploads beside zstd and sha256sum on the same bytes, in one run.

For each engine (SQLite, PostgreSQL with its durable defaults; local storage; the chunking
and compression of the first-run configuration unless --level is given):
  nar_1g        a new 1 GiB NAR of system libraries, against `zstd -T10`, `zstd` and
                `sha256sum` of the same file; kelvord's CPU time / wall time beside it
  dedup_1g      the same NAR into a second cache (deduplicated, proof of possession),
                against `sha256sum`
  small_10k     10,000 NARs of 10 KB each from 8 parallel clients: uploads per second
  rss_4g        peak RSS (VmHWM) of a fresh kelvord during one 4 GiB upload
  rss_8x1g      peak RSS of a fresh kelvord during 8 parallel 1 GiB uploads
The large NARs are ranges of the NAR of /usr (made once under the data directory).

    bench/upload_bench.py [--engines sqlite,postgres] [--cases a,b] [--level N]
"""

import argparse
import multiprocessing
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

GIB = 1 << 30
CASES = ["nar_1g", "dedup_1g", "small_10k", "rss_4g", "rss_8x1g"]
DEFAULT_ZSTD_LEVEL = 8  # what kelvord uses when the configuration sets no level


def timed(args, stdin_path):
    with open(stdin_path, "rb") as f:
        start = time.monotonic()
        subprocess.run(args, stdin=f, stdout=subprocess.DEVNULL, check=True)
        return time.monotonic() - start


def references(path, size, level):
    """Throughput of the reference tools over the file, in bytes per second."""
    return {
        f"zstd -{level} -T10": size / timed(["zstd", f"-{level}", "-T10", "-c"], path),
        f"zstd -{level}": size / timed(["zstd", f"-{level}", "-c"], path),
        "sha256sum": size / timed(["sha256sum"], path),
    }


def small_client(args):
    port, token, first, count, source = args
    kelvord = b.Kelvord.__new__(b.Kelvord)  # a client only: no configuration, no process
    kelvord.port, kelvord._token = port, token
    connection = kelvord.connection()
    with open(source, "rb") as f:
        for i in range(first, first + count):
            f.seek(i * 10240)
            nar = b.nar_of_file(f.read(10000) + str(i).encode())
            kelvord.upload("small", b.store_path_hash(f"small-{i}"), f"small-{i}", nar,
                           connection=connection)
    connection.close()


def start_server(engine, work, name, pg, level):
    root = os.path.join(work, f"{engine}-{name}")
    if engine == "postgres":
        url = pg.create_database(f"kelvor_{name}")
    else:
        url = f"sqlite://{root}/server.db?mode=rwc"
    os.makedirs(root, exist_ok=True)
    return b.Kelvord(os.path.join(root, "kelvord"), url, level=level).start()


def run_engine(engine, cases, work, level, ref_level, rows):
    pg = b.Postgres(os.path.join(work, f"{engine}-pg")) if engine == "postgres" else None
    usr = b.usr_nar()
    one_gib = (usr, 0, GIB)
    try:
        if "nar_1g" in cases or "dedup_1g" in cases:
            server = start_server(engine, work, "main", pg, level)
            try:
                server.create_cache("first")
                server.create_cache("second")
                path_hash = b.store_path_hash("nar-1g")
                b.sha256_range(*one_gib)
                cpu_before = server.cpu_seconds()
                start = time.monotonic()
                server.upload("first", path_hash, "nar-1g", one_gib)
                wall = time.monotonic() - start
                cores = (server.cpu_seconds() - cpu_before) / wall
                if "nar_1g" in cases:
                    slice_path = os.path.join(work, "slice-1g")
                    with open(usr, "rb") as src, open(slice_path, "wb") as out:
                        out.write(src.read(GIB))
                    refs = references(slice_path, GIB, ref_level)
                    os.unlink(slice_path)
                    ours = GIB / wall
                    rows.append((engine, "nar_1g", f"{ours / 1e6:.1f} MB/s, {cores:.1f} cores",
                                 refs, f">= 0.7 x zstd -{ref_level} -T10, >= 8 cores"))
                if "dedup_1g" in cases:
                    start = time.monotonic()
                    reply = server.upload("second", path_hash, "nar-1g", one_gib)
                    wall = time.monotonic() - start
                    ours = GIB / wall
                    slice_path = os.path.join(work, "slice-1g")
                    with open(usr, "rb") as src, open(slice_path, "wb") as out:
                        out.write(src.read(GIB))
                    sha = GIB / timed(["sha256sum"], slice_path)
                    os.unlink(slice_path)
                    rows.append((engine, "dedup_1g", f"{ours / 1e6:.1f} MB/s ({reply['kind']})",
                                 {"sha256sum": sha}, ">= 0.8 x sha256sum"))
            finally:
                server.stop()
        if "small_10k" in cases:
            server = start_server(engine, work, "small", pg, level)
            try:
                server.create_cache("small")
                token = server.token()
                clients, total = 8, 10000
                jobs = [(server.port, token, i * (total // clients), total // clients, usr)
                        for i in range(clients)]
                start = time.monotonic()
                with multiprocessing.Pool(clients) as pool:
                    pool.map(small_client, jobs)
                wall = time.monotonic() - start
                goal = ">= 1000/s" if engine == "postgres" else ">= 500/s"
                rows.append((engine, "small_10k", f"{total / wall:,.0f} uploads/s", {}, goal))
            finally:
                server.stop()
        if "rss_4g" in cases:
            server = start_server(engine, work, "rss4", pg, level)
            try:
                server.create_cache("big")
                nar = (usr, GIB, 4 * GIB)
                b.sha256_range(*nar)
                server.upload("big", b.store_path_hash("rss-4g"), "rss-4g", nar)
                rows.append((engine, "rss_4g", f"{server.rss_peak_kib() / 1024:.0f} MiB", {},
                             "<= 256 MiB"))
            finally:
                server.stop()
        if "rss_8x1g" in cases:
            server = start_server(engine, work, "rss8", pg, level)
            try:
                server.create_cache("many")
                size = os.path.getsize(usr)
                step = max(1, (size - GIB) // 8)
                nars = [(usr, i * step, GIB) for i in range(8)]
                for nar in nars:
                    b.sha256_range(*nar)
                errors = []

                def upload(i):
                    try:
                        server.upload("many", b.store_path_hash(f"rss-8-{i}"), f"rss-8-{i}",
                                      nars[i])
                    except Exception as error:  # reported below
                        errors.append(error)
                threads = [threading.Thread(target=upload, args=(i,)) for i in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                if errors:
                    raise errors[0]
                rows.append((engine, "rss_8x1g", f"{server.rss_peak_kib() / 1024:.0f} MiB", {},
                             "<= 512 MiB"))
            finally:
                server.stop()
    finally:
        if pg:
            pg.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engines", default="sqlite,postgres")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--level", type=int, default=None,
                        help="zstd level for kelvord (default: its own) and the references")
    parser.add_argument("--quick", action="store_true", help="only nar_1g and small_10k")
    args = parser.parse_args()
    cases = ["nar_1g", "small_10k"] if args.quick else args.cases.split(",")
    for case in cases:
        if case not in CASES:
            parser.error(f"unknown case {case}; known: {', '.join(CASES)}")
    level = args.level if args.level is not None else DEFAULT_ZSTD_LEVEL
    rows = []
    with tempfile.TemporaryDirectory(prefix="kelvor-upload-bench-") as work:
        os.chmod(work, 0o755)  # PostgreSQL runs as its own user
        for engine in args.engines.split(","):
            b.log(f"[{engine}] {', '.join(cases)}")
            run_engine(engine, cases, work, args.level, level, rows)
    print()
    print(f"{'engine':9} {'case':10} {'kelvord':>34}  reference (ratio)  goal")
    for engine, case, ours, refs, goal in rows:
        value = None
        try:
            value = float(ours.split()[0].replace(",", "")) * 1e6
        except ValueError:
            pass
        ref_text = ", ".join(
            f"{name} {speed / 1e6:.0f} MB/s ({value / speed:.2f}x)" if value else name
            for name, speed in refs.items())
        print(f"{engine:9} {case:10} {ours:>34}  {ref_text}  goal {goal}")


if __name__ == "__main__":
    main()
