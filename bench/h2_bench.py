#!/usr/bin/env python3
"""HTTP/2 benchmark: h2load against kelvord and against nginx (`listen PORT http2;` on a plain
port, which nginx serves to clients with prior knowledge), on the same narinfo bytes.

One SQLite cache holds N objects (default 10,000) sharing one small NAR; every narinfo is
copied from kelvord to nginx's document root. h2load fetches them in random order over C
connections with 100 streams each, alternating between the two servers for R rounds; the
median requests/s and the ratio kelvord / nginx are printed (goal: 1.0 or more). The landing
page (no database) is measured the same way, and kelvord over HTTP/1.1 beside it.

    bench/h2_bench.py [--objects N] [--rounds R] [--seconds S] [--quick]
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402
import serve_bench as s  # noqa: E402

# name: (what, connections, h2load threads). "narinfo": every narinfo in random order;
# "landing": the landing page, which needs no database, so the HTTP/2 layer shows alone.
CASES = {
    "narinfo_h2_c1_m100": ("narinfo", 1, 1),
    "narinfo_h2_c64_m100": ("narinfo", 64, 8),
    "landing_h2_c1_m100": ("landing", 1, 1),
    "landing_h2_c64_m100": ("landing", 64, 8),
}


def h2load(port, paths, connections, threads, seconds, h1=False):
    """Requests/s of one h2load run over the URIs in `paths` (with 100 streams per connection,
    or over HTTP/1.1 with `h1`); fails on any failed request."""
    uris = f"{paths}-uris-{port}"
    if not os.path.exists(uris):
        with open(paths) as f, open(uris, "w") as out:
            lines = [line.strip() for line in f if line.strip()]
            random.Random(1).shuffle(lines)
            out.write("".join(f"http://127.0.0.1:{port}{line}\n" for line in lines))
    result = subprocess.run(
        ["h2load", "-c", str(connections), "-t", str(threads), "-D", str(seconds),
         "--warm-up-time", "1", "-i", uris] + (["--h1"] if h1 else ["-m", "100"]), capture_output=True, text=True, timeout=seconds + 120)
    out = result.stdout
    rps = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, "
                     r"(\d+) failed, (\d+) errored", out)
    status = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not (rps and done and status):
        raise RuntimeError(f"h2load output not understood:\n{out}\n{result.stderr}")
    if int(done.group(3)) or int(done.group(4)) or any(int(status.group(i)) for i in (2, 3, 4)):
        raise RuntimeError(f"h2load saw failures:\n{out}")
    return float(rps.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objects", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="one round of 3 s")
    args, _ = parser.parse_known_args()
    if args.quick:
        args.rounds, args.seconds = 1, 3

    with tempfile.TemporaryDirectory(prefix="kelvor-h2-bench-") as work:
        os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
        docroot = os.path.join(work, "docroot")
        os.makedirs(docroot)
        setup = s.Setup("sqlite", work, docroot, types.SimpleNamespace(objects=args.objects),
                        need_big=False)
        nginx = None
        rows = []
        try:
            # The landing page, copied like the narinfo bytes.
            status, page = setup.kelvord.request("GET", "/")
            if status != 200:
                raise RuntimeError(f"the landing page answered {status}")
            with open(os.path.join(docroot, "index.html"), "wb") as f:
                f.write(page)
            landing = os.path.join(work, "landing.paths")
            with open(landing, "w") as f:
                f.write("/\n")
            files = {"narinfo": setup.files["narinfo"], "landing": landing}
            nginx = b.Nginx(os.path.join(work, "nginx"), docroot, http2=True).start()
            for case, (what, connections, threads) in CASES.items():
                b.log(case)
                results = {"kelvord": [], "nginx": [], "kelvord_h1": []}
                for _ in range(args.rounds):
                    for server, process, h1 in (("kelvord", setup.kelvord, False),
                                                ("nginx", nginx, False),
                                                ("kelvord_h1", setup.kelvord, True)):
                        results[server].append(h2load(process.port, files[what], connections,
                                                      threads, args.seconds, h1))
                ours, ref = b.median(results["kelvord"]), b.median(results["nginx"])
                h1 = b.median(results["kelvord_h1"])
                rows.append((case, ours, ref, b.ratio(ours, ref), h1, b.ratio(ours, h1)))
        finally:
            setup.stop()
            if nginx:
                nginx.stop()

    print()
    # The last two columns: kelvord over HTTP/1.1 with as many connections (one request at a
    # time each), and kelvord's HTTP/2 figure against it.
    print(f"{'case':22} {'kelvord':>12} {'nginx':>12} {'ratio':>7}  goal    "
          f"{'kelvord h1':>12} {'h2/h1':>6}")
    for case, ours, ref, value, h1, versus in rows:
        print(f"{case:22} {ours:>10,.0f}/s {ref:>10,.0f}/s {value:7.3f}  >= 1.0  "
              f"{h1:>10,.0f}/s {versus:6.3f}")


if __name__ == "__main__":
    main()
