"""The happy path of every endpoint against a running pbxhost and pbxsim,
each answer checked against docs/openapi.json by the harness: the probes,
the status, jobs (queued, confirmed, listed, filtered, cancelled or not),
idempotent POSTs, charges as a ledger (paged, posted, unposted), rooms (a
room holding '/', '?', '#', '%' and a space), a room move, the event log,
the metrics through a real Prometheus parser, the document itself and the
status page."""

import decimal
import json
import threading

import apitest
from apitest import ApiCase, quote_room, wakeup_in



def shortest(value):
    """The shortest plain decimal text that reads back as `value`."""
    text = format(decimal.Decimal(repr(value)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


class Probes(ApiCase):
    def test_livez_and_readyz_answer_without_a_token(self):
        self.assertEqual(self.api.get("/livez", token=None, expect=200).json(), {"status": "ok"})
        self.api.wait_for(self.api.link_up)
        self.assertEqual(self.api.get("/readyz", token=None, expect=200).json(), {"database": "ok", "link": "up"})

    def test_the_served_document_is_docs_openapi_json(self):
        served = self.api.get("/v1/openapi.json", expect=200).json()
        self.assertEqual(served, self.api.contract.doc)

    def test_status_names_the_run_the_driver_the_link_and_the_database(self):
        self.api.wait_for(self.api.link_up)
        status = self.api.get("/v1/status", expect=200).json()
        self.assertTrue(status["version"])
        self.assertEqual(status["database"], self.api.rig.db)
        self.assertTrue(status["driver"]["path"].endswith(".so") or ".so." in status["driver"]["path"],
                        status["driver"])
        self.assertTrue(status["driver"]["soname"].startswith("libpbxlink.so"), status["driver"])
        self.assertEqual(status["link"]["state"], "up")
        self.assertEqual(status["link"]["kind"], "connect")
        self.assertEqual(status["link"]["endpoint"], self.api.rig.sim_link[1])
        self.assertIsNotNone(status["link"]["since"])
        self.assertEqual(status["run"]["pid"], self.api.rig.host.pid)
        self.assertFalse(status["alarm"])
        # The queue by state, as the table has it (this class queues none).
        for state, n in status["jobs"].items():
            self.assertEqual(n, self.api.count("SELECT count(*) AS n FROM jobs WHERE state = ?", (state,)), state)

    def test_the_status_page_is_served_with_its_policy(self):
        page = self.api.get("/", token=None, expect=200)
        self.assertIn("default-src 'self'", page.headers.get("Content-Security-Policy", ""))
        self.assertIn("<html", page.text.lower())
        for asset in ("/app.js", "/style.css"):
            self.assertTrue(self.api.get(asset, token=None, expect=200).text)


class Tokens(ApiCase):
    def listed(self):
        out = self.api.rig.pbxhost_cmd("token", "list", "--json").stdout
        return {t["name"]: t for t in json.loads(out)}

    def test_a_token_added_while_running_works_and_is_refused_once_revoked(self):
        token = self.api.token_add("late", "read")
        self.api.get("/v1/status", token=token, expect=200)
        self.api.rig.pbxhost_cmd("token", "revoke", "late")
        self.assertProblem(self.api.get("/v1/status", token=token, expect=401), 401)

    def test_a_tokens_last_use_is_stored_once_and_not_at_every_request(self):
        token = self.api.token_add("counted", "read")
        self.assertIsNone(self.listed()["counted"]["last_used_at"])
        self.api.get("/v1/status", token=token, expect=200)

        def used():
            return self.listed()["counted"]["last_used_at"]
        used.__name__ = "the token's last use to be stored"
        first = self.api.wait_for(used, 10)
        for _ in range(5):
            self.api.get("/v1/jobs", token=token, expect=200)
        # Within the minute, not written again (it would say a later second).
        self.assertEqual(self.listed()["counted"]["last_used_at"], first)

    def test_an_idempotency_key_belongs_to_the_token_that_used_it(self):
        other = self.api.token_add("other-pms", "write")
        body = {"kind": "checkin", "room": "109"}
        key = {"Idempotency-Key": "shared-key"}
        mine = self.api.post("/v1/jobs", body, headers=key, expect=202).json()
        theirs = self.api.post("/v1/jobs", body, token=other, headers=key, expect=202).json()
        self.assertNotEqual(mine["id"], theirs["id"])
        again = self.api.post("/v1/jobs", body, token=other, headers=key, expect=202).json()
        self.assertEqual(again["id"], theirs["id"])


class Jobs(ApiCase):
    def test_a_posted_job_is_stored_named_by_location_and_confirmed(self):
        self.api.wait_for(self.api.link_up)
        r = self.api.post("/v1/jobs", {"kind": "checkin", "room": "101", "pms_ref": "RES-1"}, expect=202)
        job = r.json()
        self.assertEqual(r.headers["Location"], f"/v1/jobs/{job['id']}")
        self.assertEqual((job["kind"], job["room"], job["pms_ref"]), ("checkin", "101", "RES-1"))
        self.assertIsNone(job["wakeup_at"])
        # On disk before the 202: the table has it.
        row = self.api.rows("SELECT kind, room, pms_ref FROM jobs WHERE id = ?", (job["id"],))
        self.assertEqual(row, [{"kind": "checkin", "room": "101", "pms_ref": "RES-1"}])
        self.assertEqual(self.api.wait_job(job["id"]), "confirmed")
        detail = self.api.get(r.headers["Location"], expect=200).json()
        self.assertGreaterEqual(detail["attempts"], 1)
        self.assertIsNotNone(detail["finished_at"])
        self.assertFalse(detail["in_flight"])
        self.assertEqual(detail["history"][-1]["outcome"], "confirmed")
        self.assertEqual(detail["history"][-1]["state"], "done")

    def test_a_wakeup_keeps_its_local_time(self):
        at = wakeup_in(30)
        job = self.api.job({"kind": "wakeup", "room": "102", "wakeup_at": at})
        self.assertEqual(job["wakeup_at"], at)
        self.assertEqual(self.api.get(f"/v1/jobs/{job['id']}", expect=200).json()["wakeup_at"], at)

    def test_jobs_are_listed_in_id_order_filtered_and_paged(self):
        ids = [self.api.job({"kind": k, "room": "103"})["id"] for k in ("checkin", "disable", "enable")]
        other = self.api.job({"kind": "checkin", "room": "104"})["id"]
        page = self.api.get("/v1/jobs?room=103&limit=1000", expect=200).json()
        listed = [j["id"] for j in page["items"]]
        self.assertEqual(listed, sorted(listed))
        self.assertTrue(set(ids) <= set(listed))
        self.assertNotIn(other, listed)
        self.assertTrue(all(j["room"] == "103" for j in page["items"]))
        self.assertEqual(page["next"], listed[-1])
        # Paged two at a time: every job once, in order.
        seen, after = [], 0
        while True:
            page = self.api.get(f"/v1/jobs?after={after}&limit=2", expect=200).json()
            if not page["items"]:
                self.assertEqual(page["next"], after)
                break
            self.assertLessEqual(len(page["items"]), 2)
            seen += [j["id"] for j in page["items"]]
            after = page["next"]
        self.assertEqual(seen, sorted(set(seen)))
        self.assertTrue(set(ids + [other]) <= set(seen))
        for state in ("confirmed", "pending"):
            for j in self.api.get(f"/v1/jobs?state={state}&limit=1000", expect=200).json()["items"]:
                self.assertEqual(j["state"], state)

    def test_a_finished_job_cannot_be_cancelled(self):
        self.api.wait_for(self.api.link_up)
        job = self.api.job({"kind": "checkin", "room": "105"})
        self.api.wait_job(job["id"])
        self.api.delete(f"/v1/jobs/{job['id']}", expect=409)
        self.assertEqual(self.api.job_state(job["id"]), "confirmed")

    def test_an_idempotent_post_is_answered_again_and_creates_one_job(self):
        body = {"kind": "checkin", "room": "106", "pms_ref": "RES-6"}
        key = {"Idempotency-Key": "check-in 106 / stay 6"}
        before = self.api.count("SELECT count(*) AS n FROM jobs")
        first = self.api.post("/v1/jobs", body, headers=key, expect=202)
        # The same body, its keys in another order, is the same body.
        again = self.api.call("POST", "/v1/jobs", token="write", headers={**key, "Content-Type": "application/json"},
                              data=json.dumps(dict(reversed(list(body.items())))).encode(), expect=202)
        self.assertEqual(again.json()["id"], first.json()["id"])
        self.assertEqual(again.headers.get("Location"), first.headers["Location"])
        self.assertNotIn("Idempotent-Replayed", first.headers)
        self.assertEqual(again.headers.get("Idempotent-Replayed"), "true")
        self.assertEqual(self.api.count("SELECT count(*) AS n FROM jobs"), before + 1)
        # Another body with that key: refused, nothing made.
        other = self.api.post("/v1/jobs", {"kind": "checkin", "room": "107"}, headers=key, expect=422)
        self.assertProblem(other, 422)
        self.assertEqual(self.api.count("SELECT count(*) AS n FROM jobs"), before + 1)

    def test_concurrent_posts_with_one_key_create_one_job(self):
        body = {"kind": "checkin", "room": "108"}
        key = {"Idempotency-Key": "race-108"}
        before = self.api.count("SELECT count(*) AS n FROM jobs WHERE room = '108'")
        answers, faults = [], []
        start = threading.Barrier(8)

        def post():
            try:
                start.wait(10)
                session = self.api._requests.Session()
                answers.append(self.api.post("/v1/jobs", body, headers=key, expect=(202, 409, 503),
                                             session=session))
                session.close()
            except Exception as e:  # noqa: BLE001 (each thread's fault is reported)
                faults.append(repr(e))

        threads = [threading.Thread(target=post) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(faults, [])
        ids = {a.json()["id"] for a in answers if a.status_code == 202}
        self.assertEqual(len(ids), 1, [a.status_code for a in answers])
        self.assertEqual(self.api.count("SELECT count(*) AS n FROM jobs WHERE room = '108'"), before + 1)


class ChargesAndRooms(ApiCase):
    # Rooms 121-130 are checked in at the PBX with their outside line on, so
    # the simulator sends their calls.
    def wait_charges(self, n):
        def enough():
            page = self.api.get("/v1/charges?limit=1000", expect=200).json()
            return page if len(page["items"]) >= n else None
        enough.__name__ = f"{n} charges"
        return self.api.wait_for(enough, 60)

    def test_charges_are_paged_in_id_order_with_next_to_poll_with(self):
        self.wait_charges(5)
        everything = self.api.get("/v1/charges?limit=1000", expect=200).json()["items"]
        ids = [c["id"] for c in everything]
        self.assertEqual(ids, sorted(set(ids)))
        seen, after = [], 0
        while len(seen) < len(ids):
            page = self.api.get(f"/v1/charges?after={after}&limit=2", expect=200).json()
            self.assertTrue(page["items"])
            self.assertLessEqual(len(page["items"]), 2)
            self.assertEqual(page["next"], page["items"][-1]["id"])
            seen += [c["id"] for c in page["items"]]
            after = page["next"]
        self.assertEqual(seen[:len(ids)], ids)
        empty = self.api.get("/v1/charges?after=999999999&limit=10", expect=200).json()
        self.assertEqual(empty, {"items": [], "next": 999999999})
        # The amount is the stored REAL's shortest text.
        stored = {r["id"]: r["amount"] for r in self.api.rows("SELECT id, amount FROM charges")}
        for c in everything:
            self.assertEqual(float(c["amount"]), stored[c["id"]], c)
            self.assertEqual(c["amount"], shortest(stored[c["id"]]), c)

    def test_a_charge_posted_leaves_the_unposted_and_comes_back_when_undone(self):
        charge = self.wait_charges(1)["items"][0]
        target = f"/v1/charges/{charge['id']}/posted"
        posted = self.api.post(target, {"pms_ref": "FOLIO-1"}, expect=200).json()
        self.assertTrue(posted["posted"])
        self.assertEqual(posted["pms_ref"], "FOLIO-1")
        self.assertIsNotNone(posted["posted_at"])
        # The same call again changes nothing.
        again = self.api.post(target, {"pms_ref": "FOLIO-1"}, expect=200).json()
        self.assertEqual(again["posted_at"], posted["posted_at"])

        def unposted_ids():
            ids, after = [], 0
            while True:
                page = self.api.get(f"/v1/charges?state=unposted&after={after}&limit=1000", expect=200).json()
                if not page["items"]:
                    return ids
                self.assertTrue(all(not c["posted"] for c in page["items"]))
                ids += [c["id"] for c in page["items"]]
                after = page["next"]

        self.assertNotIn(charge["id"], unposted_ids())
        undone = self.api.delete(target, expect=200).json()
        self.assertFalse(undone["posted"])
        self.assertIsNone(undone["posted_at"])
        self.assertIn(charge["id"], unposted_ids())

    def test_a_room_holding_reserved_characters_works_percent_encoded(self):
        room = "a/b?c#d%e f"
        job = self.api.job({"kind": "checkin", "room": room})
        self.assertEqual(job["room"], room)
        listed = self.api.get("/v1/jobs?room=" + quote_room(room) + "&limit=1000", expect=200).json()["items"]
        self.assertEqual([j["id"] for j in listed], [job["id"]])
        self.api.wait_job(job["id"])
        r = self.api.get("/v1/rooms/" + quote_room(room), expect=200).json()
        self.assertEqual(r["room"], room)

    def test_rooms_show_what_the_confirmed_jobs_say(self):
        self.api.wait_for(self.api.link_up)
        checkin = self.api.job({"kind": "checkin", "room": "111"})
        bar = self.api.job({"kind": "disable", "room": "111"})
        wake = self.api.job({"kind": "wakeup", "room": "111", "wakeup_at": wakeup_in(60)})
        for j in (checkin, bar, wake):
            self.assertEqual(self.api.wait_job(j["id"]), "confirmed")
        room = self.api.get("/v1/rooms/111", expect=200).json()
        self.assertIs(room["checked_in"], True)
        self.assertIsNotNone(room["checked_in_since"])
        self.assertEqual(room["line"], "disabled")
        self.assertIn(wake["id"], [w["job_id"] for w in room["wakeups"]])
        rooms = self.api.get("/v1/rooms", expect=200).json()["items"]
        self.assertIn("111", [r["room"] for r in rooms])
        # Today's charges of a calling room, as the table has them (more
        # may arrive while we ask).
        self.wait_charges(3)
        charged = self.api.rows("SELECT room FROM charges LIMIT 1")[0]["room"]
        today = "SELECT count(*) AS n FROM charges WHERE room = ? AND substr(start, 1, 10) = ?"
        before = self.api.count(today, (charged, apitest.local_today()))
        mine = self.api.get("/v1/rooms/" + quote_room(charged), expect=200).json()
        after = self.api.count(today, (charged, apitest.local_today()))
        self.assertGreaterEqual(mine["charges_today"]["count"], before)
        self.assertLessEqual(mine["charges_today"]["count"], after)
        self.assertGreater(after, 0)

    def test_a_move_checks_in_the_new_room_then_out_the_old(self):
        self.api.wait_for(self.api.link_up)
        self.assertEqual(self.api.wait_job(self.api.job({"kind": "checkin", "room": "112"})["id"]), "confirmed")
        r = self.api.post("/v1/rooms/112/move", {"to": "113", "pms_ref": "MOVE-1"}, expect=202)
        move = r.json()
        self.assertEqual(r.headers["Location"], f"/v1/moves/{move['id']}")
        self.assertEqual((move["from"], move["to"]), ("112", "113"))

        def finished():
            m = self.api.get(f"/v1/moves/{move['id']}", expect=200).json()
            return m if m["state"] != "running" else None
        finished.__name__ = "the move to finish"
        done = self.api.wait_for(finished, 60)
        self.assertEqual(done["state"], "done", done)
        actions = [(s["action"], s["room"]) for s in done["steps"]]
        self.assertEqual(actions[0], ("checkin", "113"))
        self.assertEqual(actions[-1], ("checkout", "112"))
        self.assertTrue(all(s["state"] == "confirmed" for s in done["steps"]), done)
        self.assertIs(self.api.get("/v1/rooms/113", expect=200).json()["checked_in"], True)
        self.assertIs(self.api.get("/v1/rooms/112", expect=200).json()["checked_in"], False)
        # The new room is taken now: a move into it is refused.
        self.assertEqual(self.api.wait_job(self.api.job({"kind": "checkin", "room": "114"})["id"]), "confirmed")
        self.assertProblem(self.api.post("/v1/rooms/114/move", {"to": "113"}, expect=409), 409)


class EventsAndMetrics(ApiCase):
    def test_the_event_log_has_each_records_event_in_seq_order(self):
        self.api.wait_for(self.api.link_up)
        job = self.api.job({"kind": "checkin", "room": "115", "pms_ref": "RES-15"})
        self.api.wait_job(job["id"])

        def both():
            events = self.api.all_events()
            mine = [e for e in events if e["data"].get("job_id") == job["id"]]
            return events if {e["type"] for e in mine} >= {"job.queued", "job.finished"} else None
        both.__name__ = "job.queued and job.finished"
        events = self.api.wait_for(both)
        seqs = [e["seq"] for e in events]
        self.assertEqual(seqs, sorted(set(seqs)))
        queued = next(e for e in events if e["type"] == "job.queued" and e["data"]["job_id"] == job["id"])
        self.assertEqual(queued["data"]["pms_ref"], "RES-15")
        finished = next(e for e in events if e["type"] == "job.finished" and e["data"]["job_id"] == job["id"])
        self.assertEqual(finished["data"]["state"], "confirmed")
        self.assertIn("link.up", {e["type"] for e in events})
        only = self.api.events(types=["job.queued", "job.finished"])["items"]
        self.assertTrue(only)
        self.assertTrue(all(e["type"] in ("job.queued", "job.finished") for e in only))
        empty = self.api.events(after=seqs[-1] + 1000)
        self.assertEqual(empty, {"items": [], "next": seqs[-1] + 1000})

    def test_a_job_queued_with_plain_sql_gets_its_event(self):
        self.api.rig.insert_jobs([("checkin", "116", None, None)])
        job_id = self.api.rows("SELECT max(id) AS id FROM jobs WHERE room = '116'")[0]["id"]

        def queued():
            return [e for e in self.api.events(types=["job.queued"])["items"] if e["data"]["job_id"] == job_id]
        queued.__name__ = "the plain SQL job's job.queued"
        self.assertEqual(self.api.wait_for(queued)[0]["data"]["room"], "116")

    def test_metrics_parse_as_prometheus_text_with_every_name(self):
        from prometheus_client.parser import text_string_to_metric_families
        self.api.wait_for(self.api.link_up)
        self.api.wait_job(self.api.job({"kind": "checkin", "room": "117"})["id"])
        r = self.api.get("/metrics", expect=200)
        self.assertIn("version=0.0.4", r.headers.get("Content-Type", ""))
        families = {f.name: f for f in text_string_to_metric_families(r.text)}
        # The parser names a counter's family without its _total.
        names = set(families) | {n + "_total" for n, f in families.items() if f.type == "counter"}
        for name in ("pbxhost_link_up", "pbxhost_alarm", "pbxhost_jobs_total", "pbxhost_job_duration_seconds",
                     "pbxhost_records_total", "pbxhost_link_reconnects_total", "pbxhost_http_requests_total",
                     "pbxhost_event_stream_clients", "pbxhost_last_charge_timestamp_seconds"):
            self.assertIn(name, names)
        self.assertEqual(families["pbxhost_job_duration_seconds"].type, "histogram")
        samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
                   for f in families.values() for s in f.samples}
        self.assertEqual(samples[("pbxhost_link_up", ())], 1)
        self.assertEqual(samples[("pbxhost_alarm", ())], 0)
        requests = [k for k in samples if k[0] == "pbxhost_http_requests_total"]
        self.assertTrue(any(dict(k[1]).get("code") == "200" and dict(k[1]).get("route") for k in requests), requests)
        jobs = [k for k in samples if k[0] == "pbxhost_jobs_total"]
        self.assertTrue(any(dict(k[1]).get("kind") == "checkin" and dict(k[1]).get("state") == "confirmed"
                            for k in jobs), jobs)


if __name__ == "__main__":
    raise SystemExit("run it with apitest.py --build DIR --dir WORKDIR " + __name__)
