// room_belief.cpp: rooms as pbxhost believes them, read set-wise.
#include "room_belief.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <tuple>

#include "job_checks.h"
#include "json_util.h"
#include "local_time.h"

namespace pbxhost::api {

namespace {

// ASCII digits only, whatever the locale, and it takes a plain char, where std::isdigit is
// undefined for negative values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The filter of one room on a query's `alias.room`, and its bind.
std::string RoomFilter(const std::vector<std::string>& rooms, const std::string& alias, std::vector<Value>* binds) {
    // With no room or with several the query runs unfiltered and the caller drops the rows it did
    // not ask for. The alias comes with its dot ("j.") or empty. The bind is appended at the end,
    // so this must be called at the point where its "?" stands in the SQL.
    if (rooms.size() != 1) return "";
    binds->emplace_back(rooms.front());
    return " AND " + alias + "room = ?";
}

// "YYYY-MM-DD" of the local day before `now`'s: no wake-up before it is
// still to come, so the scan of confirmed wake-ups starts there.
std::string DayBefore(int64_t now) {
    // 36 hours back lands one or two calendar days earlier: at 20:00 on 24 December it gives the
    // 23rd, at 10:00 the 22nd. As a lower bound for the scan that is enough, since WakeUpIsPast
    // makes the exact decision later.
    const time_t t = static_cast<time_t>(now - 36 * 3600);
    struct tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

}  // namespace

// The store is held by reference and must outlive the returned function. With this and the
// overload for a transaction, the same reading code serves both a request and a move being made.
QueryFunction QueryOf(Store& store) {
    return [&store](const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows,
                    std::string* error) { return store.Query(sql, binds, rows, error); };
}

QueryFunction QueryOf(Store::Tx& tx) {
    return [&tx](const std::string& sql, const std::vector<Value>& binds, std::vector<Row>* rows,
                 std::string* error) { return tx.Query(sql, binds, rows, error); };
}

// A day's first moment from the zone's own offsets: its midnight, the first
// of two where clocks go back at midnight, or the moment the clock jumps to
// where they go forward over it (mktime's guess there hangs on its last call).
std::pair<int64_t, int64_t> LocalDay(int64_t now) {
    const time_t t = static_cast<time_t>(now);
    struct tm local{};
    localtime_r(&t, &local);
    WallTime day;
    day.Year = local.tm_year + 1900;
    day.Month = local.tm_mon + 1;
    day.Day = local.tm_mday;
    DateTime next = DateTimeFromWall(day);
    // One calendar day, not 86400 seconds, so days of 23 or 25 hours at a clock change get their
    // true end.
    next.Days += 1;
    WallTime nextDay;
    if (!WallFromDateTime(next, &nextDay)) nextDay = day;  // the calendar's end: an empty day
    // The end is the next day's first moment and does not belong to this day; the charges query
    // compares with >= and < to match.
    return {InstantsOfWall(day).First, InstantsOfWall(nextDay).First};
}

// A missing column, NULL or text reads as 0. Whole numbers are accepted too, because SQLite hands
// back an integer or a real depending on the value.
double NumberOf(const Row& row, std::string_view name) {
    const Value* value = FieldOf(row, name);
    if (value == nullptr) return 0;
    if (const auto* real = std::get_if<double>(value)) return *real;
    if (const auto* whole = std::get_if<int64_t>(value)) return static_cast<double>(*whole);
    return 0;
}

std::string SumText(double sum) {
    // Rounding to six decimals removes what binary addition leaves behind: 0.1 + 0.2 is held as
    // 0.30000000000000004 and becomes 0.3.
    const double rounded = std::round(sum * 1e6) / 1e6;
    return AmountText(rounded + 0.0);  // never "-0"
}

// Orders room names as people read them: runs of digits by their value, everything else byte by
// byte. "9" comes before "10" and "A2" before "A10".
bool RoomBefore(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && IsDigit(a[ei])) ++ei;
            while (ej < b.size() && IsDigit(b[ej])) ++ej;
            // Leading zeros are passed over, but the last digit is kept, so "000" still counts as
            // "0".
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // Without leading zeros the longer run is the larger number. Nothing is converted to
            // an integer, so a run of any length cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int order = a.compare(si, ei - si, b, sj, ej - sj);
            if (order != 0) return order < 0;
            i = ei;
            j = ej;
            continue;
        }
        // Compared as unsigned, so bytes above 127, as in UTF-8 names, sort after ASCII whether or
        // not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // When one name is the start of the other, the shorter goes first: "10" before "10A".
    if (i < a.size() || j < b.size()) return j < b.size() && i >= a.size();
    // Names equal in value but not in spelling, such as "007" and "7", are ordered by their text.
    // Only identical names compare as equal, so the sort's result does not depend on the input's
    // order.
    return a < b;
}

bool KnownRooms(const QueryFunction& query, std::vector<std::string>* rooms, std::string* error) {
    // The charges' rooms by seeks on the index their uniqueness makes
    // (room first), one per room, so a million charges are not scanned.
    std::vector<Row> rows;
    // Each turn asks for the smallest room above the last one, so charges for 101, 101 and 102
    // give 101, 102 and then NULL, which ends the recursion and is filtered out. UNION removes
    // rooms that several tables hold.
    if (!query("WITH RECURSIVE charged(room) AS ("
               "  SELECT min(room) FROM charges"
               "  UNION ALL SELECT (SELECT min(c.room) FROM charges c WHERE c.room > charged.room)"
               "  FROM charged WHERE charged.room IS NOT NULL) "
               "SELECT room FROM jobs UNION SELECT room FROM room_status "
               "UNION SELECT room FROM charged WHERE room IS NOT NULL",
               {}, &rows, error))
        return false;
    rooms->clear();
    for (const Row& row : rows) rooms->push_back(TextOf(row, "room"));
    // Sorted here because the database compares names as plain text and would put "10" before "9".
    std::sort(rooms->begin(), rooms->end(), RoomBefore);
    return true;
}

// Asks the same three tables as KnownRooms and must change with it. EXISTS stops at the first
// match, so the room's rows are not counted.
bool IsKnownRoom(const QueryFunction& query, const std::string& room, bool* known, std::string* error) {
    std::vector<Row> rows;
    if (!query("SELECT (EXISTS (SELECT 1 FROM jobs WHERE room = ?1) OR EXISTS (SELECT 1 FROM room_status WHERE "
               "room = ?1) OR EXISTS (SELECT 1 FROM charges WHERE room = ?1)) AS known",
               {room}, &rows, error))
        return false;
    *known = !rows.empty() && IntOf(rows[0], "known") != 0;
    return true;
}

// Makes four queries over all the rooms instead of four per room, and gathers their rows by room
// in `byRoom`. The first failure returns false and leaves `beliefs` as it was, because that is
// filled only at the end.
bool BelieveRooms(const QueryFunction& query, const std::vector<std::string>& rooms, int64_t now,
                  std::vector<RoomBelief>* beliefs, std::string* error) {
    std::map<std::string, RoomBelief> byRoom;
    // Each room asked for gets an entry, so one without any rows still comes out, with its default
    // values.
    for (const std::string& room : rooms) byRoom[room].Room = room;
    // Returns null for a room that was not asked for, which happens whenever RoomFilter left the
    // query open to all rooms.
    auto find = [&byRoom](const Row& row) -> RoomBelief* {
        const auto found = byRoom.find(TextOf(row, "room"));
        return found == byRoom.end() ? nullptr : &found->second;
    };

    // The last confirmed job of each room's presence and of its line.
    {
        std::vector<Value> binds;
        const std::string filter = RoomFilter(rooms, "j.", &binds);
        std::vector<Row> rows;
        // The partition splits each room into presence jobs and line jobs, and row 1 is the latest
        // of each. Latest goes by when the PBX confirmed it, not by id: a check-in, job 5,
        // confirmed after check-out job 6 wins. A job without a confirmed attempt falls back on
        // its creation time, and ties go to the higher id.
        if (!query("SELECT room, kind, finished_at FROM ("
                   "  SELECT j.room, j.kind, j.finished_at, row_number() OVER ("
                   "    PARTITION BY j.room, j.kind IN ('checkin', 'checkout')"
                   "    ORDER BY coalesce((SELECT max(a.finished_unix) FROM job_attempts a"
                   "                       WHERE a.job_id = j.id AND a.outcome = 'confirmed'), j.created_unix) DESC,"
                   "             j.id DESC) AS n"
                   "  FROM jobs j WHERE j.state = 'confirmed'"
                   "  AND j.kind IN ('checkin', 'checkout', 'enable', 'disable')" +
                       filter + ") WHERE n = 1",
                   binds, &rows, error))
            return false;
        for (const Row& row : rows) {
            RoomBelief* belief = find(row);
            if (belief == nullptr) continue;
            const std::string kind = TextOf(row, "kind");
            if (kind == "checkin" || kind == "checkout") {
                belief->CheckedIn = kind == "checkin";
                // The finish time of whichever presence job came last, so after a check-out it is
                // the time of the check-out.
                belief->CheckedInSince = TextOf(row, "finished_at");
            } else {
                belief->LineEnabled = kind == "enable";
                belief->LineSince = TextOf(row, "finished_at");
            }
        }
    }

    // Wake-ups pending, and set ones still to come with no later cancel.
    {
        std::vector<Value> binds;
        const std::string pendingFilter = RoomFilter(rooms, "", &binds);
        // The binds must follow the order of the "?" in the text: the pending part's room, this
        // day, then the set part's room. With several rooms the day is the only one.
        binds.emplace_back(DayBefore(now));
        const std::string setFilter = RoomFilter(rooms, "j.", &binds);
        std::vector<Row> rows;
        // A cancellation removes only wake-ups with a lower id. Of wakeup 10, cancel 11 and wakeup
        // 12 for the same time, 12 still stands. The date is compared as text, which works because
        // "YYYY-MM-DD" sorts in calendar order.
        if (!query("SELECT id, room, wakeup_date, wakeup_time, 0 AS is_set FROM jobs "
                   "WHERE state = 'pending' AND kind = 'wakeup'" +
                       pendingFilter +
                       " UNION ALL "
                       "SELECT j.id, j.room, j.wakeup_date, j.wakeup_time, 1 AS is_set FROM jobs j "
                       "WHERE j.state = 'confirmed' AND j.kind = 'wakeup' AND j.wakeup_date >= ?" +
                       setFilter +
                       " AND NOT EXISTS (SELECT 1 FROM jobs c WHERE c.kind = 'cancel-wakeup' AND c.state = "
                       "'confirmed' AND c.room = j.room AND c.wakeup_date = j.wakeup_date AND c.wakeup_time = "
                       "j.wakeup_time AND c.id > j.id) ORDER BY id",
                   binds, &rows, error))
            return false;
        // The latest job of each wake-up time.
        std::map<std::tuple<std::string, std::string, std::string>, BelievedWakeUp> latest;
        for (const Row& row : rows) {
            if (find(row) == nullptr) continue;
            BelievedWakeUp wakeUp;
            wakeUp.JobId = IntOf(row, "id");
            wakeUp.Date = TextOf(row, "wakeup_date");
            wakeUp.Time = TextOf(row, "wakeup_time");
            wakeUp.Set = IntOf(row, "is_set") != 0;
            // Only set wake-ups are dropped once their time has passed. A pending one stays listed
            // until its job ends.
            if (wakeUp.Set && WakeUpIsPast(wakeUp.Date, wakeUp.Time, now)) continue;
            auto& slot = latest[{TextOf(row, "room"), wakeUp.Date, wakeUp.Time}];
            // The newer job speaks for its time: if job 12 set 07:30 and job 15 for the same time
            // is pending, the room shows one wake-up, pending, from job 15.
            if (wakeUp.JobId > slot.JobId) slot = wakeUp;
        }
        for (const auto& [key, wakeUp] : latest) byRoom[std::get<0>(key)].WakeUps.push_back(wakeUp);
    }

    // The last room status the PBX reported.
    {
        std::vector<Value> binds;
        const std::string filter = RoomFilter(rooms, "", &binds);
        std::vector<Row> rows;
        // The highest id is the last report stored. "WHERE 1 = 1" is there so that the filter,
        // which begins with AND, can follow it.
        if (!query("SELECT room, status, employer, reported_at FROM room_status WHERE id IN "
                   "(SELECT max(id) FROM room_status WHERE 1 = 1" +
                       filter + " GROUP BY room)",
                   binds, &rows, error))
            return false;
        for (const Row& row : rows) {
            RoomBelief* belief = find(row);
            if (belief == nullptr) continue;
            // Tells a room whose status was never reported from one whose reported fields are
            // empty; RoomJson writes null for the first.
            belief->HasStatus = true;
            belief->Status = TextOf(row, "status");
            belief->Employer = TextOf(row, "employer");
            belief->ReportedAt = TextOf(row, "reported_at");
        }
    }

    // Today's charges, by the index of their start.
    {
        const auto [start, end] = LocalDay(now);
        std::vector<Value> binds = {start, end};
        const std::string filter = RoomFilter(rooms, "", &binds);
        std::vector<Row> rows;
        // total() gives a real number even where sum() would give NULL. A room without charges
        // today has no row at all and keeps its defaults.
        if (!query("SELECT room, count(*) AS counted, total(amount) AS summed FROM charges "
                   "WHERE start_unix >= ? AND start_unix < ?" +
                       filter + " GROUP BY room",
                   binds, &rows, error))
            return false;
        for (const Row& row : rows) {
            RoomBelief* belief = find(row);
            if (belief == nullptr) continue;
            belief->ChargesToday = IntOf(row, "counted");
            belief->ChargesSum = NumberOf(row, "summed");
        }
    }

    beliefs->clear();
    // Follows the caller's order, not the map's. The belief is copied, so a room listed twice gets
    // the same full entry both times.
    for (const std::string& room : rooms) {
        RoomBelief& belief = byRoom[room];
        std::sort(belief.WakeUps.begin(), belief.WakeUps.end(), [](const BelievedWakeUp& a, const BelievedWakeUp& b) {
            return std::tie(a.Date, a.Time, a.JobId) < std::tie(b.Date, b.Time, b.JobId);
        });
        beliefs->push_back(belief);
    }
    return true;
}

bool BelieveRoom(const QueryFunction& query, const std::string& room, int64_t now, RoomBelief* belief,
                 std::string* error) {
    std::vector<RoomBelief> beliefs;
    // A list of one room makes RoomFilter narrow every query to it. Success yields exactly one
    // entry, so front() below is valid.
    if (!BelieveRooms(query, {room}, now, &beliefs, error)) return false;
    *belief = beliefs.front();
    return true;
}

// Null stands for "not known" throughout: checked_in is true, false or null, and null means that
// no presence job was ever confirmed. The "since" fields are null along with the value they belong
// to.
nlohmann::json RoomJson(const RoomBelief& belief) {
    auto textOrNull = [](const std::string& text) -> nlohmann::json {
        if (text.empty()) return nullptr;
        return text;
    };
    nlohmann::json room = {
        {"room", belief.Room},
        {"checked_in", belief.CheckedIn ? nlohmann::json(*belief.CheckedIn) : nlohmann::json(nullptr)},
        {"checked_in_since", belief.CheckedIn ? textOrNull(belief.CheckedInSince) : nlohmann::json(nullptr)},
        {"line", belief.LineEnabled ? nlohmann::json(*belief.LineEnabled ? "enabled" : "disabled")
                                    : nlohmann::json(nullptr)},
        {"line_since", belief.LineEnabled ? textOrNull(belief.LineSince) : nlohmann::json(nullptr)},
    };
    // Made an array from the start, so a room without wake-ups shows an empty list instead of
    // null.
    nlohmann::json wakeUps = nlohmann::json::array();
    for (const BelievedWakeUp& wakeUp : belief.WakeUps)
        wakeUps.push_back({{"job_id", wakeUp.JobId},
                           {"wakeup_at", wakeUp.Date + "T" + wakeUp.Time},
                           {"state", wakeUp.Set ? "set" : "pending"}});
    room["wakeups"] = std::move(wakeUps);
    if (belief.HasStatus) {
        room["last_status"] = {{"status", belief.Status},
                               {"employer", belief.Employer},
                               {"reported_at", textOrNull(belief.ReportedAt)}};
    } else {
        room["last_status"] = nullptr;
    }
    // The count is a number but the sum is text, so a reader gets the digits SumText chose and not
    // a floating-point rendering.
    room["charges_today"] = {{"count", belief.ChargesToday}, {"sum", SumText(belief.ChargesSum)}};
    return room;
}

}  // namespace pbxhost::api
