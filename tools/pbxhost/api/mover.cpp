// mover.cpp: room moves, one step at a time.
#include "mover.h"

namespace pbxhost::api {

bool PlanMove(Store::Tx&, const std::string&, const std::string&, int64_t, std::vector<MoveStep>* steps,
              std::string*) {
    steps->clear();
    return true;
}

bool CreateMove(Store::Tx&, const std::string&, const std::string&, const std::string&, int64_t, int64_t* id,
                std::string* error) {
    *id = 0;
    *error = "room moves are not built yet";
    return false;
}

nlohmann::json MoveJson(Store&, int64_t, std::string*) { return nullptr; }

MoveAdvance AdvanceMove(Store&, int64_t, int64_t, std::string*) { return MoveAdvance::Idle; }

Mover::Mover(ApiContext& context) : context_(context) {}
Mover::~Mover() { Stop(); }
void Mover::Start() {}
void Mover::Stop() {}
MoveAdvance Mover::StepAll(std::string*) { return MoveAdvance::Idle; }
void Mover::Loop() {}

}  // namespace pbxhost::api
