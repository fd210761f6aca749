"""The run's HTTPS and its allowed peers, end to end: `run --http` with
--tls-cert and --tls-key serves the API over TLS to a client that checks
the certificate (and refuses plain HTTP on that port), every answer still
checked against docs/openapi.json; a run whose --http-allow leaves out
loopback answers our loopback requests 403, probes included, before any
token is looked at."""

import os
import shutil
import subprocess
import unittest

from apitest import ApiCase


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key (PEM), made with
    the openssl command; their paths."""
    if shutil.which("openssl") is None:
        line = "the openssl command is missing (scripts/deps.sh test installs it)"
        if os.environ.get("CI") == "true":
            raise AssertionError(line)
        raise unittest.SkipTest(line)
    cert, key = os.path.join(directory, "api.crt"), os.path.join(directory, "api.key")
    os.makedirs(directory, exist_ok=True)
    done = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", key, "-out", cert], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"openssl could not make a certificate: {done.stderr.strip()}")
    return cert, key


class Https(ApiCase):
    @classmethod
    def setUpClass(cls):
        import apitest
        cls.cert, key = make_certificate(os.path.join(apitest.WORKDIR, "certificate"))
        cls.HOST_ARGS = ("--tls-cert", cls.cert, "--tls-key", key)
        super().setUpClass()

    @classmethod
    def prepare(cls):
        cls.plain = cls.api.base
        cls.api.base = cls.api.base.replace("http://", "https://", 1)
        cls.api.session.verify = cls.cert

    def test_the_api_is_served_over_tls_to_a_client_that_checks_the_certificate(self):
        self.assertEqual(self.api.get("/livez", token=None, expect=200).json(), {"status": "ok"})
        self.api.wait_for(self.api.link_up)
        job = self.api.job({"kind": "checkin", "room": "101"})
        self.assertEqual(self.api.wait_job(job["id"]), "confirmed")
        self.assertProblem(self.api.get("/v1/status", token=None, expect=401), 401)

    def test_a_client_that_does_not_trust_the_certificate_is_refused_the_handshake(self):
        session = self.api._requests.Session()
        session.verify = True  # the system's authorities, which never signed it
        try:
            with self.assertRaises(self.api._requests.exceptions.SSLError):
                session.get(self.api.url("/livez"), timeout=10)
        finally:
            session.close()
        # And the server serves on.
        self.api.get("/livez", token=None, expect=200)

    def test_plain_http_on_the_tls_port_gets_no_answer_in_the_clear(self):
        session = self.api._requests.Session()
        try:
            try:
                r = session.get(self.plain + "/livez", timeout=10)
            except self.api._requests.exceptions.ConnectionError:
                r = None
            # Either the connection is dropped or the answer is not the API's.
            self.assertTrue(r is None or r.status_code == 400, r and r.text[:100])
        finally:
            session.close()
        self.api.get("/livez", token=None, expect=200)


class PeersNotAllowed(ApiCase):
    # Only a documentation network: our own loopback is not among them.
    HOST_ARGS = ("--http-allow", "192.0.2.0/24,2001:db8::/32")

    def test_every_request_from_a_peer_not_allowed_is_403_before_its_token(self):
        for target, token in (("/livez", None), ("/readyz", None), ("/v1/status", "read"), ("/metrics", "read"),
                              ("/v1/nothing", "read"), ("/", None)):
            with self.subTest(target=target):
                r = self.api.call("GET", target, token=token, check=False)
                self.assertProblem(r, 403)
        r = self.api.call("POST", "/v1/jobs", token="write", json_body={"kind": "checkin", "room": "101"},
                          check=False)
        self.assertProblem(r, 403)
        self.assertEqual(self.api.count("SELECT count(*) AS n FROM jobs"), 0)


if __name__ == "__main__":
    raise SystemExit("run it with apitest.py --build DIR --dir WORKDIR " + __name__)
