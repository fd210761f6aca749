"""Storage faults end to end: pbxsim and `pbxhost run` (with the real
libpbxlink.so) as in e2e.py, while the database's storage fails under the
run: the run killed with SIGKILL again and again, the database's disk full,
another program holding the write lock, a job's outcome arriving while the
disk is full, and a record the database refuses for its content.

Each case reconciles pbxsim's log with the database by each charge's content
(rig.py): a charge pbxsim logged as acknowledged is in the database exactly
once, a damaged or unacknowledged one is excused, and nothing is stored that
pbxsim did not send. The PBX never sends an acknowledged record again, so an
acknowledged charge that is not on disk is lost from a guest's bill.

The disk cases put the database on a small tmpfs of their own, in a private
mount namespace (the script runs itself again under `unshare -m`), so
nothing outside the case sees the mount; they report themselves skipped when
this machine does not allow that (no CAP_SYS_ADMIN, say).

Usage: faults.py --build DIR --dir WORKDIR --case NAME
Exit status: 0 passed, 1 failed (each fault on its own line), 77 skipped.
"""

import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig as e2e  # noqa: E402

SKIP = 77
NAMESPACE_MARK = "PBX_E2E_PRIVATE_MOUNTS"


class Skip(Exception):
    pass


def charges(r):
    return r.db_rows("SELECT count(*) AS n FROM charges")[0]["n"]


def show_json(r, *what):
    return json.loads(r.pbxhost_cmd("show", *what, "--json").stdout)


# -- a database on a small file system of its own ---------------------------
class SmallDisk:
    """A tmpfs of `size` mounted at `path` (inside the private mount
    namespace this script runs in), and a filler file that takes every free
    byte of it until freed."""

    def __init__(self, path, size):
        self.path = path
        self.filler = os.path.join(path, "filler")
        os.makedirs(path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
        self.mounted = True

    def fill(self):
        """Writes the filler until the file system is full; returns the
        bytes it took."""
        block = b"\0" * 65536
        written = 0
        with open(self.filler, "wb", buffering=0) as f:
            while True:
                try:
                    written += f.write(block)
                except OSError:
                    break
        # A last write of single bytes, so that not even a part of a block is free.
        with open(self.filler, "ab", buffering=0) as f:
            try:
                while f.write(b"\0"):
                    written += 1
            except OSError:
                pass
        return written

    def free(self):
        os.remove(self.filler)

    def keep(self, files, into):
        """Copies the case's files out of the tmpfs for a post-mortem (the
        mount goes with the namespace)."""
        for name in files:
            if os.path.exists(name):
                shutil.copy(name, os.path.join(into, os.path.basename(name)))

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.path], capture_output=True)
            self.mounted = False


def in_private_namespace():
    return os.environ.get(NAMESPACE_MARK) == "1"


def reexec_in_private_namespace():
    """Runs this script again in a private mount namespace; returns its exit
    status, or raises Skip when the machine does not allow one."""
    unshare = shutil.which("unshare")
    if unshare is None:
        raise Skip("unshare is not installed")
    # As root a mount namespace will do; otherwise one inside a user
    # namespace of our own, where the case may mount a tmpfs.
    why = ""
    for how in (["-m"], ["-r", "-m"]):
        command = [unshare, *how, "--propagation", "private"]
        probe = subprocess.run([*command, "true"], capture_output=True, text=True)
        if probe.returncode == 0:
            env = dict(os.environ, **{NAMESPACE_MARK: "1"})
            return subprocess.run([*command, sys.executable, *sys.argv], env=env).returncode
        why = probe.stderr.strip()
    raise Skip(f"no private mount namespace here: {why}")


# -- the cases ----------------------------------------------------------------
KILLS = 30


def killed_again_and_again(r, report):
    """`kill -9` of `pbxhost run` 30 times under 50 charges a second, each
    time at another point of its work, restarted each time, with jobs queued
    meanwhile (answers delayed, so that kills come inside jobs too): no
    acknowledged charge is missing or doubled, and every job is done in the
    end. Real time: libfaketime's shared clock is no place for SIGKILL."""
    rng = random.Random(30)
    r.start_sim(["--seed", "30", "--checked-in", "101-140", "--charge-every", "0.02", "--status-every", "0.5",
                 "--keepalive-every", "0", "--window", "6", "--batch", "3", "--delay", "150",
                 "--delay-probability", "0.5"])
    kinds = ["checkin", "enable", "disable", "checkout"]
    r.job("checkin", "201")  # creates the database before a run holds it
    kills = 0
    for k in range(KILLS):
        if k % 3 == 0:
            for _ in range(2):
                r.job(rng.choice(kinds), str(rng.randint(201, 240)))
        before = charges(r)
        want = rng.randint(1, 30)
        r.start_host(["--retries", "3"])
        if not report.check(r.wait_for(lambda: charges(r) >= before + want, 60),
                            f"run {k + 1} stored fewer than {want} charges in 60 s"):
            break
        time.sleep(rng.uniform(0, 0.05))  # anywhere between two records
        r.host.send_signal(signal.SIGKILL)
        r.host.wait()
        kills += 1
    report.figures["kills"] = kills
    before = charges(r)
    r.start_host(["--retries", "3"])
    report.check(r.wait_for(lambda: r.pending_jobs() == 0, 120), "jobs still pending 120 s after the last restart")
    report.check(r.wait_for(lambda: charges(r) >= before + 50, 60), "the last run stored fewer than 50 charges")
    e2e.finish(r, report, retries=3, strict_alarm=False)
    f = report.figures
    report.check(kills == KILLS, f"only {kills} kills")
    report.check(f["charges_acknowledged"] >= 300, f"only {f['charges_acknowledged']} acknowledged charges")


def disk_full(r, report, disk):
    """The database's disk full for 15 s while charges come: no acknowledged
    charge is missing once it has room again (the host holds each record,
    unacknowledged, until it is stored)."""
    r.start_sim(["--seed", "15", "--checked-in", "101-120", "--charge-every", "0.05", "--status-every", "0",
                 "--keepalive-every", "0", "--window", "6", "--batch", "3"])
    r.job("checkin", "201")
    r.start_host()
    report.check(r.wait_for(lambda: charges(r) >= 20, 60), "fewer than 20 charges in 60 s")
    filled = disk.fill()
    filled_at = e2e.datetime.datetime.now()
    at_fill = charges(r)
    r.wait_for(lambda: False, 15)  # the fault's own length: the case's one real wait
    at_free = charges(r)
    freed_at = e2e.datetime.datetime.now()
    disk.free()
    report.check(r.wait_for(lambda: charges(r) >= at_free + 40, 120),
                 "fewer than 40 more charges stored in 120 s after the disk had room again")
    e2e.finish(r, report)
    log = r.sim_log()
    # Records on the wire while the disk was full: written before it had
    # room again, settled after it filled.
    open_ = sum(1 for l in log if l["kind"] == "record" and e2e.sim_time(l) < freed_at
                and e2e.datetime.datetime.fromisoformat(l["settled"]).replace(tzinfo=None) > filled_at)
    f = report.figures
    f.update({"filler_bytes": filled, "full_seconds": round((freed_at - filled_at).total_seconds(), 1),
              "charges_stored_while_full": at_free - at_fill, "records_on_the_wire_while_full": open_})
    # The fault bit: the host could not store what pbxsim sent meanwhile.
    report.check(open_ > 0 and at_free - at_fill < open_,
                 f"{at_free - at_fill} charges stored of the {open_} records on the wire while the disk was full")


def write_lock(r, report):
    """Another program holds the database's write lock for 40 s while charges
    come: no acknowledged charge is missing once it lets go."""
    r.start_sim(["--seed", "40", "--checked-in", "101-120", "--charge-every", "0.1", "--status-every", "0",
                 "--keepalive-every", "0", "--window", "6", "--batch", "3"])
    r.job("checkin", "201")
    r.start_host()
    report.check(r.wait_for(lambda: charges(r) >= 20, 60), "fewer than 20 charges in 60 s")
    other = sqlite3.connect(r.db, timeout=30, isolation_level=None)
    try:
        other.execute("BEGIN EXCLUSIVE")
        at_lock = charges(r)
        began = time.monotonic()
        r.wait_for(lambda: False, 40)  # the fault's own length
        at_release = charges(r)
        held = time.monotonic() - began
        other.execute("ROLLBACK")
    finally:
        other.close()
    report.check(r.wait_for(lambda: charges(r) >= at_release + 40, 120),
                 "fewer than 40 more charges stored in 120 s after the lock was let go")
    e2e.finish(r, report, strict_alarm=False)
    f = report.figures
    f.update({"lock_seconds": round(held, 1), "charges_stored_while_locked": at_release - at_lock})
    report.check(at_release == at_lock, f"{at_release - at_lock} charges stored while another program held the lock")
    # A storage fault is not the link's: the alarm stayed down.
    report.check(f["alarms_raised"] == 0, f"the link's alarm was raised {f['alarms_raised']} times")


def outcome_not_stored(r, report, disk):
    """A job whose answer comes while the disk is full: its outcome is held
    and stored once there is room, the job goes to the PBX once, not again
    and again, and the job queued behind it goes out only after that, once."""
    # Every answer waits 4 s (the driver waits 16), so the disk is full
    # before the job's comes.
    r.start_sim(["--seed", "5", "--rooms", "101-120", "--charge-every", "0", "--status-every", "0",
                 "--keepalive-every", "0", "--delay", "4000", "--delay-probability", "1"])
    first = r.job("checkin", "101")
    second = r.job("checkin", "102")
    r.start_host()

    def sent():
        return any(m["text"].startswith("Poslano je: Prijava za") and m["text"].endswith("101")
                   for m in show_json(r, "messages"))

    report.check(r.wait_for(sent, 60), "the check-in of room 101 was not sent in 60 s")
    disk.fill()
    filled_at = e2e.datetime.datetime.now()
    # Past the answer, long enough for a host that hands the job out again
    # to send it a few times more.
    r.wait_for(lambda: False, 12)
    disk.free()
    freed_at = e2e.datetime.datetime.now()
    report.check(r.wait_for(lambda: r.pending_jobs() == 0, 60), "jobs still pending 60 s after the disk had room")
    e2e.finish(r, report)
    log = r.sim_log()

    def lines(room):
        return [l for l in log if l["kind"] == "job" and l["command"] == "CheckIn" and l["items"].get("Room") == room]

    one, two = lines("101"), lines("102")
    report.figures.update({"checkin_101_sent": len(one), "checkin_102_sent": len(two)})
    report.check(len(one) == 1, f"the check-in of room 101 went to the PBX {len(one)} times")
    report.check(len(two) == 1, f"the check-in of room 102 went to the PBX {len(two)} times")
    if one:
        # The answer came after the disk was full, or the case proves nothing.
        answered = e2e.sim_time(one[0]) + e2e.datetime.timedelta(milliseconds=one[0]["delay_ms"])
        report.check(filled_at < answered < freed_at,
                     f"the answer came at {answered}, not while the disk was full ({filled_at} to {freed_at})")
    states = {i: show_json(r, "job", str(i))["state"] for i in (first, second)}
    report.check(states[first] == "confirmed", f"the check-in of room 101: {states[first]}")
    report.check(states[second] == "confirmed", f"the check-in of room 102: {states[second]}")


REFUSED_ROOM = "105"


def quarantined(r, report):
    """A record the database refuses for its content (here a trigger the
    case adds refuses room 105's charges) goes whole into the quarantine
    table, is acknowledged, and the next records are stored."""
    r.start_sim(["--seed", "9", "--checked-in", "101-105", "--charge-every", "0.05", "--status-every", "0",
                 "--keepalive-every", "0", "--window", "6", "--batch", "3"])
    r.job("checkin", "201")  # creates the database
    con = sqlite3.connect(r.db, timeout=10)
    try:
        with con:
            con.execute(f"CREATE TRIGGER refuse_room_{REFUSED_ROOM} BEFORE INSERT ON charges "
                        f"WHEN NEW.room = '{REFUSED_ROOM}' BEGIN SELECT RAISE(ABORT, 'room {REFUSED_ROOM} "
                        "is refused'); END")
    finally:
        con.close()
    r.start_host()

    def refused_acknowledged():
        return sum(1 for l in r.live_log() if l["kind"] == "record" and l["command"] == "PostCharge"
                   and l["items"].get("Room") == REFUSED_ROOM and l["outcome"] == "acknowledged")

    report.check(r.wait_for(lambda: refused_acknowledged() >= 5 and charges(r) >= 40, 60),
                 f"fewer than 5 acknowledged charges of room {REFUSED_ROOM} and 40 stored ones in 60 s")
    e2e.finish(r, report, quarantined=lambda items: items.get("Room") == REFUSED_ROOM)
    try:
        rows = r.db_rows("SELECT * FROM quarantine")
    except sqlite3.Error as e:
        report.fault(f"no quarantine: {e}")
        return
    texts = [" ".join(str(v) for v in row.values()) for row in rows]
    missing = [i for i in report.quarantined if not any(i["CalledNumber"] in t for t in texts)]
    report.figures.update({"charges_quarantined": len(report.quarantined), "quarantine_rows": len(rows)})
    report.check(len(report.quarantined) >= 5, f"only {len(report.quarantined)} refused charges acknowledged")
    report.check(not missing, f"{len(missing)} acknowledged charges of room {REFUSED_ROOM} are not in the quarantine: "
                              f"{missing[:3]}")


# name: (run, needs a small disk)
CASES = {
    "KillNineOfTheRunLosesNoAcknowledgedCharge": (killed_again_and_again, False),
    "FullDiskLosesNoAcknowledgedCharge": (disk_full, True),
    "OutsideWriteLockLosesNoAcknowledgedCharge": (write_lock, False),
    "JobWhoseOutcomeCannotBeStoredIsSentOnce": (outcome_not_stored, True),
    "RecordRefusedForItsContentIsQuarantined": (quarantined, False),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    a = ap.parse_args()
    run, needs_disk = CASES[a.case]
    try:
        if needs_disk and not in_private_namespace():
            return reexec_in_private_namespace()
        report = e2e.Report()
        disk = None
        os.makedirs(a.dir, exist_ok=True)
        if needs_disk:
            disk = SmallDisk(os.path.join(a.dir, "disk"), "16m")
        try:
            r = e2e.Rig(a.build, a.dir, db=os.path.join(disk.path, "pbxhost.db") if disk else None)
            try:
                if disk:
                    run(r, report, disk)
                else:
                    run(r, report)
            finally:
                r.close()
                if disk:
                    disk.keep([r.db, r.db + "-wal"], a.dir)
        finally:
            if disk:
                disk.close()
    except Skip as why:
        print(f"{a.case}: skipped: {why}")
        return SKIP
    print(json.dumps(report.figures, sort_keys=True))
    for fault in report.faults:
        print("FAULT:", fault)
    print(a.case, "passed" if not report.faults else "FAILED", "; files in", a.dir)
    return 0 if not report.faults else 1


if __name__ == "__main__":
    sys.exit(main())
