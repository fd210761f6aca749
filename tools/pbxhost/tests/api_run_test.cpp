// `pbxhost run --http`: the API served by the run beside the driver, as a
// separate process over a temporary database and trace directory: the
// "http ADDR:PORT" line, the probes and a token's request while the link
// is down, a prompt stop with a client still connected; the HTTP options'
// usage errors (exit 2) and the start failures (exit 1), each one line.
// Nothing here waits for time to pass: each step waits for a line or for
// the process's end, bounded by the child's guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "store.h"
#include "tokens.h"

namespace pbxhost {
namespace {

using test::Child;
using test::Result;
using test::RunProgram;

class ApiRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-api-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/host.db";
        std::string error;
        std::unique_ptr<Store> store = Store::Open(db_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store) << error;
        token_ = NewToken();
        ASSERT_TRUE(store->AddToken("desk", "read", TokenHash(token_), 1798185600, &error)) << error;
    }
    void TearDown() override { RunProgram({"/bin/rm", "-rf", dir_}, "/"); }

    // run on a listening link nobody connects to, with `http` added.
    std::vector<std::string> Run(const std::vector<std::string>& http) {
        std::vector<std::string> args = {PBXHOST_EXECUTABLE, "--db",        db_,      "run", "--listen",
                                         "127.0.0.1:0",      "--trace-dir", dir_, "--show", "none"};
        args.insert(args.end(), http.begin(), http.end());
        return args;
    }

    // The port of the "http 127.0.0.1:PORT" line; 0 when none came.
    static uint16_t HttpPort(Child& run) {
        static const std::regex line("(^|\n)http 127\\.0\\.0\\.1:([0-9]+)\n");
        std::smatch found;
        if (!run.ReadUntil([&](const std::string& out) { return std::regex_search(out, found, line); })) return 0;
        return static_cast<uint16_t>(std::stoi(found[2].str()));
    }

    // A listening socket on a free loopback port, held by the test.
    static int TakePort(uint16_t* port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 1), 0);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        *port = ntohs(a.sin_port);
        return fd;
    }

    static size_t Lines(const std::string& text) {
        size_t lines = 0;
        for (const char c : text) lines += c == '\n';
        return lines;
    }

    std::string dir_, db_, token_;
};

TEST_F(ApiRunTest, TheRunServesTheApiWhileTheLinkIsDownAndStopsWithAClientConnected) {
    Child run(Run({"--http", "127.0.0.1:0"}), {});
    const uint16_t port = HttpPort(run);
    ASSERT_NE(port, 0) << run.Out;
    EXPECT_NE(run.Out.find("listening 127.0.0.1:"), std::string::npos) << run.Out;

    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const auto livez = client.Get("/livez");
    ASSERT_TRUE(livez);
    EXPECT_EQ(livez->status, 200);
    const auto ready = client.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << ready->body;
    EXPECT_EQ(nlohmann::json::parse(ready->body), (nlohmann::json{{"database", "ok"}, {"link", "down"}}));
    const auto status = client.Get("/v1/status", {{"Authorization", "Bearer " + token_}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->body;
    const auto refused = client.Get("/v1/status");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // The keep-alive connection is still open: the stop does not wait for it.
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    run.ReadUntil(nullptr);
    // The token went nowhere but its check.
    EXPECT_EQ(run.Out.find(token_), std::string::npos);
    EXPECT_EQ(run.Err.find(token_), std::string::npos);
}

TEST_F(ApiRunTest, HttpOptionsThatCannotBeServedAreUsageErrors) {
    struct Case {
        std::vector<std::string> Http;
        std::string Says;
    };
    const std::vector<Case> cases = {
        {{"--http", "127.0.0.1"}, "--http"},
        {{"--http", "127.0.0.1:99999"}, "--http"},
        {{"--http", "pbx.example:8470"}, "--http"},
        {{"--http", "0.0.0.0:8470"}, "--http-insecure"},
        {{"--http", "[::]:8470"}, "--tls-cert"},
        {{"--http", "127.0.0.1:0", "--http-allow", "10.0.0.0/33"}, "--http-allow '10.0.0.0/33'"},
        {{"--http", "127.0.0.1:0", "--http-allow", "10.0.0.1,pbx"}, "--http-allow 'pbx'"},
        {{"--http-allow", "::1"}, "--http"},
        {{"--http-insecure"}, "--http"},
        {{"--http", "127.0.0.1:0", "--tls-cert", "cert.pem"}, "--tls-key"},
        {{"--http", "127.0.0.1:0", "--tls-key", "key.pem"}, "--tls-cert"},
    };
    for (const Case& c : cases) {
        const Result r = RunProgram(Run(c.Http), dir_);
        std::string given;
        for (const std::string& a : c.Http) given += a + " ";
        EXPECT_EQ(r.Status, 2) << given << r.Err;
        EXPECT_EQ(Lines(r.Err), 1u) << given << r.Err;
        EXPECT_NE(r.Err.find(c.Says), std::string::npos) << given << r.Err;
        EXPECT_EQ(r.Out.find("http "), std::string::npos) << given << r.Out;
    }
}

TEST_F(ApiRunTest, AnApiThatCannotStartStopsTheRunWithOneLine) {
    uint16_t taken = 0;
    const int holder = TakePort(&taken);
    struct Case {
        std::vector<std::string> Http;
        std::string Says;
    };
    const std::vector<Case> cases = {
        {{"--http", "127.0.0.1:" + std::to_string(taken)}, std::to_string(taken)},
        {{"--http", "127.0.0.1:0", "--tls-cert", dir_ + "/none.pem", "--tls-key", dir_ + "/none.pem"}, "--tls-cert"},
        {{"--http", "127.0.0.1:0", "--tls-cert", db_, "--tls-key", db_}, "not a PEM certificate"},
    };
    for (const Case& c : cases) {
        const Result r = RunProgram(Run(c.Http), dir_);
        EXPECT_EQ(r.Status, 1) << c.Http[1] << r.Err;
        EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
        EXPECT_EQ(Lines(r.Err), 1u) << r.Err;
        EXPECT_EQ(r.Out.find("http "), std::string::npos) << r.Out;
    }
    close(holder);
    // No run holds the database after it.
    std::string error;
    std::unique_ptr<Store> store = Store::Open(db_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(store) << error;
    Row state;
    ASSERT_TRUE(store->HostState(&state, &error)) << error;
    EXPECT_EQ(IntOf(state, "pid"), 0);
}

}  // namespace
}  // namespace pbxhost
