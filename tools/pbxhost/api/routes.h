// routes.h: each group of the API's routes, added to the server's table.
// Every group's routes are described in docs/openapi.json.
#ifndef PBXHOST_API_ROUTES_H
#define PBXHOST_API_ROUTES_H

#include <vector>

#include "api.h"
#include "api_context.h"

namespace pbxhost::api {

// /livez, /readyz, /v1/openapi.json (server.cpp)
void AddProbeRoutes(ApiContext& context, std::vector<Route>* routes);
// /v1/jobs, /v1/jobs/{id} (jobs_routes.cpp)
void AddJobRoutes(ApiContext& context, std::vector<Route>* routes);
// /v1/charges, /v1/charges/{id}/posted (charges_routes.cpp)
void AddChargeRoutes(ApiContext& context, std::vector<Route>* routes);
// /v1/status, /v1/rooms, /v1/rooms/{room}, /v1/rooms/{room}/move,
// /v1/moves/{id} (status_routes.cpp, rooms_routes.cpp)
void AddStatusRoutes(ApiContext& context, std::vector<Route>* routes);
void AddRoomRoutes(ApiContext& context, std::vector<Route>* routes);
// /v1/events, /v1/events/stream, /metrics (events_routes.cpp)
void AddEventRoutes(ApiContext& context, std::vector<Route>* routes);
// /, /app.js, /style.css (status_page.cpp)
void AddPageRoutes(ApiContext& context, std::vector<Route>* routes);

}  // namespace pbxhost::api

#endif
