#!/usr/bin/env python3
"""scripted_peer.py: a scripted PBX on loopback for the Windows example host.

Listens on 127.0.0.1 (a free port), starts the host command given after
"--" with that port as its last argument, and plays one short script:

  1. sends a framed PostCharge (sequence 1) for room 101;
  2. answers every numbered packet the host's driver sends (its check-in)
     with an Acknowledgment of Success TRUE;
  3. once the PostCharge has been acknowledged and the check-in answered,
     closes the link, which is the host's sign to stop.

Then it matches what the host printed against its own log: the charge the
host posted is the one sent, the job the PBX acknowledged is the one the
host saw released, and Run returned 0. Prints both logs and exits nonzero
on any mismatch or when the host does not finish within the time limit.
Usage: scripted_peer.py [--timeout SECONDS] -- HOST-COMMAND...
"""
import re
import socket
import subprocess
import sys
import threading

STX, ETX = b"\x02", b"\x03"
CHARGE = {"Room": "101", "CalledNumber": "0981234567", "Duration": "3725", "Charge": "12.50",
          "StartDate": "05.03.2007", "StartTime": "14:30:00"}


def packet(command, sequence, items):
    data = "".join('<Data Field="%s" Value="%s"/>' % kv for kv in items.items())
    return ('<Msg Command="%s" Sequence="%d">%s</Msg>\r\n\r\n' % (command, sequence, data)).encode("cp1250")


def frame(payload):
    return STX + b"00" + payload + ETX


def attribute(text, name):
    found = re.search(r'%s="([^"]*)"' % name, text)
    return found.group(1) if found else None


def item(text, field):
    found = re.search(r'<Data Field="%s" Value="([^"]*)"' % field, text, re.IGNORECASE)
    return found.group(1) if found else None


def play(connection, log):
    connection.settimeout(1.0)
    connection.sendall(frame(packet("PostCharge", 1, CHARGE)))
    log.append("peer: sent PostCharge 1 room %(Room)s number %(CalledNumber)s charge %(Charge)s "
               "duration %(Duration)s" % CHARGE)
    charge_acknowledged = False
    check_ins = 0
    pending = b""
    idle = 0
    while not (charge_acknowledged and check_ins >= 1):
        try:
            chunk = connection.recv(4096)
        except socket.timeout:
            idle += 1
            if idle > 30:
                log.append("peer: gave up waiting")
                return
            continue
        if not chunk:
            log.append("peer: the host closed the link")
            return
        pending += chunk
        while b"</Msg>" in pending:
            end = pending.index(b"</Msg>") + len(b"</Msg>")
            text = pending[:end].decode("cp1250")
            pending = pending[end:].lstrip(b"\r\n")
            command, sequence = attribute(text, "Command"), int(attribute(text, "Sequence") or -1)
            if command == "Acknowledgment":
                log.append("peer: got Acknowledgment %d Success %s" % (sequence, item(text, "Success")))
                if sequence == 1 and item(text, "Success") == "TRUE":
                    charge_acknowledged = True
                continue
            log.append("peer: got %s %d room %s" % (command, sequence, item(text, "Room")))
            connection.sendall(frame(packet("Acknowledgment", sequence, {"Success": "TRUE"})))
            log.append("peer: sent Acknowledgment %d Success TRUE" % sequence)
            if command == "CheckIn":
                check_ins += 1
    log.append("peer: closing the link")


def main():
    args = sys.argv[1:]
    timeout = 60.0
    if args[:1] == ["--timeout"]:
        timeout, args = float(args[1]), args[2:]
    if args[:1] != ["--"] or len(args) < 2:
        sys.exit(__doc__)
    command = args[1:]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(timeout)
    port = listener.getsockname()[1]
    host = subprocess.Popen(command + [str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    host_lines = []
    reader = threading.Thread(target=lambda: host_lines.extend(
        line.decode("cp1250", "replace").rstrip("\r\n") for line in host.stdout))
    reader.start()

    log = []
    try:
        connection, _ = listener.accept()
        with connection:
            play(connection, log)
    except socket.timeout:
        log.append("peer: the host never connected")
    try:
        host.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        host.kill()
        log.append("peer: the host did not stop in time")
    reader.join(timeout=5)

    print("\n".join(log))
    print("\n".join(host_lines))

    expected = [
        ("the charge sent was posted",
         "host: charge 105 room %(Room)s number %(CalledNumber)s charge %(Charge)s duration %(Duration)s" % CHARGE),
        ("the acknowledged check-in was released", "host: job 78 101 released"),
        ("Run returned 0", "host: Run returned 0"),
    ]
    failures = 0
    if not any(line.startswith("peer: got CheckIn ") and line.endswith(" room 101") for line in log):
        print("FAILED: the PBX never got the check-in for room 101")
        failures += 1
    if not any(line == "peer: got Acknowledgment 1 Success TRUE" for line in log):
        print("FAILED: the host's driver never acknowledged the PostCharge")
        failures += 1
    for what, line in expected:
        if line not in host_lines:
            print("FAILED: %s (no line %r)" % (what, line))
            failures += 1
    if host.returncode != 0:
        print("FAILED: the host exited with %s" % host.returncode)
        failures += 1
    checks = len(expected) + 3
    print("example: %d passed, %d failed" % (checks - failures, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
