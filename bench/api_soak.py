#!/usr/bin/python3
"""pbxhost's resident set under the HTTP API: pbxsim and `pbxhost run
--http` for MINUTES (default 10) with 16 clients on /v1/events/stream and a
steady mix of API requests, the resident set sampled every few seconds.

  bench/api_soak.py [--build DIR] [--dir DIR] [--minutes M] [--every S]
                    [--warm-from F]

The method is the soak's (tests/e2e/soak.py): SQLite's page cache fills and
empties between the writers' commits, so the resident set is a saw; what
is compared is its floor, the lowest sample, over a tenth of the run after
warm-up and over the last tenth: a leak raises the floor. Warm-up here
lasts minutes, not the soak's first tenth: the server keeps a read
connection per thread, each with a page cache of its own that fills as
requests happen to land on it, so the window after warm-up starts halfway
(--warm-from 0.5). It prints every sample, the floor of each minute, then
the two floors and whether the end's is within 10% of the warm one's. Not run by CI (it takes ten minutes); run it before a
release. Exit status: 0 flat, 1 not flat or the run failed, 2 a wrong
command line.

Traffic: pbxsim sends a call charge every 0.2 s and a room status every
5 s; the API gets about 20 requests a second: jobs queued (check-in,
check-out, line, a wake-up an hour ahead), job and charge pages, charges
marked posted, status, rooms, events and metrics. Each stream client
reconnects with Last-Event-ID when its stream ends. Only the standard
library is used, with tests/e2e/rig.py for the two programs.
"""

import argparse
import datetime
import http.client
import json
import os
import random
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import rig as e2e  # noqa: E402

STREAMS = 16


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.refused = 0  # answers other than the route's success
        self.errors = 0   # transport errors
        self.events = 0
        self.reconnects = 0
        self.last = []

    def add(self, name, n=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + n)

    def note(self, text):
        with self.lock:
            self.last = (self.last + [text])[-5:]


def http_port(out_path, seconds):
    """The port of the 'http ADDR:PORT' line pbxhost run prints."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(out_path) as f:
                for line in f:
                    if line.startswith("http "):
                        return int(line.strip().rsplit(":", 1)[1])
        except OSError:
            pass
        time.sleep(0.1)
    return None


def stream_client(port, token, stop, counts):
    last_id = None
    while not stop.is_set():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            headers = {"Authorization": f"Bearer {token}", "Accept": "text/event-stream"}
            if last_id is not None:
                headers["Last-Event-ID"] = last_id
            conn.request("GET", "/v1/events/stream", headers=headers)
            resp = conn.getresponse()
            if resp.status != 200:
                counts.add("refused")
                counts.note(f"stream: {resp.status}")
                time.sleep(1)
                continue
            while not stop.is_set():
                line = resp.fp.readline()
                if not line:
                    break
                if line.startswith(b"id:"):
                    last_id = line[3:].strip().decode()
                    counts.add("events")
        except (OSError, http.client.HTTPException) as e:
            if not stop.is_set():
                counts.add("errors")
                counts.note(f"stream: {e!r}")
        finally:
            conn.close()
        if not stop.is_set():
            counts.add("reconnects")
            time.sleep(0.2)


def traffic(port, token, stop, counts, rate=20.0):
    rng = random.Random(1)
    conn = None
    auth = {"Authorization": f"Bearer {token}"}
    after_event = 0

    def call(method, path, body=None, ok=(200,)):
        nonlocal conn
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = dict(auth)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            payload = resp.read()
            counts.add("requests")
            if resp.status not in ok:
                counts.add("refused")
                counts.note(f"{method} {path}: {resp.status} {payload[:120]!r}")
                return None
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
            return json.loads(payload) if payload and resp.getheader("Content-Type", "").startswith(
                "application/json") else payload
        except (OSError, http.client.HTTPException, ValueError) as e:
            counts.add("errors")
            counts.note(f"{method} {path}: {e!r}")
            conn.close()
            conn = None
            return None

    interval = 1.0 / rate
    next_at = time.monotonic()
    n = 0
    while not stop.is_set():
        next_at += interval
        room = str(rng.randint(101, 180))
        step = n % 10
        if step == 0:
            kind = rng.choice(["checkin", "checkout", "enable", "disable", "wakeup"])
            body = {"kind": kind, "room": room, "pms_ref": f"soak-{n}"}
            if kind == "wakeup":
                at = datetime.datetime.now() + datetime.timedelta(hours=1)
                body["wakeup_at"] = at.strftime("%Y-%m-%dT%H:%M")
            call("POST", "/v1/jobs", body, ok=(202,))
        elif step == 1:
            call("GET", "/v1/jobs?limit=100")
        elif step == 2:
            page = call("GET", "/v1/charges?state=unposted&limit=20")
            if isinstance(page, dict):
                for item in page.get("items", [])[:5]:
                    call("POST", f"/v1/charges/{item['id']}/posted", {"pms_ref": f"folio-{item['id']}"})
        elif step == 3:
            call("GET", "/v1/status")
        elif step == 4:
            call("GET", "/v1/rooms")
        elif step == 5:
            call("GET", f"/v1/rooms/{room}", ok=(200, 404))  # 404: nothing known of it yet
        elif step == 6:
            page = call("GET", f"/v1/events?after={after_event}&limit=500")
            if isinstance(page, dict):
                after_event = page.get("next", after_event)
        elif step == 7:
            call("GET", "/metrics")
        elif step == 8:
            call("GET", "/v1/charges?limit=1000")
        else:
            call("GET", "/readyz", ok=(200, 503))
        n += 1
        delay = next_at - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        else:
            next_at = time.monotonic()
    if conn is not None:
        conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--dir", default=None)
    p.add_argument("--minutes", type=float, default=10.0)
    p.add_argument("--every", type=float, default=5.0, help="seconds between samples")
    p.add_argument("--warm-from", type=float, default=0.5,
                   help="the fraction of the run after which it is warm [0.5]")
    a = p.parse_args()
    if a.minutes <= 0 or a.every <= 0:
        p.error("--minutes and --every must be positive")
    if not 0 <= a.warm_from <= 0.8:
        p.error("--warm-from must be from 0 to 0.8")
    workdir = a.dir or tempfile.mkdtemp(prefix="pbxhost-api-soak.", dir=os.path.join(a.build))
    try:
        r = e2e.Rig(a.build, workdir, trace_name="api_soak")
    except e2e.RigError as e:
        print(f"api_soak: {e}", file=sys.stderr)
        return 1
    counts = Counts()
    stop = threading.Event()
    threads = []
    samples = []
    status = 0
    try:
        r.start_sim(["--rooms", "101-180", "--checked-in", "101-140", "--charge-every", "0.2",
                     "--status-every", "5", "--keepalive-every", "45"])
        token = r.pbxhost_cmd("token", "add", "soak", "--scope", "write").stdout.strip()
        r.start_host(extra=["--http", "127.0.0.1:0"])
        port = http_port(r.host_out, 30)
        if port is None:
            print(f"api_soak: pbxhost run did not serve HTTP (see {r.host_out})", file=sys.stderr)
            return 1
        for _ in range(STREAMS):
            threads.append(threading.Thread(target=stream_client, args=(port, token, stop, counts), daemon=True))
        threads.append(threading.Thread(target=traffic, args=(port, token, stop, counts), daemon=True))
        for t in threads:
            t.start()
        print(f"api_soak: {a.minutes:g} minutes, {STREAMS} stream clients, files in {workdir}")
        print("seconds  rss_kib  requests  refused  errors  events  reconnects")
        began = time.monotonic()
        total = a.minutes * 60
        while True:
            elapsed = time.monotonic() - began
            rss = e2e.rss_kib(r.host.pid)
            if rss is None or r.host.poll() is not None:
                print("api_soak: pbxhost stopped", file=sys.stderr)
                status = 1
                break
            samples.append((elapsed, rss))
            with counts.lock:
                print(f"{elapsed:7.0f}  {rss:7d}  {counts.requests:8d}  {counts.refused:7d}  {counts.errors:6d}  "
                      f"{counts.events:6d}  {counts.reconnects:10d}", flush=True)
            if elapsed >= total:
                break
            time.sleep(min(a.every, max(0.0, total - elapsed)))
    finally:
        stop.set()
        r.close()
    for line in counts.last:
        print(f"  last refusal or error: {line}")
    total = a.minutes * 60
    print("floor of each minute (KiB): " + ", ".join(
        f"{m}: {min(s[1] for s in samples if m * 60 <= s[0] < (m + 1) * 60)}"
        for m in range(int(total // 60) + 1) if any(m * 60 <= s[0] < (m + 1) * 60 for s in samples)))
    warm = [s[1] for s in samples if a.warm_from * total <= s[0] < (a.warm_from + 0.1) * total]
    end = [s[1] for s in samples if s[0] >= 0.9 * total]
    if not warm or not end:
        print("api_soak: too few samples to judge (a longer run, or --every smaller)")
        return 1
    warm_floor, end_floor = min(warm), min(end)
    change = 100.0 * (end_floor - warm_floor) / warm_floor
    flat = abs(end_floor - warm_floor) <= 0.10 * warm_floor
    print(f"resident set floor: {warm_floor} KiB warm (from {a.warm_from:g} of the run, a tenth), {end_floor} KiB "
          f"at the end (last tenth): {change:+.1f}%, peak {max(s[1] for s in samples)} KiB; "
          f"{'flat' if flat else 'NOT flat'} (goal: within 10%)")
    if counts.events == 0 or counts.requests == 0:
        print("api_soak: no traffic went through")
        status = 1
    return status if flat else 1


if __name__ == "__main__":
    sys.exit(main())
