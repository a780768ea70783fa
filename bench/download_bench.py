#!/usr/bin/env python3
"""updater -G of a large build from the local update server, against a curl | sed | base64
pipeline fetching the same reply from the same server, in the same run.

Prints the median wall time and the peak memory of each, and their ratios; the updater's peak
against its bound, 1.5 times the BIRD file plus 4 MiB (the body is decoded as it arrives, so
neither it nor the file is ever held whole); then the time and peak memory of updater -G
refusing a reply that announces more than its cap (300 MiB), next to the same figures of the
ordinary download; then the peak memory and time of updater -B refusing a build list of 8 MiB of
short lines (a reply is capped at 64 KiB and read line by line as it arrives), against the same
updater -B on an ordinary list from the same server in the same run, its honest peer. Usage:
  download_bench.py BUILD_DIR [RUNS]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SERIAL = "40F5849A"
PEER = "2181F0EE"
BUILD = 4100


def timed(command, env):
    """Wall seconds and peak resident kilobytes (GNU time's figure) of one run."""
    start = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "--"] + command, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    seconds = time.perf_counter() - start
    return seconds, int(out.stderr.strip().splitlines()[-1])


def main():
    build_dir = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binaries = os.path.join(build_dir, "bin")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["no_proxy"] = "*"

    with tempfile.TemporaryDirectory() as work:
        description = os.path.join(work, "description")
        with open(description, "w") as f:
            f.write("loader 0x20000000 code:4096:1\n")
            f.write("firmware 0x08000000 code:10500000:7\n")
            f.write(f"info {BUILD} 3.0.0 00000000 Shuttle\n")
        bird = os.path.join(work, "big.bird")
        subprocess.run([os.path.join(binaries, "birdwriter"), "-o", bird, description], check=True)
        catalogue = os.path.join(work, "catalogue.json")
        with open(catalogue, "w") as f:
            json.dump({"devices": [{"serial": SERIAL, "model": "Shuttle", "firmware": "shuttle", "latest": BUILD,
                                    "token": "aa.bb.cc",
                                    "builds": [{"build": BUILD, "version": "3.0.0", "file": "big.bird"}]},
                                   # The ordinary list -B is measured on next to the 8 MiB one.
                                   {"serial": PEER, "model": "Shuttle", "firmware": "shuttle", "latest": BUILD,
                                    "token": "aa.bb.cc",
                                    "builds": [{"build": b, "version": f"3.0.{b % 100}", "file": "big.bird"}
                                               for b in range(BUILD - 20, BUILD + 1)]}]}, f)

        server = subprocess.Popen([os.path.join(binaries, "update_server"), "--catalogue", catalogue, "--quiet"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            url = server.stdout.readline().strip().removeprefix("listening on ")
            bird_url = f"{url}?bld={BUILD}&fw=shuttle&no_cal=false&op=bird&sn={SERIAL}&"
            store = os.path.join(work, "store")
            fetched = os.path.join(work, "fetched.bird")
            updater = [os.path.join(binaries, "updater"), "-i", store, "-u", url, "-G", "-d", SERIAL]
            pipeline = ["bash", "-c", f"curl -s '{bird_url}' | sed 1d | base64 -d > '{fetched}'"]

            timed(updater, env)  # warm the server's encoded copy and the page cache
            timed(pipeline, env)
            u = [timed(updater, env) for _ in range(runs)]
            p = [timed(pipeline, env) for _ in range(runs)]
            stored = os.path.join(store, "updater", SERIAL, f"{BUILD}.bird")
            with open(stored, "rb") as a, open(fetched, "rb") as b, open(bird, "rb") as c:
                same = a.read() == b.read() == c.read()
            size = os.path.getsize(bird)
        finally:
            server.terminate()
            server.wait(timeout=10)

        huge = subprocess.Popen([os.path.join(binaries, "update_server"), "--catalogue", catalogue, "--quiet",
                                 "--fault", "bird=huge"], stdout=subprocess.PIPE, text=True)
        try:
            huge_url = huge.stdout.readline().strip().removeprefix("listening on ")
            refusing = [os.path.join(binaries, "updater"), "-i", os.path.join(work, "huge"), "-u", huge_url,
                        "-G", "-d", SERIAL]
            r = []
            for _ in range(runs):
                start = time.perf_counter()
                out = subprocess.run(["/usr/bin/time", "-f", "%M", "--"] + refusing, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                r.append((time.perf_counter() - start, int(out.stderr.strip().splitlines()[-1]), out.returncode))
        finally:
            huge.terminate()
            huge.wait(timeout=10)

        listing = subprocess.Popen([os.path.join(binaries, "update_server"), "--catalogue", catalogue, "--quiet",
                                    "--fault", f"builds@{SERIAL}=long-list"], stdout=subprocess.PIPE, text=True)
        try:
            list_url = listing.stdout.readline().strip().removeprefix("listening on ")
            lists = [os.path.join(binaries, "updater"), "-i", os.path.join(work, "lists"), "-u", list_url, "-B", "-d"]
            long_list, short_list = [], []
            for _ in range(runs):
                for serial, into in ((SERIAL, long_list), (PEER, short_list)):
                    start = time.perf_counter()
                    out = subprocess.run(["/usr/bin/time", "-f", "%M", "--"] + lists + [serial], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    into.append((time.perf_counter() - start, int(out.stderr.strip().splitlines()[-1]),
                                 out.returncode))
        finally:
            listing.terminate()
            listing.wait(timeout=10)

    body = (size + 2) // 3 * 4
    ut, pt = statistics.median(t for t, _ in u), statistics.median(t for t, _ in p)
    um, pm = max(m for _, m in u), max(m for _, m in p)
    print(f"BIRD file {size} bytes, base64 body {body} bytes, files identical: {same}")
    print(f"updater -G: {ut * 1000:.0f} ms, peak {um / 1024:.1f} MiB; "
          f"curl|sed|base64: {pt * 1000:.0f} ms, peak {pm / 1024:.1f} MiB")
    print(f"time ratio {ut / pt:.2f} (target <= 1.3), updater peak / base64 body {um * 1024 / body:.2f}")
    bound = 1.5 * size + 4 * 1024 * 1024
    print(f"updater -G peak {um / 1024:.1f} MiB against its bound 1.5 x the BIRD file + 4 MiB = "
          f"{bound / 1024 / 1024:.1f} MiB: ratio {um * 1024 / bound:.2f} (target <= 1)")
    rt, rm = statistics.median(t for t, _, _ in r), max(m for _, m, _ in r)
    print(f"refusing a 300 MiB reply: {rt * 1000:.0f} ms, peak {rm / 1024:.1f} MiB, exit {sorted({c for _, _, c in r})} "
          f"(bounds: at most the ordinary download's {ut * 1000:.0f} ms + 10 s, "
          f"at most its peak {um / 1024:.1f} MiB; the body is never held)")
    lt, lm = statistics.median(t for t, _, _ in long_list), max(m for _, m, _ in long_list)
    st, sm = statistics.median(t for t, _, _ in short_list), max(m for _, m, _ in short_list)
    print(f"-B on an 8 MiB list: {lt * 1000:.0f} ms, peak {lm / 1024:.1f} MiB, exit {sorted({c for _, _, c in long_list})}; "
          f"-B on an ordinary list: {st * 1000:.0f} ms, peak {sm / 1024:.1f} MiB, exit "
          f"{sorted({c for _, _, c in short_list})}")
    print(f"peak ratio {lm / sm:.2f} (target <= 1.1: the list is never held), time ratio {lt / st:.2f}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
