// api_test_database.h: the API's handlers over a temporary database, called
// with requests built in the test, as the server would call them once the
// peer and the token passed: no socket, no thread of the server's. The
// clock is the test's (`Now`); nothing waits for real time.
#ifndef PBXHOST_TESTS_API_TEST_DATABASE_H
#define PBXHOST_TESTS_API_TEST_DATABASE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/api_context.h"
#include "api/routes.h"
#include "store.h"

namespace pbxhost::api::test {

// A request for a route: its method, the path's segments (decoded), the
// route's captures, the query, the body and the headers; token id 1 with
// write scope unless told.
struct Call {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Call(std::string method, std::string pattern, std::map<std::string, std::string> params = {}, Pairs query = {},
         std::string body = "", Pairs headers = {}, int64_t tokenId = 1)
        : Method(std::move(method)),
          Pattern(std::move(pattern)),
          Params(std::move(params)),
          Query(std::move(query)),
          Body(std::move(body)),
          Headers(std::move(headers)),
          TokenId(tokenId) {}
    std::string Method;
    std::string Pattern;
    std::map<std::string, std::string> Params;
    Pairs Query;
    std::string Body;
    Pairs Headers;
    int64_t TokenId = 1;
};

class ApiDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-api-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        std::string error;
        writer_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(writer_) << error;
        pool_ = std::make_unique<ReadPool>(path_, 2);
        context_.DatabasePath = path_;
        context_.Reads = pool_.get();
        context_.Writes = writer_.get();
        context_.NowUnix = [this] { return Now; };
        AddJobRoutes(context_, &routes_);
        AddChargeRoutes(context_, &routes_);
    }
    void TearDown() override {
        routes_.clear();
        pool_.reset();
        writer_.reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
        ::rmdir(dir_.c_str());
    }

    // The request as the router would hand it to the route.
    static Request Build(const Call& call) {
        Request request;
        request.Method = call.Method;
        std::string segment;
        for (size_t i = 1; i <= call.Pattern.size(); ++i) {
            if (i == call.Pattern.size() || call.Pattern[i] == '/') {
                if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
                    const auto found = call.Params.find(segment.substr(1, segment.size() - 2));
                    request.Path.push_back(found == call.Params.end() ? std::string() : found->second);
                } else {
                    request.Path.push_back(segment);
                }
                segment.clear();
            } else {
                segment += call.Pattern[i];
            }
        }
        request.Params = call.Params;
        request.Query = call.Query;
        request.Body = call.Body;
        for (const auto& [name, value] : call.Headers) request.Headers.emplace(name, value);
        request.RemoteAddress = "127.0.0.1";
        request.TokenName = "test";
        request.TokenId = call.TokenId;
        request.TokenScope = Scope::Write;
        return request;
    }

    // Calls the route of that method and pattern among `routes`.
    static Response Send(const std::vector<Route>& routes, const Call& call) {
        for (const Route& route : routes)
            if (route.Method == call.Method && route.Pattern == call.Pattern) return route.Handle(Build(call));
        ADD_FAILURE() << "no route " << call.Method << " " << call.Pattern;
        return Response{};
    }
    Response Send(const Call& call) { return Send(routes_, call); }

    int64_t Count(const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(writer_->Query(sql, {}, &rows, &error)) << error;
        return rows.empty() || rows[0].empty() ? -1 : std::get<int64_t>(rows[0][0].Data);
    }

    static nlohmann::json BodyOf(const Response& response) {
        return nlohmann::json::parse(response.Body, nullptr, false);
    }
    static std::string HeaderOf(const Response& response, const std::string& name) {
        for (const auto& [key, value] : response.Headers)
            if (key == name) return value;
        return "";
    }
    // A problem document with `status` naming `field` ("" for none).
    static void ExpectProblem(const Response& response, int status, const std::string& field) {
        EXPECT_EQ(response.Status, status) << response.Body;
        EXPECT_EQ(response.ContentType, "application/problem+json");
        const nlohmann::json body = BodyOf(response);
        ASSERT_TRUE(body.is_object()) << response.Body;
        EXPECT_EQ(body.value("status", 0), status);
        EXPECT_EQ(body.value("type", ""), "about:blank");
        EXPECT_TRUE(body.contains("title") && body["title"].is_string());
        EXPECT_TRUE(body.contains("detail") && body["detail"].is_string());
        if (field.empty())
            EXPECT_FALSE(body.contains("field")) << response.Body;
        else
            EXPECT_EQ(body.value("field", ""), field) << response.Body;
    }

    int64_t Now = 0;
    std::string dir_, path_;
    std::unique_ptr<Store> writer_;
    std::unique_ptr<ReadPool> pool_;
    ApiContext context_;
    std::vector<Route> routes_;
};

}  // namespace pbxhost::api::test

#endif
