#!/usr/bin/env python3
"""How long a record waits for its acknowledgment now that the driver
acknowledges only after pbxhost's posting callback has committed it.

pbxsim plays the PBX on a free loopback port and sends call charges every
--charge-every seconds; `pbxhost run` drives it through the driver library
with a fresh database in a temporary directory. Afterwards the pbxsim log
(one line per transmission, with `time` when its first byte was written and
`settled` when its acknowledgment was read) gives, for every acknowledged
record, the time from its send to its acknowledgment: this includes the
driver's reading and parsing and pbxhost's commit. It prints the count,
p50, p90, p99 and the maximum in milliseconds, and checks that every
acknowledged charge is in the database.

Usage: scripts/ack_delay.py --build DIR [--seconds 30] [--charge-every 0.02]
       [--dir DIR]   (keep the files there instead of a temporary directory)
Exit status: 0 measured; 1 a program failed or a charge is missing; 2 bad
arguments.
"""

import argparse
import datetime
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time


def fail(line):
    print(f"ack_delay.py: {line}", file=sys.stderr)
    sys.exit(1)


def percentile(sorted_values, p):
    # Nearest rank: the smallest value with at least p% of all at or below it.
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def instant(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def measure(build, work, seconds, charge_every):
    build = os.path.abspath(build)
    pbxsim = os.path.join(build, "tools", "pbxsim", "pbxsim")
    pbxhost = os.path.join(build, "tools", "pbxhost", "pbxhost")
    for program in (pbxsim, pbxhost):
        if not os.access(program, os.X_OK):
            fail(f"{program} is missing: build the tree first")
    log = os.path.join(work, "sim.jsonl")
    db = os.path.join(work, "host.db")
    env = dict(os.environ, PBXLINK_TRACE_DIR=work)
    sim = subprocess.Popen(
        [pbxsim, "--listen", "127.0.0.1:0", "--log", log, "--rooms", "101-140", "--checked-in", "101-140",
         "--charge-every", str(charge_every), "--status-every", "0", "--duration", str(seconds + 2)],
        stdout=subprocess.PIPE, text=True, env=env)
    first = sim.stdout.readline().split()
    if len(first) != 2 or first[0] != "listening":
        sim.kill()
        fail(f"pbxsim did not listen: {' '.join(first)!r}")
    host_out = open(os.path.join(work, "pbxhost.out"), "w")
    host = subprocess.Popen([pbxhost, "--db", db, "run", "--connect", first[1]], stdout=host_out,
                            stderr=subprocess.STDOUT, env=env, cwd=work)
    try:
        if sim.wait(timeout=seconds + 60) != 0:
            fail("pbxsim failed")
    finally:
        if sim.poll() is None:
            sim.kill()
    host.send_signal(signal.SIGTERM)
    try:
        if host.wait(timeout=60) != 0:
            fail(f"pbxhost run failed: see {host_out.name}")
    except subprocess.TimeoutExpired:
        host.kill()
        fail("pbxhost run did not stop")
    host_out.close()

    delays = []
    acknowledged = set()
    lines = 0
    with open(log, encoding="utf-8") as f:
        for line in f:
            lines += 1
            entry = json.loads(line)
            if entry.get("kind") != "record" or entry.get("outcome") != "acknowledged":
                continue
            delays.append((instant(entry["settled"]) - instant(entry["time"])) * 1000.0)
            if entry.get("command") == "PostCharge":
                items = entry["items"]
                acknowledged.add((items["Room"], items["CalledNumber"], items["Duration"], items["Charge"],
                                  items["StartDate"], items["StartTime"]))
    if not delays:
        fail(f"no acknowledged record in {log} ({lines} lines)")

    with sqlite3.connect(db) as conn:
        stored = set()
        for room, number, start_pbx, duration, amount in conn.execute(
                "SELECT room, number, start_pbx, duration_s, amount FROM charges"):
            day, clock = start_pbx.split(" ")
            y, m, d = day.split("-")
            stored.add((room, number, str(duration), f"{amount:.2f}", f"{d}.{m}.{y}", clock))
    missing = acknowledged - stored
    delays.sort()
    print(f"records acknowledged: {len(delays)} (charges {len(acknowledged)}, stored {len(stored)}, "
          f"missing {len(missing)})")
    print(f"send to acknowledgment, ms: p50 {percentile(delays, 50):.1f}  p90 {percentile(delays, 90):.1f}  "
          f"p99 {percentile(delays, 99):.1f}  max {delays[-1]:.1f}")
    if missing:
        fail(f"{len(missing)} acknowledged charges are not in the database, e.g. {sorted(missing)[0]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build directory")
    ap.add_argument("--seconds", type=float, default=30.0, help="how long the charges come [30]")
    ap.add_argument("--charge-every", type=float, default=0.02, help="seconds between charges [0.02]")
    ap.add_argument("--dir", help="keep the log, the database and the trace here")
    args = ap.parse_args()
    if not (args.seconds > 0 and args.charge_every > 0):
        ap.error("--seconds and --charge-every must be positive numbers")
    if args.dir:
        os.makedirs(args.dir, exist_ok=True)
        measure(args.build, args.dir, args.seconds, args.charge_every)
    else:
        with tempfile.TemporaryDirectory(prefix="ack-delay-") as work:
            measure(args.build, work, args.seconds, args.charge_every)


if __name__ == "__main__":
    main()
