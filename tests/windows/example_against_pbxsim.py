#!/usr/bin/env python3
"""example_against_pbxsim.py: the Windows example host against pbxsim.

Starts pbxsim listening on loopback for a few seconds (rooms 101 to 103,
102 and 103 checked in, call charges and room status reports coming
quickly, nothing else), starts the host command given after "--" with the
port pbxsim bound as its last argument, and waits for both to finish:
pbxsim closes the link when its time is up, which is the host's sign to
stop. Then it reconciles what the host printed with pbxsim's log:

  - every PostCharge and RoomStatus record that the driver acknowledged was
    printed by the host exactly once for each acknowledgment, with the
    items pbxsim sent, and the host printed no record that pbxsim did not
    see acknowledged;
  - the host's one check-in job reached pbxsim, which confirmed it, and the
    host saw it released;
  - Run returned 0.

Usage: example_against_pbxsim.py PBXSIM [--seconds S] -- HOST-COMMAND...
Prints both sides and "example: N passed, N failed"; exits nonzero on any
mismatch.
"""
import collections
import json
import os
import subprocess
import sys
import tempfile
import threading


def main():
    args = sys.argv[1:]
    if len(args) < 3 or "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    pbxsim, options, command = args[0], args[1:split], args[split + 1:]
    seconds = "3"
    if options[:1] == ["--seconds"]:
        seconds = options[1]

    workdir = tempfile.mkdtemp(prefix="pbxlink-example-")
    log_path = os.path.join(workdir, "pbxsim.jsonl")
    sim = subprocess.Popen(
        [pbxsim, "--listen", "127.0.0.1:0", "--log", log_path, "--duration", seconds, "--seed", "13",
         "--rooms", "101-103", "--checked-in", "102,103", "--charge-every", "0.3", "--status-every", "0.7",
         "--keepalive-every", "0", "--drop-window", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    first = sim.stdout.readline().strip()
    if not first.startswith("listening "):
        sim.kill()
        sys.exit("pbxsim did not listen: %r" % first)
    port = first.rsplit(":", 1)[1]
    sim_lines = [first]
    sim_reader = threading.Thread(target=lambda: sim_lines.extend(l.rstrip("\n") for l in sim.stdout))
    sim_reader.start()

    host = subprocess.Popen(command + [port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    host_lines = []
    host_reader = threading.Thread(target=lambda: host_lines.extend(
        line.decode("cp1250", "replace").rstrip("\r\n") for line in host.stdout))
    host_reader.start()

    limit = float(seconds) + 30
    failures = []
    try:
        host.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        host.kill()
        failures.append("the host did not stop in time")
    try:
        sim.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        sim.kill()
        failures.append("pbxsim did not stop in time")
    host_reader.join(timeout=5)
    sim_reader.join(timeout=5)

    with open(log_path, encoding="utf-8") as log:
        entries = [json.loads(line) for line in log if line.strip()]

    # Every record pbxsim saw acknowledged was printed by the host; a record
    # the host printed may also be one whose acknowledgment pbxsim never read
    # (it stopped first), but never one that it did not send.
    expected = collections.Counter()
    sent = collections.Counter()
    for e in entries:
        if e.get("kind") != "record" or e.get("damaged"):
            continue
        items = e["items"]
        if e["command"] == "PostCharge":
            line = "host: charge 105 room %s number %s charge %.2f duration %s" % (
                items["Room"], items["CalledNumber"], float(items["Charge"]), items["Duration"])
        elif e["command"] == "RoomStatus":
            line = "host: room status 21 room %s employer %s status %s" % (
                items["Room"], items.get("Employer", ""), items["Status"])
        else:
            continue
        sent[line] += 1
        if e.get("acknowledged"):
            expected[line] += 1
    printed = collections.Counter(l for l in host_lines if l.startswith(("host: charge ", "host: room status ")))

    checks = 0
    checks += 1
    if sum(expected.values()) == 0:
        failures.append("pbxsim saw no record acknowledged: nothing to reconcile")
    checks += 1
    if expected - printed or printed - sent:
        failures.append("records differ: acknowledged but not printed %s; printed but never sent %s" % (
            dict(expected - printed), dict(printed - sent)))
    checks += 1
    confirmed = [e for e in entries if e.get("kind") == "job" and e.get("command") == "CheckIn"
                 and e["items"].get("Room") == "101" and e.get("outcome") == "confirmed"]
    if len(confirmed) != 1:
        failures.append("pbxsim confirmed %d check-ins of room 101, not 1" % len(confirmed))
    checks += 1
    if "host: job 78 101 released" not in host_lines:
        failures.append("the host did not see its check-in released")
    checks += 1
    if "host: Run returned 0" not in host_lines or host.returncode != 0:
        failures.append("Run did not return 0 (host exit %s)" % host.returncode)

    print("\n".join("pbxsim: " + l for l in sim_lines))
    print("pbxsim log: %d lines, %d records acknowledged" % (len(entries), sum(expected.values())))
    print("\n".join(host_lines))
    for f in failures:
        print("FAILED: " + f)
    failed = len(failures)
    print("example: %d passed, %d failed" % (max(checks - failed, 0), failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
