"""A short hotel day, live: pbxsim plays the PBX on a free loopback port,
`pbxhost run` drives it through libpbxlink.so with a fresh database, the
front desk queues check-ins, bars an outside line, sets two wake-up calls
and cancels one, and checks guests out, while the PBX sends call charges,
room status and the wake-up result and drops the link once. The staff
messages scroll by, and the status page (its address and a read token are
printed) shows the day live; after about 20 seconds both stop and a summary
says what was sent, confirmed, billed and stored, and where the files are.

scripts/demo.sh builds what this needs and starts it: run that.
Usage: hotel_day.py --build DIR --dir DIR [--seconds N]
"""

import argparse
import datetime
import os
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import rig as e2e  # noqa: E402


def say(text):
    print(f"\n>>> {text}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()

    r = e2e.Rig(a.build, a.dir, trace_name="demo")
    # The wake-up call rings at the start of the next minute; demo.sh moves
    # the clock on so that this is a few seconds away.
    ring = (datetime.datetime.now() + datetime.timedelta(minutes=1)).replace(second=0, microsecond=0)
    day, hhmm = ring.strftime("%Y-%m-%d"), ring.strftime("%H:%M")
    try:
        r.start_sim(["--seed", "2026", "--rooms", "101-110", "--charge-every", "1.5", "--status-every", "4",
                     "--keepalive-every", "0", "--drop-every", "12", "--room-statuses", "1,2,3",
                     "--wakeup-status", "1"])
        say(f"pbxsim, the PBX, listens on {r.sim_link[1]}; the front desk queues the morning's jobs")
        for kind, room, *when in (("checkin", "101"), ("checkin", "102"), ("checkin", "103"),
                                  ("disable", "103"),
                                  ("wakeup", "101", day, hhmm), ("wakeup", "102", day, hhmm),
                                  ("cancel-wakeup", "102", day, hhmm)):
            jid = r.job(kind, room, *when)
            print(f"    job {jid}: {kind} {room} {' '.join(when)}".rstrip(), flush=True)
        # The status page and the API on a free loopback port, with a read
        # token for the page.
        token = subprocess.run([r.pbxhost, "--db", r.db, "token", "add", "demo-desk", "--scope", "read"],
                               check=True, capture_output=True, text=True).stdout.split()[0]
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            http_port = probe.getsockname()[1]
        say("pbxhost run connects to the PBX; the driver's staff messages follow")
        say(f"the status page shows the day live: http://127.0.0.1:{http_port}/ (read token: {token}); "
            "scripts/demo.sh --seconds 300 gives it longer")
        r.start_host(["--http", f"127.0.0.1:{http_port}"], show=True)
        start = time.monotonic()
        checked_out = False
        while time.monotonic() - start < a.seconds:
            if not checked_out and time.monotonic() - start > a.seconds * 0.75:
                checked_out = True
                say("guests leave: the front desk queues check-outs")
                for room in ("101", "102"):
                    print(f"    job {r.job('checkout', room)}: checkout {room}", flush=True)
            if r.host.poll() is not None or r.sim.poll() is not None:
                break
            time.sleep(0.2)
        say("stopping pbxhost and pbxsim")
        r.stop()
    finally:
        r.close()

    jobs = r.db_rows("SELECT state, count(*) AS n FROM jobs GROUP BY state")
    states = {j["state"]: j["n"] for j in jobs}
    attempts = r.db_rows("SELECT count(*) AS n FROM job_attempts")[0]["n"]
    charges = r.db_rows("SELECT count(*) AS n, coalesce(sum(amount), 0) AS total, "
                        "coalesce(sum(duplicates), 0) AS dup FROM charges")[0]
    status = r.db_rows("SELECT count(*) AS n FROM room_status")[0]["n"]
    wakeups = r.db_rows("SELECT kind, count(*) AS n FROM wakeup_events GROUP BY kind")
    link = r.db_rows("SELECT event, count(*) AS n FROM link_events WHERE cause = 'link' GROUP BY event")
    messages = r.db_rows("SELECT count(*) AS n FROM messages")[0]["n"]
    traces = sorted(f for f in os.listdir(a.dir) if f.endswith(".trace"))

    print("\n== The day in figures")
    print(f"jobs queued        {sum(states.values())}, sent {attempts} times: "
          + ", ".join(f"{n} {s}" for s, n in sorted(states.items())))
    print(f"charges billed     {charges['n']}, {charges['total']:.2f} in all"
          f" ({charges['dup']} resent records recognised, not billed twice)")
    print(f"room status        {status} reports")
    print("wake-up events     " + (", ".join(f"{w['n']} {w['kind']}" for w in wakeups) or "none"))
    print("link events        " + ", ".join(f"{l['n']} {l['event']}" for l in link))
    print(f"staff messages     {messages}")
    print(f"database           {r.db}")
    print(f"                   (try: {r.pbxhost} --db {r.db} show charges)")
    print("trace file         " + (", ".join(os.path.join(a.dir, t) for t in traces) or "none written"))
    print(f"simulator's log    {r.log}")
    ok = r.host_exit == 0 and r.sim_exit == 0
    if not ok:
        print(f"pbxhost exited {r.host_exit}, pbxsim {r.sim_exit}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
