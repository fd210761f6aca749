"""The end-to-end rig: pbxsim and `pbxhost run` as real processes, and the
reconciliation of pbxsim's JSON Lines log with pbxhost's database.

What it guarantees: every process it starts is stopped (SIGINT, then SIGKILL
after a grace period) when the Rig is closed, whatever happened before; the
database, the simulator's log, both programs' output and the driver's trace
all stay in the rig's directory for a post-mortem. `reconcile` reads both
sides only after both programs have exited, so nothing is still settling.

Times: the rig waits with time.monotonic and time.sleep. Run under
libfaketime (`faketime -f "+0 x10" python3 ...`) the rig and every process it
starts share the one sped-up clock, so "30 seconds" means the same to all.
"""

import datetime
import json
import os
import signal
import sqlite3
import subprocess
import time

KIND_TO_COMMAND = {
    "checkin": "CheckIn",
    "checkout": "CheckOut",
    "enable": "Enable",
    "disable": "Disable",
    "wakeup": "SetWakeUp",
    "cancel-wakeup": "CancelWakeUp",
}


class RigError(Exception):
    pass


def under_faketime():
    return "faketime" in os.environ.get("LD_PRELOAD", "")


def rss_kib(pid):
    """The resident set of a process in KiB, None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Rig:
    def __init__(self, build, workdir, trace_name="e2e", db=None):
        self.build = build
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.pbxsim = os.path.join(build, "tools", "pbxsim", "pbxsim")
        self.pbxhost = os.path.join(build, "tools", "pbxhost", "pbxhost")
        self.driver = os.path.join(build, "libpbxlink.so")
        for path in (self.pbxsim, self.pbxhost, self.driver):
            if not os.path.exists(path):
                raise RigError(f"{path} is not built")
        # db: elsewhere when a case puts the database on a file system of
        # its own (a small tmpfs, say).
        self.db = db or os.path.join(workdir, "pbxhost.db")
        self.log = os.path.join(workdir, "pbxsim.jsonl")
        self.host_out = os.path.join(workdir, "pbxhost.out")
        for stale in (self.db, self.db + "-wal", self.db + "-shm", self.log, self.host_out):
            if os.path.exists(stale):
                os.remove(stale)
        self.trace_name = trace_name
        self.prefilled = set()  # charge keys stored before the run
        self.sim = None
        self.host = None
        self.sim_link = None  # what pbxhost is given to reach the simulator
        self.sim_exit = None
        self.host_exit = None
        self._follow = (0, b"")  # where follow_log goes on reading
        self._live = []
        self.keep_live = True
        self.live_faults = set()
        self.live_drops = 0
        self.live_records = 0
        self.drops_seen = 0

    # -- the simulator --------------------------------------------------
    def start_sim(self, args, link="tcp"):
        """Starts pbxsim (link "tcp": on a free loopback port; "pty": on a
        pseudo-terminal) and waits for the line that says where it is."""
        where = ["--listen", "127.0.0.1:0"] if link == "tcp" else ["--pty"]
        out = open(os.path.join(self.dir, "pbxsim.out"), "w")
        self.sim = subprocess.Popen(
            [self.pbxsim, *where, "--log", self.log, *args],
            stdout=subprocess.PIPE, stderr=out, text=True, bufsize=1)
        first = self.sim.stdout.readline().strip()
        if first.startswith("listening "):
            self.sim_link = ["--connect", first.split(" ", 1)[1]]
        elif first.startswith("pty "):
            self.sim_link = ["--serial", first.split(" ", 1)[1]]
        else:
            self.sim.wait(5)
            raise RigError(f"pbxsim did not start: {first!r}, see {out.name}")
        out.write(first + "\n")
        # The rest of its stdout (connected/disconnected lines) goes to the
        # file, so its pipe never fills.
        self._drain = subprocess.Popen(["cat"], stdin=self.sim.stdout, stdout=out)
        self.sim.stdout.close()

    # -- the host -------------------------------------------------------
    def pbxhost_cmd(self, *args, check=True):
        r = subprocess.run([self.pbxhost, "--db", self.db, *args],
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RigError(f"pbxhost {' '.join(args)}: {r.returncode} {r.stderr.strip()}")
        return r

    def job(self, kind, room, *when):
        """Queues a job with `pbxhost job`; returns its id."""
        return int(self.pbxhost_cmd("job", kind, room, *when).stdout.strip())

    def start_host(self, extra=(), show=False):
        """Starts `pbxhost run`; a case that restarts it gets every run's
        output in the one file."""
        env = dict(os.environ, PBXLINK_TRACE_DIR=self.dir)
        out = None if show else open(self.host_out, "a")
        self.host = subprocess.Popen(
            [self.pbxhost, "--db", self.db, "run", *self.sim_link,
             "--driver", self.driver, "--trace-name", self.trace_name, *extra],
            stdout=out, stderr=subprocess.STDOUT if out else None, env=env)

    def db_rows(self, sql, args=()):
        con = sqlite3.connect(self.db, timeout=10)
        try:
            con.row_factory = sqlite3.Row
            return [dict(r) for r in con.execute(sql, args)]
        finally:
            con.close()

    def insert_jobs(self, jobs):
        """Queues (kind, room, date, time) rows straight into the jobs
        table, as another program may (the documented interface)."""
        con = sqlite3.connect(self.db, timeout=10)
        try:
            with con:
                con.executemany(
                    "INSERT INTO jobs (kind, room, wakeup_date, wakeup_time) VALUES (?, ?, ?, ?)", jobs)
        finally:
            con.close()

    def prefill_charges(self, n, rng):
        """Stores n call charges of a past year, as a hotel's database
        holds after months of use, so that SQLite's page cache is as full
        from the start as it will ever be. reconcile_charges leaves them out."""
        rows = []
        base = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
        for k in range(n):
            t = base + datetime.timedelta(seconds=k * 600 + rng.randint(0, 599))
            rows.append((str(rng.randint(101, 180)), f"0{rng.randint(10000000, 99999999)}",
                         t.isoformat(timespec="seconds"), int(t.timestamp()), t.strftime("%Y-%m-%d %H:%M:%S"),
                         rng.randint(1, 3600), rng.randint(1, 5000) / 100, t.isoformat(timespec="seconds"),
                         int(t.timestamp()) + 5))
        con = sqlite3.connect(self.db, timeout=10)
        try:
            with con:
                con.executemany(
                    "INSERT OR IGNORE INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, "
                    "received_at, received_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        finally:
            con.close()
        self.prefilled |= {charge_key(r[0], r[1], r[4], r[5], r[6]) for r in rows}

    def pending_jobs(self):
        return self.db_rows("SELECT count(*) AS n FROM jobs WHERE state = 'pending'")[0]["n"]

    def wait_for(self, what, seconds, poll=0.1):
        """Waits until what() is true; False after `seconds`, or at once if
        a program died."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if what():
                return True
            if self.sim.poll() is not None or self.host.poll() is not None:
                return bool(what())
            time.sleep(poll)
        return bool(what())

    # -- stopping -------------------------------------------------------
    @staticmethod
    def _stop(proc, grace):
        if proc is None:
            return None
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                return "killed"
        return proc.returncode

    def stop(self, grace=60):
        """Stops the host first (so every record on the wire settles as a
        drop in the simulator's log), then the simulator."""
        if self.host_exit is None and self.host is not None:
            self.host_exit = self._stop(self.host, grace)
        if self.sim_exit is None and self.sim is not None:
            self.sim_exit = self._stop(self.sim, grace)
            self._drain.wait(10)

    def close(self):
        self.stop(grace=20)

    # -- reading both sides --------------------------------------------
    def sim_log(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def follow_log(self):
        """The simulator's log lines settled since the last call, while it
        runs (a line still being written waits for the next call); what
        they show is added up in live_faults, live_drops and live_records."""
        offset, partial = self._follow
        try:
            with open(self.log, "rb") as f:
                f.seek(offset)
                data = f.read()
        except FileNotFoundError:
            return []
        lines = (partial + data).split(b"\n")
        self._follow = (offset + len(data), lines.pop())
        new = [json.loads(line) for line in lines if line.strip()]
        self.live_faults |= faults_seen(new)
        self.live_drops += sum(1 for l in new if is_drop(l))
        self.live_records += sum(1 for l in new if l["kind"] == "record")
        if self.keep_live:
            self._live.extend(new)
        return new

    def live_log(self):
        """Every line the simulator's log holds so far (kept unless
        keep_live is off, as the soak's long runs turn it)."""
        self.follow_log()
        return self._live

    def link_events(self, event):
        return self.db_rows("SELECT count(*) AS n FROM link_events WHERE event = ? AND cause = 'link'",
                            (event,))[0]["n"]

    def host_saw_drops(self, events=("lost",)):
        """True when the host has recorded each of `events` (cause: link) at
        least as often as the simulator's log shows drops so far; the count
        it judged is then in drops_seen. A case waits for this before it
        stops the host, and judges those drops: the simulator keeps dropping
        while the host is being stopped, and a stopping host records its
        loss as the shutdown's."""
        self.follow_log()
        drops = self.live_drops
        if all(self.link_events(e) >= drops for e in events):
            self.drops_seen = drops
            return True
        return False


def charge_key(room, number, start_pbx, seconds, amount):
    return (room, number, start_pbx, int(seconds), round(float(amount) * 100))


def sim_start_pbx(items):
    """StartDate DD.MM.YYYY and StartTime HH:MM:SS as pbxhost's start_pbx."""
    d, t = items.get("StartDate", ""), items.get("StartTime", "")
    return f"{d[6:10]}-{d[3:5]}-{d[0:2]} {t}"


class Report:
    """What the reconciliation found: figures, and the faults (empty when
    both sides agree)."""

    def __init__(self):
        self.figures = {}
        self.faults = []
        self.quarantined = []  # see reconcile_charges

    def fault(self, text):
        if len(self.faults) < 50:
            self.faults.append(text)
        elif len(self.faults) == 50:
            self.faults.append("... more faults left out")

    def check(self, ok, text):
        if not ok:
            self.fault(text)
        return ok


def reconcile_jobs(rig, log, report, retries=2):
    """Each host attempt against the simulator's job lines, in order: the
    driver sends one job at a time, so both sequences run in step. An
    attempt interrupted by a killed run may or may not have reached the
    simulator: it is owed a line that it may take, of its command and room,
    wherever the walk meets one that no finished attempt needs."""
    attempts = rig.db_rows(
        "SELECT a.*, j.kind, j.room, j.state AS job_state FROM job_attempts a "
        "JOIN jobs j ON j.id = a.job_id ORDER BY a.id")
    seen = sorted((l for l in log if l["kind"] == "job" and l["command"] != "KeepAlive"),
                  key=lambda l: l["ms"])
    i = 0
    confirmed = refused = unconfirmed = never_sent = interrupted = 0
    owed = {}  # (command, room): interrupted attempts not yet given a line

    def harmless(s):
        return s["outcome"] == "ack-lost" or s.get("drop_window") or not s.get("answer_written", True)

    def key_of(s):
        return (s["command"], s["items"].get("Room"))

    def take_owed(s):
        """True when s is taken as the line of an interrupted attempt."""
        if owed.get(key_of(s), 0) > 0:
            owed[key_of(s)] -= 1
            return True
        return False

    for a in attempts:
        cmd = KIND_TO_COMMAND.get(a["kind"])
        mine = (cmd, a["room"])
        wakeup = a["kind"] in ("wakeup", "cancel-wakeup")
        what = f"job {a['job_id']} ({a['kind']} {a['room']}) attempt {a['attempt']}"

        def same(k):
            return k < len(seen) and key_of(seen[k]) == mine

        # Lines of other jobs' interrupted attempts come first.
        while i < len(seen) and not same(i) and owed.get(key_of(seen[i]), 0) > 0:
            take_owed(seen[i])
            i += 1
        if a["outcome"] is None:
            # Interrupted: the run that sent it was killed. The PBX may have
            # done the job whatever it answered, or never seen it.
            interrupted += 1
            owed[mine] = owed.get(mine, 0) + 1
        elif a["outcome"] == "confirmed":
            confirmed += 1
            # Out of step: find it a few lines on, and report what lay between;
            # with interrupted attempts of this job owed, its own line is the
            # first the simulator confirmed.
            ahead = range(i, min(i + 10 + sum(owed.values()), len(seen)))
            k = next((k for k in ahead if same(k) and (not owed.get(mine) or seen[k]["outcome"] == "confirmed")),
                     None)
            if not report.check(k is not None, f"{what} is confirmed in the host; the simulator never saw it"):
                continue
            for s in seen[i:k]:
                if not take_owed(s):
                    report.check(harmless(s), f"the simulator {s['outcome']} {s['command']} {s['items'].get('Room')} "
                                              f"(ms {s['ms']}) and the host has no attempt for it")
            report.check(seen[k]["outcome"] == "confirmed",
                         f"{what} is confirmed in the host, the simulator says {seen[k]['outcome']}")
            i = k + 1
        elif a["outcome"] == "refused":
            refused += 1
            while same(i) and seen[i]["outcome"] != "refused" and take_owed(seen[i]):
                i += 1
            if same(i):
                report.check(seen[i]["outcome"] == "refused",
                             f"{what} is refused in the host, the simulator says {seen[i]['outcome']}")
                i += 1
            else:
                never_sent += 1  # refused before it reached the PBX
        else:
            unconfirmed += 1
            # The driver reports a refused wake-up as not confirmed ("0001").
            def fits(k):
                return same(k) and (harmless(seen[k]) or (wakeup and seen[k]["outcome"] == "refused"))

            while same(i) and not fits(i) and take_owed(seen[i]):
                i += 1
            if fits(i):
                i += 1
            else:
                never_sent += 1  # the link was down: the packet never arrived
    for s in seen[i:]:
        if not take_owed(s):
            report.check(s["outcome"] == "ack-lost" or s.get("drop_window"),
                         f"the simulator {s['outcome']} {s['command']} {s['items'].get('Room')} at ms {s['ms']} "
                         "and the host has no attempt for it")
    never_sent += sum(owed.values())  # interrupted before they went out

    # Every job released exactly once per attempt, none left half done.
    jobs = rig.db_rows("SELECT * FROM jobs ORDER BY id")
    per_job = {}
    for a in attempts:
        per_job.setdefault(a["job_id"], []).append(a)
    for j in jobs:
        mine = per_job.get(j["id"], [])
        counted = [a for a in mine if not a["during_shutdown"]]
        what = f"job {j['id']} ({j['kind']} {j['room']})"
        report.check(j["state"] != "pending", f"{what} is still pending")
        report.check(j["attempts"] == len(counted), f"{what}: attempts {j['attempts']}, rows {len(counted)}")
        report.check([a["attempt"] for a in mine] == sorted({a["attempt"] for a in mine}),
                     f"{what}: an attempt number came twice")
        report.check(len(counted) <= retries + 1, f"{what}: {len(counted)} attempts, retries {retries}")
        if mine:
            # A job whose last attempt was interrupted used up its retries.
            last = mine[-1]["outcome"] or "unconfirmed"
            report.check(last == j["state"] or j["state"] == "pending",
                         f"{what}: state {j['state']}, last attempt {mine[-1]['outcome']}")
        report.check(sum(a["outcome"] == "confirmed" for a in mine) <= 1, f"{what}: confirmed twice")
    states = {}
    for j in jobs:
        states[j["state"]] = states.get(j["state"], 0) + 1
    report.figures.update({
        "jobs": len(jobs),
        "jobs_by_state": states,
        "job_attempts": len(attempts),
        "retries": len(attempts) - sum(1 for j in jobs if per_job.get(j["id"])),
        "attempts_confirmed": confirmed,
        "attempts_refused": refused,
        "attempts_unconfirmed": unconfirmed,
        "attempts_interrupted": interrupted,
        "attempts_never_reached_pbx": never_sent,
        "sim_job_lines": len(seen),
    })


def reconcile_charges(rig, log, report, quarantined=None):
    """Every charge the simulator sent is stored exactly once, but those
    marked damaged; none it did not send. quarantined: a test of a record's
    items for records the database refuses (a case makes it): those that
    were acknowledged are not stored, and are handed back in
    report.quarantined for the case to find in the quarantine."""
    by_id = {}
    for l in log:
        if l["kind"] == "record" and l["command"] == "PostCharge":
            by_id.setdefault(l["id"], []).append(l)
    key_ids = {}
    for rid, lines in by_id.items():
        for l in lines:
            if not l.get("damaged"):
                i = l["items"]
                key_ids.setdefault(charge_key(i.get("Room"), i.get("CalledNumber"), sim_start_pbx(i),
                                              i.get("Duration", 0), i.get("Charge", 0)), set()).add(rid)
    stored = {}
    for c in rig.db_rows("SELECT room, number, start_pbx, duration_s, amount, duplicates FROM charges"):
        k = charge_key(c["room"], c["number"], c["start_pbx"], c["duration_s"], c["amount"])
        if k in rig.prefilled:
            continue
        report.check(k not in stored, f"charge {k} stored twice")
        stored[k] = c
    damaged_tx = sum(1 for lines in by_id.values() for l in lines if l.get("damaged"))

    def reached(rid):
        """Transmissions of a record that the driver may have posted: one
        that timed out may still have been answered, only too late."""
        return sum(1 for l in by_id[rid] if l.get("acknowledged") or l.get("drop_window") or l.get("damaged")
                   or l.get("reason") == "timeout")

    acked = damaged_only = maybe = missing = 0
    for rid, lines in by_id.items():
        clean = [l for l in lines if not l.get("damaged")]
        if not clean:
            damaged_only += 1
            continue
        i = clean[0]["items"]
        k = charge_key(i.get("Room"), i.get("CalledNumber"), sim_start_pbx(i), i.get("Duration", 0), i.get("Charge", 0))
        if quarantined and quarantined(i):
            if any(l["outcome"] == "acknowledged" for l in lines):
                report.quarantined.append(i)
            report.check(k not in stored, f"record {rid} {k} is stored, though the database refuses it")
        elif any(l["outcome"] == "acknowledged" for l in lines):
            acked += 1
            if report.check(k in stored, f"record {rid} {k} was acknowledged but is not stored"):
                # Several records of one call (the same key) share a row.
                times = 1 + stored[k]["duplicates"]
                could = sum(reached(o) for o in key_ids[k])
                report.check(times <= could, f"record {rid} {k} came {times} times, reached the host at most {could}")
        elif any(l.get("drop_window") or l.get("reason") == "timeout" for l in lines) or \
                all(l.get("reason") == "exit" for l in lines):
            maybe += 1  # the driver may have taken it as the link went, or answered late
        else:
            report.check(k not in stored, f"record {rid} {k} never reached the host but is stored "
                                          f"({[l['outcome'] for l in lines]})")
            missing += 1
    unknown = [k for k in stored if k not in key_ids]
    report.check(len(unknown) <= damaged_tx,
                 f"{len(unknown)} stored charges were never sent (damaged transmissions: {damaged_tx}): {unknown[:5]}")
    report.figures.update({
        "charges_sent": len(by_id),
        "charges_acknowledged": acked,
        "charges_stored": len(stored),
        "charges_duplicates_recognised": sum(c["duplicates"] for c in stored.values()),
        "charges_damaged_only": damaged_only,
        "charges_damaged_transmissions": damaged_tx,
        "charges_stored_not_as_sent": len(unknown),
        "charges_in_drop_window_only": maybe,
        "charges_never_answered": missing,
    })


def reconcile_alarm(rig, log, report, strict, drops=None):
    """A dropped link raises the alarm; the next connection clears it.
    strict: no lost answers, so every connection's keep-alive is answered.
    drops: how many of the simulator's drops the host was given the time to
    see (a case waits for that); a drop while the host was being stopped may
    come after it stopped looking. None: all of them."""
    events = rig.db_rows("SELECT event, cause, detail FROM link_events ORDER BY id")
    if drops is None:
        drops = sum(1 for l in log if is_drop(l))
    lost = sum(1 for e in events if e["event"] == "lost" and e["cause"] == "link")
    raised = sum(1 for e in events if e["event"] == "alarm_raised" and e["cause"] == "link")
    connected = sum(1 for e in events if e["event"] == "connected")
    report.figures.update({"drops": drops, "link_lost": lost, "alarms_raised": raised, "connections": connected})
    report.check(lost >= drops, f"the simulator dropped the link {drops} times, the host saw {lost} losses")
    # Walk the events: after a loss the alarm is up before the next
    # connection; after that connection it is cleared before the next loss
    # (strict) or at some later connection (lost answers may keep it up).
    alarm = False
    down = False
    since_connect_cleared = True
    link = [e for e in events if e["cause"] == "link"]
    last_connect = max((n for n, e in enumerate(link) if e["event"] == "connected"), default=-1)
    for n, e in enumerate(link):
        ev = e["event"]
        if ev in ("lost", "reset"):
            if strict and not since_connect_cleared:
                report.fault(f"a connection ended (event {n}) before its keep-alive cleared the alarm")
            since_connect_cleared = True
            down = True
        elif ev == "alarm_raised":
            alarm = True
        elif ev == "alarm_cleared":
            alarm = False
            since_connect_cleared = True
        elif ev == "connected":
            if down:
                report.check(alarm, f"the link came back (event {n}) before the alarm was raised")
            down = False
            since_connect_cleared = n == last_connect  # the last one may be cut by the stop


def finish(rig, report, retries=2, strict_alarm=True, drops=None, quarantined=None):
    """Stops both programs and reconciles; the exit statuses count too.
    drops: see reconcile_alarm; quarantined: see reconcile_charges."""
    rig.stop()
    report.check(rig.host_exit == 0, f"pbxhost run exited {rig.host_exit}")
    report.check(rig.sim_exit == 0, f"pbxsim exited {rig.sim_exit}")
    log = rig.sim_log()
    report.check(bool(log) and log[-1]["kind"] == "summary", "the simulator's log has no summary")
    reconcile_jobs(rig, log, report, retries)
    reconcile_charges(rig, log, report, quarantined)
    reconcile_alarm(rig, log, report, strict_alarm, drops)
    summary = log[-1] if log and log[-1]["kind"] == "summary" else {}
    for k in ("records_lost", "records_resent", "records_damaged", "jobs_ack_lost", "jobs_refused",
              "jobs_in_drop_window", "sequence_gaps", "frames_split", "noise_outside", "noise_between",
              "noise_inside", "disconnections"):
        report.figures["sim_" + k] = summary.get(k)
    return log


def local_in(minutes):
    """A local date and HH:MM at least `minutes` whole minutes from now on
    the (shared) clock: now plus `minutes`, rounded up to the next whole
    minute. A wake-up is set to the minute, so cutting the seconds off
    instead would leave as little as `minutes` - 1 minutes (6 real seconds
    a minute under faketime x10) when a case starts late in a minute."""
    t = datetime.datetime.now() + datetime.timedelta(minutes=minutes)
    if t.second or t.microsecond:
        t = t.replace(second=0, microsecond=0) + datetime.timedelta(minutes=1)
    return t.strftime("%Y-%m-%d"), t.strftime("%H:%M")


def local_instant(day, hhmm):
    """The local time that local_in's date and HH:MM name, as a datetime."""
    return datetime.datetime.strptime(f"{day} {hhmm}", "%Y-%m-%d %H:%M")


def sim_time(line):
    """The local time of a simulator log line, naive like datetime.now()."""
    return datetime.datetime.fromisoformat(line["time"]).replace(tzinfo=None)


def faults_seen(log):
    """The faults the simulator's log shows so far: the `faults` of record
    transmissions (split, batch, noise-between, noise-inside, resend),
    damaged, ack-lost and refused jobs, and drops. Noise outside frames and
    sequence gaps leave no mark on a line; only the summary counts them."""
    seen = set()
    for l in log:
        if l["kind"] == "record":
            seen.update(l.get("faults", []))
            if l.get("damaged"):
                seen.add("damaged")
        elif l["kind"] == "job" and l["outcome"] in ("ack-lost", "refused"):
            seen.add(l["outcome"])
        elif is_drop(l):
            seen.add("drop")
    return seen


def is_drop(line):
    return line["kind"] == "event" and line["event"] == "disconnected" and line.get("detail") == "drop"
