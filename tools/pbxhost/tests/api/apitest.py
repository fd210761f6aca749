"""The HTTP API's end-to-end harness: pbxsim and `pbxhost run --http` as
real processes on a temporary database, tokens made with `pbxhost token
add`, and a client whose every answer is checked against docs/openapi.json.

  apitest.py --build DIR --dir WORKDIR MODULE

runs the unittest module MODULE (test_*.py beside this file). Exit status:
0 passed, 1 failed, 77 skipped (a Python module the tests need is missing,
and CI is not "true": under CI=true a missing module fails).

What it guarantees:
- Every process started is stopped when its Api is closed (tests/e2e/rig.py
  stops them: SIGINT, then SIGKILL), and everything (database, both
  programs' output, the trace) stays in the work directory for a post-mortem.
- Api.call() checks each answer against the document: the operation of the
  request's path (percent-decoded, segment by segment, as the server routes
  it) and method must be described, the status must be one the operation
  lists, its required headers present, its content type one it names and a
  JSON body valid against the schema (Draft202012Validator with a resolver
  over the document's $refs). An unknown route's 404 and a known route's
  405 must be problem documents (a 405 with Allow). An answer that fails
  the contract fails the test that made the request, naming what is wrong.
- Waits are for conditions (wait_for), never fixed sleeps.
"""

import argparse
import atexit
import datetime
import importlib
import json
import os
import re
import socket
import sys
import threading
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
OPENAPI = os.path.join(REPO, "docs", "openapi.json")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import rig as e2e  # noqa: E402

SKIP = 77
NEEDED = ("jsonschema", "requests", "prometheus_client")
# Set by main() before the module's tests run.
BUILD = None
WORKDIR = None

# A token pbxhost never made, of the right shape.
UNKNOWN_TOKEN = "pbx_" + "A" * 43


def missing_modules():
    missing = []
    for name in NEEDED:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    return missing


class ContractError(AssertionError):
    pass


class Contract:
    """docs/openapi.json and the checks of an answer against it."""

    def __init__(self, path=OPENAPI):
        import jsonschema
        with open(path) as f:
            self.doc = json.load(f)
        self._jsonschema = jsonschema
        self.resolver = jsonschema.RefResolver.from_schema(self.doc)
        self.templates = []
        for template, item in self.doc["paths"].items():
            segments = template[1:].split("/") if template != "/" else []
            self.templates.append((template, segments, item))
        # Literal segments win over captures ("/v1/events/stream" over a
        # capture in that place).
        self.templates.sort(key=lambda t: [s.startswith("{") for s in t[1]])

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            pointer = node["$ref"]
            if not pointer.startswith("#/"):
                raise ContractError(f"{pointer} is not inside the document")
            node = self.doc
            for part in pointer[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def schema(self, name):
        return {"$ref": f"#/components/schemas/{name}"}

    def validate(self, schema, value, what):
        validator = self._jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        errors = sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path))
        if errors:
            lines = [f"{what}: {len(errors)} schema error(s):"]
            for e in errors[:5]:
                lines.append(f"  at /{'/'.join(str(p) for p in e.absolute_path)}: {e.message[:300]}")
            lines.append(f"  the value: {json.dumps(value)[:600]}")
            raise ContractError("\n".join(lines))

    def match(self, raw_path):
        """(template, path item, captures) of a raw request path, the
        segments percent-decoded; (None, None, None) when none fits."""
        path = raw_path.split("?", 1)[0]
        # "/v1/status/" is not "/v1/status": its last segment is empty.
        parts = path[1:].split("/") if path != "/" else []
        decoded = [urllib.parse.unquote(p, errors="strict") for p in parts]
        for template, segments, item in self.templates:
            if len(segments) != len(decoded):
                continue
            captures = {}
            for s, d in zip(segments, decoded):
                if s.startswith("{"):
                    if not d:
                        break
                    captures[s[1:-1]] = d
                elif s != d:
                    break
            else:
                return template, item, captures
        return None, None, None

    def operation(self, method, raw_path):
        template, item, _ = self.match(raw_path)
        if item is None:
            return None, None
        return template, item.get(method.lower())

    def check(self, method, raw_path, response, streamed=False):
        """Raises ContractError when the answer breaks the document."""
        what = f"{method} {raw_path} -> {response.status_code}"
        template, op = self.operation(method, raw_path)
        if template is None or op is None:
            # No such route (404) or no such method on it (405): a problem.
            if template is None and response.status_code != 404:
                raise ContractError(f"{what}: the path is in no route of the document, so 404 was due")
            # Any method, one HTTP does not define too (BREW).
            if template is not None and response.status_code != 405:
                raise ContractError(f"{what}: the document has no {method} here, so 405 was due")
            if response.status_code == 405 and not response.headers.get("Allow"):
                raise ContractError(f"{what}: a 405 without Allow")
            self.check_problem(response, what)
            return
        responses = op["responses"]
        declared = responses.get(str(response.status_code))
        if declared is None:
            raise ContractError(f"{what}: status {response.status_code} is not among those the document lists "
                                f"for {method.upper()} {template} ({', '.join(sorted(responses))}); "
                                f"body: {response.text[:300] if not streamed else '(stream)'}")
        declared = self.deref(declared)
        for name, header in declared.get("headers", {}).items():
            header = self.deref(header)
            if name not in response.headers:
                if header.get("required"):
                    raise ContractError(f"{what}: the header {name} is missing")
                continue
            if "schema" in header:
                self.validate(header["schema"], response.headers[name], f"{what}: the header {name}")
        content = declared.get("content")
        if not content:
            return
        ctype = response.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if ctype not in content:
            raise ContractError(f"{what}: Content-Type {ctype!r}, the document names {sorted(content)}")
        if streamed or "json" not in ctype:
            return
        try:
            body = response.json()
        except ValueError as e:
            raise ContractError(f"{what}: the body is no JSON ({e}): {response.text[:200]!r}")
        self.validate(content[ctype]["schema"], body, what)
        if ctype == "application/problem+json" and body.get("status") != response.status_code:
            raise ContractError(f"{what}: the problem says status {body.get('status')}")

    def check_problem(self, response, what):
        ctype = response.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if ctype != "application/problem+json":
            raise ContractError(f"{what}: Content-Type {ctype!r}, not application/problem+json: {response.text[:200]!r}")
        try:
            body = response.json()
        except ValueError as e:
            raise ContractError(f"{what}: the problem is no JSON ({e})")
        self.validate(self.schema("Problem"), body, what)
        if body.get("status") != response.status_code:
            raise ContractError(f"{what}: the problem says status {body.get('status')}")


_contract = None


def contract():
    global _contract
    if _contract is None:
        _contract = Contract()
    return _contract


def quote_room(room):
    """A room as one path segment (RFC 3986: everything but unreserved
    characters percent-encoded)."""
    return urllib.parse.quote(room, safe="")


def wakeup_in(minutes):
    """A wake-up time `minutes` or more from now, as the API takes it."""
    day, hhmm = e2e.local_in(minutes)
    return f"{day}T{hhmm}"


def local_today():
    return datetime.date.today().isoformat()


class Api:
    """pbxsim and `pbxhost run --http 127.0.0.1:0` on a database of their
    own in `workdir`, a read and a write token made before the run."""

    def __init__(self, workdir, sim_args=None, host_args=(), build=None):
        import requests
        self._requests = requests
        self.rig = e2e.Rig(build or BUILD, workdir, trace_name="api")
        self.sim_args = sim_args if sim_args is not None else [
            "--rooms", "101-140", "--checked-in", "121-130", "--charge-every", "0.5", "--status-every", "2",
            "--keepalive-every", "20"]
        self.host_args = list(host_args)
        self.tokens = {}
        self.base = None
        self.session = requests.Session()
        self.contract = contract()

    # -- starting and stopping -------------------------------------------
    def start(self):
        self.tokens["read"] = self.token_add("api-read", "read")
        self.tokens["write"] = self.token_add("api-write", "write")
        self.rig.start_sim(self.sim_args)
        self.rig.start_host(extra=["--http", "127.0.0.1:0", *self.host_args])
        self.base = "http://" + self.wait_http_line()
        return self

    def token_add(self, name, scope):
        r = self.rig.pbxhost_cmd("token", "add", name, "--scope", scope)
        token = r.stdout.strip()
        if not re.fullmatch(r"pbx_[A-Za-z0-9_-]{43}", token):
            raise e2e.RigError(f"token add printed {r.stdout!r}")
        return token

    def wait_http_line(self, seconds=30):
        """ADDR:PORT from run's "http ADDR:PORT" line."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                with open(self.rig.host_out) as f:
                    for line in f:
                        if line.startswith("http "):
                            return line.split(" ", 1)[1].strip()
            except FileNotFoundError:
                pass
            if self.rig.host.poll() is not None:
                break
            time.sleep(0.05)
        raise e2e.RigError(f"pbxhost run printed no 'http ADDR:PORT' line (exit {self.rig.host.poll()}); "
                           f"see {self.rig.host_out}: {self.host_output()[-800:]}")

    def host_output(self):
        try:
            with open(self.rig.host_out, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop_sim(self):
        """Stops pbxsim alone; the run keeps serving."""
        self.rig.sim_exit = self.rig._stop(self.rig.sim, 20)
        self.rig._drain.wait(10)

    def close(self):
        """Stops both programs; again, it does nothing."""
        self.session.close()
        self.rig.close()

    # -- requests ----------------------------------------------------------
    def url(self, target):
        return self.base + target

    def auth(self, token):
        """Headers for `token`: "read", "write", None (no header) or a
        literal token."""
        if token is None:
            return {}
        return {"Authorization": "Bearer " + self.tokens.get(token, token)}

    def call(self, method, target, token="read", json_body=None, data=None, headers=None, expect=None,
             stream=False, timeout=30, session=None, check=True):
        """One request to the raw target (sent as given, not re-encoded);
        the answer checked against the document (unless `check` is false:
        a refused peer's 403 comes before any route), and against `expect`
        (a status or a collection of statuses) when given."""
        all_headers = self.auth(token)
        if json_body is not None:
            data = json.dumps(json_body).encode()
            all_headers["Content-Type"] = "application/json"
        if headers:
            all_headers.update(headers)
        prepared = self._requests.Request(method, self.url("/"), headers=all_headers, data=data).prepare()
        prepared.url = self.url(target)  # exactly as given: the server decodes it
        response = (session or self.session).send(prepared, stream=stream, timeout=timeout)
        what = f"{method} {target} -> {response.status_code}"
        if expect is not None:
            wanted = {expect} if isinstance(expect, int) else set(expect)
            if response.status_code not in wanted:
                body = "(stream)" if stream else response.text[:500]
                raise AssertionError(f"{what}, expected {sorted(wanted)}: {body}")
        if check:
            self.contract.check(method, target, response, streamed=stream)
        return response

    def get(self, target, **kw):
        return self.call("GET", target, **kw)

    def post(self, target, body, token="write", **kw):
        return self.call("POST", target, token=token, json_body=body, **kw)

    def delete(self, target, token="write", **kw):
        return self.call("DELETE", target, token=token, **kw)

    # -- the database --------------------------------------------------------
    def rows(self, sql, args=()):
        return self.rig.db_rows(sql, args)

    def count(self, sql, args=()):
        return self.rows(sql, args)[0]["n"]

    def stored(self):
        """What a refused request must leave alone: counts of the rows an
        API request can add or change."""
        return {
            "jobs": self.count("SELECT count(*) AS n FROM jobs"),
            "jobs_cancelled": self.count("SELECT count(*) AS n FROM jobs WHERE state = 'cancelled'"),
            "posted": self.count("SELECT count(*) AS n FROM charges WHERE posted_unix IS NOT NULL"),
            "moves": self.count("SELECT count(*) AS n FROM moves"),
            "idempotency": self.count("SELECT count(*) AS n FROM idempotency"),
            "tokens": self.count("SELECT count(*) AS n FROM tokens"),
        }

    # -- waiting -------------------------------------------------------------
    def wait_for(self, what, seconds=30, poll=0.05):
        """Waits until what() gives a true value and returns it; fails the
        test after `seconds`, or at once when pbxhost died."""
        end = time.monotonic() + seconds
        while True:
            value = what()
            if value:
                return value
            if self.rig.host.poll() is not None:
                raise AssertionError(f"pbxhost run exited {self.rig.host.poll()}: {self.host_output()[-800:]}")
            if time.monotonic() > end:
                raise AssertionError(f"waited {seconds} s in vain for {getattr(what, '__name__', what)}")
            time.sleep(poll)

    def link_up(self):
        return self.get("/v1/status", expect=200).json()["link"]["state"] == "up"

    def job(self, body, **kw):
        """POSTs a job, which must be accepted; the job."""
        return self.post("/v1/jobs", body, expect=202, **kw).json()

    def job_state(self, job_id):
        return self.get(f"/v1/jobs/{job_id}", expect=200).json()["state"]

    def wait_job(self, job_id, states=("confirmed", "refused", "unconfirmed", "cancelled"), seconds=30):
        def finished():
            state = self.job_state(job_id)
            return state if state in states else None
        finished.__name__ = f"job {job_id} to reach {'/'.join(states)}"
        return self.wait_for(finished, seconds)

    def events(self, after=0, types=None, limit=1000):
        target = f"/v1/events?after={after}&limit={limit}"
        if types:
            target += "&types=" + ",".join(types)
        return self.get(target, expect=200).json()

    def all_events(self, types=None):
        items, after = [], 0
        while True:
            page = self.events(after, types)
            if not page["items"]:
                return items
            items += page["items"]
            after = page["next"]


class EventStream:
    """A client of GET /v1/events/stream reading Server-Sent Events in a
    thread of its own: each event's id, type and data, in order."""

    def __init__(self, api, after=None, last_event_id=None, types=None, token="read"):
        target = "/v1/events/stream"
        query = []
        if after is not None:
            query.append(f"after={after}")
        if types:
            query.append("types=" + ",".join(types))
        if query:
            target += "?" + "&".join(query)
        headers = {"Accept": "text/event-stream"}
        if last_event_id is not None:
            headers["Last-Event-ID"] = str(last_event_id)
        self.api = api
        self.session = api._requests.Session()
        self.response = api.call("GET", target, token=token, headers=headers, stream=True, expect=200,
                                 session=self.session, timeout=(10, 60))
        self.events = []
        self.comments = 0
        self.faults = []
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fields = {}
        try:
            for raw in self.response.iter_lines(chunk_size=1024):
                line = raw.decode("utf-8")
                if line == "":
                    if "data" in fields:
                        self._dispatch(fields)
                    fields = {}
                    continue
                if line.startswith(":"):
                    with self.lock:
                        self.comments += 1
                    continue
                name, _, value = line.partition(":")
                if value.startswith(" "):
                    value = value[1:]
                if name == "data" and "data" in fields:
                    fields["data"] += "\n" + value
                else:
                    fields[name] = value
        except Exception as e:  # the connection closed under us
            if not self.closed:
                with self.lock:
                    self.faults.append(f"the stream broke: {e!r}")

    def _dispatch(self, fields):
        try:
            event = json.loads(fields["data"])
            self.api.contract.validate(self.api.contract.schema("Event"), event, "a streamed event")
            if str(event.get("seq")) != fields.get("id"):
                raise ContractError(f"id: {fields.get('id')} but seq {event.get('seq')}")
            if event.get("type") != fields.get("event"):
                raise ContractError(f"event: {fields.get('event')} but type {event.get('type')}")
        except (ValueError, ContractError) as e:
            with self.lock:
                self.faults.append(str(e))
            return
        with self.lock:
            self.events.append(event)

    def seqs(self):
        with self.lock:
            return [e["seq"] for e in self.events]

    def close(self):
        """Ends the connection at once: the reader may be blocked in a read
        that only the next event or keep-alive would end, so its socket is
        shut down under it."""
        self.closed = True
        connection = getattr(self.response.raw, "_connection", None)
        sock = getattr(connection, "sock", None)
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            self.response.close()
        finally:
            self.session.close()
        self.thread.join(10)
        if self.thread.is_alive():
            raise AssertionError("the stream's reader did not stop")


# Every Api started, closed at exit whatever happened (unittest calls no
# tearDownClass when setUpClass fails).
_started = []
atexit.register(lambda: [api.close() for api in _started])


class ApiCase(unittest.TestCase):
    """A test class sharing one running Api; SIM_ARGS and HOST_ARGS choose
    how it runs, prepare() what the class needs before its tests."""

    SIM_ARGS = None
    HOST_ARGS = ()
    api = None

    @classmethod
    def setUpClass(cls):
        cls.api = Api(os.path.join(WORKDIR, cls.__name__), sim_args=cls.SIM_ARGS, host_args=cls.HOST_ARGS)
        _started.append(cls.api)
        try:
            cls.api.start()
            cls.prepare()
        except BaseException:
            cls.api.close()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        if cls.api is not None:
            cls.api.close()
            exit_status = cls.api.rig.host_exit
            if exit_status not in (0, None):
                raise AssertionError(f"pbxhost run exited {exit_status}; see {cls.api.rig.host_out}")

    def assertProblem(self, response, status, field=None):
        """One problem document of `status`, naming `field` when given."""
        self.assertEqual(response.status_code, status, response.text[:300])
        self.assertEqual(response.headers.get("Content-Type", "").split(";")[0], "application/problem+json")
        body = response.json()
        self.api.contract.validate(self.api.contract.schema("Problem"), body, "the problem")
        self.assertEqual(body["status"], status)
        if field is not None:
            self.assertEqual(body.get("field"), field, body)
        return body


def raw_exchange(host, port, data, timeout=10):
    """Sends bytes on a new connection and reads until the peer closes or
    a first response with Content-Length is in; the bytes read. The
    time-out only guards against a hang."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the peer answered and closed before taking it all
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
            head, sep, body = got.partition(b"\r\n\r\n")
            if sep:
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                if m and len(body) >= int(m.group(1)):
                    break
        return got


def main():
    global BUILD, WORKDIR
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("module")
    args = parser.parse_args()
    missing = missing_modules()
    if missing:
        line = f"the Python modules {', '.join(missing)} are missing from {sys.executable} (scripts/deps.sh test installs them)"
        if os.environ.get("CI") == "true":
            print("failed: " + line)
            return 1
        print("skipped: " + line)
        return SKIP
    sim = os.path.join(args.build, "tools", "pbxsim", "pbxsim")
    if not os.path.exists(sim):
        line = f"{sim} is not built (it needs libpugixml-dev: scripts/deps.sh installs it)"
        if os.environ.get("CI") == "true":
            print("failed: " + line)
            return 1
        print("skipped: " + line)
        return SKIP
    # The test modules `import apitest`: this module, not a second copy.
    sys.modules["apitest"] = sys.modules[__name__]
    BUILD = os.path.abspath(args.build)
    WORKDIR = os.path.abspath(args.dir)
    os.makedirs(WORKDIR, exist_ok=True)
    sys.path.insert(0, HERE)
    module = importlib.import_module(args.module)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
