"""The API under load and while the PBX is away: 200 connections at once
are each served or refused cleanly (a whole answer or a closed connection,
never a hang or half an answer) and the server serves on; a client that
sends its headers a byte a second holds up no one else; with pbxsim stopped
the link shows down and every read and write still works."""

import http.client
import threading
import time

from apitest import ApiCase


class Load(ApiCase):
    def test_two_hundred_connections_at_once_are_served_or_refused_cleanly(self):
        host, port = self.api.base[len("http://"):].rsplit(":", 1)
        token = self.api.tokens["read"]
        n = 200
        results = [None] * n
        start = threading.Barrier(n, timeout=30)

        def client(i):
            try:
                start.wait()
                c = http.client.HTTPConnection(host, int(port), timeout=30)
                c.request("GET", "/v1/status", headers={"Authorization": "Bearer " + token})
                r = c.getresponse()
                body = r.read()
                results[i] = ("answered", r.status, r.getheader("Content-Type", ""), body)
                c.close()
            except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError,
                    http.client.RemoteDisconnected) as e:
                results[i] = ("refused", type(e).__name__)
            except Exception as e:  # noqa: BLE001 (judged below)
                results[i] = ("fault", repr(e))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        took = time.monotonic() - began
        self.assertFalse(any(t.is_alive() for t in threads), "a client hung")
        faults = [r for r in results if r is None or r[0] == "fault"]
        self.assertEqual(faults, [], f"{len(faults)} clients neither served nor refused cleanly")
        answered = [r for r in results if r[0] == "answered"]
        for _, status, ctype, body in answered:
            self.assertIn(status, (200, 503), body[:200])
            if status == 503:
                self.assertTrue(ctype.startswith("application/problem+json"), ctype)
        served = sum(1 for r in answered if r[1] == 200)
        self.assertGreater(served, 0, "no client was served")
        print(f"200 connections at once: {served} served, {len(answered) - served} answered 503, "
              f"{n - len(answered)} refused, in {took:.1f} s")
        # And it serves on.
        self.api.get("/v1/status", expect=200)

    def test_a_client_sending_a_byte_a_second_holds_up_no_one(self):
        import socket
        host, port = self.api.base[len("http://"):].rsplit(":", 1)
        request = b"GET /livez HTTP/1.1\r\nHost: slow\r\n"
        slow = [socket.create_connection((host, int(port)), timeout=30) for _ in range(4)]
        try:
            latencies = []
            for k in range(4):
                for s in slow:
                    s.sendall(request[k:k + 1])
                deadline = time.monotonic() + 1
                while time.monotonic() < deadline:
                    t = time.monotonic()
                    self.api.get("/v1/status", expect=200, timeout=5)
                    latencies.append(time.monotonic() - t)
                    time.sleep(0.1)
            self.assertLess(max(latencies), 2.0, f"the slowest of {len(latencies)} answers took {max(latencies):.2f} s")
        finally:
            for s in slow:
                s.close()

    def test_the_api_serves_while_the_pbx_is_away(self):
        self.api.wait_for(self.api.link_up)
        self.api.stop_sim()

        def link_down():
            return self.api.get("/v1/status", expect=200).json()["link"]["state"] == "down"
        link_down.__name__ = "the link to show down"
        self.api.wait_for(link_down, 60)
        # Ready: the database takes writes; the link is reported, not required.
        self.assertEqual(self.api.get("/readyz", token=None, expect=200).json(), {"database": "ok", "link": "down"})
        job = self.api.job({"kind": "checkin", "room": "120"})
        self.assertEqual(self.api.job_state(job["id"]), "pending")
        cancelled = self.api.delete(f"/v1/jobs/{job['id']}", expect=200).json()
        self.assertEqual(cancelled["state"], "cancelled")
        self.assertEqual(self.api.job_state(job["id"]), "cancelled")
        for target in ("/v1/jobs", "/v1/charges", "/v1/rooms", "/v1/events", "/metrics"):
            self.api.get(target, expect=200)
        # Every event so far validates (link.down and alarm.raised among
        # them once the link went), the link's loss is one.
        types = {e["type"] for e in self.api.all_events()}
        self.assertIn("link.down", types)


if __name__ == "__main__":
    raise SystemExit("run it with apitest.py --build DIR --dir WORKDIR " + __name__)
