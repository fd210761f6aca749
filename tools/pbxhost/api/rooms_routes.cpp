// rooms_routes.cpp: GET /v1/rooms, GET /v1/rooms/{room},
// POST /v1/rooms/{room}/move and GET /v1/moves/{id}.
//
// What it guarantees: a room's belief is read in one snapshot of the
// database; a room pbxhost has no job, report or charge of is 404; a move
// is started through the idempotency keys in one write transaction with
// its first step's job, or refused with one problem: 400 for a body that is
// not the move's object, 422 for a room that fails the room's rule or a
// move to the same room, 409 when the new room is checked in as pbxhost
// believes it or a move of either room still runs.
#include <memory>

#include "../common/checks.h"
#include "event_feed.h"
#include "idempotency.h"
#include "job_request.h"
#include "json_util.h"
#include "mover.h"
#include "room_belief.h"
#include "routes.h"

namespace pbxhost::api {

namespace {

// One read transaction over a reader, so the parts of an answer agree.
class Snapshot {
public:
    explicit Snapshot(Store& reader) : reader_(reader) {}
    ~Snapshot() {
        std::string ignored;
        if (began_) reader_.Query("COMMIT", {}, nullptr, &ignored);
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    bool Begin(std::string* error) { return began_ = reader_.Query("BEGIN", {}, nullptr, error); }

private:
    Store& reader_;
    bool began_ = false;
};

int64_t Now(const ApiContext& context) { return context.NowUnix ? context.NowUnix() : NowInstant(); }

Response ListRooms(ApiContext& context) {
    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    Snapshot snapshot(*reader);
    std::vector<std::string> rooms;
    std::vector<RoomBelief> beliefs;
    const QueryFunction query = QueryOf(*reader);
    if (!snapshot.Begin(&error) || !KnownRooms(query, &rooms, &error) ||
        !BelieveRooms(query, rooms, Now(context), &beliefs, &error))
        return StorageProblem(true, error);
    nlohmann::json items = nlohmann::json::array();
    for (const RoomBelief& belief : beliefs) items.push_back(RoomJson(belief));
    return Json(200, {{"items", std::move(items)}});
}

Response GetRoom(ApiContext& context, const Request& request) {
    const std::string room = request.Params.at("room");
    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    Snapshot snapshot(*reader);
    const QueryFunction query = QueryOf(*reader);
    bool known = false;
    if (!snapshot.Begin(&error) || !IsKnownRoom(query, room, &known, &error)) return StorageProblem(true, error);
    if (!known) {
        std::string why;
        if (!pbxtools::IsValidRoom(room, &why)) return Problem(422, "", "the room " + why, "room");
        return Problem(404, "", "pbxhost has no job, report or charge of room " + room);
    }
    RoomBelief belief;
    if (!BelieveRoom(query, room, Now(context), &belief, &error)) return StorageProblem(true, error);
    return Json(200, RoomJson(belief));
}

Response PostMove(ApiContext& context, const Request& request) {
    const std::string from = request.Params.at("room");
    nlohmann::json object;
    if (auto problem = ParseJsonObject(request.Body, &object)) return *problem;
    for (const auto& item : object.items()) {
        if (item.key() != "to" && item.key() != "pms_ref")
            return Problem(400, "", "unknown field '" + item.key() + "': a move has to and pms_ref", item.key());
    }
    const auto to = object.find("to");
    if (to == object.end()) return Problem(400, "", "to is missing: the room to move to", "to");
    if (!to->is_string()) return Problem(400, "", "to must be a string", "to");
    const std::string target = to->get<std::string>();
    std::string why;
    if (!pbxtools::IsValidRoom(from, &why)) return Problem(422, "", "the room " + why, "room");
    if (!pbxtools::IsValidRoom(target, &why)) return Problem(422, "", "to: the room " + why, "to");
    if (target == from) return Problem(422, "", "to names the room moved from", "to");
    std::string pmsRef;
    if (auto problem = DecodePmsRef(object, &pmsRef)) return *problem;

    return Idempotent(context, request, [&](Store::Tx& tx) {
        std::string error, refusal;
        int64_t id = 0;
        switch (CreateMove(tx, from, target, pmsRef, Now(context), &id, &refusal, &error)) {
            case MoveStart::Started: break;
            case MoveStart::TargetCheckedIn:
            case MoveStart::ToRoomBusy: return Problem(409, "", refusal, "to");
            case MoveStart::FromRoomBusy: return Problem(409, "", refusal, "room");
            case MoveStart::Failed: return TxFailed(error);
        }
        nlohmann::json move;
        if (!MoveJson(QueryOf(tx), id, &move, &error) || move.is_null())
            return TxFailed(error.empty() ? "the move just stored cannot be read" : error);
        Response response = Json(202, move);
        response.Headers.emplace_back("Location", "/v1/moves/" + std::to_string(id));
        return response;
    });
}

Response GetMove(ApiContext& context, const Request& request) {
    const auto id = ParseWholeNumber(request.Params.at("id"));
    if (!id || *id < 1) return Problem(400, "", "a move's id is a whole number from 1", "id");
    std::string error;
    std::shared_ptr<Store> reader = context.Reads->Acquire(&error);
    if (!reader) return StorageProblem(true, error);
    Snapshot snapshot(*reader);
    nlohmann::json move;
    if (!snapshot.Begin(&error) || !MoveJson(QueryOf(*reader), *id, &move, &error)) return StorageProblem(true, error);
    if (move.is_null()) return Problem(404, "", "there is no move " + std::to_string(*id));
    return Json(200, move);
}

}  // namespace

void AddRoomRoutes(ApiContext& context, std::vector<Route>* routes) {
    ApiContext* c = &context;
    routes->push_back({"GET", "/v1/rooms", Scope::Read, [c](const Request&) { return ListRooms(*c); }});
    routes->push_back({"GET", "/v1/rooms/{room}", Scope::Read, [c](const Request& r) { return GetRoom(*c, r); }});
    routes->push_back(
        {"POST", "/v1/rooms/{room}/move", Scope::Write, [c](const Request& r) { return PostMove(*c, r); }});
    routes->push_back({"GET", "/v1/moves/{id}", Scope::Read, [c](const Request& r) { return GetMove(*c, r); }});
}

}  // namespace pbxhost::api
