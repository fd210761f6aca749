"""End-to-end cases: pbxsim and `pbxhost run` (with the real libpbxlink.so)
on loopback or a pseudo-terminal, jobs queued with `pbxhost job`, and the
simulator's log reconciled with the database (rig.py says how).

Usage: e2e.py --build DIR --dir WORKDIR --case NAME
Exit status: 0 passed, 1 failed (each fault on its own line), 77 skipped
(a case that must run under libfaketime was started without it).
"""

import argparse
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig as e2e  # noqa: E402

SKIP = 77


def show_json(r, *what):
    return json.loads(r.pbxhost_cmd("show", *what, "--json").stdout)


def hotel_day_over_tcp(r, report):
    """A short day with every kind of job, call charges, room status and a
    wake-up call, through error answers, split frames, noise and gaps.

    Times are on the clock faketime shares with both programs: the wake-ups
    are set at least two whole minutes ahead, so all jobs reach pbxsim
    before they are due, and every wait is for a condition. Each record the
    case requires is judged by pbxsim's log: a wake-up report that noise
    damaged is excused, as a damaged charge is."""
    r.start_sim(["--seed", "11", "--rooms", "101-110", "--charge-every", "0.2", "--status-every", "1",
                 "--keepalive-every", "20", "--error-ack", "0.1", "--split", "0.3", "--split-pause", "5",
                 "--batch", "3", "--window", "6", "--noise-outside", "0.2", "--noise-between", "0.2",
                 "--noise-inside", "0.02", "--sequence-gap", "0.1"])
    day, hhmm = e2e.local_in(2)
    due = e2e.local_instant(day, hhmm)
    ids = {}
    for room in ("101", "102", "103", "104", "105"):
        ids["checkin " + room] = r.job("checkin", room)
    ids["disable 103"] = r.job("disable", "103")
    ids["wakeup 101"] = r.job("wakeup", "101", day, hhmm)
    ids["wakeup 102"] = r.job("wakeup", "102", day, hhmm)
    ids["cancel 102"] = r.job("cancel-wakeup", "102", day, hhmm)
    r.start_host()

    def state(name):
        return show_json(r, "job", str(ids[name]))["state"]

    def reports(room):
        """pbxsim's wake-up reports for a room so far."""
        return [l for l in r.live_log() if l["kind"] == "record" and l["command"] == "WakeUpStatus"
                and l["items"].get("Room") == room]

    def woken():
        return any(w["code"] == "22" and w["room"] == "101" for w in show_json(r, "wakeups"))

    # Faked seconds: ten times as many as real ones.
    report.check(r.wait_for(lambda: r.pending_jobs() == 0, 600), "jobs still pending after 600 s")
    if state("wakeup 101") == "confirmed":
        # Due two minutes on: wait for the host's report, or for pbxsim's
        # log to show that noise damaged the report it sent.
        report.check(r.wait_for(lambda: woken() or any(l["damaged"] for l in reports("101")), 600),
                     f"no wake-up report for room 101 (due {due})")
        report.figures["wakeup_101_report_damaged"] = any(l["damaged"] for l in reports("101"))
    ids["checkout 104"] = r.job("checkout", "104")
    ids["checkout 105"] = r.job("checkout", "105")
    report.check(r.wait_for(lambda: r.pending_jobs() == 0, 600), "check-outs still pending after 600 s")

    def enough():
        """What the case counts, and the faults it must have gone through."""
        r.live_log()
        return r.db_rows("SELECT count(*) AS n FROM charges")[0]["n"] >= 10 and \
            r.db_rows("SELECT count(*) AS n FROM room_status")[0]["n"] > 0 and \
            r.live_records >= 100 and {"split", "noise-between"} <= r.live_faults

    report.check(r.wait_for(enough, 600), "fewer than 10 charges, no room status or too few faults after 600 s")
    log = e2e.finish(r, report)

    # The simulator's room state, as the host's confirmed jobs left it.
    states = {name: show_json(r, "job", str(i))["state"] for name, i in ids.items()}
    sim_said = {}
    for l in log:
        if l["kind"] == "job" and l["command"] != "KeepAlive":
            sim_said.setdefault((l["command"], l["items"].get("Room")), []).append(l)
    for name, state_ in states.items():
        kind, room = name.split()
        cmd = e2e.KIND_TO_COMMAND["cancel-wakeup" if kind == "cancel" else kind]
        if state_ == "confirmed":
            report.check(any(l["outcome"] == "confirmed" for l in sim_said.get((cmd, room), [])),
                         f"{name}: confirmed, but not by the simulator")
        report.check(state_ in ("confirmed", "refused", "unconfirmed"), f"{name}: {state_}")
    wakeups = show_json(r, "wakeups")
    if states["cancel 102"] == "confirmed" and states["wakeup 102"] == "confirmed":
        # pbxsim took the cancel at the time its log gives: before the
        # wake-up was due (as the two minutes ahead should make it), room 102
        # must not ring.
        cancelled = [e2e.sim_time(l) for l in sim_said.get(("CancelWakeUp", "102"), []) if l["outcome"] == "confirmed"]
        in_time = bool(cancelled) and min(cancelled) < due
        report.check(in_time, f"the cancel of room 102's wake-up reached pbxsim at {min(cancelled, default=None)}, "
                              f"not before the wake-up was due at {due}")
        if in_time:
            report.check(not any(l["kind"] == "record" and l["command"] == "WakeUpStatus"
                                 and l["items"].get("Room") == "102" for l in log),
                         "room 102's wake-up was cancelled in time, but pbxsim rang it")
            report.check(not any(w["code"] == "22" and w["room"] == "102" for w in wakeups),
                         "room 102's wake-up was cancelled in time, but the host has a report for it")
    report.check(any(w["code"] == "14" and w["room"] == "101" for w in wakeups) or
                 states["wakeup 101"] != "confirmed", "room 101's confirmed wake-up has no set-confirmed event")
    # Messages reached the staff as UTF-8 text.
    messages = show_json(r, "messages")
    report.check(any(m["text"].startswith("Poslano je: Prijava za") for m in messages),
                 "no check-in message among the staff messages")
    report.check(len(show_json(r, "status")) > 0, "no room status stored")
    f = report.figures
    report.check(f["charges_stored"] >= 10, f"only {f['charges_stored']} charges")
    report.check(f["sim_frames_split"] and f["sim_noise_between"] and f["sim_sequence_gaps"],
                 "the faults were not exercised")


def lost_answers(r, report):
    """Lost answers: the job waits out the driver's 16 s, is retried on the
    next link, and every charge is still stored exactly once."""
    r.start_sim(["--seed", "6", "--checked-in", "101-106", "--charge-every", "0.5", "--status-every", "0",
                 "--keepalive-every", "0", "--lose-ack", "0.2", "--record-timeout", "20"])
    r.job("checkin", "201")  # creates the database before the run holds it
    for room in ("202", "203", "204", "205", "206", "207", "208"):
        r.job("checkin", room)
    r.start_host(["--retries", "3"])
    report.check(r.wait_for(lambda: r.pending_jobs() == 0, 900), "jobs still pending after 900 s")
    report.check(r.wait_for(lambda: r.db_rows("SELECT count(*) AS n FROM charges")[0]["n"] > 0, 300),
                 "no charge stored after 300 s")
    e2e.finish(r, report, retries=3, strict_alarm=False)
    f = report.figures
    report.check(f["sim_jobs_ack_lost"] > 0, "the seed lost no answer")
    report.check(f["retries"] > 0, "no job was retried")
    report.check(f["charges_stored"] > 0, "no charges stored")


def dropped_link(r, report):
    """A dropped link raises the alarm and the next connection clears it;
    a record the drop caught on the wire is sent again and stored once.
    (Whether a drop catches one is up to timing: the long soak, with its
    dozens of drops, counts the resends.)"""
    r.start_sim(["--seed", "8", "--checked-in", "101-110", "--charge-every", "0.002", "--status-every", "0",
                 "--keepalive-every", "0", "--drop-every", "0.8", "--window", "6", "--batch", "3",
                 "--drop-window", "0.5"])
    for room in ("301", "302", "303", "304"):
        r.job("checkin", room)
    r.start_host()

    # The host has caught up with pbxsim: as many losses, raised and cleared
    # alarms as pbxsim has logged drops, three at least. Drops go on every
    # 0.8 s, so the case judges the ones it waited for, not one that comes
    # while the host is being stopped.
    events = ("lost", "alarm_raised", "alarm_cleared")
    report.check(r.wait_for(lambda: r.host_saw_drops(events) and r.drops_seen >= 3, 60),
                 "the host did not see three drops, each with its alarm raised and cleared, in 60 s")
    e2e.finish(r, report, strict_alarm=True, drops=r.drops_seen)
    f = report.figures
    report.check(f["drops"] >= 3, f"only {f['drops']} drops")
    report.check(f["alarms_raised"] >= f["drops"], f"{f['drops']} drops, {f['alarms_raised']} alarms")
    cleared = r.link_events("alarm_cleared")
    report.check(cleared >= f["drops"], f"{f['drops']} drops, the alarm cleared {cleared} times")


def serial_over_pty(r, report):
    """The serial line: pbxsim on a pseudo-terminal, pbxhost --serial."""
    r.start_sim(["--seed", "2", "--checked-in", "101-104", "--charge-every", "0.1", "--status-every", "0.5",
                 "--keepalive-every", "0", "--split", "0.2"], link="pty")
    for room in ("401", "402", "403"):
        r.job("checkin", room)
    r.job("disable", "401")
    r.start_host(["--baud", "115200"])
    report.check(r.wait_for(lambda: r.pending_jobs() == 0, 60), "jobs still pending after 60 s")
    report.check(r.wait_for(lambda: r.db_rows("SELECT count(*) AS n FROM charges")[0]["n"] >= 10, 60),
                 "fewer than 10 charges in 60 s")
    e2e.finish(r, report)
    states = [j["state"] for j in show_json(r, "jobs")]
    report.check(states == ["confirmed"] * 4, f"job states {states}")


CASES = {
    "HotelDayOverTcp": (hotel_day_over_tcp, True),
    "LostAnswersAreRetriedAndChargesStoredOnce": (lost_answers, True),
    "DroppedLinkRaisesTheAlarmAndTheNextConnectionClearsIt": (dropped_link, False),
    "SerialOverAPseudoTerminal": (serial_over_pty, False),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    run, needs_faketime = CASES[a.case]
    if needs_faketime and not e2e.under_faketime():
        print(f"{a.case}: skipped: it runs under libfaketime only (lost answers cost the driver 16 s each)")
        return SKIP
    report = e2e.Report()
    r = e2e.Rig(a.build, a.dir)
    try:
        run(r, report)
    finally:
        r.close()
    print(json.dumps(report.figures, sort_keys=True))
    for fault in report.faults:
        print("FAULT:", fault)
    print(a.case, "passed" if not report.faults else "FAILED", "; files in", a.dir)
    return 0 if not report.faults else 1


if __name__ == "__main__":
    sys.exit(main())
