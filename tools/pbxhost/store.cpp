// store.cpp: the schema, its migrations and every statement pbxhost runs.
//
// The migrations are an ordered list; step N takes user_version N-1 to N.
// Opening runs the missing steps inside one IMMEDIATE transaction together
// with the check of the version, so two processes opening a fresh file at
// once create the schema once.
#include "store.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pbxhost {

namespace {

// Expressions for a row's time when another program inserts without one.
#define PBX_NOW_UNIX "(CAST(strftime('%s','now') AS INTEGER))"
// The local time with its UTC offset, as IsoLocal writes it, of the
// instant `x` (an SQL expression of Unix seconds).
std::string IsoOfSql(const std::string& x) {
    // SQLite's 'localtime' gives the local clock reading, and reading that as if it were UTC and
    // subtracting the true instant leaves the offset in seconds: 7200 where the clock is two hours
    // ahead. The expression is pasted in several times, so it must give the same value each time.
    const std::string offset = "(CAST(strftime('%s', " + x + ", 'unixepoch', 'localtime') AS INTEGER) - (" + x + "))";
    // The sign is written by itself and the hours and minutes come from the absolute value, since
    // division of a negative offset would put a minus into both parts. An offset of -5400 seconds
    // becomes "-01:30", and one of zero "+00:00".
    return "(strftime('%Y-%m-%dT%H:%M:%S', " + x + ", 'unixepoch', 'localtime') || CASE WHEN " + offset +
           " < 0 THEN '-' ELSE '+' END || printf('%02d:%02d', abs(" + offset + ") / 3600, abs(" + offset +
           ") % 3600 / 60))";
}

// An amount (the REAL `a`) as the shortest text that reads back as the
// same value, in the plain decimal form std::to_chars writes with
// chars_format::fixed (AmountText): "12.5", "100000", "0.00001",
// "0.30000000000000004", never an exponent. The shortest is found for every
// amount of up to 15 significant digits; longer ones take 16 or 17.
std::string AmountSql(const std::string& a) {
    // Each format is tried by casting its text back to REAL and comparing. The sum 0.1 + 0.2 reads
    // back as a different value with 15 digits, and with 16, and so ends at 0.30000000000000004.
    // The "!" in the longer formats lifts SQLite's usual limit of 16 significant digits.
    auto digits = [&](const char* format) { return "printf('" + std::string(format) + "', " + a + ")"; };
    // The fewest significant digits that read back, as %g writes them
    // (with an exponent below 1e-4 and from 1e15 on).
    const std::string g = "(CASE WHEN CAST(" + digits("%.15g") + " AS REAL) = " + a + " THEN " + digits("%.15g") +
                          " WHEN CAST(" + digits("%!.16g") + " AS REAL) = " + a + " THEN " + digits("%!.16g") +
                          " ELSE " + digits("%!.17g") + " END)";
    // Only a leading minus is trimmed, so the sign of an exponent stays. The fixed form below puts
    // the number's own sign back, and the digits can be cut without regard to it.
    const std::string u = "ltrim(" + g + ", '-')";
    // An exponent's form written out: its digits and its exponent.
    const std::string mantissa = "substr(" + u + ", 1, instr(" + u + ", 'e') - 1)";
    // The digits without point and trailing zeros: "1.25e+16" gives "125". Where the point belongs
    // then follows from the exponent alone.
    const std::string d = "rtrim(replace(" + mantissa + ", '.', ''), '0')";
    // The cast understands both signs and leading zeros, so "+16" becomes 16 and "-05" becomes -5.
    const std::string e = "CAST(substr(" + u + ", instr(" + u + ", 'e') + 1) AS INTEGER)";
    // SQLite has no function that repeats a character, so an empty string is padded to the wanted
    // width with blanks and the blanks are turned into zeros. A width of 0 gives nothing.
    auto zeros = [](const std::string& n) { return "replace(printf('%' || (" + n + ") || 's', ''), ' ', '0')"; };
    // Three cases by the exponent. 1e-05 becomes "0." with four zeros and "1". 1.25e+16 has 3
    // digits for 17 places, so 14 zeros follow them. 1.0000000000000005e+15 has 17 digits for 16
    // places, so the point goes after the sixteenth: 1000000000000000.5.
    const std::string fixed = "(CASE WHEN " + a + " < 0 THEN '-' ELSE '' END || CASE WHEN " + e + " < 0 THEN '0.' || " +
                              zeros("-" + e + " - 1") + " || " + d + " WHEN length(" + d + ") <= " + e +
                              " + 1 THEN " + d + " || " + zeros(e + " + 1 - length(" + d + ")") + " ELSE substr(" +
                              d + ", 1, " + e + " + 1) || '.' || substr(" + d + ", " + e + " + 2) END)";
    // Only a text with an exponent needs the rewriting; the rest is already in plain decimal form.
    return "(CASE WHEN instr(" + g + ", 'e') > 0 THEN " + fixed + " ELSE " + g + " END)";
}

// One event row from a trigger: its moment from the record's own time
// columns (`t` ISO 8601, `u` Unix seconds, either may be NULL), else now.
std::string EventSql(const std::string& type, const std::string& t, const std::string& u, const std::string& data) {
    // All four parameters are SQL expressions, not values, so a constant must arrive with its own
    // quotes. Each of the two times is derived from the other when one is NULL: the ISO text from
    // the Unix seconds, or the seconds from the text, whose offset strftime takes into account.
    // The present moment is used only when both are missing.
    return "INSERT INTO events (type, at, at_unix, data) VALUES (" + type + ", coalesce(" + t + ", " +
           IsoOfSql("coalesce(" + u + ", " PBX_NOW_UNIX ")") + "), coalesce(" + u + ", CAST(strftime('%s', " + t +
           ") AS INTEGER), " PBX_NOW_UNIX "), " + data + ");";
}

// The event log's triggers (schema 4): each event is written by the
// statement that stores its record, so it commits or rolls back with it,
// whoever wrote the record; and the setting that says charges are posted.
std::string EventTriggersSql() {
    // The result is one script for ExecAll. The triggers are created without IF NOT EXISTS, so
    // running it twice on one database fails; MigrateTo runs it only on the step to schema 4.
    std::string sql;
    auto trigger = [&](const std::string& name, const std::string& on, const std::string& body) {
        sql += "CREATE TRIGGER " + name + " " + on + " BEGIN " + body + " END;\n";
    };
    // The amount goes in as text made by AmountSql, so json_object writes it as a JSON string such
    // as "12.5" and a reader sees its shortest exact digits. A charge that AddCharge recognizes as
    // a repeat is an UPDATE and therefore makes no event.
    trigger(
        "events_charge_created", "AFTER INSERT ON charges",
        EventSql(
            "'charge.created'", "NEW.received_at", "NEW.received_unix",
            "json_object('charge_id', NEW.id, 'room', NEW.room, 'number', NEW.number, 'start', NEW.start, " "'duration_s', NEW.duration_s, 'amount', " +
                AmountSql("NEW.amount") + ")"));
    // Each stored report makes an event, even when the room already had the same status; no
    // comparison with the earlier row is made.
    trigger(
        "events_room_status_reported", "AFTER INSERT ON room_status",
        EventSql(
            "'room_status.reported'", "NEW.received_at", "NEW.received_unix",
            "json_object('room', NEW.room, 'employer', NEW.employer, 'status', NEW.status, " "'reported_at', NEW.reported_at)"));
    // The WHEN clause lets three codes through, so the ELSE in the type can only mean '15'. Rows
    // with other codes are stored without an event. A new code needs a change in both places.
    trigger(
        "events_wakeup", "AFTER INSERT ON wakeup_events WHEN NEW.code IN ('22', '14', '15')",
        EventSql(
            "CASE NEW.code WHEN '22' THEN 'wakeup.reported' WHEN '14' THEN 'wakeup.confirmed' " "ELSE 'wakeup.cancel_confirmed' END",
            "NEW.received_at", "NEW.received_unix",
            "json_object('room', NEW.room, 'wakeup_at', NEW.wakeup_at, 'status', NEW.status, " "'code', NEW.code, 'job_id', NEW.job_id)"));
    // The moment is joined as date, 'T' and time only when both are there. A CASE without ELSE
    // gives NULL, so a job that is no wake-up shows a null wakeup_at. The pms_ref column is added
    // by the same migration, which is why the triggers are created after its script.
    trigger(
        "events_job_queued", "AFTER INSERT ON jobs",
        EventSql(
            "'job.queued'", "NEW.created_at", "NEW.created_unix",
            "json_object('job_id', NEW.id, 'kind', NEW.kind, 'room', NEW.room, 'wakeup_at', " "CASE WHEN NEW.wakeup_date IS NOT NULL AND NEW.wakeup_time IS NOT NULL " "THEN NEW.wakeup_date || 'T' || NEW.wakeup_time END, 'pms_ref', NEW.pms_ref)"));
    // UPDATE OF fires whenever the statement names the column, even if the value stays the same,
    // so the comparison with OLD keeps one outcome from being reported twice. Going back to
    // 'pending' makes no event, while a retried job that finishes again makes a new one. The Unix
    // time is derived from finished_at, since jobs have no such column.
    trigger(
        "events_job_finished",
        "AFTER UPDATE OF state ON jobs WHEN NEW.state IN ('confirmed', 'refused', 'unconfirmed', 'cancelled') " "AND NEW.state IS NOT OLD.state",
        EventSql(
            "'job.finished'", "NEW.finished_at", "NULL",
            "json_object('job_id', NEW.id, 'kind', NEW.kind, 'room', NEW.room, 'state', NEW.state, " "'attempts', NEW.attempts, 'error_code', NEW.error_code, 'detail', NEW.detail, " "'pms_ref', NEW.pms_ref)"));
    // 'lost' and 'reset' both come out as link.down through the ELSE, with the cause and the
    // detail telling them apart. An event name outside the list is stored in link_events but not
    // reported.
    trigger(
        "events_link",
        "AFTER INSERT ON link_events WHEN NEW.event IN ('connected', 'lost', 'reset', 'alarm_raised', " "'alarm_cleared')",
        EventSql(
            "CASE NEW.event WHEN 'connected' THEN 'link.up' WHEN 'alarm_raised' THEN 'alarm.raised' " "WHEN 'alarm_cleared' THEN 'alarm.cleared' ELSE 'link.down' END",
            "NEW.at", "NEW.at_unix",
            "CASE NEW.event WHEN 'connected' THEN json_object('detail', NEW.detail) " "WHEN 'alarm_raised' THEN json_object('cause', NEW.cause) " "WHEN 'alarm_cleared' THEN json_object('cause', NEW.cause) " "ELSE json_object('cause', NEW.cause, 'detail', NEW.detail) END"));
    // A mark that is set once and that these triggers never clear. Prune asks it whether posting
    // is in use, which the charges themselves could not tell any more once the posted ones had
    // been deleted.
    const char* const postedEver = "INSERT OR REPLACE INTO settings (name, value) VALUES ('charges_posted_ever', '1');";
    trigger("charges_posted_ever", "AFTER UPDATE OF posted_at ON charges WHEN NEW.posted_at IS NOT NULL", postedEver);
    // The update trigger does not see a charge that is inserted with its posting already filled
    // in, so the insert needs a trigger of its own.
    trigger("charges_posted_ever_insert", "AFTER INSERT ON charges WHEN NEW.posted_at IS NOT NULL", postedEver);
    return sql;
}

// Entry N of the array, counted from 0, leads from schema N to N + 1. A database runs a step only
// once, so a change to an existing entry would not reach databases already past it; a change of
// the schema belongs in a new entry at the end, with kSchemaVersion raised to match. Tables are
// rebuilt where a CHECK or the key changes, because SQLite cannot alter those in place.
const char* const kMigrations[] = {
    // 1: the first schema.
    R"sql(
CREATE TABLE jobs (
  id           INTEGER PRIMARY KEY,
  kind         TEXT NOT NULL,
  room         TEXT NOT NULL,
  wakeup_date  TEXT,
  wakeup_time  TEXT,
  state        TEXT NOT NULL DEFAULT 'pending'
               CHECK (state IN ('pending','confirmed','refused','unconfirmed')),
  attempts     INTEGER NOT NULL DEFAULT 0,
  created_at   TEXT,
  created_unix INTEGER NOT NULL DEFAULT )sql" PBX_NOW_UNIX R"sql(,
  finished_at  TEXT,
  duration_ms  INTEGER,
  error_code   TEXT,
  detail       TEXT
);
CREATE INDEX jobs_pending ON jobs (id) WHERE state = 'pending';
CREATE TABLE job_attempts (
  id              INTEGER PRIMARY KEY,
  job_id          INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt         INTEGER NOT NULL,
  started_at      TEXT NOT NULL,
  finished_at     TEXT NOT NULL,
  finished_unix   INTEGER NOT NULL,
  duration_ms     INTEGER NOT NULL,
  outcome         TEXT NOT NULL CHECK (outcome IN ('confirmed','refused','unconfirmed')),
  error_code      TEXT,
  detail          TEXT,
  during_shutdown INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX job_attempts_job ON job_attempts (job_id);
CREATE TABLE charges (
  id                INTEGER PRIMARY KEY,
  room              TEXT NOT NULL,
  number            TEXT NOT NULL,
  start             TEXT NOT NULL,
  start_unix        INTEGER NOT NULL,
  start_pbx         TEXT NOT NULL,
  duration_s        INTEGER NOT NULL,
  amount            REAL NOT NULL,
  received_at       TEXT NOT NULL,
  received_unix     INTEGER NOT NULL,
  duplicates        INTEGER NOT NULL DEFAULT 0,
  last_duplicate_at TEXT,
  exported_at       TEXT,
  UNIQUE (room, number, start_pbx, duration_s, amount)
);
CREATE INDEX charges_start ON charges (start_unix);
CREATE TABLE room_status (
  id            INTEGER PRIMARY KEY,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  reported_at   TEXT NOT NULL,
  room          TEXT NOT NULL,
  employer      TEXT NOT NULL,
  status        TEXT NOT NULL
);
CREATE TABLE wakeup_events (
  id            INTEGER PRIMARY KEY,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  code          TEXT NOT NULL,
  kind          TEXT NOT NULL,
  room          TEXT NOT NULL,
  wakeup_at     TEXT,
  status        TEXT NOT NULL,
  job_id        INTEGER
);
CREATE TABLE link_events (
  id      INTEGER PRIMARY KEY,
  at      TEXT NOT NULL,
  at_unix INTEGER NOT NULL,
  event   TEXT NOT NULL,
  cause   TEXT NOT NULL,
  detail  TEXT NOT NULL DEFAULT ''
);
CREATE TABLE messages (
  id              INTEGER PRIMARY KEY,
  at              TEXT NOT NULL,
  at_unix         INTEGER NOT NULL,
  text            TEXT NOT NULL,
  during_shutdown INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE host_state (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  pid        INTEGER NOT NULL,
  started_at TEXT,
  link       TEXT NOT NULL,
  link_since TEXT,
  alarm      INTEGER NOT NULL DEFAULT 0,
  peer       TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
)sql",
    // 2: an attempt is recorded in flight before its job goes out, so its
    // row has no outcome until one comes (the table is rebuilt to let those
    // columns be NULL); records refused for their content are quarantined.
    R"sql(
CREATE TABLE job_attempts_v2 (
  id              INTEGER PRIMARY KEY,
  job_id          INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt         INTEGER NOT NULL,
  state           TEXT NOT NULL DEFAULT 'done' CHECK (state IN ('in_flight','done','interrupted')),
  started_at      TEXT NOT NULL,
  finished_at     TEXT,
  finished_unix   INTEGER,
  duration_ms     INTEGER,
  outcome         TEXT CHECK (outcome IN ('confirmed','refused','unconfirmed')),
  error_code      TEXT,
  detail          TEXT,
  during_shutdown INTEGER NOT NULL DEFAULT 0,
  CHECK ((state = 'done') = (outcome IS NOT NULL))
);
INSERT INTO job_attempts_v2 (id, job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms,
                             outcome, error_code, detail, during_shutdown)
  SELECT id, job_id, attempt, 'done', started_at, finished_at, finished_unix, duration_ms,
         outcome, error_code, detail, during_shutdown FROM job_attempts;
DROP TABLE job_attempts;
ALTER TABLE job_attempts_v2 RENAME TO job_attempts;
CREATE INDEX job_attempts_job ON job_attempts (job_id);
CREATE INDEX job_attempts_in_flight ON job_attempts (id) WHERE state = 'in_flight';
CREATE TABLE quarantine (
  id            INTEGER PRIMARY KEY,
  kind          TEXT NOT NULL,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  record        TEXT NOT NULL,
  error         TEXT NOT NULL
);
)sql",
    // 3: ids never repeat, so a reader that collects rows with `id > last`
    // never misses one after a prune: every table a reader may follow is
    // rebuilt with AUTOINCREMENT, keeping every row and id, and its
    // sqlite_sequence starts at its largest id. Charges are exported in
    // numbered batches; the charges an earlier version exported become one
    // batch, so a billing job that moves to the batches gets none of them
    // again. Jobs may be cancelled. The run's heartbeat, trace directory and
    // the time anything last came from the PBX are kept in host_state.
    // The caller has foreign keys off: dropping a table cascades otherwise.
    R"sql(
CREATE TABLE jobs_v3 (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  kind         TEXT NOT NULL,
  room         TEXT NOT NULL,
  wakeup_date  TEXT,
  wakeup_time  TEXT,
  state        TEXT NOT NULL DEFAULT 'pending'
               CHECK (state IN ('pending','confirmed','refused','unconfirmed','cancelled')),
  attempts     INTEGER NOT NULL DEFAULT 0,
  created_at   TEXT,
  created_unix INTEGER NOT NULL DEFAULT )sql" PBX_NOW_UNIX R"sql(,
  finished_at  TEXT,
  duration_ms  INTEGER,
  error_code   TEXT,
  detail       TEXT
);
INSERT INTO jobs_v3 (id, kind, room, wakeup_date, wakeup_time, state, attempts, created_at, created_unix,
                     finished_at, duration_ms, error_code, detail)
  SELECT id, kind, room, wakeup_date, wakeup_time, state, attempts, created_at, created_unix,
         finished_at, duration_ms, error_code, detail FROM jobs;
DROP TABLE jobs;
ALTER TABLE jobs_v3 RENAME TO jobs;
CREATE INDEX jobs_pending ON jobs (id) WHERE state = 'pending';

CREATE TABLE job_attempts_v3 (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id          INTEGER NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  attempt         INTEGER NOT NULL,
  state           TEXT NOT NULL DEFAULT 'done' CHECK (state IN ('in_flight','done','interrupted')),
  started_at      TEXT NOT NULL,
  finished_at     TEXT,
  finished_unix   INTEGER,
  duration_ms     INTEGER,
  outcome         TEXT CHECK (outcome IN ('confirmed','refused','unconfirmed')),
  error_code      TEXT,
  detail          TEXT,
  during_shutdown INTEGER NOT NULL DEFAULT 0,
  CHECK ((state = 'done') = (outcome IS NOT NULL))
);
INSERT INTO job_attempts_v3 (id, job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms,
                             outcome, error_code, detail, during_shutdown)
  SELECT id, job_id, attempt, state, started_at, finished_at, finished_unix, duration_ms,
         outcome, error_code, detail, during_shutdown FROM job_attempts;
DROP TABLE job_attempts;
ALTER TABLE job_attempts_v3 RENAME TO job_attempts;
CREATE INDEX job_attempts_job ON job_attempts (job_id);
CREATE INDEX job_attempts_in_flight ON job_attempts (id) WHERE state = 'in_flight';

CREATE TABLE export_batches (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at   TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  charges      INTEGER NOT NULL,
  file         TEXT NOT NULL
);
CREATE TABLE charges_v3 (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  room              TEXT NOT NULL,
  number            TEXT NOT NULL,
  start             TEXT NOT NULL,
  start_unix        INTEGER NOT NULL,
  start_pbx         TEXT NOT NULL,
  duration_s        INTEGER NOT NULL,
  amount            REAL NOT NULL,
  received_at       TEXT NOT NULL,
  received_unix     INTEGER NOT NULL,
  duplicates        INTEGER NOT NULL DEFAULT 0,
  last_duplicate_at TEXT,
  exported_at       TEXT,
  export_batch      INTEGER REFERENCES export_batches (id),
  UNIQUE (room, number, start_pbx, duration_s, amount)
);
INSERT INTO charges_v3 (id, room, number, start, start_unix, start_pbx, duration_s, amount, received_at,
                        received_unix, duplicates, last_duplicate_at, exported_at)
  SELECT id, room, number, start, start_unix, start_pbx, duration_s, amount, received_at,
         received_unix, duplicates, last_duplicate_at, exported_at FROM charges;
DROP TABLE charges;
ALTER TABLE charges_v3 RENAME TO charges;
CREATE INDEX charges_start ON charges (start_unix);
CREATE INDEX charges_export_batch ON charges (export_batch);
INSERT INTO export_batches (created_at, created_unix, charges, file)
  SELECT max(exported_at), coalesce(CAST(strftime('%s', max(exported_at)) AS INTEGER), )sql" PBX_NOW_UNIX R"sql(),
         count(*), '' FROM charges WHERE exported_at IS NOT NULL HAVING count(*) > 0;
UPDATE charges SET export_batch = (SELECT max(id) FROM export_batches) WHERE exported_at IS NOT NULL;

CREATE TABLE room_status_v3 (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  reported_at   TEXT NOT NULL,
  room          TEXT NOT NULL,
  employer      TEXT NOT NULL,
  status        TEXT NOT NULL
);
INSERT INTO room_status_v3 (id, received_at, received_unix, reported_at, room, employer, status)
  SELECT id, received_at, received_unix, reported_at, room, employer, status FROM room_status;
DROP TABLE room_status;
ALTER TABLE room_status_v3 RENAME TO room_status;

CREATE TABLE wakeup_events_v3 (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  code          TEXT NOT NULL,
  kind          TEXT NOT NULL,
  room          TEXT NOT NULL,
  wakeup_at     TEXT,
  status        TEXT NOT NULL,
  job_id        INTEGER
);
INSERT INTO wakeup_events_v3 (id, received_at, received_unix, code, kind, room, wakeup_at, status, job_id)
  SELECT id, received_at, received_unix, code, kind, room, wakeup_at, status, job_id FROM wakeup_events;
DROP TABLE wakeup_events;
ALTER TABLE wakeup_events_v3 RENAME TO wakeup_events;

CREATE TABLE link_events_v3 (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  at      TEXT NOT NULL,
  at_unix INTEGER NOT NULL,
  event   TEXT NOT NULL,
  cause   TEXT NOT NULL,
  detail  TEXT NOT NULL DEFAULT ''
);
INSERT INTO link_events_v3 (id, at, at_unix, event, cause, detail)
  SELECT id, at, at_unix, event, cause, detail FROM link_events;
DROP TABLE link_events;
ALTER TABLE link_events_v3 RENAME TO link_events;

CREATE TABLE messages_v3 (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  at              TEXT NOT NULL,
  at_unix         INTEGER NOT NULL,
  text            TEXT NOT NULL,
  during_shutdown INTEGER NOT NULL DEFAULT 0
);
INSERT INTO messages_v3 (id, at, at_unix, text, during_shutdown)
  SELECT id, at, at_unix, text, during_shutdown FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v3 RENAME TO messages;

CREATE TABLE quarantine_v3 (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  kind          TEXT NOT NULL,
  received_at   TEXT NOT NULL,
  received_unix INTEGER NOT NULL,
  record        TEXT NOT NULL,
  error         TEXT NOT NULL
);
INSERT INTO quarantine_v3 (id, kind, received_at, received_unix, record, error)
  SELECT id, kind, received_at, received_unix, record, error FROM quarantine;
DROP TABLE quarantine;
ALTER TABLE quarantine_v3 RENAME TO quarantine;

-- Each sequence starts at its table's largest id.
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence (name, seq)
  SELECT 'jobs', max(id) FROM jobs HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'job_attempts', max(id) FROM job_attempts HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'charges', max(id) FROM charges HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'export_batches', max(id) FROM export_batches HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'room_status', max(id) FROM room_status HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'wakeup_events', max(id) FROM wakeup_events HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'link_events', max(id) FROM link_events HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'messages', max(id) FROM messages HAVING max(id) IS NOT NULL
  UNION ALL SELECT 'quarantine', max(id) FROM quarantine HAVING max(id) IS NOT NULL;

ALTER TABLE host_state ADD COLUMN heartbeat_at TEXT;
ALTER TABLE host_state ADD COLUMN heartbeat_unix INTEGER;
ALTER TABLE host_state ADD COLUMN trace_dir TEXT NOT NULL DEFAULT '';
ALTER TABLE host_state ADD COLUMN last_rx_unix INTEGER;
)sql",
    // 4: the HTTP API. One ordered log of events, written by triggers on the
    // record tables in the transaction of the record they report (records
    // stored before this step get none); the PMS's references on jobs and
    // charges and its posting of charges; API tokens (their hashes only);
    // the idempotency keys of requests; room moves and their steps; named
    // settings. The charges not posted yet have an index of their own, so a
    // PMS that polls for them reads only those, however many are posted.
    R"sql(
ALTER TABLE jobs ADD COLUMN pms_ref TEXT;
ALTER TABLE charges ADD COLUMN posted_at TEXT;
ALTER TABLE charges ADD COLUMN posted_unix INTEGER;
ALTER TABLE charges ADD COLUMN posted_ref TEXT;
CREATE INDEX charges_unposted ON charges (id) WHERE posted_at IS NULL;
CREATE TABLE events (
  seq     INTEGER PRIMARY KEY AUTOINCREMENT,
  type    TEXT NOT NULL,
  at      TEXT NOT NULL,
  at_unix INTEGER NOT NULL,
  data    TEXT NOT NULL
);
CREATE INDEX events_at ON events (at_unix);
CREATE TABLE tokens (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  name           TEXT NOT NULL UNIQUE,
  scope          TEXT NOT NULL CHECK (scope IN ('read','write')),
  hash           TEXT NOT NULL UNIQUE,
  created_at     TEXT NOT NULL,
  created_unix   INTEGER NOT NULL,
  last_used_at   TEXT,
  last_used_unix INTEGER
);
CREATE TABLE idempotency (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  token_id     INTEGER NOT NULL,
  key          TEXT NOT NULL,
  route        TEXT NOT NULL,
  body         TEXT NOT NULL,
  status       INTEGER NOT NULL,
  response     TEXT NOT NULL,
  location     TEXT,
  created_unix INTEGER NOT NULL,
  UNIQUE (token_id, key)
);
CREATE INDEX idempotency_created ON idempotency (created_unix);
CREATE TABLE moves (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  from_room     TEXT NOT NULL,
  to_room       TEXT NOT NULL,
  state         TEXT NOT NULL DEFAULT 'running' CHECK (state IN ('running','done','failed')),
  created_at    TEXT NOT NULL,
  created_unix  INTEGER NOT NULL,
  finished_at   TEXT,
  finished_unix INTEGER,
  detail        TEXT,
  pms_ref       TEXT
);
CREATE TABLE move_steps (
  move_id     INTEGER NOT NULL REFERENCES moves (id) ON DELETE CASCADE,
  step        INTEGER NOT NULL,
  action      TEXT NOT NULL,
  room        TEXT NOT NULL,
  wakeup_date TEXT,
  wakeup_time TEXT,
  job_id      INTEGER,
  state       TEXT NOT NULL DEFAULT 'waiting',
  PRIMARY KEY (move_id, step)
);
CREATE TABLE settings (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
};

constexpr int kMigrationCount = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
// Adding a step without raising the version, or the reverse, stops the build instead of leaving
// databases at a schema the statements do not fit.
static_assert(kMigrationCount == kSchemaVersion, "one migration per schema version");

// Frees the statement on every way out of RunSql, the early ones included. After a failed prepare
// the pointer is null, which sqlite3_finalize accepts. An open statement would also keep the
// connection from closing.
struct Statement {
    sqlite3_stmt* S = nullptr;
    ~Statement() { sqlite3_finalize(S); }
};

// The text belongs to the latest call on the connection, so it has to be fetched before another
// call replaces it.
std::string Message(sqlite3* db) { return sqlite3_errmsg(db); }

// Values go to the parameters in order, the first to number 1. A statement with numbered
// parameters such as ?1 may use one value several times and still takes it once here. More values
// than parameters make SQLite refuse the bind, which counts as a failure of the statement.
bool Bind(sqlite3_stmt* s, const std::vector<Value>& binds) {
    for (size_t i = 0; i < binds.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(binds[i]))
            rc = sqlite3_bind_null(s, at);
        else if (auto* n = std::get_if<int64_t>(&binds[i]))
            rc = sqlite3_bind_int64(s, at, *n);
        else if (auto* d = std::get_if<double>(&binds[i]))
            rc = sqlite3_bind_double(s, at, *d);
        else {
            const std::string& t = std::get<std::string>(binds[i]);
            // SQLITE_TRANSIENT has SQLite copy the text at once, so the caller's vector need not
            // outlive the statement. The length is given explicitly rather than found by looking
            // for a zero byte.
            rc = sqlite3_bind_text(s, at, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

// Runs exactly one statement; a script of several belongs to ExecAll, because prepare compiles
// only the first. Rows are appended to the vector, never cleared first, so a caller that reuses
// one empties it between queries. After a failure it may hold the rows read before the error.
bool RunSql(sqlite3* db, const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows,
            std::string* error) {
    Statement st;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.S, nullptr) != SQLITE_OK || !Bind(st.S, binds)) {
        *error = Message(db);
        return false;
    }
    // A writing statement also has to be stepped until SQLITE_DONE; only then has it run to its
    // end. Any result other than a row or the end is an error, a lock that outlasted the busy
    // time-out among them.
    for (;;) {
        const int rc = sqlite3_step(st.S);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            *error = Message(db);
            return false;
        }
        // A caller that wants no rows still gets the statement run to its end.
        if (rows == nullptr) continue;
        Row row;
        const int n = sqlite3_column_count(st.S);
        for (int c = 0; c < n; ++c) {
            Field f;
            // The name is the column's alias where the query gives one, and FieldOf, IntOf and
            // TextOf look values up by it. Renaming an alias in a query therefore means changing
            // the lookups as well.
            f.Name = sqlite3_column_name(st.S, c);
            switch (sqlite3_column_type(st.S, c)) {
                case SQLITE_INTEGER: f.Data = static_cast<int64_t>(sqlite3_column_int64(st.S, c)); break;
                case SQLITE_FLOAT: f.Data = sqlite3_column_double(st.S, c); break;
                case SQLITE_NULL: f.Data = nullptr; break;
                default: {
                    // The text is fetched before its length is asked for, since the fetch may
                    // convert the value and the length must be that of the converted form. Blobs
                    // take this path too, and an empty one comes back as a null pointer, which
                    // becomes an empty string.
                    const unsigned char* t = sqlite3_column_text(st.S, c);
                    f.Data = std::string(t ? reinterpret_cast<const char*>(t) : "",
                                         static_cast<size_t>(sqlite3_column_bytes(st.S, c)));
                }
            }
            row.push_back(std::move(f));
        }
        rows->push_back(std::move(row));
    }
}

// Runs every statement of a script in order and stops at the first that fails. What ran before it
// stays done unless a transaction surrounds the call, which is why the migrations run inside one.
bool ExecAll(sqlite3* db, const char* sql, std::string* error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    *error = msg ? msg : Message(db);
    // The message was allocated by SQLite and has to be given back to it, after the copy into the
    // error text.
    sqlite3_free(msg);
    return false;
}

// The scoped transaction: rolled back unless committed.
class ScopedTx {
public:
    // An immediate transaction takes the write lock at its start, so the wait for another process
    // happens here and what is read afterwards cannot be changed by someone else before the write.
    // A plain one takes no lock until its first statement and suits a pure reader.
    ScopedTx(sqlite3* db, bool immediate) : db_(db) {
        std::string ignored;
        began_ = ExecAll(db_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", &ignored);
        // A constructor can return nothing, so the failure is kept here for Began, which each user
        // of the class asks before doing any work.
        if (!began_) error_ = Message(db_);
    }
    ~ScopedTx() {
        // Also reached after a failed COMMIT, because done_ is set only by one that succeeded. A
        // transaction that never began has nothing to undo.
        if (began_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool Began(std::string* error) const {
        if (!began_) *error = error_;
        return began_;
    }
    bool Commit(std::string* error) {
        done_ = ExecAll(db_, "COMMIT", error);
        return done_;
    }

private:
    sqlite3* db_;
    bool began_ = false;
    bool done_ = false;
    std::string error_;
};

// A show's rows: ?1 since (unix), ?2 limit (-1: all), ?3 room and ?4 state
// (NULL: any). With a limit the newest rows are taken (the last in the
// show's order) and printed in that order.
struct ShowQuery {
    const char* Name;
    const char* Columns;
    const char* Table;
    const char* Since;   // the column --since compares
    const char* Order;   // the show's order, oldest first
    const char* Newest;  // the same, reversed
    const char* Room;    // the room column; nullptr: none
    const char* State;   // the state column; nullptr: none
};

// Each newest order must be the exact reverse of the show's order, the tie-break by id included,
// or a limit would pick the wrong rows. Charges are ordered by the start of the call, since they
// need not arrive in that order; the other shows follow their ids.
const ShowQuery kShows[] = {
    {"charges", "id, room, number, start, duration_s, amount, received_at, duplicates, exported_at", "charges",
     "start_unix", "start_unix, id", "start_unix DESC, id DESC", "room", nullptr},
    {"status", "id, received_at, reported_at, room, employer, status", "room_status", "received_unix", "id", "id DESC",
     "room", nullptr},
    {"wakeups", "id, received_at, code, kind, room, wakeup_at, status, job_id", "wakeup_events", "received_unix", "id",
     "id DESC", "room", nullptr},
    {"jobs",
     "id, kind, room, wakeup_date, wakeup_time, state, attempts, created_at, finished_at, duration_ms, error_code, " "detail",
     "jobs", "created_unix", "id", "id DESC", "room", "state"},
    {"messages", "id, at, text, during_shutdown", "messages", "at_unix", "id", "id DESC", nullptr, nullptr},
    {"link", "id, at, event, cause, detail", "link_events", "at_unix", "id", "id DESC", nullptr, nullptr},
    {"quarantine", "id, kind, received_at, record, error", "quarantine", "received_unix", "id", "id DESC", nullptr,
     nullptr},
};

// Returns nullptr for an unknown name, which IsShowName, ShowHasRoom, ShowHasState and Show each
// turn into their own answer.
const ShowQuery* FindShow(const std::string& what) {
    for (const ShowQuery& q : kShows)
        if (what == q.Name) return &q;
    return nullptr;
}

// Only constants of kShows are pasted into the text; what the user typed travels as bound values.
// A NULL room or state makes its condition true for every row.
std::string ShowSql(const ShowQuery& q) {
    std::string where = std::string(q.Since) + " >= ?1";
    if (q.Room) where += std::string(" AND (?3 IS NULL OR ") + q.Room + " = ?3)";
    if (q.State) where += std::string(" AND (?4 IS NULL OR ") + q.State + " = ?4)";
    // Every bind is used, so that the four are bound whatever the show.
    if (!q.Room) where += " AND ?3 IS NULL";
    if (!q.State) where += " AND ?4 IS NULL";
    // The inner query picks the newest rows up to the limit, and the outer one puts them back into
    // the show's order. With jobs 1 to 5 and a limit of 2 the inner one picks 5 and 4, and the
    // outer one returns 4, then 5. A negative limit means none in SQLite.
    return std::string("SELECT ") + q.Columns + " FROM " + q.Table + " WHERE id IN (SELECT id FROM " + q.Table +
           " WHERE " + where + " ORDER BY " + q.Newest + " LIMIT ?2) ORDER BY " + q.Order;
}

// The same names as in the CHECK on jobs.state since schema 3; a new state has to be added to
// both, and the CHECK can only change by rebuilding the table.
const char* const kJobStates[] = {"pending", "confirmed", "refused", "unconfirmed", "cancelled"};

// Stored as the detail of the interrupted attempt, and of its job when that ends with it.
const char kInterrupted[] = "the run ended before its outcome was known; the PBX may have done it";

}  // namespace

// The pointer leads into the row and is valid only while the row exists unchanged. It is null for
// a missing column, while an SQL NULL gives a pointer to a null value. With two columns of one
// name the first is taken.
const Value* FieldOf(const Row& row, std::string_view name) {
    for (const Field& f : row)
        if (f.Name == name) return &f.Data;
    return nullptr;
}

// Zero stands for a missing column, an SQL NULL and a value of another type alike, a REAL
// included. Where NULL and 0 must be told apart the caller looks at FieldOf itself, as Prune does.
int64_t IntOf(const Row& row, std::string_view name) {
    const Value* v = FieldOf(row, name);
    const int64_t* n = v ? std::get_if<int64_t>(v) : nullptr;
    return n ? *n : 0;
}

// In the same way an empty string stands for NULL, for a missing column and for a number, which is
// not converted to text.
std::string TextOf(const Row& row, std::string_view name) {
    const Value* v = FieldOf(row, name);
    const std::string* t = v ? std::get_if<std::string>(v) : nullptr;
    return t ? *t : std::string();
}

Fault FaultOfCode(int sqliteCode) {
    // The low byte is the primary code; the connection reports extended ones. A broken UNIQUE
    // constraint is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Content means that the same
    // record would fail in the same way again, so repeating it is of no use.
    switch (sqliteCode & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return Fault::None;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG: return Fault::Content;
        // The disk full, I/O errors, locks past the busy time-out, a file
        // that cannot be opened or written now, memory running out, and
        // whatever else: the same change may succeed once it is mended.
        default: return Fault::Passing;
    }
}

bool IsShowName(const std::string& what) { return FindShow(what) != nullptr; }

bool ShowHasRoom(const std::string& what) {
    const ShowQuery* q = FindShow(what);
    return q != nullptr && q->Room != nullptr;
}

bool ShowHasState(const std::string& what) {
    const ShowQuery* q = FindShow(what);
    return q != nullptr && q->State != nullptr;
}

bool IsJobState(const std::string& state) {
    for (const char* s : kJobStates)
        if (state == s) return true;
    return false;
}

// Must run inside the caller's transaction, with foreign keys off. A step that fails leaves its
// earlier statements done, and only the caller's rollback takes them back.
bool Store::MigrateTo(sqlite3* db, int version, std::string* error) {
    std::vector<Row> rows;
    if (!RunSql(db, "PRAGMA user_version", {}, &rows, error)) return false;
    // Read inside the write transaction, so this is the version that counts: if another process
    // has migrated the file in the meantime, it equals the target and the loop runs no step.
    const int64_t current = rows.empty() ? 0 : IntOf(rows[0], "user_version");
    // The version is also the index of the next script: a database at schema 2 runs entries 2 and
    // 3 and ends at 4.
    for (int64_t step = current; step < version && step < kMigrationCount; ++step) {
        if (!ExecAll(db, kMigrations[step], error)) return false;
        // Schema 4's triggers, built from their parts.
        if (step + 1 == 4 && !ExecAll(db, EventTriggersSql().c_str(), error)) return false;
        if (!ExecAll(db, ("PRAGMA user_version = " + std::to_string(step + 1)).c_str(), error)) return false;
    }
    return true;
}

// The checks go from the outside in: the path, the connection, the marks that say whose database
// it is, and its schema version. Only CreateOrMigrate writes any of them. On success the caller
// owns the store, and on failure gets null and one line of error, with a file that did not exist
// before removed again.
std::unique_ptr<Store> Store::Open(const std::string& path, OpenMode mode, std::string* error) {
    struct stat info{};
    // Remembered for the whole call: it decides whether the group's permissions are set and
    // whether a failure later on deletes the file.
    const bool existed = ::stat(path.c_str(), &info) == 0;
    const bool mustExist = mode != OpenMode::CreateOrMigrate;
    if (!existed && mustExist) {
        *error = "no database at " + path;
        return nullptr;
    }
    if (existed && !S_ISREG(info.st_mode)) {
        *error = path + " is not a file";
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int flags = mode == OpenMode::ReadOnly       ? SQLITE_OPEN_READONLY
                      : mode == OpenMode::ExistingOnly ? SQLITE_OPEN_READWRITE
                                                       : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Opening only sets up the handle; whether the content is a database shows at the first read
    // below. FULLMUTEX has SQLite serialize calls on the connection itself, while mutex_ keeps
    // together the calls that belong together.
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db ? Message(db) : std::string("out of memory"));
        // SQLite normally hands out a handle even when opening fails, since it carries the
        // message, and that handle still has to be closed. Closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // A new database is writable for its group whatever the umask, so that
    // the group's members may queue jobs while the service runs; SQLite
    // gives the -wal and -shm files the database's own mode.
    if (!existed && ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRGRP | S_IWGRP);
    std::unique_ptr<Store> store(new Store(db));
    // A lock held by another process is waited for up to five seconds before a statement fails.
    // SetBusyTimeout can change this later.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    // The connection is closed before the files are removed, so that SQLite is not still using
    // them. The companions go too, since a leftover journal or WAL beside a new database of the
    // same name would not belong to it. A file that existed before is never touched.
    auto fail = [&](const std::string& why) {
        *error = why;
        store.reset();
        if (!existed)
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        return nullptr;
    };
    std::string e;
    std::vector<Row> rows;
    // This is the first read of the file, so a file that is no SQLite database is noticed here and
    // not when it was opened.
    if (!RunSql(db, "PRAGMA application_id", {}, &rows, &e)) {
        if (sqlite3_errcode(db) == SQLITE_NOTADB) return fail(path + " is not a pbxhost database (not SQLite)");
        return fail("cannot read " + path + ": " + e);
    }
    const int64_t appId = rows.empty() ? 0 : IntOf(rows[0], "application_id");
    rows.clear();
    if (!RunSql(db, "PRAGMA user_version", {}, &rows, &e)) return fail("cannot read " + path + ": " + e);
    const int64_t version = rows.empty() ? 0 : IntOf(rows[0], "user_version");
    rows.clear();
    // Tells an empty database from one that another program made without setting either number:
    // both read 0 twice, but the second has tables.
    if (!RunSql(db, "SELECT count(*) AS objects FROM sqlite_master", {}, &rows, &e))
        return fail("cannot read " + path + ": " + e);
    const int64_t objects = rows.empty() ? 0 : IntOf(rows[0], "objects");

    // Only a file with no marks and no tables may be made into a pbxhost database. Everything else
    // has to carry the application id already, so no schema is ever written into another program's
    // file.
    const bool fresh = appId == 0 && version == 0 && objects == 0;
    if (!fresh && appId != kApplicationId) return fail(path + " is not a pbxhost database");
    // Refused in every mode, reading included, since the statements here know nothing about later
    // schemas.
    if (version > kSchemaVersion)
        return fail(path + " has schema " + std::to_string(version) + ", newer than this pbxhost's " +
                    std::to_string(kSchemaVersion));
    if (mustExist && fresh) return fail(path + " is not a pbxhost database (empty)");
    // Neither a reader nor a command on an existing database migrates it, so the change of schema
    // stays with the mode that may also create the file.
    if (mustExist && version < kSchemaVersion)
        return fail(path + " has the older schema " + std::to_string(version) + "; a pbxhost run migrates it");

    if (mode == OpenMode::CreateOrMigrate) {
        rows.clear();
        // WAL is a lasting property of the file, so the other modes find it set without asking for
        // it. It cannot be switched on inside a transaction, so it comes before the one below.
        if (!RunSql(db, "PRAGMA journal_mode = WAL", {}, &rows, &e))
            return fail("cannot switch " + path + " to WAL: " + e);
        // The migrations rebuild tables: with foreign keys on, dropping the
        // old jobs table would delete every attempt. The setting cannot
        // change inside a transaction, so it is off before it begins.
        if (!ExecAll(db, "PRAGMA foreign_keys = OFF", &e)) return fail("cannot configure " + path + ": " + e);
        // A database at this schema opens without a write, so a full disk
        // fails at the change the command makes, not here.
        if (fresh || version < kSchemaVersion) {
            const std::string step =
                fresh ? "create the schema in " + path : "migrate " + path + " from schema " + std::to_string(version);
            // Immediate, so that a second process opening the same new file waits here, and then
            // finds the version already raised when MigrateTo reads it.
            ScopedTx tx(db, true);
            if (!tx.Began(&e)) return fail("cannot begin the transaction to " + step + ": " + e);
            // Checked again inside the transaction: another process may have
            // created the schema meanwhile.
            if (!ExecAll(db, ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str(), &e))
                return fail("cannot write the application id into " + path + ": " + e);
            if (!MigrateTo(db, kSchemaVersion, &e)) return fail("cannot " + step + ": " + e);
            if (!tx.Commit(&e)) return fail("cannot commit the transaction to " + step + ": " + e);
        }
    }
    // A reader changes nothing, so it has nothing to sync.
    if (mode == OpenMode::ReadOnly) return store;
    // A commit is on disk when it returns (the WAL is synced at every
    // commit), whatever this SQLite's default: the PBX is acknowledged after it.
    if (!ExecAll(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL", &e))
        return fail("cannot configure " + path + ": " + e);
    return store;
}

// Every statement is finalized by the function that prepared it, so nothing is left open that
// would make the close fail.
Store::~Store() { sqlite3_close(db_); }

// Returns false every time, so that a method can end in "return Failed(fault)" or append it with
// ||. It reads the error of the latest call on the connection, so it must be called with the mutex
// held and before any other statement; the rollback by ScopedTx comes after it.
bool Store::Failed(Fault* fault) const {
    if (fault) {
        *fault = FaultOfCode(sqlite3_extended_errcode(db_));
        // A failure SQLite reported without a code of its own.
        if (*fault == Fault::None) *fault = Fault::Passing;
    }
    return false;
}

// Takes the mutex, so it waits for a running transaction to end instead of changing the waiting
// time in its middle.
void Store::SetBusyTimeout(int milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_busy_timeout(db_, milliseconds);
}

// For callers that hold mutex_ already. The mutex is not recursive, so a method that has locked it
// must use this one and never Query, which would wait for itself.
bool Store::QueryLocked(const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows,
                        std::string* error) {
    return RunSql(db_, sql, binds, rows, error);
}

bool Store::Query(const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueryLocked(sql, binds, rows, error);
}

// Takes no lock because Transaction holds it for as long as the body runs. The code of a failure
// is kept at once, since later calls on the connection would replace it before Transaction can
// sort the failure.
bool Store::Tx::Query(const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows,
                      std::string* error) {
    if (RunSql(db_, sql, binds, rows, error)) return true;
    failedCode_ = sqlite3_extended_errcode(db_);
    return false;
}

// The number belongs to the connection, and the transaction's lock keeps other inserts out. The
// triggers that write events insert rows of their own, but SQLite restores the value when a
// trigger ends, so it is the id of the statement's own row.
int64_t Store::Tx::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// Counts the rows the latest statement changed itself; rows written by triggers or removed by a
// foreign key's cascade are not in it.
int Store::Tx::Changes() const { return sqlite3_changes(db_); }

// The body works through the Tx it is given. Calling a method of the Store from it would lock
// mutex_ a second time on the same thread. Returning false undoes everything the body did;
// returning true asks for the commit, which may still fail.
bool Store::Transaction(const std::function<bool(Tx&, std::string* error)>& body, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Declared after the lock, so it is destroyed first: the rollback is done before another
    // thread can use the connection. The other methods with a transaction keep the same order.
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return Failed(fault);
    Tx statements(db_);
    // An exception leaves through the ScopedTx, which rolls back.
    if (!body(statements, error)) {
        if (fault) {
            const Fault why = FaultOfCode(statements.failedCode_);
            // A body that refused with no database failure: it refused for the content.
            *fault = why == Fault::None ? Fault::Content : why;
        }
        return false;
    }
    // The fault is set to None only after the commit, so a change that did not reach the disk is
    // never reported as done.
    if (!tx.Commit(error)) return Failed(fault);
    if (fault) *fault = Fault::None;
    return true;
}

// The scope is not checked here but by the CHECK on the table, and the hash is stored as it is
// given.
bool Store::AddToken(const std::string& name, const std::string& scope, const std::string& hash, int64_t now,
                     std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    // Asked first only for a readable message in the usual case. No transaction joins this query
    // to the insert, so what really keeps names unique is the UNIQUE constraint.
    if (!QueryLocked("SELECT id FROM tokens WHERE name = ?", {name}, &rows, error)) return false;
    if (!rows.empty()) {
        *error = "a token named '" + name + "' exists already; revoke it first or choose another name";
        return false;
    }
    if (QueryLocked("INSERT INTO tokens (name, scope, hash, created_at, created_unix) VALUES (?, ?, ?, ?, ?)",
                    {name, scope, hash, IsoLocal(now), now}, nullptr, error))
        return true;
    // Another process added the name meanwhile, or the scope is not one.
    if ((sqlite3_extended_errcode(db_) & 0xff) == SQLITE_CONSTRAINT)
        *error = "cannot store the token '" + name + "': " + *error;
    return false;
}

// An unknown hash and a failed query both give nullopt. The error text, cleared at the start,
// tells them apart: it is empty when the token simply does not exist.
std::optional<TokenRecord> Store::TokenByHash(const std::string& hash, std::string* error) {
    error->clear();
    std::vector<Row> rows;
    if (!Query("SELECT id, name, scope, created_unix, last_used_unix, hash FROM tokens WHERE hash = ?", {hash}, &rows,
               error) ||
        rows.empty())
        return std::nullopt;
    TokenRecord t;
    t.Id = IntOf(rows[0], "id");
    t.Name = TextOf(rows[0], "name");
    t.Scope = TextOf(rows[0], "scope");
    t.CreatedUnix = IntOf(rows[0], "created_unix");
    // Zero means that the token has not been used yet, as the column is NULL until TouchToken
    // first writes it.
    t.LastUsedUnix = IntOf(rows[0], "last_used_unix");
    t.Hash = TextOf(rows[0], "hash");
    return t;
}

// Writes at most once a minute for each token, so a busy client does not cause a commit with every
// request. After a use recorded at 1000, a call at 1059 changes nothing and one at 1060 writes.
// The call succeeds in either case, and for an unknown id too.
bool Store::TouchToken(int64_t id, int64_t now, std::string* error) {
    return Query(
        "UPDATE tokens SET last_used_at = ?2, last_used_unix = ?3 WHERE id = ?1 AND " "(last_used_unix IS NULL OR last_used_unix <= ?3 - 60)",
        {id, IsoLocal(now), now}, nullptr, error);
}

// The hashes are left out, since the listing is meant to be read by people.
bool Store::ListTokens(std::vector<Row>* rows, std::string* error) {
    return Query("SELECT name, scope, created_at, last_used_at FROM tokens ORDER BY name", {}, rows, error);
}

// The row is deleted, not marked. Ids do not repeat, so a token made later under the same name has
// a new one, and the idempotency keys stored under the old id do not apply to it.
bool Store::RevokeToken(const std::string& name, bool* found, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    *found = false;
    if (!QueryLocked("DELETE FROM tokens WHERE name = ?", {name}, nullptr, error)) return false;
    *found = sqlite3_changes(db_) > 0;
    return true;
}

// Returns the new job's id, or -1 when nothing was stored; the state and the number of attempts
// come from the table's defaults. Date and time are not checked here.
int64_t Store::EnqueueJob(JobKind kind, const std::string& room, const std::string& wakeUpDate,
                          const std::string& wakeUpTime, int64_t now, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty text is stored as NULL, because the trigger for job.queued tests for NULL when it
    // decides whether the job has a wake-up moment.
    const Value date = wakeUpDate.empty() ? Value(nullptr) : Value(wakeUpDate);
    const Value time = wakeUpTime.empty() ? Value(nullptr) : Value(wakeUpTime);
    if (!QueryLocked(
            "INSERT INTO jobs (kind, room, wakeup_date, wakeup_time, created_at, created_unix) " "VALUES (?, ?, ?, ?, ?, ?)",
            {std::string(KindName(kind)), room, date, time, IsoLocal(now), now}, nullptr, error))
        return -1;
    // Still the job's id although the insert has also written an event, because SQLite puts the
    // value back after a trigger.
    return sqlite3_last_insert_rowid(db_);
}

// Takes the pending job with the smallest id, so an unconfirmed job that is to be tried again goes
// before everything queued after it. The job is only read, not claimed: the same one comes back
// until its state changes. Nullopt means an empty queue or a failure, and the error is written
// only for the failure.
std::optional<QueuedJob> Store::NextPendingJob(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    if (!QueryLocked(
            "SELECT id, kind, room, wakeup_date, wakeup_time, attempts FROM jobs " "WHERE state = 'pending' ORDER BY id LIMIT 1",
            {}, &rows, error) ||
        rows.empty())
        return std::nullopt;
    QueuedJob job;
    job.Id = IntOf(rows[0], "id");
    // Passed on as text, since the table does not limit the kinds and another program may have
    // queued one that is unknown here.
    job.KindText = TextOf(rows[0], "kind");
    job.Room = TextOf(rows[0], "room");
    job.WakeUpDate = TextOf(rows[0], "wakeup_date");
    job.WakeUpTime = TextOf(rows[0], "wakeup_time");
    job.Attempts = static_cast<int>(IntOf(rows[0], "attempts"));
    return job;
}

namespace {

// Why a job's conditional change touched no row, read in its transaction.
JobChange WhyUnchanged(sqlite3* db, int64_t id, std::string* state, std::string* error) {
    // Read in the transaction of the failed change, whose write lock keeps every other process
    // out, so the answer describes the very state that made the change impossible.
    std::vector<Row> rows;
    if (!RunSql(
            db,
            "SELECT state, EXISTS (SELECT 1 FROM job_attempts WHERE job_id = ?1 AND state = 'in_flight') AS in_flight " "FROM jobs WHERE id = ?1",
            {id}, &rows, error))
        return JobChange::Failed;
    if (rows.empty()) return JobChange::NoSuchJob;
    *state = TextOf(rows[0], "state");
    // A job still out with the driver is reported as such before its state is looked at, because
    // that obstacle passes by itself once the outcome is recorded.
    return IntOf(rows[0], "in_flight") != 0 ? JobChange::InFlight : JobChange::WrongState;
}

}  // namespace

// The conditions stand in the UPDATE itself, so no job can begin between a check and the change. A
// job that is in flight cannot be cancelled, as the PBX may already be carrying it out. Reaching
// 'cancelled' makes the trigger log job.finished.
JobChange Store::CancelJob(int64_t id, int64_t now, std::string* state, std::string* error) {
    return ChangeJob(
        "UPDATE jobs SET state = 'cancelled', finished_at = ?2, duration_ms = NULL, error_code = NULL, " "detail = NULL WHERE id = ?1 AND state = 'pending' AND NOT EXISTS " "(SELECT 1 FROM job_attempts WHERE job_id = ?1 AND state = 'in_flight')",
        {id, IsoLocal(now)}, id, state, error);
}

// Confirmed and cancelled jobs cannot be retried. The earlier attempts stay, as does the number in
// attempts, and RecordAttempt goes on counting them against the retries allowed. The job keeps its
// id, so it takes its old place in the queue ahead of younger ones.
JobChange Store::RetryJob(int64_t id, std::string* state, std::string* error) {
    return ChangeJob(
        "UPDATE jobs SET state = 'pending', finished_at = NULL, duration_ms = NULL, error_code = NULL, " "detail = NULL WHERE id = ?1 AND state IN ('refused', 'unconfirmed') AND NOT EXISTS " "(SELECT 1 FROM job_attempts WHERE job_id = ?1 AND state = 'in_flight')",
        {id}, id, state, error);
}

// Shared by CancelJob and RetryJob, whose statements select one id and can therefore change one
// row at most. When none matched, WhyUnchanged finds the reason and the transaction, which has
// changed nothing, is rolled back on return.
JobChange Store::ChangeJob(const std::string& sql, const std::vector<Value>& binds, int64_t id, std::string* state,
                           std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    ScopedTx tx(db_, true);
    if (!tx.Began(error) || !QueryLocked(sql, binds, nullptr, error)) return JobChange::Failed;
    if (sqlite3_changes(db_) == 1) return tx.Commit(error) ? JobChange::Done : JobChange::Failed;
    return WhyUnchanged(db_, id, state, error);
}

// Has to be called before the job goes to the driver. If the process dies in between, the row in
// flight is the trace that InterruptInFlight finds at the next start. Returns the attempt's id,
// which RecordAttempt needs later, or 0 on a failure, when nothing was stored and the job must not
// go out.
int64_t Store::BeginAttempt(int64_t jobId, int64_t startedAt, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto failed = [&] {
        Failed(fault);
        return int64_t{0};
    };
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return failed();
    std::vector<Row> rows;
    // The state is tested again because the job may have been cancelled since NextPendingJob read
    // it.
    if (!QueryLocked("SELECT attempts FROM jobs WHERE id = ? AND state = 'pending'", {jobId}, &rows, error))
        return failed();
    if (rows.empty()) {
        *error = "job " + std::to_string(jobId) + " is no longer pending";
        // Set directly rather than through Failed: SQLite has reported no error here, and Failed
        // would take that for a passing fault and invite a useless repetition.
        if (fault) *fault = Fault::Content;
        return 0;
    }
    // Attempts are numbered from 1 over the whole life of the job, retries and shutdowns included.
    const int64_t attempt = IntOf(rows[0], "attempts") + 1;
    if (!QueryLocked("INSERT INTO job_attempts (job_id, attempt, state, started_at) VALUES (?, ?, 'in_flight', ?)",
                     {jobId, attempt, IsoLocal(startedAt)}, nullptr, error))
        return failed();
    const int64_t id = sqlite3_last_insert_rowid(db_);
    // The row and the count are stored together. The job stays 'pending' while it is out, so
    // NextPendingJob would return it again until its outcome is recorded. The trigger for finished
    // jobs does not fire, as it watches the state column alone.
    if (!QueryLocked("UPDATE jobs SET attempts = ? WHERE id = ?", {attempt, jobId}, nullptr, error) ||
        !tx.Commit(error))
        return failed();
    return id;
}

// Stores how an attempt ended and moves its job on in one transaction, returning the job's new
// state, or an empty string when nothing was stored. A positive AttemptId closes the row made by
// BeginAttempt; 0 is for a job that was refused without going out and gets a finished row of its
// own.
std::string Store::RecordAttempt(const AttemptRecord& a, int retries, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // For refusals found by the checks here, where SQLite has no error to read; sqlFailed below is
    // for the statements that failed and sorts the fault by its code.
    auto failed = [&](Fault why) {
        if (fault) *fault = why;
        return std::string();
    };
    auto sqlFailed = [&] {
        Failed(fault);
        return std::string();
    };
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return sqlFailed();
    std::vector<Row> rows;
    // Every earlier attempt counts unless the host's own stop cut it short;
    // an interrupted one counts (the PBX may have done the job).
    if (!QueryLocked(
            "SELECT attempts, (SELECT count(*) FROM job_attempts WHERE job_id = ?1 AND during_shutdown = 0 " "AND state <> 'in_flight' AND id <> ?2) AS counted, state FROM jobs WHERE id = ?1",
            {a.JobId, a.AttemptId}, &rows, error))
        return sqlFailed();
    // A prune or another program may have deleted the job since it was read.
    if (rows.empty()) {
        *error = "job " + std::to_string(a.JobId) + " is gone";
        return failed(Fault::Content);
    }
    // An outcome without an attempt in flight (a job refused before it went
    // out) is for a pending job only: one cancelled meanwhile stays so.
    if (a.AttemptId == 0 && TextOf(rows[0], "state") != "pending") {
        *error =
            "job " + std::to_string(a.JobId) + " is " + TextOf(rows[0], "state") + " now; the outcome is not stored";
        return failed(Fault::Content);
    }
    // BeginAttempt has already counted an attempt that went out, so only one without a row of its
    // own is added here.
    const int attempts = static_cast<int>(IntOf(rows[0], "attempts")) + (a.AttemptId > 0 ? 0 : 1);
    // Not the same as the number above, which includes everything. With one earlier attempt
    // unconfirmed and another cut short by a shutdown, this one gives 3 attempts but counts as the
    // second, so stopping the host does not use up a job's retries.
    const int counted = static_cast<int>(IntOf(rows[0], "counted")) + (a.DuringShutdown ? 0 : 1);
    const std::string state = StateAfterAttempt(a.Result, counted, retries, a.DuringShutdown);
    const Value code = a.ErrorCode.empty() ? Value(nullptr) : Value(a.ErrorCode);
    const Value detail = a.Detail.empty() ? Value(nullptr) : Value(a.Detail);
    // A job to be tried again has no end yet. For a final state the trigger takes the event's time
    // from this column.
    const Value finished = state == "pending" ? Value(nullptr) : Value(IsoLocal(a.FinishedAt));
    const std::string outcome = OutcomeName(a.Result);
    const int64_t shutdown = a.DuringShutdown ? 1 : 0;
    // The state needs no test for an attempt in flight, since CancelJob and RetryJob leave such a
    // job alone.
    if (a.AttemptId > 0) {
        if (!QueryLocked(
                "UPDATE job_attempts SET state = 'done', finished_at = ?, finished_unix = ?, duration_ms = ?, " "outcome = ?, error_code = ?, detail = ?, during_shutdown = ? " "WHERE id = ? AND job_id = ? AND state = 'in_flight'",
                {IsoLocal(a.FinishedAt), a.FinishedAt, a.DurationMs, outcome, code, detail, shutdown, a.AttemptId,
                 a.JobId},
                nullptr, error))
            return sqlFailed();
        // The row has to be still in flight, so an outcome cannot be recorded twice, nor over an
        // attempt that InterruptInFlight has closed. The return rolls back, leaving the job as it
        // was.
        if (sqlite3_changes(db_) != 1) {
            *error = "attempt " + std::to_string(a.AttemptId) + " of job " + std::to_string(a.JobId) +
                     " is no longer in flight";
            return failed(Fault::Content);
        }
    } else if (
        !QueryLocked(
            "INSERT INTO job_attempts (job_id, attempt, state, started_at, finished_at, finished_unix, " "duration_ms, outcome, error_code, detail, during_shutdown) " "VALUES (?, ?, 'done', ?, ?, ?, ?, ?, ?, ?, ?)",
            {a.JobId, static_cast<int64_t>(attempts), IsoLocal(a.StartedAt), IsoLocal(a.FinishedAt), a.FinishedAt,
             a.DurationMs, outcome, code, detail, shutdown},
            nullptr, error)) {
        return sqlFailed();
    }
    // Code and detail are written even when the job stays pending, so it shows what the latest
    // attempt met with. If the state is final, this statement also logs the event job.finished.
    if (!QueryLocked(
            "UPDATE jobs SET state = ?, attempts = ?, finished_at = ?, duration_ms = ?, error_code = ?, " "detail = ? WHERE id = ?",
            {state, static_cast<int64_t>(attempts), finished, a.DurationMs, code, detail, a.JobId}, nullptr, error) ||
        !tx.Commit(error))
        return sqlFailed();
    return state;
}

// Settles what an earlier run left open, and so has to run before this run's first BeginAttempt:
// it cannot tell whose attempt a row is and closes all that are in flight. The outcome stays NULL,
// as the table's CHECK demands for every state but 'done'.
bool Store::InterruptInFlight(int64_t now, int retries, std::vector<InterruptedAttempt>* interrupted,
                              std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return Failed(fault);
    // The jobs are collected before the UPDATE, because afterwards nothing distinguishes these
    // rows from ones interrupted earlier. DISTINCT names each job once.
    std::vector<Row> rows;
    if (!QueryLocked("SELECT DISTINCT job_id FROM job_attempts WHERE state = 'in_flight' ORDER BY job_id", {}, &rows,
                     error) ||
        !QueryLocked(
            "UPDATE job_attempts SET state = 'interrupted', finished_at = ?, finished_unix = ?, detail = ? " "WHERE state = 'in_flight'",
            {IsoLocal(now), now, std::string(kInterrupted)}, nullptr, error))
        return Failed(fault);
    std::vector<InterruptedAttempt> found;
    for (const Row& r : rows) {
        const int64_t jobId = IntOf(r, "job_id");
        std::vector<Row> job;
        // Includes the attempts just closed, whose during_shutdown is still the default 0. An
        // interrupted attempt therefore uses up one of the tries, so a job that brings the host
        // down each time is not sent for ever.
        if (!QueryLocked(
                "SELECT state, (SELECT count(*) FROM job_attempts WHERE job_id = ?1 AND during_shutdown = 0) AS counted " "FROM jobs WHERE id = ?1",
                {jobId}, &job, error))
            return Failed(fault);
        if (job.empty()) continue;
        InterruptedAttempt i;
        i.JobId = jobId;
        i.JobState = TextOf(job[0], "state");
        // A job that another program has already moved out of 'pending' keeps its state and is
        // only reported with it.
        if (i.JobState == "pending") {
            i.JobState =
                StateAfterAttempt(Outcome::Unconfirmed, static_cast<int>(IntOf(job[0], "counted")), retries, false);
            // Nothing is written for a job that may be tried again, as it is still pending. One
            // whose tries are used up ends as unconfirmed here, with the reason in its detail.
            if (i.JobState != "pending" &&
                !QueryLocked("UPDATE jobs SET state = ?, finished_at = ?, error_code = NULL, detail = ? WHERE id = ?",
                             {i.JobState, IsoLocal(now), std::string(kInterrupted), jobId}, nullptr, error))
                return Failed(fault);
        }
        found.push_back(std::move(i));
    }
    // The caller's list is filled only after the commit, so it never names a change that was
    // rolled back.
    if (!tx.Commit(error)) return Failed(fault);
    *interrupted = std::move(found);
    return true;
}

// Stores a charge once, however often the PBX sends it. Stored is the field to go by: Duplicate
// and Id may be filled in before a later step fails, and only a commit sets Stored. The immediate
// transaction keeps another writer from adding the same charge between the look-up and the insert.
ChargeResult Store::AddCharge(const ChargeRecord& c, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    ChargeResult result;
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) {
        Failed(fault);
        return result;
    }
    // The PBX's own wall-clock text identifies the call together with room, number, duration and
    // amount, the same five columns as the UNIQUE constraint. The converted start is stored for
    // ordering and selection and plays no part in recognizing a repeat.
    const std::string startPbx = WallText(c.StartWall);
    std::vector<Row> rows;
    if (!QueryLocked(
            "SELECT id FROM charges WHERE room = ? AND number = ? AND start_pbx = ? AND duration_s = ? " "AND amount = ?",
            {c.Room, c.Number, startPbx, c.DurationSeconds, c.Amount}, &rows, error)) {
        Failed(fault);
        return result;
    }
    // A repeat is counted on the first row and is a success as well, so it ends with Stored true
    // and the id of the charge already there. It leaves the export and posting marks alone, so
    // nothing is billed a second time.
    if (!rows.empty()) {
        result.Duplicate = true;
        result.Id = IntOf(rows[0], "id");
        if (!QueryLocked("UPDATE charges SET duplicates = duplicates + 1, last_duplicate_at = ? WHERE id = ?",
                         {IsoLocal(c.ReceivedAt), result.Id}, nullptr, error)) {
            Failed(fault);
            return result;
        }
    } else {
        if (!QueryLocked(
                "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, " "received_at, received_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {c.Room, c.Number, IsoLocal(c.Start), c.Start, startPbx, c.DurationSeconds, c.Amount,
                 IsoLocal(c.ReceivedAt), c.ReceivedAt},
                nullptr, error)) {
            Failed(fault);
            return result;
        }
        // Read before the commit and after the event's trigger, which does not disturb it.
        result.Id = sqlite3_last_insert_rowid(db_);
    }
    // Stored turns true only when the commit has returned, so a caller that waits for it before
    // answering the PBX never acknowledges a charge that could still be lost.
    result.Stored = tx.Commit(error);
    if (!result.Stored) Failed(fault);
    return result;
}

// One statement is a transaction by itself, so none is opened. The lock is taken here instead of
// calling Query because Failed reads the connection's error afterwards, and by then another thread
// could have replaced it. AddWakeUpEvent and AddQuarantine do the same.
bool Store::AddRoomStatus(int64_t receivedAt, int64_t reportedAt, const std::string& room, const std::string& employer,
                          const std::string& status, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueryLocked(
               "INSERT INTO room_status (received_at, received_unix, reported_at, room, employer, status) " "VALUES (?, ?, ?, ?, ?, ?)",
               {IsoLocal(receivedAt), receivedAt, IsoLocal(reportedAt), room, employer, status}, nullptr, error) ||
           Failed(fault);
}

// A missing moment and a job id of 0 or less are stored as NULL, so an event that belongs to no
// job is not taken for job 0. Codes 14, 15 and 22 also reach the event log through the trigger.
bool Store::AddWakeUpEvent(int64_t receivedAt, const std::string& code, const std::string& kind,
                           const std::string& room, std::optional<int64_t> wakeUpAt, const std::string& status,
                           int64_t jobId, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueryLocked(
               "INSERT INTO wakeup_events (received_at, received_unix, code, kind, room, wakeup_at, status, job_id) " "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {IsoLocal(receivedAt), receivedAt, code, kind, room,
                wakeUpAt ? Value(IsoLocal(*wakeUpAt)) : Value(nullptr), status,
                jobId > 0 ? Value(jobId) : Value(nullptr)},
               nullptr, error) ||
           Failed(fault);
}

// Keeps a record that could not be stored for its content, with the reason. Its columns ask only
// for text and times, so what broke the rules of the proper table can still be kept here.
bool Store::AddQuarantine(const std::string& kind, int64_t receivedAt, const std::string& record,
                          const std::string& why, std::string* error, Fault* fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueryLocked(
               "INSERT INTO quarantine (kind, received_at, received_unix, record, error) VALUES (?, ?, ?, ?, ?)",
               {kind, IsoLocal(receivedAt), receivedAt, record, why}, nullptr, error) ||
           Failed(fault);
}

// Reports no fault kind, so there is no error code to read under the lock and the plain Query is
// enough. The same holds for the methods below that go through it.
bool Store::AddMessage(int64_t at, const std::string& text, bool duringShutdown, std::string* error) {
    return Query("INSERT INTO messages (at, at_unix, text, during_shutdown) VALUES (?, ?, ?, ?)",
                 {IsoLocal(at), at, text, static_cast<int64_t>(duringShutdown ? 1 : 0)}, nullptr, error);
}

// The raw event is kept whatever its name; the trigger picks those that also appear in the event
// log.
bool Store::AddLinkEvent(int64_t at, const std::string& event, const std::string& cause, const std::string& detail,
                         std::string* error) {
    return Query("INSERT INTO link_events (at, at_unix, event, cause, detail) VALUES (?, ?, ?, ?, ?)",
                 {IsoLocal(at), at, event, cause, detail}, nullptr, error);
}

// The table has a single row with id 1, made by the first call and updated by later ones. Only the
// columns named here are overwritten, so the heartbeat, the trace directory and the time of the
// last reception survive; replacing the whole row would reset them. A time of 0 is stored as NULL.
bool Store::SetHostState(int64_t pid, int64_t startedAt, const std::string& link, int64_t linkSince, int alarm,
                         const std::string& peer, std::string* error) {
    return Query(
        "INSERT INTO host_state (id, pid, started_at, link, link_since, alarm, peer, updated_at) " "VALUES (1, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET pid = excluded.pid, " "started_at = excluded.started_at, link = excluded.link, link_since = excluded.link_since, " "alarm = excluded.alarm, peer = excluded.peer, updated_at = excluded.updated_at",
        {pid, startedAt ? Value(IsoLocal(startedAt)) : Value(nullptr), link,
         linkSince ? Value(IsoLocal(linkSince)) : Value(nullptr), static_cast<int64_t>(alarm), peer,
         IsoLocal(NowInstant())},
        nullptr, error);
}

// The short form without room or state, which stay empty in the filter and so mean any.
bool Store::Show(const std::string& what, std::optional<int64_t> since, int64_t limit, std::vector<Row>* rows,
                 std::string* error) {
    ShowFilter filter;
    filter.Since = since;
    filter.Limit = limit;
    return Show(what, filter, rows, error);
}

bool Store::Show(const std::string& what, const ShowFilter& filter, std::vector<Row>* rows, std::string* error) {
    const ShowQuery* q = FindShow(what);
    if (q == nullptr) {
        *error = "nothing to show as '" + what + "'";
        return false;
    }
    if ((!filter.Room.empty() && !q->Room) || (!filter.State.empty() && !q->State)) {
        *error = "the " + what + " have no " + (filter.Room.empty() ? "state" : "room") + " to filter on";
        return false;
    }
    // The order of the values is that of ?1 to ?4 in ShowSql. Without a start the smallest integer
    // lets every row through, and a limit of 0 or less becomes -1, which SQLite reads as no limit.
    // An empty room or state is passed as NULL and switches its condition off.
    return Query(ShowSql(*q),
                 {filter.Since.value_or(INT64_MIN), filter.Limit > 0 ? filter.Limit : -1,
                  filter.Room.empty() ? Value(nullptr) : Value(filter.Room),
                  filter.State.empty() ? Value(nullptr) : Value(filter.State)},
                 rows, error);
}

// A job that does not exist is an error here, unlike an empty list in Show. The attempts come
// oldest first, and there may be none for a job that has not gone out yet.
bool Store::ShowJob(int64_t id, Row* job, std::vector<Row>* attempts, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    if (!QueryLocked(
            "SELECT id, kind, room, wakeup_date, wakeup_time, state, attempts, created_at, finished_at, " "duration_ms, error_code, detail FROM jobs WHERE id = ?",
            {id}, &rows, error))
        return false;
    if (rows.empty()) {
        *error = "no job " + std::to_string(id);
        return false;
    }
    *job = rows[0];
    return QueryLocked(
        "SELECT attempt, state, started_at, finished_at, duration_ms, outcome, error_code, detail, " "during_shutdown FROM job_attempts WHERE job_id = ? ORDER BY id",
        {id}, attempts, error);
}

// Changes the row that SetHostState made; before that it matches nothing and still returns true.
// The last reception is bound twice because the statement tests it and then stores it: a value of
// 0 means nothing new has come and keeps the stored time.
bool Store::Heartbeat(int64_t at, int64_t lastReceived, std::string* error) {
    const std::string iso = IsoLocal(at);
    return Query(
        "UPDATE host_state SET heartbeat_at = ?, heartbeat_unix = ?, updated_at = ?, " "last_rx_unix = CASE WHEN ? = 0 THEN last_rx_unix ELSE ? END WHERE id = 1",
        {iso, at, iso, lastReceived, lastReceived}, nullptr, error);
}

bool Store::SetTraceDirectory(const std::string& directory, std::string* error) {
    return Query("UPDATE host_state SET trace_dir = ? WHERE id = 1", {directory}, nullptr, error);
}

// With no row yet the call succeeds and leaves the caller's row untouched, so an empty one means
// that no run has stored its state.
bool Store::HostState(Row* state, std::string* error) {
    std::vector<Row> rows;
    if (!Query(
            "SELECT pid, started_at, link, link_since, alarm, peer, updated_at, heartbeat_at, heartbeat_unix, " "trace_dir, last_rx_unix FROM host_state WHERE id = 1",
            {}, &rows, error))
        return false;
    if (!rows.empty()) *state = rows[0];
    return true;
}

// Copies the open database into a file through a second connection and then checks the copy. On
// false the file may be left behind incomplete, and without a journal it cannot be repaired, so
// the caller must not put it in use.
bool Store::Backup(const std::string& file, std::string* error) {
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(file.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        *error = "cannot open " + file + ": " + (copy ? Message(copy) : std::string("out of memory"));
        sqlite3_close(copy);
        return false;
    }
    // The caller syncs and renames the file: no journal beside it.
    bool ok = ExecAll(copy, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", error);
    if (ok) {
        // Held for the copying only. The check further down reads the copy, so other threads can
        // store records again while it runs.
        std::lock_guard<std::mutex> lock(mutex_);
        // One step copies every page under one read transaction, so the copy
        // is one snapshot; WAL lets writers go on meanwhile.
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
        if (backup == nullptr) {
            *error = "cannot start the backup: " + Message(copy);
            ok = false;
        } else {
            const int step = sqlite3_backup_step(backup, -1);
            // Finishing releases the source database and is needed after a failed step as well.
            // The step's own result was kept first, since that is what decides whether every page
            // was copied.
            sqlite3_backup_finish(backup);
            if (step != SQLITE_DONE) {
                *error = std::string("cannot copy the database: ") + sqlite3_errstr(step) + " (" + Message(copy) + ")";
                ok = false;
            }
        }
    }
    if (ok) {
        std::vector<Row> rows;
        ok = RunSql(copy, "PRAGMA quick_check", {}, &rows, error);
        // A sound database answers with a single row that says "ok"; otherwise the rows describe
        // what was found.
        if (ok && (rows.size() != 1 || TextOf(rows[0], "quick_check") != "ok")) {
            *error = "the copy fails its check";
            ok = false;
        }
    }
    // The copy is closed on every path. A failure to close is reported only if all went well
    // before, so the first error is the one the caller reads.
    if (sqlite3_close(copy) != SQLITE_OK && ok) {
        *error = "cannot close " + file;
        ok = false;
    }
    return ok;
}

// The end is not included, so periods that meet neither share a call nor miss one: a call starting
// exactly at the end of one period belongs to the next.
bool Store::ChargesBetween(int64_t from, int64_t to, std::vector<Row>* rows, std::string* error) {
    return Query(
        "SELECT id, room, number, start, duration_s, amount FROM charges " "WHERE start_unix >= ? AND start_unix < ? ORDER BY start_unix, id",
        {from, to}, rows, error);
}

// Marks all the charges or none. It sets exported_at alone and leaves export_batch NULL, and
// ExportUnexported and Prune go by the batch, so for them these charges are still not exported. An
// id that does not exist is passed over without an error.
bool Store::MarkExported(const std::vector<int64_t>& ids, int64_t now, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return false;
    const std::string at = IsoLocal(now);
    for (int64_t id : ids)
        if (!QueryLocked("UPDATE charges SET exported_at = ? WHERE id = ?", {at, id}, nullptr, error)) return false;
    return tx.Commit(error);
}

// Everything is deleted in one transaction. The counts are filled in along the way, before the
// commit, so they mean something only when the call returns true. The time in now serves the
// idempotency keys alone, and 0 stands for the present.
bool Store::Prune(int64_t before, bool charges, PruneCounts* counts, std::string* error, int64_t now) {
    if (now == 0) now = NowInstant();
    *counts = PruneCounts();
    std::lock_guard<std::mutex> lock(mutex_);
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return false;
    struct Target {
        const char* Sql;
        int64_t* Count;
    };
    const Target targets[] = {
        {"DELETE FROM messages WHERE at_unix < ?", &counts->Messages},
        {"DELETE FROM link_events WHERE at_unix < ?", &counts->LinkEvents},
        {"DELETE FROM room_status WHERE received_unix < ?", &counts->RoomStatus},
        {"DELETE FROM wakeup_events WHERE received_unix < ?", &counts->WakeUpEvents},
    };
    // The count is read straight after each delete, before the next statement replaces it. A row
    // dated exactly at the limit stays.
    for (const Target& t : targets) {
        if (!QueryLocked(t.Sql, {before}, nullptr, error)) return false;
        *t.Count = sqlite3_changes(db_);
    }
    // A finished job by when it finished (when it was queued, if another
    // program left that out); its attempts go with it.
    const char* const finishedJobs =
        "SELECT id FROM jobs WHERE state <> 'pending' AND " "coalesce(CAST(strftime('%s', finished_at) AS INTEGER), created_unix) < ?1";
    // The attempts would also go by the cascade, but SQLite does not count rows removed that way,
    // so they are deleted by themselves first. It has to happen before the jobs go, because the
    // selection reads the jobs table.
    if (!QueryLocked(std::string("DELETE FROM job_attempts WHERE job_id IN (") + finishedJobs + ")", {before}, nullptr,
                     error))
        return false;
    counts->JobAttempts = sqlite3_changes(db_);
    if (!QueryLocked(std::string("DELETE FROM jobs WHERE id IN (") + finishedJobs + ")", {before}, nullptr, error))
        return false;
    counts->Jobs = sqlite3_changes(db_);
    // The event log. Its seq never repeats (AUTOINCREMENT), and the highest
    // seq removed is kept, so a reader asking for what came after an older
    // one learns that it missed some. When outbound deliveries exist, an
    // event some endpoint still owes is kept here whatever its age.
    std::vector<Row> rows;
    // An aggregate returns a row even when no event is old enough, holding NULL then. IntOf would
    // turn that into 0, so the value's type is looked at, and without events to delete the stored
    // mark is not touched.
    if (!QueryLocked("SELECT max(seq) AS newest FROM events WHERE at_unix < ?", {before}, &rows, error)) return false;
    const Value* newest = rows.empty() ? nullptr : FieldOf(rows[0], "newest");
    if (newest != nullptr && std::holds_alternative<int64_t>(*newest)) {
        if (!QueryLocked("DELETE FROM events WHERE at_unix < ?", {before}, nullptr, error)) return false;
        counts->Events = sqlite3_changes(db_);
        // The mark only ever rises: with 900 stored and 850 removed now it stays 900. The value is
        // text, so both sides are compared as numbers; as text, '1000' would sort before '900'.
        if (!QueryLocked(
                "INSERT INTO settings (name, value) VALUES ('events_pruned_through', ?1) ON CONFLICT (name) DO UPDATE " "SET value = CAST(max(CAST(value AS INTEGER), ?1) AS TEXT)",
                {std::get<int64_t>(*newest)}, nullptr, error))
            return false;
    }
    // An idempotency key answers the same request for a day, no longer.
    if (!QueryLocked("DELETE FROM idempotency WHERE created_unix < ?", {now - 24 * 3600}, nullptr, error)) return false;
    counts->IdempotencyKeys = sqlite3_changes(db_);
    // Done only when asked for. With the export alone in use a charge needs a batch, with posting
    // alone it needs its posting time, and with both it needs both. With neither in use no charge
    // is deleted, however old it is.
    if (charges) {
        // A charge goes once every consumer in use has taken it: the billing
        // export, once any batch was made; the PMS's posting, once any
        // charge was marked posted; with none in use, nothing took it. The
        // outbound endpoints join them when they exist.
        if (!QueryLocked(
                "WITH used AS (SELECT EXISTS (SELECT 1 FROM export_batches) AS export, " "EXISTS (SELECT 1 FROM settings WHERE name = 'charges_posted_ever' AND value = '1') AS posting) " "DELETE FROM charges WHERE start_unix < ? AND (SELECT export OR posting FROM used) " "AND (export_batch IS NOT NULL OR NOT (SELECT export FROM used)) " "AND (posted_at IS NOT NULL OR NOT (SELECT posting FROM used))",
                {before}, nullptr, error))
            return false;
        counts->Charges = sqlite3_changes(db_);
    }
    return tx.Commit(error);
}

namespace {
// Ends in a blank because each user appends its own WHERE. Export and re-export share the text, so
// a batch written again has the same columns as the first time.
const char kBatchColumns[] = "SELECT id, room, number, start, duration_s, amount FROM charges ";
}

// Numbers all charges without a batch as a new one and has the caller write them out before the
// commit. If the writing fails, the rollback takes back the batch and its marks, and the charges
// are still there for the next run. The writer runs with the mutex held, so it must not call the
// store.
bool Store::ExportUnexported(int64_t now, const std::string& file, const BatchWriter& write, ExportBatch* batch,
                             std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    *batch = ExportBatch();
    ScopedTx tx(db_, true);
    if (!tx.Began(error)) return false;
    std::vector<Row> rows;
    if (!QueryLocked("SELECT count(*) AS unexported FROM charges WHERE export_batch IS NULL", {}, &rows, error))
        return false;
    // The write lock is held from the start, so no charge can arrive between this count and the
    // UPDATE, and the number stored with the batch is the number marked. ChargesOfBatch relies on
    // that.
    const int64_t count = rows.empty() ? 0 : IntOf(rows[0], "unexported");
    if (count > 0) {
        if (!QueryLocked("INSERT INTO export_batches (created_at, created_unix, charges, file) VALUES (?, ?, ?, ?)",
                         {IsoLocal(now), now, count, file}, nullptr, error))
            return false;
        batch->Id = sqlite3_last_insert_rowid(db_);
        if (!QueryLocked("UPDATE charges SET export_batch = ?, exported_at = ? WHERE export_batch IS NULL",
                         {batch->Id, IsoLocal(now)}, nullptr, error) ||
            !QueryLocked(std::string(kBatchColumns) + "WHERE export_batch = ? ORDER BY id", {batch->Id},
                         &batch->Charges, error))
            return false;
    }
    // Called even when there was nothing to export. It then gets an empty batch, for which no row
    // was made, and decides for itself what to write.
    if (!write(*batch, error)) return false;
    return tx.Commit(error);
}

// Gives the charges of an earlier batch so that its file can be written again. It changes no mark,
// so it may be repeated.
bool Store::ChargesOfBatch(int64_t id, ExportBatch* batch, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    *batch = ExportBatch();
    // A plain transaction is enough: it gives both queries one snapshot, so a prune by another
    // process cannot fall between them and be mistaken for a difference, and it does not hold up
    // writers.
    ScopedTx tx(db_, false);
    if (!tx.Began(error)) return false;
    std::vector<Row> rows;
    if (!QueryLocked("SELECT charges FROM export_batches WHERE id = ?", {id}, &rows, error)) return false;
    if (rows.empty()) {
        *error = "no export batch " + std::to_string(id);
        return false;
    }
    const int64_t count = IntOf(rows[0], "charges");
    if (!QueryLocked(std::string(kBatchColumns) + "WHERE export_batch = ? ORDER BY id", {id}, &batch->Charges, error))
        return false;
    // A batch is returned whole or not at all. If 40 charges were exported and 3 of them pruned
    // since, 37 are found and the call fails, because a shorter file under the same number would
    // pass for the original.
    if (static_cast<int64_t>(batch->Charges.size()) != count) {
        *error = "export batch " + std::to_string(id) + " held " + std::to_string(count) + " charges and " +
                 std::to_string(count - static_cast<int64_t>(batch->Charges.size())) +
                 " of them have been pruned since, so it cannot be written again whole";
        // Emptied so that a caller who overlooks the result does not write out the remaining part.
        batch->Charges.clear();
        return false;
    }
    batch->Id = id;
    return tx.Commit(error);
}

}  // namespace pbxhost
