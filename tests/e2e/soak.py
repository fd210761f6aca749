"""The soak: many jobs and call charges through pbxsim with every fault it
has, then both sides reconciled. scripts/soak.sh runs it under libfaketime.

What it guarantees: it exits 0 only when every job was released exactly once
per attempt (retries counted apart), every charge the simulator sent is
stored exactly once but those it marked damaged and none it did not send, a
dropped link raised the alarm and a later connection cleared it, pbxhost's
resident set after warm-up and at the end are within 10% of each other (the
lowest reading over the tenth of the run after the first tenth, and over the
last tenth: see below; judged in runs of 10,000 jobs or more), every fault
was exercised, and both programs exited 0. It prints the figures as one JSON object.
"""

import argparse
import json
import os
import random
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig as e2e  # noqa: E402

KINDS = ["checkin"] * 25 + ["enable"] * 20 + ["disable"] * 10 + ["wakeup"] * 15 + \
        ["cancel-wakeup"] * 10 + ["checkout"] * 20


# The faults that leave a mark on pbxsim's log lines (noise outside frames
# and sequence gaps, common in every run, show in its summary only).
LOGGED_FAULTS = {"drop", "ack-lost", "refused", "split", "noise-between", "damaged"}


def make_jobs(rng, n, rooms):
    jobs = []
    for _ in range(n):
        kind = rng.choice(KINDS)
        room = str(rng.choice(rooms))
        if kind in ("wakeup", "cancel-wakeup"):
            day, hhmm = e2e.local_in(rng.randint(2, 30))
            jobs.append((kind, room, day, hhmm))
        else:
            jobs.append((kind, room, None, None))
    return jobs


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--jobs", type=int, default=10000)
    ap.add_argument("--charges", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lose-ack", default="0.003")
    ap.add_argument("--drop-every", default="30")
    ap.add_argument("--prefill", type=int, default=50000,
                    help="call charges of a past year stored before the run, as a hotel's database holds")
    ap.add_argument("--limit", type=float, default=36000, help="give up after this many (faked) seconds")
    a = ap.parse_args()

    rng = random.Random(a.seed)
    rooms = list(range(101, 181))
    sim_args = [
        "--seed", str(a.seed), "--rooms", "101-180", "--checked-in", "101-140",
        "--charge-every", "0.05", "--status-every", "2", "--keepalive-every", "45",
        "--window", "6", "--batch", "3", "--record-timeout", "30",
        "--lose-ack", a.lose_ack, "--error-ack", "0.01", "--error-code", "7",
        "--error-msg", "Zauzeto", "--split", "0.1", "--split-pause", "5",
        "--noise-outside", "0.05", "--noise-between", "0.05", "--noise-inside", "0.005",
        "--sequence-gap", "0.02", "--drop-every", a.drop_every,
    ]
    report = e2e.Report()
    r = e2e.Rig(a.build, a.dir)
    began_real = time.time()
    began = time.monotonic()
    samples = []
    last_rss = None
    try:
        r.start_sim(sim_args)
        r.pbxhost_cmd("job", "checkin", "101")  # creates the database
        r.prefill_charges(a.prefill, rng)
        r.start_host()
        r.keep_live = False  # the log is followed for its counts only
        wanted = LOGGED_FAULTS - ({"ack-lost"} if float(a.lose_ack) == 0 else set()) - \
            ({"drop"} if float(a.drop_every) == 0 else set())
        queued = 1
        charges = 0
        while True:
            # Jobs are queued in step with the charges, so that both kinds of
            # traffic (and another writer on the database) last to the end.
            if r.pending_jobs() < 100 and queued < a.jobs and queued / a.jobs <= charges / a.charges + 0.05:
                batch = min(100, a.jobs - queued)
                r.insert_jobs(make_jobs(rng, batch, rooms))
                queued += batch
            pending = r.pending_jobs()
            charges = r.db_rows("SELECT count(*) AS n FROM charges")[0]["n"] - len(r.prefilled)
            done = queued - pending
            rss = e2e.rss_kib(r.host.pid)
            if rss is not None:
                samples.append((round(time.monotonic() - began), done, charges, rss,
                                min(done / a.jobs, charges / a.charges)))
            r.follow_log()
            # Done when the counts are reached and pbxsim's log shows every
            # fault the soak judges at least once (a few are rare: a run
            # goes on until each has come, rather than fail by chance).
            if queued >= a.jobs and pending == 0 and charges >= a.charges and wanted <= r.live_faults:
                break
            if r.host.poll() is not None or r.sim.poll() is not None:
                report.fault("a program stopped before the soak was done")
                break
            if time.monotonic() - began > a.limit:
                report.fault(f"not done after {a.limit} s: {done} jobs, {charges} charges")
                break
            time.sleep(1)
        last_rss = e2e.rss_kib(r.host.pid)
        # pbxsim drops the link every --drop-every seconds, also while the
        # host is being stopped: judge the drops the host was given the time
        # to see.
        report.check(r.wait_for(r.host_saw_drops, 600), "the host did not record a loss for each drop in 600 s")
        e2e.finish(r, report, retries=2, strict_alarm=False, drops=r.drops_seen)
    finally:
        r.close()
    f = report.figures
    f["charges_prefilled"] = len(r.prefilled)
    f["faked_seconds"] = round(time.monotonic() - began)
    f["real_seconds"] = round(time.time() - began_real) if not e2e.under_faketime() else None
    f["faketime"] = os.environ.get("FAKETIME")
    # SQLite's page cache fills between two inserts of the other writer and
    # is dropped at the next (it cannot know what changed), so the resident
    # set is a saw whose teeth are as high as the cache is large. Compare
    # its floor, the lowest reading, over the tenth of the run after the
    # first tenth with that over the last tenth: a leak raises the floor.
    warm = [s[3] for s in samples if 0.1 <= s[4] < 0.2]
    end = [s[3] for s in samples if s[4] >= 0.9]
    warm_rss = min(warm, default=None)
    end_rss = min(end, default=None)
    f["rss_warm_kib"] = warm_rss
    f["rss_end_kib"] = end_rss
    f["rss_warm_peak_kib"] = max(warm, default=None)
    f["rss_end_peak_kib"] = max(end, default=None)
    f["rss_last_kib"] = last_rss
    f["rss_max_kib"] = max((s[3] for s in samples), default=None)
    f["host_exit"] = r.host_exit
    f["sim_exit"] = r.sim_exit
    if warm_rss and end_rss:
        f["rss_change_percent"] = round(100.0 * (end_rss - warm_rss) / warm_rss, 1)
        # The heap and the cache settle over the first thousands of jobs, in
        # steps of a few hundred KiB: a shorter run (CI's) is never warm, so
        # its figures are shown but not judged.
        f["rss_judged"] = a.jobs >= 10000
        if f["rss_judged"]:
            report.check(abs(end_rss - warm_rss) <= warm_rss * 0.10,
                         f"pbxhost's RSS went from {warm_rss} KiB after warm-up to {end_rss} KiB at the end")
    else:
        report.fault("pbxhost's RSS was not measured after warm-up and at the end")
    report.check(f.get("jobs", 0) >= a.jobs, f"only {f.get('jobs')} jobs")
    report.check(f.get("charges_stored", 0) >= a.charges, f"only {f.get('charges_stored')} charges")
    for fault in ("drops", "sim_jobs_ack_lost", "sim_jobs_refused", "sim_frames_split", "sim_noise_outside",
                  "sim_noise_between", "sim_noise_inside", "sim_sequence_gaps"):
        report.check((f.get(fault) or 0) > 0, f"no {fault}: that fault was never exercised")
    with open(os.path.join(a.dir, "rss.jsonl"), "w") as out:
        for s in samples:
            out.write(json.dumps({"s": s[0], "jobs_done": s[1], "charges": s[2], "rss_kib": s[3],
                                  "progress": round(s[4], 4)}) + "\n")
    print(json.dumps(f, indent=1, sort_keys=True))
    for fault in report.faults:
        print("FAULT:", fault)
    print("soak:", "passed" if not report.faults else f"FAILED ({len(report.faults)} faults)", "; files in", a.dir)
    return 0 if not report.faults else 1


if __name__ == "__main__":
    sys.exit(main())
