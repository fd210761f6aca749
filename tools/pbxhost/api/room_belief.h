// room_belief.h: what pbxhost believes about its rooms, from the jobs the
// PBX confirmed and what the PBX reported, for the room routes, the status
// route and the room move.
//
// What it guarantees:
// - A room is checked in or out by its last confirmed check-in or check-out
//   job, its line enabled or disabled by its last confirmed enable or
//   disable job ("last": the latest confirmed attempt's finish, then the
//   job's id); with no such job the belief is unknown, never guessed.
// - A wake-up is pending while a wakeup job for it is pending, and set when
//   a wakeup job for it was confirmed, its time is still to come (not
//   before the current minute) and no cancel-wakeup job of the same room,
//   date and time queued after it was confirmed. One wake-up time is given
//   once: its latest job.
// - The last room status is the last one the PBX reported; today's charges
//   are those that started in the local day `now` falls in, their sum the
//   shortest decimal text of the total rounded to a millionth (so adding
//   0.1 and 0.2 shows 0.3).
// - Rooms are ordered with their digits read as numbers ("2" before "10");
//   the reads are plain SELECTs through the query given, so the same code
//   serves a reader's snapshot and a writer's transaction.
#ifndef PBXHOST_API_ROOM_BELIEF_H
#define PBXHOST_API_ROOM_BELIEF_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace pbxhost::api {

// A statement run by a Store or a Store::Tx.
using QueryFunction = std::function<bool(const std::string& sql, const std::vector<Value>& binds,
                                         std::vector<Row>* rows, std::string* error)>;
QueryFunction QueryOf(Store& store);
QueryFunction QueryOf(Store::Tx& tx);

struct BelievedWakeUp {
    int64_t JobId = 0;
    std::string Date;  // "YYYY-MM-DD"
    std::string Time;  // "HH:MM"
    bool Set = false;  // confirmed; false: pending
};

struct RoomBelief {
    std::string Room;
    std::optional<bool> CheckedIn;  // unknown without a confirmed job
    std::string CheckedInSince;     // ISO 8601 of that confirmation; empty when unknown
    std::optional<bool> LineEnabled;
    std::string LineSince;
    std::vector<BelievedWakeUp> WakeUps;  // by time
    bool HasStatus = false;
    std::string Status, Employer, ReportedAt;
    int64_t ChargesToday = 0;
    double ChargesSum = 0;
};

// The local day `now` falls in, as [start, end) instants.
std::pair<int64_t, int64_t> LocalDay(int64_t now);
// The named field's number (a REAL or an INTEGER); 0 for anything else.
double NumberOf(const Row& row, std::string_view name);
// The shortest decimal text of a sum of amounts, rounded to a millionth.
std::string SumText(double sum);
// Rooms in board order: runs of digits compared as numbers, the rest byte
// by byte; equal readings fall back to the bytes.
bool RoomBefore(const std::string& a, const std::string& b);

// Every room a job, a room status or a charge names, in board order.
bool KnownRooms(const QueryFunction& query, std::vector<std::string>* rooms, std::string* error);
// Whether a job, a room status or a charge names `room`.
bool IsKnownRoom(const QueryFunction& query, const std::string& room, bool* known, std::string* error);

// The beliefs about `rooms` (each given once), in the order given.
bool BelieveRooms(const QueryFunction& query, const std::vector<std::string>& rooms, int64_t now,
                  std::vector<RoomBelief>* beliefs, std::string* error);
bool BelieveRoom(const QueryFunction& query, const std::string& room, int64_t now, RoomBelief* belief,
                 std::string* error);

// The room as GET /v1/rooms/ROOM gives it.
nlohmann::json RoomJson(const RoomBelief& belief);

}  // namespace pbxhost::api

#endif
