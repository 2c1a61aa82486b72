#!/usr/bin/env python3
"""NAR download benchmark of several kelvord builds against nginx, in one run.

One engine's cache is seeded once (as in serve_bench.py: the 1 GiB NAR of system libraries in
the default chunks and a NAR of one chunk); then, for each round and case, nginx serves the
same bytes from one file, and each build's kelvord serves them from the same database and
storage, one build after the other. Reported per case and build: the median throughput, its
ratio to nginx, and the CPU time per MB of kelvord and of nginx (from /proc utime+stime over
the run), so that a change is measured before and after on the same data and the same
machine state.

    bench/nar_builds_bench.py BUILD_DIR[,BUILD_DIR...] [--engine sqlite] [--rounds R]
                              [--seconds S] [--cases nar_chunked_c1,nar_chunked_c8]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402
import serve_bench as s  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", help="comma-separated build directories")
    parser.add_argument("--engine", default="sqlite", choices=["sqlite", "postgres"])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--cases", default="nar_chunked_c1,nar_chunked_c8")
    args = parser.parse_args()
    builds = [d for d in args.builds.split(",") if d]
    cases = [c for c in args.cases.split(",") if c]
    for case in cases:
        if case not in s.CASES or not s.CASES[case][1].startswith("nar-"):
            parser.error(f"not a NAR case: {case}")
    for build in builds:
        if not os.access(os.path.join(build, "server/src/kelvord"), os.X_OK):
            parser.error(f"no kelvord in {build}")

    setup_args = argparse.Namespace(objects=200, rounds=1, seconds=3, nar_seconds=args.seconds)
    need_big = any(s.CASES[c][1] == "nar-chunked" for c in cases)
    speed = {}
    cpu = {}
    with tempfile.TemporaryDirectory(prefix="kelvor-nar-builds-") as work:
        os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
        docroot = os.path.join(work, "docroot")
        os.makedirs(docroot)
        setup = s.Setup(args.engine, work, docroot, setup_args, need_big)
        nginx = None
        try:
            nginx = b.Nginx(os.path.join(work, "nginx"), docroot).start()
            for _ in range(args.rounds):
                for case in cases:
                    _, what, threads, connections, _ = s.CASES[case]
                    path = setup.paths[what]
                    for build in builds:
                        setup.kelvord.stop()
                        b.KELVORD = os.path.join(build, "server/src/kelvord")
                        setup.kelvord.start()
                        b.wrk(setup.kelvord.port, path, 1, 1, 2)  # the first reads of the files
                        before = setup.kelvord.cpu_seconds()
                        run = b.wrk(setup.kelvord.port, path, threads, connections, args.seconds)
                        spent = setup.kelvord.cpu_seconds() - before
                        speed.setdefault((case, build), []).append(run["bps"])
                        megabytes = run["bps"] * args.seconds / 1e6
                        cpu.setdefault((case, build), []).append(spent / megabytes)
                        b.log(f"  {case} {build}: {run['bps'] / 1e6:.0f} MB/s")
                    before = nginx.cpu_seconds()
                    run = b.wrk(nginx.port, path, threads, connections, args.seconds)
                    spent = nginx.cpu_seconds() - before
                    speed.setdefault((case, "nginx"), []).append(run["bps"])
                    cpu.setdefault((case, "nginx"), []).append(
                        spent / (run["bps"] * args.seconds / 1e6))
                    b.log(f"  {case} nginx: {run['bps'] / 1e6:.0f} MB/s")
        finally:
            setup.stop()
            if nginx:
                nginx.stop()

    print()
    print(f"{'case':16} {'server':40} {'MB/s':>8} {'ratio':>7} {'CPU ms/MB':>10}")
    for case in cases:
        reference = b.median(speed[(case, "nginx")])
        for server in ["nginx"] + builds:
            value = b.median(speed[(case, server)])
            print(f"{case:16} {server:40} {value / 1e6:8.0f} {b.ratio(value, reference):7.3f} "
                  f"{b.median(cpu[(case, server)]) * 1e3:10.3f}")


if __name__ == "__main__":
    main()
