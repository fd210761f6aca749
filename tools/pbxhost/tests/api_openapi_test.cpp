// The OpenAPI document (docs/openapi.json, built into pbxhost and served
// at /v1/openapi.json) against the server's routes table: every route the
// server answers is described, with the same pattern ({name} captures) and
// method, and needs the scope the document says; every operation the
// document describes has a route; the document is internally whole (every
// $ref names something it holds, every operation that needs a token
// answers 401 and 403, every 202 names its Location).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_context.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/embedded.h"


namespace pbxhost::api {
namespace {

using Operation = std::pair<std::string, std::string>;  // method (upper case), pattern

// Parsed once, on first use, and kept until the program ends, so references and pointers to its
// nodes, such as those Described hands out, stay valid. A document that is not valid JSON makes
// parse throw, which fails the test that asked first.
const nlohmann::json& Document() {
    static const nlohmann::json document = nlohmann::json::parse(
        std::string(reinterpret_cast<const char*>(pbxembed::openapi_json), pbxembed::openapi_json_size));
    return document;
}

// A path item in OpenAPI may hold other keys beside its methods, such as "parameters" or
// "summary"; the tests use this set to pass over them.
const std::set<std::string>& HttpMethods() {
    static const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
    return methods;
}

// Turns the document's "get" into the "GET" of the routes table so that the two compare equal. It
// changes ASCII letters only and does not depend on the locale.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

// A context whose every member is null: adding routes touches none of
// them (the handlers, which would, are never called here).
class OpenApiTest : public ::testing::Test {
protected:
    OpenApiTest() { context_.NowUnix = [] { return int64_t{1798185600}; }; }

    // The map points into the vector it is given, so the caller keeps that vector in a variable,
    // unchanged, for as long as it uses the map; passing the result of AllRoutes directly would
    // leave dangling pointers. When an operation occurs twice the test fails, and the first entry
    // is the one kept.
    std::map<Operation, const Route*> Table(const std::vector<Route>& routes) {
        std::map<Operation, const Route*> table;
        for (const Route& route : routes) {
            EXPECT_TRUE(table.emplace(Operation{route.Method, route.Pattern}, &route).second)
                << route.Method << " " << route.Pattern << " is in the table twice";
        }
        return table;
    }

    // Keyed like Table, by upper-case method and pattern, so that the two maps can be looked up in
    // each other. The pointers lead into Document.
    std::map<Operation, const nlohmann::json*> Described() {
        std::map<Operation, const nlohmann::json*> operations;
        for (const auto& [path, item] : Document().at("paths").items())
            for (const auto& [method, operation] : item.items())
                if (HttpMethods().count(method)) operations[{Upper(method), path}] = &operation;
        return operations;
    }

    ApiContext context_;
};

TEST_F(OpenApiTest, TheServersTableIsEveryGroupOfRoutesAndNothingElse) {
    std::vector<Route> groups;
    // A new group of routes has to be added to this list as well as to AllRoutes; with it in only
    // one of them the two sets differ and the test fails.
    AddProbeRoutes(context_, &groups);
    AddJobRoutes(context_, &groups);
    AddChargeRoutes(context_, &groups);
    AddStatusRoutes(context_, &groups);
    AddRoomRoutes(context_, &groups);
    AddEventRoutes(context_, &groups);
    AddPageRoutes(context_, &groups);
    const std::vector<Route> all = AllRoutes(context_);
    std::set<Operation> fromGroups, served;
    for (const auto& [operation, route] : Table(groups)) fromGroups.insert(operation);
    for (const auto& [operation, route] : Table(all)) served.insert(operation);
    EXPECT_EQ(served, fromGroups);
    // Two empty sets would be equal too, so the comparison alone does not show that there are any
    // routes.
    EXPECT_FALSE(served.empty());
}

TEST_F(OpenApiTest, EveryRouteTheServerAnswersIsDescribedWithItsScope) {
    const std::vector<Route> routes = AllRoutes(context_);
    const std::map<Operation, const nlohmann::json*> described = Described();
    for (const auto& [operation, route] : Table(routes)) {
        const std::string what = operation.first + " " + operation.second;
        const auto found = described.find(operation);
        // Noted without ending the test, so one run lists all the routes that are missing from the
        // document.
        if (found == described.end()) {
            ADD_FAILURE() << what << " is served but not in docs/openapi.json";
            continue;
        }
        const nlohmann::json& op = *found->second;
        // An operation without the scope entry reads as empty text here, so leaving it out shows
        // as a mismatch and does not throw.
        EXPECT_EQ(op.value("x-pbxhost-scope", ""), ScopeName(route->Needs)) << what;
        // No token: the operation clears the document's bearer security.
        const bool open = op.contains("security") && op.at("security").empty();
        // An empty "security" list lifts the document's default, while a missing one inherits it.
        // So an operation that merely leaves it out counts as needing a token and fails here if
        // its route needs no scope.
        EXPECT_EQ(open, route->Needs == Scope::None) << what;
        EXPECT_TRUE(route->Handle) << what << " has no handler";
    }
}

TEST_F(OpenApiTest, EveryDescribedOperationHasARoute) {
    // The other direction of the test before: it finds operations that stayed in the document
    // after their route was renamed or taken out.
    const std::vector<Route> routes = AllRoutes(context_);
    const std::map<Operation, const Route*> table = Table(routes);
    for (const auto& [operation, op] : Described())
        EXPECT_TRUE(table.count(operation)) << operation.first << " " << operation.second
                                            << " is in docs/openapi.json but no route answers it";
}

// Every "$ref" in the document, with where it was found.
void CollectRefs(const nlohmann::json& node, const std::string& where,
                 std::vector<std::pair<std::string, std::string>>* refs) {
    // Walks the whole tree depth first. The place is put together from keys and array indexes,
    // such as "/paths/.../parameters/0", without escaping slashes inside keys, so it serves the
    // failure messages and is not a JSON pointer to look up.
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            // A "$ref" that is no string is not a reference, but may be a property that happens to
            // have that name, so it is still searched like any other value.
            if (key == "$ref" && value.is_string()) refs->emplace_back(value.get<std::string>(), where);
            CollectRefs(value, where + "/" + key, refs);
        }
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) CollectRefs(node[i], where + "/" + std::to_string(i), refs);
    }
}

TEST_F(OpenApiTest, EveryReferenceNamesSomethingTheDocumentHolds) {
    const nlohmann::json& document = Document();
    // Compares the first four characters only, so any patch release of 3.1 will do.
    EXPECT_EQ(document.at("openapi").get<std::string>().substr(0, 4), "3.1.");
    std::vector<std::pair<std::string, std::string>> refs;
    CollectRefs(document, "", &refs);
    // Without this, a document with no references, or a walk that found none, would pass the loop
    // below unseen.
    ASSERT_FALSE(refs.empty());
    for (const auto& [ref, where] : refs) {
        // rfind with position 0 only tests whether the text begins with "#/". It is an ASSERT
        // because the pointer made next needs the leading slash: "#/components/x" becomes
        // "/components/x", and a text without it would throw.
        ASSERT_EQ(ref.rfind("#/", 0), 0u) << where << ": " << ref << " is not inside the document";
        const nlohmann::json::json_pointer pointer(ref.substr(1));
        EXPECT_TRUE(document.contains(pointer)) << where << ": " << ref << " names nothing";
    }
}

// The parameter a $ref names, or the parameter itself.
const nlohmann::json& Resolved(const nlohmann::json& node) {
    // Follows one step only: a reference that leads to another reference comes back as that second
    // one. A name the document does not hold makes at() throw.
    if (!node.contains("$ref")) return node;
    return Document().at(nlohmann::json::json_pointer(node.at("$ref").get<std::string>().substr(1)));
}

TEST_F(OpenApiTest, EveryCaptureOfAPathIsItsDeclaredPathParameter) {
    for (const auto& [path, item] : Document().at("paths").items()) {
        std::set<std::string> captures;
        // In "/v1/rooms/{room}/move" the brace opens at 10 and closes at 15, so substr(11, 4)
        // gives "room"; the search then goes on behind the opening brace for the next capture.
        for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1))
            captures.insert(path.substr(open + 1, path.find('}', open) - open - 1));
        for (const auto& [method, op] : item.items()) {
            if (!HttpMethods().count(method)) continue;
            std::set<std::string> declared;
            // OpenAPI lets parameters stand on the path item, for all its methods, or on one
            // operation, so a capture may be declared in either place.
            for (const nlohmann::json* list : {&item, &op}) {
                if (!list->contains("parameters")) continue;
                for (const nlohmann::json& parameter : list->at("parameters")) {
                    const nlohmann::json& p = Resolved(parameter);
                    if (p.value("in", "") == "path") {
                        EXPECT_TRUE(p.value("required", false)) << path << ": " << p.dump();
                        declared.insert(p.at("name").get<std::string>());
                    }
                }
            }
            // Equal sets catch both mistakes: a capture nobody declares, and a declared path
            // parameter that the pattern does not have.
            EXPECT_EQ(declared, captures) << method << " " << path;
        }
    }
}

TEST_F(OpenApiTest, EveryOperationAnswersWhatItsScopeAndItsBodyMayCause) {
    for (const auto& [operation, op] : Described()) {
        const std::string what = operation.first + " " + operation.second;
        ASSERT_TRUE(op->contains("responses")) << what;
        const nlohmann::json& responses = op->at("responses");
        const std::string scope = op->value("x-pbxhost-scope", "");
        // A missing scope reads as empty text and fails here; it would also be held to the answers
        // of a scoped operation below.
        EXPECT_TRUE(scope == "none" || scope == "read" || scope == "write") << what << ": scope '" << scope << "'";
        if (scope != "none") {
            for (const char* status : {"401", "403", "503"})
                EXPECT_TRUE(responses.contains(status)) << what << " does not say it answers " << status;
        }
        if (op->contains("requestBody")) {
            for (const char* status : {"400", "413", "415", "422"})
                EXPECT_TRUE(responses.contains(status)) << what << " takes a body but does not say it answers "
                                                        << status;
        }
        if (responses.contains("202")) {
            EXPECT_TRUE(responses.at("202").contains("headers") && responses.at("202").at("headers").contains("Location"))
                << what << ": a 202 names the new record's Location";
        }
        bool success = false;
        // Three characters beginning with 2 take in "200" as well as the range "2XX", and leave
        // out "default", which promises no success.
        for (const auto& [status, response] : responses.items()) success |= status.size() == 3 && status[0] == '2';
        EXPECT_TRUE(success) << what << " has no success response";
    }
}

}  // namespace
}  // namespace pbxhost::api
