"""The event stream: Server-Sent Events whose id is the seq, event the type
and data the Event (each checked against the document); a client that
reconnects with Last-Event-ID (or ?after=) misses nothing of what came
while it was away and gets nothing twice; ?types= filters; an after below
what prune removed is 410 Gone, for the list and the stream."""

from apitest import ApiCase, EventStream


class Stream(ApiCase):
    def listed(self, after=0, types=None):
        return [e["seq"] for e in self.api.all_events(types=types) if e["seq"] > after]

    def wait_stream(self, stream, last_seq):
        def caught_up():
            return stream.faults or (stream.seqs() and stream.seqs()[-1] >= last_seq)
        caught_up.__name__ = f"the stream to reach seq {last_seq}"
        self.api.wait_for(caught_up, 30)
        self.assertEqual(stream.faults, [])

    def queue(self, rooms):
        return [self.api.job({"kind": "checkin", "room": r})["id"] for r in rooms]

    def test_a_client_reconnecting_with_last_event_id_misses_nothing(self):
        self.api.wait_for(self.api.link_up)
        first = EventStream(self.api, after=0)
        try:
            self.queue(["101", "102"])
            self.wait_stream(first, self.listed()[-1])
        finally:
            first.close()
        got = first.seqs()
        self.assertEqual(got, self.listed()[:len(got)], "the first connection skipped or repeated some")
        last = got[-1]
        # Away: more records, and so events, come.
        ids = self.queue(["103", "104", "105"])
        for i in ids:
            self.api.wait_job(i)
        missed = self.listed(after=last)
        self.assertTrue(missed)
        again = EventStream(self.api, last_event_id=last)
        try:
            self.wait_stream(again, missed[-1])
            # Still live: a new event arrives on the open stream.
            self.queue(["106"])
            self.wait_stream(again, self.listed()[-1])
        finally:
            again.close()
        resumed = again.seqs()
        self.assertEqual(resumed[:len(missed)], missed, "the reconnected stream did not start where the first ended")
        self.assertEqual(resumed, sorted(set(resumed)))
        self.assertEqual(got + resumed, self.listed()[:len(got) + len(resumed)])
        # Every streamed event is the one the list gives.
        by_seq = {e["seq"]: e for e in self.api.all_events()}
        for event in first.events + again.events:
            self.assertEqual(event, by_seq[event["seq"]])

    def test_after_resumes_as_last_event_id_does_and_the_header_wins(self):
        listed = self.listed()
        self.assertGreater(len(listed), 2)
        middle = listed[len(listed) // 2]
        for kw in (dict(after=middle), dict(after=0, last_event_id=middle)):
            with self.subTest(**kw):
                stream = EventStream(self.api, **kw)
                try:
                    self.wait_stream(stream, listed[-1])
                finally:
                    stream.close()
                self.assertEqual(stream.seqs()[:len(listed) - listed.index(middle) - 1],
                                 listed[listed.index(middle) + 1:])

    def test_types_filter_the_stream(self):
        self.queue(["107"])
        wanted = ["job.queued"]
        listed = self.listed(types=wanted)
        stream = EventStream(self.api, after=0, types=wanted)
        try:
            self.wait_stream(stream, listed[-1])
        finally:
            stream.close()
        self.assertTrue(all(e["type"] == "job.queued" for e in stream.events))
        self.assertEqual(stream.seqs()[:len(listed)], listed)

    def test_when_prune_removed_events_an_older_after_is_gone(self):
        listed = self.listed()
        self.assertGreater(len(listed), 3)
        pruned = listed[1]
        # What prune notes once it removed events up to a seq.
        import sqlite3
        con = sqlite3.connect(self.api.rig.db, timeout=10)
        try:
            with con:
                con.execute("DELETE FROM events WHERE seq <= ?", (pruned,))
                con.execute("INSERT OR REPLACE INTO settings (name, value) VALUES ('events_pruned_through', ?)",
                            (str(pruned),))
        finally:
            con.close()
        for after in (0, pruned - 1):
            with self.subTest(after=after):
                self.assertProblem(self.api.get(f"/v1/events?after={after}", expect=410), 410)
                self.assertProblem(self.api.get(f"/v1/events/stream?after={after}", expect=410), 410)
        # From the oldest kept on, nothing is missing.
        page = self.api.get(f"/v1/events?after={pruned}&limit=1000", expect=200).json()
        self.assertEqual([e["seq"] for e in page["items"]][:len(listed) - 2], listed[2:])


if __name__ == "__main__":
    raise SystemExit("run it with apitest.py --build DIR --dir WORKDIR " + __name__)
