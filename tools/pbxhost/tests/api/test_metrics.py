"""GET /metrics read by a real parser (Debian's prometheus_client): the
content type of the text format 0.0.4, every family with its type, and
figures that match what the run did: the link up, records counted from the
events since the run started, jobs by kind and state as the database holds
them, the duration histogram's buckets cumulative up to its count, the
requests by route and status, the streams open, the last charge's time,
and, with a link that pbxsim keeps dropping, the reconnects."""

import time

from apitest import ApiCase, EventStream

FAMILIES = {
    # family name as the parser gives it (a counter's without _total): type
    "pbxhost_link_up": "gauge",
    "pbxhost_alarm": "gauge",
    "pbxhost_jobs_total": "gauge",
    "pbxhost_job_duration_seconds": "histogram",
    "pbxhost_records": "counter",
    "pbxhost_link_reconnects": "counter",
    "pbxhost_http_requests": "counter",
    "pbxhost_http_refused_peers": "counter",
    "pbxhost_event_stream_clients": "gauge",
    "pbxhost_last_charge_timestamp_seconds": "gauge",
}


class Scrape:
    """One GET /metrics, parsed."""

    def __init__(self, api, token="read"):
        from prometheus_client.parser import text_string_to_metric_families
        response = api.get("/metrics", token=token, expect=200)
        self.content_type = response.headers.get("Content-Type", "")
        self.families = {f.name: f for f in text_string_to_metric_families(response.text)}

    def value(self, sample_name, **labels):
        """The value of the one sample with exactly these labels; None when
        there is none."""
        for family in self.families.values():
            for s in family.samples:
                if s.name == sample_name and s.labels == labels:
                    return s.value
        return None

    def samples(self, sample_name):
        return [s for f in self.families.values() for s in f.samples if s.name == sample_name]


class Metrics(ApiCase):
    def scrape(self):
        return Scrape(self.api)

    def test_the_text_format_with_every_family_typed(self):
        scrape = self.scrape()
        self.assertEqual(scrape.content_type.replace(" ", "").lower(), "text/plain;version=0.0.4;charset=utf-8")
        for name, kind in FAMILIES.items():
            with self.subTest(family=name):
                self.assertIn(name, scrape.families)
                self.assertEqual(scrape.families[name].type, kind)
                self.assertTrue(scrape.families[name].documentation, "a family without HELP")

    def test_metrics_need_a_token(self):
        self.assertEqual(self.api.get("/metrics", token=None, expect=401).status_code, 401)
        self.assertEqual(self.api.get("/metrics", token="pbx_" + "B" * 43, expect=401).status_code, 401)

    def test_the_link_and_the_records_the_run_stored(self):
        self.api.wait_for(self.api.link_up)
        self.api.wait_for(lambda: self.scrape().value("pbxhost_link_up") == 1.0)
        # pbxsim sends a charge every half second: they are counted as the
        # feed sees their events.
        charges = self.api.count("SELECT count(*) AS n FROM charges")

        def counted():
            return (self.scrape().value("pbxhost_records_total", type="charge") or 0) >= max(charges, 1)
        counted.__name__ = "pbxhost_records_total{type=charge} to count the charges stored"
        self.api.wait_for(counted)
        scrape = self.scrape()
        stored = self.api.count("SELECT count(*) AS n FROM charges")
        # Counted since the run started, from events: never more than stored.
        self.assertLessEqual(scrape.value("pbxhost_records_total", type="charge"), stored)
        for record in ("room_status", "wakeup_event"):
            self.assertIsNotNone(scrape.value("pbxhost_records_total", type=record), record)
        last = self.api.rows("SELECT received_unix FROM charges ORDER BY id DESC LIMIT 1")[0]["received_unix"]
        self.assertGreaterEqual(scrape.value("pbxhost_last_charge_timestamp_seconds"), last)
        self.assertLess(abs(scrape.value("pbxhost_last_charge_timestamp_seconds") - time.time()), 600)
        self.assertEqual(scrape.value("pbxhost_alarm"), 0.0)

    def test_jobs_by_kind_and_state_and_their_durations(self):
        self.api.wait_for(self.api.link_up)
        ids = [self.api.job({"kind": "checkin", "room": room})["id"] for room in ("131", "132")]
        for i in ids:
            self.api.wait_job(i)
        scrape = self.scrape()
        stored = self.api.rows("SELECT kind, state, count(*) AS n FROM jobs GROUP BY kind, state")
        for row in stored:
            with self.subTest(**row):
                self.assertEqual(scrape.value("pbxhost_jobs_total", kind=row["kind"], state=row["state"]), row["n"])
        self.assertEqual(scrape.value("pbxhost_jobs_total", kind="cancel-wakeup", state="refused") or 0,
                         sum(r["n"] for r in stored if (r["kind"], r["state"]) == ("cancel-wakeup", "refused")))
        buckets = scrape.samples("pbxhost_job_duration_seconds_bucket")
        bounds = [float(s.labels["le"]) for s in buckets]
        self.assertEqual(bounds, [0.5, 1, 2, 5, 10, 30, 60, 300, float("inf")])
        counts = [s.value for s in buckets]
        self.assertEqual(counts, sorted(counts), "the buckets are not cumulative")
        finished = self.api.count("SELECT count(*) AS n FROM jobs WHERE state IN ('confirmed', 'refused', "
                                  "'unconfirmed') AND EXISTS (SELECT 1 FROM job_attempts a WHERE a.job_id = jobs.id "
                                  "AND a.state = 'done')")
        self.assertEqual(counts[-1], finished)
        self.assertEqual(scrape.value("pbxhost_job_duration_seconds_count"), finished)
        self.assertGreaterEqual(finished, 2)
        self.assertGreaterEqual(scrape.value("pbxhost_job_duration_seconds_sum"), 0)

    def test_requests_are_counted_by_route_pattern_and_status(self):
        before = self.scrape().value("pbxhost_http_requests_total", route="/v1/jobs/{id}", code="404") or 0
        self.api.get("/v1/jobs/999999", expect=404)
        self.api.get("/v1/jobs/999998", expect=404)
        after = self.scrape()
        self.assertEqual(after.value("pbxhost_http_requests_total", route="/v1/jobs/{id}", code="404"), before + 2)
        routes = {s.labels["route"] for s in after.samples("pbxhost_http_requests_total")}
        self.assertNotIn("/v1/jobs/999999", routes, "a raw path as a label: the label set is unbounded")
        self.assertIn("/metrics", routes)

    def test_open_streams_are_counted(self):
        base = self.scrape().value("pbxhost_event_stream_clients")
        streams = [EventStream(self.api) for _ in range(2)]
        try:
            self.api.wait_for(lambda: self.scrape().value("pbxhost_event_stream_clients") == base + 2)
        finally:
            for s in streams:
                s.close()
        # The server notices a client gone when it next writes to it (an
        # event or the keep-alive): charges come every half second.
        self.api.wait_for(lambda: self.scrape().value("pbxhost_event_stream_clients") == base)


class Reconnects(ApiCase):
    """pbxsim closes the connection two seconds after each opening."""

    SIM_ARGS = ["--rooms", "101-110", "--charge-every", "0.5", "--keepalive-every", "20", "--drop-every", "2"]

    def test_each_link_up_after_a_drop_is_a_reconnect(self):
        def reconnected():
            return (Scrape(self.api).value("pbxhost_link_reconnects_total") or 0) >= 2
        reconnected.__name__ = "pbxhost_link_reconnects_total to reach 2"
        self.api.wait_for(reconnected, seconds=60)
        ups = self.api.count("SELECT count(*) AS n FROM link_events WHERE event = 'connected'")
        self.assertLessEqual(Scrape(self.api).value("pbxhost_link_reconnects_total"), ups - 1,
                             "more reconnects than the link came up again")


if __name__ == "__main__":
    raise SystemExit("run it with apitest.py --build DIR --dir WORKDIR " + __name__)
