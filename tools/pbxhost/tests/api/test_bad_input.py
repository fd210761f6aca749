"""Bad input at every endpoint: each operation docs/openapi.json describes,
with no token, a wrong token, a token in the URL or a cookie, the wrong
scope; every body with an oversize body, malformed JSON, a wrong content
type, an unknown field, a wrong type; bad rooms and times; huge limits,
negative afters, bad ids, unknown routes and methods. Each answer is the
right status and one problem document (the harness checks it against the
document), nothing is stored (the rows an API request may add or change are
counted before and after) and the server goes on serving."""

import json
import re
import socket

import apitest
from apitest import UNKNOWN_TOKEN, ApiCase, raw_exchange, wakeup_in


def early_answer_then(host, port, head, then, guard=1):
    """Sends `head`, waits (at most `guard` s) for a whole answer, then sends
    `then` and reads to the end: (the first answer's status line, or None
    when none came before `then` was sent; every byte read after)."""
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(head)
        s.settimeout(guard)
        got = b""
        first = None
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                header, sep, body = got.partition(b"\r\n\r\n")
                m = re.search(rb"(?im)^content-length:\s*(\d+)", header)
                if sep and m and len(body) >= int(m.group(1)):
                    first = header.split(b"\r\n", 1)[0]
                    got = body[int(m.group(1)):]
                    break
        except socket.timeout:
            pass  # it waits for the body before it answers
        s.settimeout(10)
        try:
            s.sendall(then)
        except (BrokenPipeError, ConnectionResetError):
            return first, got  # closed after its answer: the body went nowhere
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return first, got


class BadInput(ApiCase):
    @classmethod
    def prepare(cls):
        api = cls.api
        api.wait_for(api.link_up)
        # A record of each kind for the paths that name one.
        cls.job = api.job({"kind": "checkin", "room": "101"})
        api.wait_job(cls.job["id"])

        def a_charge():
            items = api.get("/v1/charges?limit=1", expect=200).json()["items"]
            return items[0] if items else None
        a_charge.__name__ = "a charge"
        cls.charge = api.wait_for(a_charge, 60)
        cls.move = api.post("/v1/rooms/101/move", {"to": "102"}, expect=202).json()

        def move_finished():
            return api.get(f"/v1/moves/{cls.move['id']}", expect=200).json()["state"] != "running"
        move_finished.__name__ = "the move to finish"
        # Its jobs are queued one after another: the counts settle after it.
        api.wait_for(move_finished, 60)

    def setUp(self):
        self.before = self.api.stored()

    def tearDown(self):
        # Nothing stored, and still serving.
        self.assertEqual(self.api.stored(), self.before)
        self.api.get("/livez", token=None, expect=200)

    def operations(self, scope=None):
        """(method, concrete target, operation) of every operation the
        document describes that needs a token (of `scope` when given)."""
        values = {"id": None, "room": "101"}
        out = []
        for template, item in self.api.contract.doc["paths"].items():
            for method, op in item.items():
                if method not in ("get", "post", "delete", "put", "patch"):
                    continue
                needs = op.get("x-pbxhost-scope")
                if needs == "none" or (scope and needs != scope):
                    continue
                target = template
                if "{id}" in template:
                    record = self.move if "/moves/" in template else self.charge if "/charges/" in template else self.job
                    target = template.replace("{id}", str(record["id"]))
                target = target.replace("{room}", values["room"])
                out.append((method.upper(), target, op))
        self.assertGreaterEqual(len(out), 5)
        return out

    def body_of(self, target):
        if target == "/v1/jobs":
            return {"kind": "checkin", "room": "103"}
        if target.endswith("/move"):
            return {"to": "104"}
        return {"pms_ref": "FOLIO-9"}

    def send(self, method, target, op, **kw):
        if "requestBody" in op and "json_body" not in kw and "data" not in kw:
            kw["json_body"] = self.body_of(target)
        return self.api.call(method, target, **kw)

    # -- the token ---------------------------------------------------------
    def test_every_endpoint_refuses_a_missing_or_unknown_token_with_401(self):
        cases = [
            ("no token", dict(token=None)),
            ("an unknown token", dict(token=UNKNOWN_TOKEN)),
            ("a near miss of a real token", dict(token=self.api.tokens["read"][:-1] +
                                                 ("A" if self.api.tokens["read"][-1] != "A" else "B"))),
            ("an empty bearer", dict(token=None, headers={"Authorization": "Bearer "})),
            ("basic auth", dict(token=None, headers={"Authorization": "Basic YWRtaW46YWRtaW4="})),
            ("the token without Bearer", dict(token=None, headers={"Authorization": self.api.tokens["write"]})),
            ("the token in a cookie", dict(token=None, headers={"Cookie": "token=" + self.api.tokens["write"]})),
        ]
        for method, target, op in self.operations():
            for why, kw in cases:
                with self.subTest(method=method, target=target, why=why):
                    r = self.send(method, target, op, expect=401, **kw)
                    self.assertProblem(r, 401)
                    self.assertTrue(r.headers.get("WWW-Authenticate", "").startswith("Bearer"))
                    for token in self.api.tokens.values():
                        self.assertNotIn(token, r.text)
            with self.subTest(method=method, target=target, why="the token in the URL"):
                sep = "&" if "?" in target else "?"
                r = self.send(method, target + sep + "access_token=" + self.api.tokens["write"], op, token=None,
                              expect=401)
                self.assertProblem(r, 401)

    def test_a_read_token_on_every_write_is_403(self):
        for method, target, op in self.operations(scope="write"):
            with self.subTest(method=method, target=target):
                self.assertProblem(self.send(method, target, op, token="read", expect=403), 403)

    # -- the body ------------------------------------------------------------
    def test_every_body_refuses_what_is_not_one_small_json_object_of_its_fields(self):
        for method, target, op in self.operations():
            if "requestBody" not in op:
                continue
            body = self.body_of(target)
            cases = [
                ("oversize", 413, dict(data=json.dumps({**body, "pad": "x" * (70 * 1024)}).encode(),
                                       headers={"Content-Type": "application/json"})),
                ("malformed JSON", 400, dict(data=b'{"kind": "checkin", "room": ',
                                             headers={"Content-Type": "application/json"})),
                ("not an object", 400, dict(json_body=[body])),
                ("not UTF-8", 400, dict(data=b'{"pms_ref": "\xff\xfe"}', headers={"Content-Type": "application/json"})),
                ("an unknown field", 400, dict(json_body={**body, "colour": "red"})),
                ("text/plain", 415, dict(data=json.dumps(body).encode(), headers={"Content-Type": "text/plain"})),
                ("form-encoded", 415, dict(data=b"room=101", headers={"Content-Type": "application/x-www-form-urlencoded"})),
                ("no content type", 415, dict(data=json.dumps(body).encode())),
            ]
            for why, status, kw in cases:
                with self.subTest(method=method, target=target, why=why):
                    body_doc = self.assertProblem(self.send(method, target, op, token="write", **kw), status)
                    if why == "an unknown field":
                        self.assertEqual(body_doc.get("field"), "colour")

    def test_every_endpoint_refuses_an_oversize_or_non_json_body(self):
        """Also where the route reads no body: the limits hold for every
        request, before its handler."""
        for method, target, op in self.operations():
            token = "write" if op.get("x-pbxhost-scope") == "write" else "read"
            cases = [("oversize", 413, dict(data=b'{"pad": "' + b"x" * (70 * 1024) + b'"}',
                                            headers={"Content-Type": "application/json"})),
                     ("text/plain", 415, dict(data=b"hello", headers={"Content-Type": "text/plain"}))]
            for why, status, kw in cases:
                with self.subTest(method=method, target=target, why=why):
                    self.assertProblem(self.api.call(method, target, token=token, expect=status, **kw), status)

    def test_a_wrong_type_names_its_field(self):
        cases = [
            ("/v1/jobs", {"kind": "checkin", "room": 101}, "room"),
            ("/v1/jobs", {"kind": 1, "room": "101"}, "kind"),
            ("/v1/jobs", {"kind": "wakeup", "room": "101", "wakeup_at": 1700000000}, "wakeup_at"),
            ("/v1/jobs", {"kind": "checkin", "room": "101", "pms_ref": 5}, "pms_ref"),
            ("/v1/jobs", {"kind": "checkin", "room": None}, "room"),
            ("/v1/rooms/101/move", {"to": 102}, "to"),
            (f"/v1/charges/{self.charge['id']}/posted", {"pms_ref": ["F"]}, "pms_ref"),
        ]
        for target, body, field in cases:
            with self.subTest(target=target, body=body):
                self.assertProblem(self.api.post(target, body, expect=400), 400, field)

    def test_a_job_refused_for_its_values_is_422_naming_the_field(self):
        today = apitest.local_today()
        cases = [
            ({"kind": "checkin", "room": ""}, "room", (422,)),
            ({"kind": "checkin", "room": "1" * 64}, "room", (422,)),
            ({"kind": "checkin", "room": 'a"b'}, "room", (422,)),
            ({"kind": "checkin", "room": "a<b"}, "room", (422,)),
            ({"kind": "checkin", "room": "a&b"}, "room", (422,)),
            ({"kind": "checkin", "room": "r\u00e9"}, "room", (422,)),
            ({"kind": "checkin", "room": "tab\there"}, "room", (422,)),
            ({"kind": "wakeup", "room": "101", "wakeup_at": "2026-02-30T07:00"}, "wakeup_at", (422,)),
            ({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24T24:00"}, "wakeup_at", (422,)),
            ({"kind": "wakeup", "room": "101", "wakeup_at": today + "T00:00"}, "wakeup_at", (422,)),
            ({"kind": "wakeup", "room": "101", "wakeup_at": "2000-01-01T07:00"}, "wakeup_at", (422,)),
            ({"kind": "wakeup", "room": "101", "wakeup_at": "tomorrow"}, "wakeup_at", (400, 422)),
            ({"kind": "wakeup", "room": "101", "wakeup_at": "2026-12-24 07:30"}, "wakeup_at", (400, 422)),
            ({"kind": "wakeup", "room": "101"}, "wakeup_at", (400, 422)),
            ({"kind": "checkin", "room": "101", "wakeup_at": wakeup_in(30)}, "wakeup_at", (400, 422)),
            ({"kind": "reboot", "room": "101"}, "kind", (400, 422)),
            ({"room": "101"}, "kind", (400, 422)),
            ({"kind": "checkin"}, "room", (400, 422)),
            ({"kind": "checkin", "room": "101", "pms_ref": "x" * 129}, "pms_ref", (400, 422)),
        ]
        for body, field, statuses in cases:
            with self.subTest(body=body):
                r = self.api.post("/v1/jobs", body, expect=statuses)
                self.assertProblem(r, r.status_code, field)
        # Past the wake-up window of today: one minute ago is past.
        with self.subTest(body="a minute ago"):
            import datetime
            past = (datetime.datetime.now() - datetime.timedelta(minutes=1)).strftime("%Y-%m-%dT%H:%M")
            self.assertProblem(self.api.post("/v1/jobs", {"kind": "wakeup", "room": "101", "wakeup_at": past},
                                             expect=422), 422, "wakeup_at")

    def test_a_move_to_a_bad_room_or_itself_is_refused(self):
        for body, statuses in (({"to": ""}, (422,)), ({"to": 'x"y'}, (422,)), ({"to": "101"}, (409, 422)),
                               ({}, (400, 422))):
            with self.subTest(body=body):
                r = self.api.post("/v1/rooms/103/move" if body.get("to") != "101" else "/v1/rooms/101/move", body,
                                  expect=statuses)
                self.assertProblem(r, r.status_code)

    def test_a_bad_idempotency_key_is_refused(self):
        for key in ("k" * 256, "caf\u00e9".encode("utf-8").decode("latin-1"), "tab\tkey"):
            with self.subTest(key=key[:20]):
                r = self.api.post("/v1/jobs", {"kind": "checkin", "room": "105"}, headers={"Idempotency-Key": key},
                                  expect=(400, 422))
                self.assertProblem(r, r.status_code, "Idempotency-Key")

    # -- the query and the path --------------------------------------------
    def test_lists_refuse_a_huge_limit_a_negative_after_and_bad_filters(self):
        lists = ["/v1/jobs", "/v1/charges", "/v1/events"]
        bad = [("limit=1001", "limit"), ("limit=100000000000000000000", "limit"), ("limit=0", "limit"),
               ("limit=-1", "limit"), ("limit=ten", "limit"), ("limit=", "limit"), ("after=-1", "after"),
               ("after=1e3", "after"), ("after=99999999999999999999", "after")]
        for target in lists:
            for query, field in bad:
                with self.subTest(target=target, query=query):
                    self.assertProblem(self.api.get(f"{target}?{query}", expect=400), 400, field)
        # (A room filter takes any text: a row another program wrote may
        # hold a room pbxhost would refuse, and is found by it.)
        filters = [("/v1/jobs?state=finished", "state"),
                   ("/v1/charges?state=posted-twice", "state"), ("/v1/events?types=charge.deleted", "types"),
                   ("/v1/events/stream?after=-1", "after")]
        for target, field in filters:
            with self.subTest(target=target):
                r = self.api.get(target, expect=(400, 422))
                self.assertProblem(r, r.status_code, field)

    def test_bad_ids_and_unknown_records(self):
        cases = [("GET", "/v1/jobs/999999999", (404,)), ("DELETE", "/v1/jobs/999999999", (404,)),
                 ("GET", "/v1/jobs/abc", (400, 404)), ("GET", "/v1/jobs/-1", (400, 404)),
                 ("GET", "/v1/jobs/0", (400, 404)), ("GET", "/v1/jobs/1e3", (400, 404)),
                 ("GET", "/v1/jobs/99999999999999999999", (400, 404)),
                 ("POST", "/v1/charges/999999999/posted", (404,)), ("DELETE", "/v1/charges/999999999/posted", (404,)),
                 ("GET", "/v1/moves/999999999", (404,)), ("GET", "/v1/moves/x", (400, 404)),
                 ("GET", "/v1/rooms/%22quoted%22", (400, 404, 422)), ("GET", "/v1/rooms/" + "9" * 64, (400, 404, 422))]
        for method, target, statuses in cases:
            with self.subTest(method=method, target=target):
                body = {"pms_ref": "F"} if method == "POST" else None
                r = self.api.call(method, target, token="write", json_body=body, expect=statuses)
                self.assertProblem(r, r.status_code)

    def test_unknown_routes_are_404_and_wrong_methods_405_with_allow(self):
        for target in ("/v1/nothing", "/v1", "/v2/status", "/v1/jobs/1/2/3", "/v1/status/", "/metrics/x"):
            with self.subTest(target=target):
                self.assertProblem(self.api.get(target, token="write", expect=404), 404)
        for method, target, allowed in (("PUT", "/v1/jobs", {"GET", "POST"}), ("PATCH", "/v1/status", {"GET"}),
                                        ("DELETE", "/v1/charges", {"GET"}), ("POST", "/livez", {"GET"}),
                                        ("OPTIONS", "/v1/jobs/1", {"GET", "DELETE"})):
            with self.subTest(method=method, target=target):
                r = self.api.call(method, target, token="write", expect=405)
                self.assertProblem(r, 405)
                self.assertTrue(allowed <= {m.strip() for m in r.headers["Allow"].split(",")}, r.headers["Allow"])
        # A method HTTP does not define is one the route does not take
        # either: 405 with Allow, still as a problem document.
        with self.subTest(method="BREW"):
            r = self.api.call("BREW", "/v1/status", token="write", expect=405)
            self.assertProblem(r, 405)
            self.assertEqual(r.headers["Allow"], "GET")
        for method in ("BREW", "PROPFIND", "PUT"):
            with self.subTest(method=method, target="/v1/nothing"):
                self.assertProblem(self.api.call(method, "/v1/nothing", token="write", expect=404), 404)

    def test_a_malformed_escape_is_400_and_a_raw_request_gets_a_problem(self):
        host, port = self.api.base[len("http://"):].rsplit(":", 1)
        # Sent raw: an HTTP client library would mend the escape ("%25zz").
        for target in ("/v1/rooms/%zz", "/v1/rooms/abc%4", "/v1/jobs?room=%G1", "/v1/rooms/%"):
            with self.subTest(target=target):
                answer = raw_exchange(host, int(port), (
                    f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.api.tokens['read']}\r\n"
                    "Connection: close\r\n\r\n").encode())
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), head[:80])
                self.assertRegex(head, rb"(?im)^content-type: application/problem\+json")
                self.assertEqual(json.loads(body)["status"], 400)
        # Headers over 8 KiB: refused, the connection answered, not hung.
        big = (f"GET /v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.api.tokens['read']}\r\n"
               f"X-Pad: {'p' * 9000}\r\n\r\n").encode()
        answer = raw_exchange(host, int(port), big)
        self.assertRegex(answer.split(b"\r\n", 1)[0], rb"^HTTP/1\.1 4(00|31|13) ")
        # Garbage in place of a request line.
        answer = raw_exchange(host, int(port), b"\x16\x03\x01\x02\x00hello\r\n\r\n")
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 400"), answer[:80])

    def test_an_early_answer_to_a_request_with_a_body_leaves_its_connection_sound(self):
        """A request refused before its body was read (no token, no route,
        a wrong method or type) must not leave that body on a keep-alive
        connection to be read as the next request."""
        body = {"kind": "checkin", "room": "101", "pms_ref": "x" * 2000}
        oversize = {"kind": "checkin", "room": "101", "pms_ref": "x" * (100 * 1024)}
        cases = [("POST", "/v1/jobs", None, {}, 401, body), ("POST", "/v1/jobs", "read", {}, 403, body),
                 ("POST", "/v1/nothing", "write", {}, 404, body), ("PUT", "/v1/jobs", "write", {}, 405, body),
                 ("POST", "/v1/jobs", "write", {"Content-Type": "text/plain"}, 415, body),
                 ("POST", "/v1/jobs", "write", {}, 413, oversize)]
        # Each more than once: whether the body is still in flight when the
        # answer goes out is a matter of timing.
        for method, target, token, headers, status, sent in cases * 5:
            with self.subTest(method=method, target=target, status=status):
                session = self.api._requests.Session()
                try:
                    data = json.dumps(sent).encode()
                    self.api.call(method, target, token=token, data=data,
                                  headers={"Content-Type": "application/json", **headers}, expect=status,
                                  session=session)
                    for _ in range(2):
                        self.api.get("/v1/status", expect=200, session=session)
                finally:
                    session.close()

    def test_a_body_sent_after_an_early_answer_is_never_read_as_a_request(self):
        """The client sends the headers, gets the early answer (no token, no
        route, a wrong method or type, too large) or none within a second
        (the server waits for the body), then sends the body and its next
        request: the server must have closed the connection, or skip the
        body and answer that request."""
        host, port = self.api.base[len("http://"):].rsplit(":", 1)
        small = json.dumps({"kind": "checkin", "room": "101", "pms_ref": "x" * 2000}).encode()
        large = json.dumps({"kind": "checkin", "room": "101", "pms_ref": "x" * (100 * 1024)}).encode()
        cases = [("POST", "/v1/jobs", None, "application/json", small, 401),
                 ("POST", "/v1/jobs", "read", "application/json", small, 403),
                 ("POST", "/v1/nothing", "write", "application/json", small, 404),
                 ("PUT", "/v1/jobs", "write", "application/json", small, 405),
                 ("POST", "/v1/jobs", "write", "text/plain", small, 415),
                 ("POST", "/v1/jobs", "write", "application/json", large, 413)]
        for method, target, token, ctype, body, status in cases:
            with self.subTest(method=method, target=target, status=status):
                auth = f"Authorization: Bearer {self.api.tokens[token]}\r\n" if token else ""
                head = (f"{method} {target} HTTP/1.1\r\nHost: x\r\n{auth}Content-Type: {ctype}\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n").encode()
                first, rest = early_answer_then(host, int(port), head, body +
                                                b"GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if first is not None:
                    self.assertTrue(first.startswith(f"HTTP/1.1 {status} ".encode()), first)
                later = re.findall(rb"(?m)^HTTP/1\.1 (\d{3}) ", rest)
                code = f"{status}".encode()
                self.assertIn(later, ([], [b"200"]) if first is not None else ([code], [code, b"200"]),
                              f"after the early answer {first!r} the body was read as a request: {rest[:200]!r}")

    def test_no_answer_holds_a_token(self):
        r = self.api.get("/v1/status", token=UNKNOWN_TOKEN, expect=401)
        self.assertNotIn(UNKNOWN_TOKEN, r.text)
        # Nor does the run's output or the trace, after every request above.
        out = self.api.host_output()
        for token in self.api.tokens.values():
            self.assertNotIn(token, out)
            self.assertNotIn(token[4:], out)


if __name__ == "__main__":
    raise SystemExit("run it with apitest.py --build DIR --dir WORKDIR " + __name__)
