// The API's HTTP server: the allow list, the routing on the raw target, the
// tokens, the limits and HTTPS, against a server on a free loopback port
// over a temporary database, with test routes of its own. Nothing here
// waits for time to pass: a "slow" client is one that has sent part of its
// request and stops, a hung handler one that waits for the test to let it
// go; the clock the server reads is the context's, set by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/metrics.h"
#include "api/routes.h"
#include "api/server.h"
#include "store.h"
#include "tokens.h"

namespace pbxhost::api {
namespace {

using nlohmann::json;

// ---- the allow list, the target, the route table: plain functions ----

std::vector<AllowEntry> Entries(const std::vector<std::string>& texts) {
    // The parse check is an EXPECT because fatal assertions cannot be used in a function that
    // returns a value. An entry that fails to parse is reported and still appended, so the list
    // keeps its length.
    std::vector<AllowEntry> entries;
    for (const std::string& text : texts) {
        AllowEntry entry;
        EXPECT_TRUE(ParseAllowEntry(text, &entry)) << text;
        entries.push_back(entry);
    }
    return entries;
}

// Peers are matched by address family and prefix bits. An empty list admits nobody, and a peer
// that is no address is refused even by the two entries that take everything.
TEST(ApiServerPeers, AllowListTakesExactlyThePeersItNames) {
    struct Case {
        std::string Peer;
        std::vector<std::string> Allow;
        bool Allowed;
    };
    // Many pairs sit on either side of a prefix's edge. With 25 bits from 128, the last octet 200
    // is in and 127 is out; with 20 bits the third octet 7 is in and 16 is out. With 63 bits the
    // fourth IPv6 group may be 1, whose bit is the 64th and not compared, but not 2, whose bit is
    // the 63rd. A zone suffix such as %eth0 does not keep a link-local peer from matching.
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, false},
        {"127.0.0.1", {"127.0.0.0/8", "::1"}, true},
        {"127.255.3.4", {"127.0.0.0/8"}, true},
        {"128.0.0.1", {"127.0.0.0/8"}, false},
        {"::1", {"127.0.0.0/8", "::1"}, true},
        {"::2", {"::1"}, false},
        {"::ffff:127.0.0.1", {"127.0.0.0/8"}, true},  // IPv4 on a dual-stack socket
        {"::ffff:10.1.2.3", {"127.0.0.0/8"}, false},
        {"10.1.2.3", {"10.1.2.3"}, true},
        {"10.1.2.4", {"10.1.2.3"}, false},
        {"192.168.7.200", {"192.168.7.128/25"}, true},
        {"192.168.7.127", {"192.168.7.128/25"}, false},
        {"192.168.7.9", {"192.168.0.0/20"}, true},
        {"192.168.16.9", {"192.168.0.0/20"}, false},
        {"203.0.113.5", {"0.0.0.0/0"}, true},
        {"2001:db8::7", {"0.0.0.0/0"}, false},  // an IPv4 entry never takes an IPv6 peer
        {"2001:db8::7", {"2001:db8::/32"}, true},
        {"2001:db9::7", {"2001:db8::/32"}, false},
        {"2001:db8:0:1::7", {"2001:db8::/63"}, true},
        {"2001:db8:0:2::7", {"2001:db8::/63"}, false},
        {"fe80::1%eth0", {"fe80::/10"}, true},
        {"not an address", {"0.0.0.0/0", "::/0"}, false},
        {"", {"0.0.0.0/0", "::/0"}, false},
    };
    for (const Case& c : cases) {
        std::string list;
        for (const std::string& a : c.Allow) list += a + " ";
        EXPECT_EQ(PeerAllowed(c.Peer, Entries(c.Allow)), c.Allowed) << c.Peer << " against " << list;
    }
}

// The default must cover both families and the IPv4 form written inside IPv6, and must not let
// that form carry an outside address in.
TEST(ApiServerPeers, TheDefaultIsLoopbackOnly) {
    const std::vector<AllowEntry> loopback = LoopbackOnly();
    for (const char* peer : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(PeerAllowed(peer, loopback)) << peer;
    for (const char* peer : {"10.0.0.1", "192.0.2.1", "::2", "2001:db8::1", "::ffff:10.0.0.1"})
        EXPECT_FALSE(PeerAllowed(peer, loopback)) << peer;
}

// Parsing is strict so that a typing error cannot widen the list: a prefix must be plain digits,
// within the family's length and without padding zeros. Ports, brackets, host names and a prefix
// on an IPv4 address written inside IPv6 are refused as well.
TEST(ApiServerPeers, AnEntryThatIsNoAddressOrPrefixIsRefused) {
    for (const char* text : {"", "localhost", "10.0.0.1/", "10.0.0.1/33", "::1/129", "10.0.0.1/-1", "10.0.0.1/8x",
                             "10.0.0.1/0008", "10.0.0", "[::1]", "::1/", "10.0.0.1:80", "::ffff:10.0.0.1/8"}) {
        AllowEntry entry;
        EXPECT_FALSE(ParseAllowEntry(text, &entry)) << "'" << text << "'";
    }
    std::vector<AllowEntry> entries;
    std::string bad;
    // The empty entry between two commas is the bad one here, so the text handed back is empty
    // too. The return value is what tells failure, not the text.
    EXPECT_FALSE(ParseAllowList("10.0.0.0/8,,::1", &entries, &bad));
    EXPECT_EQ(bad, "");
    EXPECT_FALSE(ParseAllowList("10.0.0.0/8,10.0.0.300", &entries, &bad));
    EXPECT_EQ(bad, "10.0.0.300");
    ASSERT_TRUE(ParseAllowList("10.0.0.0/8,::1", &entries, &bad));
    // The same vector went through two failed parses, each beginning with a good entry. A size of
    // 2 shows that nothing of them is left in the list.
    EXPECT_EQ(entries.size(), 2u);
}

// The wildcard addresses count as outside, since a server bound to them can be reached from other
// machines. Of the two host names, only localhost is taken as loopback.
TEST(ApiServerPeers, LoopbackAddressesAreToldFromTheRest) {
    struct Case {
        const char* Address;
        bool Loopback;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                           {"127.0.0.53", true},
                                           {"::1", true},
                                           {"localhost", true},
                                           {"0.0.0.0", false},
                                           {"::", false},
                                           {"192.0.2.10", false},
                                           {"example.org", false}})
        EXPECT_EQ(IsLoopbackAddress(c.Address), c.Loopback) << c.Address;
}

// The check runs on the options alone, before a socket is opened. Beyond loopback it asks for TLS
// or the explicit insecure flag; a certificate and its key must come together; and a bad allow
// entry is refused under its own option.
TEST(ApiServerOptionsCheck, OnlyLoopbackMayServePlainHttpUnlessToldSo) {
    struct Case {
        ApiServerOptions Options;
        bool Accepted;
        std::string Says;  // part of the refusal
    };
    // Builds the options in one expression so that each case below fits one line; fields it does
    // not take keep their defaults.
    const auto with = [](std::string address, std::string cert, std::string key, bool insecure,
                         std::vector<std::string> allow) {
        ApiServerOptions o;
        o.Address = std::move(address);
        o.TlsCert = std::move(cert);
        o.TlsKey = std::move(key);
        o.Insecure = insecure;
        o.Allow = std::move(allow);
        return o;
    };
    // The refusals quote the option that would change the outcome, so the tests look for part of
    // the message and leave its wording free. With a certificate and a key the wildcard address
    // needs no insecure flag.
    const std::vector<Case> cases = {
        {with("127.0.0.1", "", "", false, {}), true, ""},
        {with("::1", "", "", false, {}), true, ""},
        {with("0.0.0.0", "", "", false, {}), false, "--http-insecure"},
        {with("192.0.2.10", "", "", false, {}), false, "--tls-cert"},
        {with("::", "", "", false, {}), false, "--tls-cert"},
        {with("0.0.0.0", "", "", true, {}), true, ""},
        {with("0.0.0.0", "c.pem", "k.pem", false, {}), true, ""},
        {with("127.0.0.1", "c.pem", "", false, {}), false, "go together"},
        {with("127.0.0.1", "", "k.pem", false, {}), false, "go together"},
        {with("127.0.0.1", "", "", false, {"10.0.0.0/8", "::1"}), true, ""},
        {with("127.0.0.1", "", "", false, {"10.0.0.0/99"}), false, "--http-allow '10.0.0.0/99'"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(CheckServerOptions(c.Options, &error), c.Accepted) << c.Options.Address << ": " << error;
        // The message is looked at for refusals alone; an accepted case has no text to compare.
        if (!c.Accepted) {
            EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        }
    }
}

// The target is split at its separators first and decoded afterwards. An escaped slash therefore
// stays inside its segment, and an escaped ampersand or equals sign inside its value.
TEST(ApiServerRouting, TheTargetIsDecodedSegmentBySegment) {
    struct Case {
        std::string Target;
        std::vector<std::string> Path;
        std::vector<std::pair<std::string, std::string>> Query;
    };
    // Empty parts are kept where they carry meaning: the root is one empty segment, and a trailing
    // slash adds one, which makes it another path than the same without it. In the query, the
    // nothing between two ampersands is dropped, while a bare name gets an empty value.
    const std::vector<Case> cases = {
        {"/", {""}, {}},
        {"/livez", {"livez"}, {}},
        {"/v1/rooms/a%2Fb%3Fc%23d%25e%20f", {"v1", "rooms", "a/b?c#d%e f"}, {}},
        {"/v1/jobs/", {"v1", "jobs", ""}, {}},
        {"/v1/jobs?state=pending&room=1+2&after=", {"v1", "jobs"}, {{"state", "pending"}, {"room", "1+2"}, {"after", ""}}},
        {"/v1/jobs?room=a%26b%3Dc&&flag", {"v1", "jobs"}, {{"room", "a&b=c"}, {"flag", ""}}},
        {"/x%41y", {"xAy"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> path;
        std::vector<std::pair<std::string, std::string>> query;
        ASSERT_TRUE(SplitTarget(c.Target, &path, &query)) << c.Target;
        EXPECT_EQ(path, c.Path) << c.Target;
        EXPECT_EQ(query, c.Query) << c.Target;
    }
    // Targets that do not begin with a slash are refused, the asterisk and absolute forms
    // included. So is a broken escape anywhere, in a segment, a query value or a query name.
    for (const char* bad : {"", "v1/jobs", "*", "http://host/v1/jobs", "/v1/rooms/%", "/v1/rooms/%4", "/v1/rooms/%zz",
                            "/v1/rooms/1%G0", "/v1/jobs?room=%", "/v1/jobs?r%2=1"}) {
        std::vector<std::string> path;
        std::vector<std::pair<std::string, std::string>> query;
        EXPECT_FALSE(SplitTarget(bad, &path, &query)) << bad;
    }
}

// A plus stays a plus, since turning it into a space would change a room's name. In the text with
// two percent signs, the first is followed by a percent sign, which is no hex digit, so the whole
// text is refused and not mended.
TEST(ApiServerRouting, PercentDecodingKeepsPlusAndRefusesBrokenEscapes) {
    struct Case {
        const char* Text;
        bool Valid;
        std::string Decoded;
    };
    for (const Case& c : std::vector<Case>{{"a+b", true, "a+b"},
                                           {"%2B%2b", true, "++"},
                                           {"%C5%A1", true, "\xC5\xA1"},
                                           {"100%25", true, "100%"},
                                           {"", true, ""},
                                           {"%", false, ""},
                                           {"%2", false, ""},
                                           {"%%25", false, ""},
                                           {"x%g1", false, ""}}) {
        // Filled beforehand, so that decoding the empty text has to write its empty result and
        // cannot pass by leaving the output alone.
        std::string decoded = "unchanged";
        EXPECT_EQ(PercentDecode(c.Text, &decoded), c.Valid) << c.Text;
        // On a refusal the output is not compared, so callers may not count on what it holds then.
        if (c.Valid) {
            EXPECT_EQ(decoded, c.Decoded) << c.Text;
        }
    }
}

// A pattern matches when the number of segments and each fixed segment agree exactly, in letter
// case too. If the path fits but the method does not, the result lists the methods that path does
// have.
TEST(ApiServerRouting, RoutesMatchWholeSegmentsAndTellTheirMethods) {
    const Handler none = [](const Request&) { return Json(200, json::object()); };
    const std::vector<Route> routes = {
        {"GET", "/v1/jobs", Scope::Read, none},
        {"POST", "/v1/jobs", Scope::Write, none},
        {"GET", "/v1/jobs/{id}", Scope::Read, none},
        {"DELETE", "/v1/jobs/{id}", Scope::Write, none},
        {"POST", "/v1/rooms/{room}/move", Scope::Write, none},
    };
    struct Case {
        std::string Method;
        std::vector<std::string> Path;
        RouteFound Found;
        std::string PatternOrAllow;
        std::map<std::string, std::string> Params;
    };
    // The allowed methods come in the order of the route table, hence GET before DELETE. An empty
    // segment does not fill a parameter, so a trailing slash finds no path, while a decoded slash
    // inside a segment does no harm. Methods are compared with their case: a lower-case get is a
    // wrong method.
    const std::vector<Case> cases = {
        {"GET", {"v1", "jobs"}, RouteFound::Matched, "/v1/jobs", {}},
        {"POST", {"v1", "jobs"}, RouteFound::Matched, "/v1/jobs", {}},
        {"DELETE", {"v1", "jobs"}, RouteFound::WrongMethod, "GET, POST", {}},
        {"GET", {"v1", "jobs", "17"}, RouteFound::Matched, "/v1/jobs/{id}", {{"id", "17"}}},
        {"PUT", {"v1", "jobs", "17"}, RouteFound::WrongMethod, "GET, DELETE", {}},
        {"GET", {"v1", "jobs", ""}, RouteFound::NoPath, "", {}},
        {"GET", {"v1", "jobs", "17", "x"}, RouteFound::NoPath, "", {}},
        {"POST", {"v1", "rooms", "a/b", "move"}, RouteFound::Matched, "/v1/rooms/{room}/move", {{"room", "a/b"}}},
        {"GET", {"v1", "rooms", "a", "move"}, RouteFound::WrongMethod, "POST", {}},
        {"GET", {"v1", "Jobs"}, RouteFound::NoPath, "", {}},
        {"get", {"v1", "jobs"}, RouteFound::WrongMethod, "GET, POST", {}},
    };
    for (const Case& c : cases) {
        const RouteMatch match = MatchRoute(routes, c.Method, c.Path);
        EXPECT_EQ(match.Found, c.Found) << c.Method << " " << c.Path.size();
        if (c.Found == RouteFound::Matched) {
            // Fatal, because the lines after it read through the pointer.
            ASSERT_NE(match.Chosen, nullptr);
            EXPECT_EQ(match.Chosen->Pattern, c.PatternOrAllow);
            EXPECT_EQ(match.Chosen->Method, c.Method);
            EXPECT_EQ(match.Params, c.Params);
        } else if (c.Found == RouteFound::WrongMethod) {
            EXPECT_EQ(match.Allow, c.PatternOrAllow);
        }
    }
}

// A problem answer is a JSON object with its own content type, and the status is repeated in the
// body. Comparing the whole object also catches members that do not belong there.
TEST(ApiServerRouting, ProblemsAreRfc9457Documents) {
    const Response problem = Problem(422, "Unprocessable Content", "the room is not one the driver sends", "room");
    EXPECT_EQ(problem.Status, 422);
    EXPECT_EQ(problem.ContentType, "application/problem+json");
    const json body = json::parse(problem.Body);
    EXPECT_EQ(body, (json{{"type", "about:blank"},
                          {"title", "Unprocessable Content"},
                          {"status", 422},
                          {"detail", "the room is not one the driver sends"},
                          {"field", "room"}}));
    // Without a field argument the member is left out altogether, not set to an empty text.
    EXPECT_FALSE(json::parse(Problem(404, "Not Found", "no such route").Body).contains("field"));
    // A busy database is a passing state, so it is told as 503 with a time to try again; another
    // storage error is 500.
    const Response busy = StorageProblem(true, "database is locked");
    EXPECT_EQ(busy.Status, 503);
    // Fatal, so that the header read below exists.
    ASSERT_EQ(busy.Headers.size(), 1u);
    EXPECT_EQ(busy.Headers[0].first, "Retry-After");
    EXPECT_EQ(StorageProblem(false, "disk I/O error").Status, 500);
    // Bytes another program stored that are not UTF-8 are replaced, never thrown.
    EXPECT_NO_THROW(Json(200, json{{"room", std::string("\x8A" "ef")}}));
}

// ---- the server over a real socket ----

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
bool MakeCertificate(const std::string& certPath, const std::string& keyPath) {
    // If the key cannot be made, the function returns before anything else is allocated; from here
    // on each path reaches the two frees at the end.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) return false;
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, so a small difference between clocks does not make it not yet valid,
    // and for a year from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    // The name belongs to the certificate and is changed in place, so it is not freed by itself.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes it self-signed: the client can be given
    // this one file as its authority. It is set after the name is complete and before signing,
    // since the signature covers both.
    X509_set_issuer_name(cert, name);
    // X509_sign returns the size of the signature, and 0 on failure, hence the comparison with
    // zero instead of one.
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* c = std::fopen(certPath.c_str(), "w");
    FILE* k = std::fopen(keyPath.c_str(), "w");
    // The chain stops at the first failure, so neither writer is handed a null file. The key is
    // written without a cipher and needs no passphrase, as the server has nobody to ask for one.
    ok = ok && c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before the function returns, so that the buffered text is in the files when the
    // server reads them.
    if (c != nullptr) std::fclose(c);
    if (k != nullptr) std::fclose(k);
    // The certificate took its own reference to the key when it was set, so both are freed here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A raw TCP connection, for requests the library's client would not send.
class RawClient {
    // Folds ASCII letters alone, whatever the locale, which is enough for header names.
    static std::string Lower(std::string text) {
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text;
    }

public:
    // A constructor cannot report a fatal failure, so the outcome is kept and the tests assert
    // Connected() before they send.
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Connected() const { return connected_; }
    // send may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // matters where the server closes early: without it, writing to the closed connection would
    // raise SIGPIPE and end the whole test program instead of returning false.
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // One response: its head and the Content-Length bytes after it (or
    // what came before the server closed the connection).
    std::string ReadResponse() {
        std::string text;
        char buffer[4096];
        for (;;) {
            // Looked for again after each read, because the blank line that ends the head may
            // itself arrive split over two reads.
            const size_t head = text.find("\r\n\r\n");
            if (head != std::string::npos) {
                // Header names have no fixed case, so the head is searched in lower case while the
                // text handed back stays as it came.
                const std::string lower = Lower(text.substr(0, head));
                const size_t length = lower.find("content-length: ");
                // 16 is the length of the searched name with its colon and space. Without a length
                // the body counts as 0, so such a response is returned as soon as its head is in.
                const size_t body = length == std::string::npos ? 0 : std::stoul(lower.substr(length + 16));
                // The four are the two line ends after the head. With the head ending at 100 and a
                // body of 20, the response is whole at 124 bytes; with fewer, the loop reads on.
                if (text.size() >= head + 4 + body) return text;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    // Everything until the server closes the connection.
    std::string ReadAll() {
        std::string text;
        char buffer[4096];
        for (;;) {
            // Blocks until the server closes, so this is for the cases where the closing itself is
            // expected; a connection kept open would hold the test here.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Sets up a real server over a fresh database, with one read token and one write token. What the
// server works with lives in the fixture, and the context holds plain pointers into it, so the
// order in TearDown matters. Tests call Serve first and then Client or RawClient, which take the
// port from the running server.
class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/host.db";
        std::string error;
        // The writer comes first because it creates the database that the read pool is then
        // pointed at.
        writer_ = Store::Open(path_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(writer_) << error;
        readToken_ = NewToken();
        writeToken_ = NewToken();
        // Only the hash goes into the database; the plain token stays with the test, which has to
        // send it.
        ASSERT_TRUE(writer_->AddToken("desk", "read", TokenHash(readToken_), now_, &error)) << error;
        ASSERT_TRUE(writer_->AddToken("pms", "write", TokenHash(writeToken_), now_, &error)) << error;
        pool_ = std::make_unique<ReadPool>(path_, 4);
        context_.DatabasePath = path_;
        context_.Reads = pool_.get();
        context_.Writes = writer_.get();
        context_.Counters = &metrics_;
        // The server takes the time from here, so a test moves the clock by assigning now_ and
        // does not have to wait.
        context_.NowUnix = [this] { return now_.load(); };
    }

    // Runs after a failed test as well, so it cannot assume that the hang route was released or
    // that the server was started.
    void TearDown() override {
        // Before the stop, so that no handler is still waiting for the test when the server ends.
        Release();
        // The server goes before the pool and the writer, since its handlers reach both through
        // the context. A test may have stopped it already or not started it at all.
        server_.Stop();
        pool_.reset();
        writer_.reset();
        // SQLite's side files may remain next to the database, and the directory can be removed
        // only once it is empty. Removing a file that a test did not make simply fails, and that
        // result is not looked at.
        std::remove((path_ + "-wal").c_str());
        std::remove((path_ + "-shm").c_str());
        std::remove(path_.c_str());
        for (const char* file : {"/cert.pem", "/key.pem", "/garbage.pem"}) std::remove((dir_ + file).c_str());
        ::rmdir(dir_.c_str());
    }

    // The routes give each check something to be seen by: an echo of what reached the handler, one
    // write route with a body and one without, a handler that throws, one that hangs, and two
    // streams.
    std::vector<Route> TestRoutes() {
        std::vector<Route> routes;
        AddProbeRoutes(context_, &routes);
        // The query is returned as an array of pairs, so order and repeated names survive, which
        // an object would lose. The last member tells whether the Authorization header got through
        // to the handler.
        routes.push_back({"GET", "/t/echo/{room}", Scope::Read, [](const Request& r) {
                              json query = json::array();
                              for (const auto& [k, v] : r.Query) query.push_back({k, v});
                              return Json(200, json{{"room", r.Params.at("room")},
                                                    {"query", query},
                                                    {"token", r.TokenName},
                                                    {"authorization", r.Header("Authorization").has_value()}});
                          }});
        // Tells the size of the body and not its text, so a test can send a very large one and
        // still get a short answer.
        routes.push_back({"POST", "/t/echo", Scope::Write, [](const Request& r) {
                              return Json(202, json{{"size", r.Body.size()}, {"token", r.TokenName}});
                          }});
        routes.push_back({"DELETE", "/t/echo/{room}", Scope::Write,
                          [](const Request& r) { return Json(200, json{{"deleted", r.Params.at("room")}}); }});
        routes.push_back({"GET", "/t/throw", Scope::Read,
                          [](const Request&) -> Response { throw std::runtime_error("the handler broke"); }});
        // The count goes up under the mutex before the wait, which lets WaitHanging know the
        // request is inside. One condition variable serves both directions, so each side checks
        // its own predicate. After the release the flag stays set, and later calls pass straight
        // through.
        routes.push_back({"GET", "/t/hang", Scope::Read, [this](const Request&) {
                              std::unique_lock<std::mutex> lock(hangMutex_);
                              ++hanging_;
                              hangChanged_.notify_all();
                              hangChanged_.wait(lock, [this] { return released_; });
                              return Json(200, json{{"hung", true}});
                          }});
        routes.push_back({"GET", "/t/stream", Scope::Read, [](const Request&) {
                              Response response;
                              response.ContentType = "text/event-stream";
                              // The stream function is called once for each chunk and may be
                              // copied on the way, so the count lives behind a shared pointer that
                              // every copy sees.
                              auto sent = std::make_shared<int>(0);
                              response.Stream = [sent](const StreamWrite& write) {
                                  // False ends the stream, here after three chunks. Otherwise the
                                  // result of the write is passed on, so a failed write ends it as
                                  // well.
                                  if (*sent == 3) return false;
                                  ++*sent;
                                  return write("chunk " + std::to_string(*sent) + "\n");
                              };
                              return response;
                          }});
        routes.push_back({"GET", "/t/stream-throws", Scope::Read, [](const Request&) {
                              Response response;
                              response.ContentType = "text/event-stream";
                              auto sent = std::make_shared<int>(0);
                              response.Stream = [sent](const StreamWrite& write) -> bool {
                                  // The throw comes on the second call, when the head and the
                                  // first chunk have been handed over and the status can no longer
                                  // be changed to 500.
                                  if (*sent == 1) throw std::runtime_error("the stream broke");
                                  ++*sent;
                                  return write("chunk 1\n");
                              };
                              return response;
                          }});
        return routes;
    }

    // Each test starts the server itself, because some need options of their own and some need no
    // running server at all.
    void Serve(ApiServerOptions options = {}) {
        std::string error;
        ASSERT_TRUE(server_.Start(options, context_, TestRoutes(), &error)) << error;
        ASSERT_NE(server_.Port(), 0);
    }

    // Each call gives a client with a connection of its own, which the tests use where an earlier
    // answer may have ended the connection.
    std::unique_ptr<httplib::Client> Client() {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", server_.Port());
        // Bounds a request that gets no answer, so that a fault shows as a failed test and not as
        // a hang.
        client->set_read_timeout(30, 0);
        return client;
    }
    static httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    // Waits (bounded by the hang route itself, never by a clock) until
    // `count` requests are inside the hang route.
    void WaitHanging(int count) {
        // Taken with the same mutex the handler counts under, so a request that arrived before
        // this call is not missed: the predicate is checked before the first wait.
        std::unique_lock<std::mutex> lock(hangMutex_);
        hangChanged_.wait(lock, [&] { return hanging_ >= count; });
    }
    void Release() {
        // The flag changes under the lock, so a handler between its check and its sleep cannot
        // miss the wake-up.
        std::lock_guard<std::mutex> lock(hangMutex_);
        released_ = true;
        hangChanged_.notify_all();
    }

    int64_t LastUsed(const std::string& name) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(writer_->Query("SELECT last_used_unix FROM tokens WHERE name = ?", {name}, &rows, &error)) << error;
        // -1 says there is no such token, which keeps that apart from 0, a token not used yet.
        return rows.empty() ? -1 : IntOf(rows[0], "last_used_unix");
    }

    // Checks the common shape of an error answer over the socket: status, content type, and a body
    // that repeats the status. `what` is carried into each message because most callers run
    // through tables.
    static void ExpectProblem(const httplib::Result& result, int status, const std::string& what) {
        // Fatal, since the lines below read through the result, and there is none when the
        // connection failed.
        ASSERT_TRUE(result) << what << ": no answer (" << httplib::to_string(result.error()) << ")";
        EXPECT_EQ(result->status, status) << what << ": " << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json") << what;
        // Parsed without exceptions: broken text gives a value that is no object, so the next line
        // reports it with the body printed.
        const json body = json::parse(result->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << what << ": " << result->body;
        EXPECT_EQ(body.value("type", ""), "about:blank") << what;
        EXPECT_EQ(body.value("status", 0), status) << what;
        EXPECT_TRUE(body.contains("title") && body.contains("detail")) << what << ": " << result->body;
    }

    std::string dir_, path_;
    std::unique_ptr<Store> writer_;
    std::unique_ptr<ReadPool> pool_;
    Metrics metrics_;
    ApiContext context_;
    // Atomic because server threads read it while the test thread sets it.
    std::atomic<int64_t> now_{1798185600};
    std::string readToken_, writeToken_;
    ApiServer server_;

    std::mutex hangMutex_;
    std::condition_variable hangChanged_;
    // This count and the flag below are read and written under hangMutex_.
    int hanging_ = 0;
    bool released_ = false;
};

// Follows one target over the real connection: the escaped slash must not split the path, and the
// escaped percent sign must be decoded once and not twice.
TEST_F(ApiServerTest, ARoomWithReservedCharactersReachesItsHandlerWhole) {
    Serve();
    auto client = Client();
    const auto result =
        client->Get("/t/echo/a%2Fb%3Fc%23d%25e%20f?note=x%2By+z&empty", Bearer(readToken_));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const json body = json::parse(result->body);
    EXPECT_EQ(body["room"], "a/b?c#d%e f");
    // The query holds an escaped plus and a literal one, and both arrive as a plus. The bare name
    // comes with an empty value and keeps its place in the order.
    EXPECT_EQ(body["query"], json::array({json::array({"note", "x+y+z"}), json::array({"empty", ""})}));
    EXPECT_EQ(body["token"], "desk");
    // The token goes no further than its check.
    EXPECT_EQ(body["authorization"], false);
}

// Compares the three ways a target can fail: no such path is 404, a known path with another method
// is 405 with its Allow list, and a broken escape is 400.
TEST_F(ApiServerTest, UnknownPathsMethodsAndBrokenTargetsGetTheirProblems) {
    Serve();
    auto client = Client();
    struct Case {
        std::string Method, Target;
        int Status;
        std::string Allow;
    };
    // HEAD and OPTIONS are not answered on their own: a path has just the methods in the table.
    // The read token is sent throughout, yet PUT gets 405 and not 403, so the method is judged
    // before the scope.
    const std::vector<Case> cases = {
        {"GET", "/nowhere", 404, ""},
        {"GET", "/t/echo", 405, "POST"},
        {"GET", "/t/echo/", 404, ""},
        {"PUT", "/t/echo/101", 405, "GET, DELETE"},
        {"PATCH", "/t/echo/101", 405, "GET, DELETE"},
        {"OPTIONS", "/t/echo/101", 405, "GET, DELETE"},
        {"HEAD", "/livez", 405, "GET"},
        {"POST", "/livez", 405, "GET"},
        {"GET", "/t/echo/%zz", 400, ""},
        {"GET", "/t/echo/%4", 400, ""},
    };
    for (const Case& c : cases) {
        // A request built by hand, because the table holds methods and targets as plain text,
        // broken escapes among them.
        httplib::Request request;
        request.method = c.Method;
        request.path = c.Target;
        request.headers = Bearer(readToken_);
        const auto result = client->send(request);
        if (c.Method == "HEAD") {
            // No body comes with a HEAD answer: its status says it.
            ASSERT_TRUE(result) << c.Method << " " << c.Target;
            EXPECT_EQ(result->status, c.Status);
        } else {
            ExpectProblem(result, c.Status, c.Method + " " + c.Target);
        }
        if (!c.Allow.empty()) {
            EXPECT_EQ(result->get_header_value("Allow"), c.Allow) << c.Method << " " << c.Target;
        }
    }
    // A method the library does not know, or a request line it cannot
    // read: one problem, and the connection ends (its headers are not
    // taken for requests of their own).
    struct Raw {
        std::string Line, Status, Allow;
    };
    // An unknown method still goes through the routing, so it gets 405 with the right Allow list
    // on a known path and 404 on an unknown one. A method with a character that no method may
    // have, or a wrong or absent version, is a broken request line and gets 400.
    for (const Raw& r : std::vector<Raw>{{"BREW /livez HTTP/1.1", "405", "GET"},
                                         {"PROPFIND /t/echo/101 HTTP/1.1", "405", "GET, DELETE"},
                                         {"BREW /nowhere HTTP/1.1", "404", ""},
                                         {"BREW /t/echo/%zz HTTP/1.1", "400", ""},
                                         {"B(EW /livez HTTP/1.1", "400", ""},
                                         {"GET /livez HTTP/2.0", "400", ""},
                                         {"GET /livez", "400", ""}}) {
        RawClient raw(server_.Port());
        ASSERT_TRUE(raw.Connected());
        // The extra header lines are the bait: were the server to go on reading after the bad
        // first line, it would take them for further requests and answer again.
        ASSERT_TRUE(raw.Send(r.Line + "\r\nHost: x\r\nX-Next: 1\r\n\r\n"));
        const std::string answer = raw.ReadAll();
        // rfind from position 0 can match only at the start, so this asks whether the answer
        // begins with that status.
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + r.Status, 0), 0u) << r.Line << ": " << answer;
        EXPECT_NE(answer.find("application/problem+json"), std::string::npos) << r.Line << ": " << answer;
        // Searching from 1 skips the first status line; a second one would mean that the header
        // lines were answered as well.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << r.Line << ": more than one answer: " << answer;
        if (!r.Allow.empty()) {
            EXPECT_NE(answer.find("\r\nAllow: " + r.Allow + "\r\n"), std::string::npos) << r.Line << ": " << answer;
        }
    }
}

// Each case has one defect, and all get the same status and challenge, so the answer does not tell
// an unknown token from a malformed one.
TEST_F(ApiServerTest, AMissingUnknownOrMalformedTokenIs401WithTheBearerChallenge) {
    Serve();
    auto client = Client();
    const std::string unknown = NewToken();
    struct Case {
        std::string What;
        httplib::Headers Headers;
    };
    // Two Authorization headers are refused even though both carry the same valid token, and a
    // token in the query is not looked at. The case without a space shows that the scheme must be
    // a word of its own and not a mere prefix.
    const std::vector<Case> cases = {
        {"no header", {}},
        {"an unknown token", Bearer(unknown)},
        {"another scheme", {{"Authorization", "Basic " + readToken_}}},
        {"the scheme alone", {{"Authorization", "Bearer"}}},
        {"the scheme and a space", {{"Authorization", "Bearer "}}},
        {"two words", {{"Authorization", "Bearer " + readToken_ + " extra"}}},
        {"no space", {{"Authorization", "Bearer" + readToken_}}},
        {"a token with a quote", {{"Authorization", "Bearer \"" + readToken_ + "\""}}},
        {"two headers", {{"Authorization", "Bearer " + readToken_}, {"Authorization", "Bearer " + readToken_}}},
        {"the token in the query", {}},
    };
    for (const Case& c : cases) {
        const std::string target =
            c.What == "the token in the query" ? "/t/echo/101?access_token=" + readToken_ : "/t/echo/101";
        const auto result = client->Get(target, c.Headers);
        ExpectProblem(result, 401, c.What);
        EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer") << c.What;
        // A token, known or not, is never told back.
        EXPECT_EQ(result->body.find(readToken_), std::string::npos) << c.What;
        // The unknown token is checked too, since an error text might well quote what it could not
        // find.
        EXPECT_EQ(result->body.find(unknown), std::string::npos) << c.What;
    }
    // The scheme's name is in any case.
    const auto lower = client->Get("/t/echo/101", {{"Authorization", "bearer " + readToken_}});
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->status, 200);
    // Probes need none.
    const auto livez = client->Get("/livez");
    ASSERT_TRUE(livez);
    EXPECT_EQ(livez->status, 200);
}

// A known token that lacks the scope gets 403, whereas 401 is for no usable token. The write scope
// includes reading, so the second token passes on GET as well.
TEST_F(ApiServerTest, AReadTokenMayReadButNotWrite) {
    Serve();
    auto client = Client();
    ExpectProblem(client->Post("/t/echo", Bearer(readToken_), "{}", "application/json"), 403, "read token, POST");
    ExpectProblem(client->Delete("/t/echo/101", Bearer(readToken_)), 403, "read token, DELETE");
    const auto post = client->Post("/t/echo", Bearer(writeToken_), "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 202) << post->body;
    EXPECT_EQ(json::parse(post->body)["token"], "pms");
    const auto get = client->Get("/t/echo/101", Bearer(writeToken_));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200) << get->body;
    const auto del = client->Delete("/t/echo/101", Bearer(writeToken_));
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200) << del->body;
    // A revoked token is refused from the next request on.
    bool found = false;
    std::string error;
    // The token worked a moment ago in this same test, so a server that remembered earlier checks
    // would let it through here.
    ASSERT_TRUE(writer_->RevokeToken("pms", &found, &error)) << error;
    ExpectProblem(client->Get("/t/echo/101", Bearer(writeToken_)), 401, "revoked token");
}

// Fewer writes are made by storing a use only when the stored one is at least 60 seconds old. The
// clock is moved by hand to both sides of that limit.
TEST_F(ApiServerTest, ATokensLastUseIsWrittenAtMostOnceAMinute) {
    Serve();
    auto client = Client();
    const int64_t start = now_.load();
    EXPECT_EQ(LastUsed("desk"), 0);
    ASSERT_EQ(client->Get("/t/echo/1", Bearer(readToken_))->status, 200);
    EXPECT_EQ(LastUsed("desk"), start);
    // 59 seconds on: the request is served, but the stored moment stays at the first use.
    now_ = start + 59;
    ASSERT_EQ(client->Get("/t/echo/1", Bearer(readToken_))->status, 200);
    EXPECT_EQ(LastUsed("desk"), start);
    // At exactly 60 seconds it is written again, so the limit itself counts as a minute.
    now_ = start + 60;
    ASSERT_EQ(client->Get("/t/echo/1", Bearer(readToken_))->status, 200);
    EXPECT_EQ(LastUsed("desk"), start + 60);
    // A refused request is no use.
    EXPECT_EQ(LastUsed("pms"), 0);
    now_ = start + 200;
    ASSERT_EQ(client->Post("/t/echo", Bearer(readToken_), "{}", "application/json")->status, 403);
    EXPECT_EQ(LastUsed("pms"), 0);
}

// The limit is inclusive: a body of exactly kMaxBodyBytes is taken and one byte more is refused.
// Spaces will do, because the echo route reads the size and does not parse.
TEST_F(ApiServerTest, ABodyOverTheLimitIs413AndOneAtItIsTaken) {
    Serve();
    auto client = Client();
    const std::string atLimit(kMaxBodyBytes, ' ');
    const auto taken = client->Post("/t/echo", Bearer(writeToken_), atLimit, "application/json");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 202);
    // The size seen by the handler shows that the whole body arrived and was not cut at the limit.
    EXPECT_EQ(json::parse(taken->body)["size"], kMaxBodyBytes);
    ExpectProblem(client->Post("/t/echo", Bearer(writeToken_), atLimit + " ", "application/json"), 413,
                  "a told length over the limit");
    // A chunked body has no length to tell: it is cut where it passes the limit.
    auto chunked = Client();
    const auto streamed = chunked->Post(
        "/t/echo", Bearer(writeToken_),
        [&](size_t offset, httplib::DataSink& sink) {
            // The provider ends by itself once past twice the limit, so the test finishes even
            // with a server that does not cut the body off.
            if (offset > 2 * kMaxBodyBytes) {
                sink.done();
                return true;
            }
            const std::string piece(8192, ' ');
            return sink.write(piece.data(), piece.size());
        },
        "application/json");
    ExpectProblem(streamed, 413, "a chunked body over the limit");
    // An unauthenticated client is refused before its body is read.
    ExpectProblem(Client()->Post("/t/echo", atLimit + " ", "application/json"), 401, "no token, large body");
}

// The media type is compared as a whole and without regard to case, and parameters after the
// semicolon do not matter. That lets the charset form through and keeps out jsonx, which merely
// begins like it.
TEST_F(ApiServerTest, ABodyThatIsNotJsonIs415) {
    Serve();
    auto client = Client();
    struct Case {
        std::string Type;
        int Status;
    };
    for (const Case& c : std::vector<Case>{{"application/json", 202},
                                           {"application/json; charset=utf-8", 202},
                                           {"Application/JSON", 202},
                                           {"text/plain", 415},
                                           {"application/x-www-form-urlencoded", 415},
                                           {"application/jsonx", 415},
                                           {"multipart/form-data; boundary=x", 415}}) {
        const auto result = client->Post("/t/echo", Bearer(writeToken_), "{}", c.Type.c_str());
        ASSERT_TRUE(result) << c.Type;
        EXPECT_EQ(result->status, c.Status) << c.Type;
        if (c.Status == 415) {
            ExpectProblem(result, 415, c.Type);
        }
    }
    // A body with no type at all.
    RawClient raw(server_.Port());
    ASSERT_TRUE(raw.Connected());
    // Written by hand so that the request truly has no Content-Type. It carries the write token
    // and a valid length, which leaves the absent type as the sole reason for a refusal.
    ASSERT_TRUE(raw.Send("POST /t/echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + writeToken_ +
                         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
    const std::string answer = raw.ReadResponse();
    EXPECT_EQ(answer.rfind("HTTP/1.1 415", 0), 0u) << answer;
}

// An early answer must still consume the request's body, or its bytes would be read as the start
// of the next request on that connection. All the cases share one connection, so anything left
// behind would spoil the exchange after it.
TEST_F(ApiServerTest, AnAnswerGivenBeforeTheBodyLeavesNoneOfItOnTheConnection) {
    Serve();
    RawClient raw(server_.Port());
    ASSERT_TRUE(raw.Connected());
    struct Case {
        std::string Request;
        std::string Status;
    };
    // The body holds text that looks like a request line, so a leftover would be noticeable if it
    // were taken for a request.
    const std::string body = "{\"kind\":\"GET /livez HTTP/1.1\"}";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The expected codes also show the order of the checks. An unknown path or method is told
    // without a token; the text/plain case has no token either and still gets 415, so the type is
    // judged before the token. The chunked case has no length, so its end has to be found by
    // reading the chunks.
    const std::vector<Case> cases = {
        {"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length + "\r\n" + body, "401"},
        {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length + "\r\n" + body, "404"},
        // A decoded newline in the path is a path like any other.
        {"POST /t/echo%0A HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length + "\r\n" + body, "404"},
        {"DELETE /t/echo/%0A HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length + "\r\n" + body,
         "401"},
        {"PUT /t/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + length + "\r\n" + body, "405"},
        {"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" + length + "\r\n" + body, "415"},
        {"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
             readToken_ + "\r\n" + length + "\r\n" + body,
         "403"},
        {"POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("5\r\nhello\r\n0\r\n\r\n"),
         "401"},
    };
    // One connection: each answer, then a request of its own on it.
    for (const Case& c : cases) {
        ASSERT_TRUE(raw.Send(c.Request));
        const std::string answer = raw.ReadResponse();
        // Twelve characters are the protocol, a space and the three digits of the status.
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.Status) << c.Request << "\n" << answer;
        // The probe needs no token, so anything but 200 here means that the connection was closed
        // or out of step.
        ASSERT_TRUE(raw.Send("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string next = raw.ReadResponse();
        EXPECT_EQ(next.substr(0, 12), "HTTP/1.1 200") << "after " << c.Status << ": " << next;
    }
}

// Two limits work together: the library's own on a single line and the server's on all the headers
// taken together. Both must end in a problem document and not in the library's plain page.
TEST_F(ApiServerTest, HeadersOverTheLimitAreRefused) {
    Serve();
    auto client = Client();
    // Each line within the library's limit, all of them over ours: 431.
    httplib::Headers many = Bearer(readToken_);
    // Five values of 2000 bytes make 10000, over the 8192 allowed in all, while each line by
    // itself is short enough for the library.
    for (int i = 0; i < 5; ++i) many.emplace("X-Filler-" + std::to_string(i), std::string(2000, 'a'));
    ExpectProblem(client->Get("/t/echo/101", many), 431, "headers over 8 KiB in all");
    // One line over the library's own limit: it refuses it, as a problem.
    httplib::Headers one = Bearer(readToken_);
    one.emplace("X-Filler", std::string(9000, 'a'));
    // A fresh client, so that the outcome does not depend on whether the refusal before it kept
    // its connection open.
    const auto result = Client()->Get("/t/echo/101", one);
    ASSERT_TRUE(result);
    // Either code will do, since here it is the library that gives up on the line; the content
    // type below is what must hold.
    EXPECT_TRUE(result->status == 400 || result->status == 431) << result->status;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json");
    // Many lines, each short: read no further than twice the limit, then
    // refused and the connection ended, however much more the client sends.
    RawClient flood(server_.Port());
    ASSERT_TRUE(flood.Connected());
    std::string request = "GET /t/echo/101 HTTP/1.1\r\nHost: x\r\n";
    // 64 lines of about 1000 bytes are some 64 KiB, far over twice the 8 KiB limit, so the server
    // must give up long before the end.
    for (int i = 0; i < 64; ++i) request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    flood.Send(request);  // the server may stop reading before the end
    const std::string cut = flood.ReadAll();
    EXPECT_EQ(cut.rfind("HTTP/1.1 400", 0), 0u) << cut.substr(0, 200);
    EXPECT_NE(cut.find("application/problem+json"), std::string::npos) << cut.substr(0, 200);
    // Within the limit they pass.
    httplib::Headers fits = Bearer(readToken_);
    // 6000 bytes and the few headers around them stay below 8192, which shows that the limit is
    // not set too low.
    fits.emplace("X-Filler", std::string(6000, 'a'));
    const auto passed = Client()->Get("/t/echo/101", fits);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, 200);
}

// An exception in a handler becomes a 500 for that request alone. The probe afterwards goes
// through the same client and shows that the server still answers.
TEST_F(ApiServerTest, AHandlerThatThrowsIs500AndTheServerGoesOn) {
    Serve();
    auto client = Client();
    ExpectProblem(client->Get("/t/throw", Bearer(readToken_)), 500, "a throwing handler");
    const auto next = client->Get("/livez");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

// Several handlers are held at the same time, and a request from another client must still find a
// thread to run on.
TEST_F(ApiServerTest, AHungHandlerDoesNotBlockAnotherClient) {
    Serve();
    std::vector<std::future<int>> hung;
    for (int i = 0; i < 3; ++i)
        hung.push_back(std::async(std::launch::async, [this] {
            auto client = Client();
            const auto result = client->Get("/t/hang", Bearer(readToken_));
            // -1 stands for no answer at all, which the comparison with 200 at the end then
            // reports.
            return result ? result->status : -1;
        }));
    // Without this wait the request below could be served before the others have reached their
    // handlers, and the test would prove nothing.
    WaitHanging(3);
    const auto other = Client()->Get("/t/echo/101", Bearer(readToken_));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    // Must come before the results are collected, since those requests do not end until the
    // release.
    Release();
    for (auto& f : hung) EXPECT_EQ(f.get(), 200);
}

// A connection that is still sending its headers may take up its own thread but not hold back the
// rest.
TEST_F(ApiServerTest, AClientSendingItsRequestSlowlyDoesNotStopOthers) {
    Serve();
    // Two clients in the middle of their headers, as one that sends a byte
    // a second is between its bytes.
    RawClient slow(server_.Port());
    RawClient slower(server_.Port());
    ASSERT_TRUE(slow.Connected() && slower.Connected());
    ASSERT_TRUE(slow.Send("GET /livez HTTP/1.1\r\nHo"));
    // One client stops within the method's name and the other within a header's name, two
    // different points of the reading.
    ASSERT_TRUE(slower.Send("G"));
    // Each round makes a new client, so a new connection has to be accepted while the two
    // unfinished ones are open.
    for (int i = 0; i < 5; ++i) {
        const auto other = Client()->Get("/livez");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 200);
        ASSERT_TRUE(slow.Send("s"));  // one more byte, and still not done
    }
    // The slow one is served once it is done (its header is "Hosssssst").
    ASSERT_TRUE(slow.Send("t: x\r\nConnection: close\r\n\r\n"));
    // The unfinished request was not dropped in the meantime: the bytes sent piece by piece still
    // make up one valid request.
    const std::string answer = slow.ReadResponse();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// Stopping has to break off two kinds of connection: one whose headers lack their closing blank
// line, and one kept alive with no request under way.
TEST_F(ApiServerTest, TheServerStopsAtOnceWithClientsIdleOrMidRequest) {
    Serve();
    RawClient trickling(server_.Port());
    ASSERT_TRUE(trickling.Connected());
    ASSERT_TRUE(trickling.Send("GET /livez HTTP/1.1\r\nHost: x\r\n"));
    auto idle = Client();
    idle->set_keep_alive(true);
    // A served request first, so that the connection is really open and idle and not merely about
    // to connect.
    ASSERT_EQ(idle->Get("/livez")->status, 200);
    // Stop ends both connections rather than waiting for them; were it to
    // wait, the trickling one would hold it as long as it keeps sending (and
    // this one, which sends nothing more, for the read time-out).
    const auto before = std::chrono::steady_clock::now();
    server_.Stop();
    // Half the time-out leaves room for a slow machine, and still fails if the stop waited for one
    // full read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(kIoTimeoutSeconds) / 2);
    // Port 0 is how a stopped server is told from a running one.
    EXPECT_EQ(server_.Port(), 0);
    // The unfinished request is closed without an answer; reading to the end also shows that the
    // connection is really closed.
    EXPECT_EQ(trickling.ReadAll(), "");
}

// The receiver collects the pieces as they come, and the whole must be the three chunks in order,
// with nothing lost at the end when the stream function returns false.
TEST_F(ApiServerTest, StreamedResponsesArriveChunkByChunk) {
    Serve();
    std::string received;
    const auto result = Client()->Get("/t/stream", Bearer(readToken_), [&](const char* data, size_t size) {
        received.append(data, size);
        // True asks the client to go on reading; false would cancel the request.
        return true;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(received, "chunk 1\nchunk 2\nchunk 3\n");
}

// By the time of the throw the status has been sent, so the failure cannot become a 500 as it does
// for an ordinary handler. The result is therefore not judged here, just what was received and
// that the server lives on.
TEST_F(ApiServerTest, AStreamThatThrowsEndsItsResponseAndTheServerGoesOn) {
    Serve();
    std::string received;
    const auto result = Client()->Get("/t/stream-throws", Bearer(readToken_), [&](const char* data, size_t size) {
        received.append(data, size);
        return true;
    });
    // What was written before the throw arrived; the response then ends
    // (cut, as its length was never told), and the server serves on.
    EXPECT_EQ(received.substr(0, 8), "chunk 1\n");
    const auto next = Client()->Get("/livez");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

// The two probes answer different questions: livez says that the process answers, readyz that its
// database can take writes. A link that is down does not make readyz fail.
TEST_F(ApiServerTest, LivezAndReadyzAnswerWithoutAToken) {
    Serve();
    auto client = Client();
    const auto livez = client->Get("/livez");
    ASSERT_TRUE(livez);
    EXPECT_EQ(livez->status, 200);
    EXPECT_EQ(json::parse(livez->body), (json{{"status", "ok"}}));

    const auto ready = client->Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(json::parse(ready->body), (json{{"database", "ok"}, {"link", "down"}}));

    // A run with its link up says so (the link is reported, not required).
    std::string error;
    // The pid is not 0, as a row that no run holds would be reported as a link that is down.
    ASSERT_TRUE(writer_->SetHostState(4242, now_, "up", now_, 0, "127.0.0.1:5000", &error)) << error;
    EXPECT_EQ(json::parse(client->Get("/readyz")->body)["link"], "up");

    // Another connection holds the write lock: the database takes no
    // writes, the answer comes within the writer's busy time-out.
    writer_->SetBusyTimeout(50);
    std::unique_ptr<Store> other = Store::Open(path_, OpenMode::ExistingOnly, &error);
    ASSERT_TRUE(other) << error;
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without having to change a row.
    ASSERT_TRUE(other->Query("BEGIN IMMEDIATE", {}, nullptr, &error)) << error;
    const auto blocked = client->Get("/readyz");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 503) << blocked->body;
    const json body = json::parse(blocked->body);
    // Just that it is no longer ok; the wording of the reason is left free.
    EXPECT_NE(body["database"], "ok");
    // The link is still reported, since reading the run's row goes on while another connection
    // holds the write lock.
    EXPECT_EQ(body["link"], "up");
    ASSERT_TRUE(other->Query("ROLLBACK", {}, nullptr, &error)) << error;
    // The lock is gone and the probe is good again, so a failed check leaves no lasting mark.
    EXPECT_EQ(client->Get("/readyz")->status, 200);
}

// The description of the API is not public as the probes are: without a token it is refused like
// any other read route.
TEST_F(ApiServerTest, TheOpenApiDocumentNeedsAReadToken) {
    Serve();
    auto client = Client();
    ExpectProblem(client->Get("/v1/openapi.json"), 401, "no token");
    const auto result = client->Get("/v1/openapi.json", Bearer(readToken_));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    const json document = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(document.is_object());
    EXPECT_TRUE(document.contains("openapi"));
}

// The list admits one outside network, so the test's own loopback connection is the stranger. Even
// a valid token does not help, as the peer is judged first.
TEST_F(ApiServerTest, ARefusedPeerGets403AndIsCounted) {
    ApiServerOptions options;
    options.Allow = {"192.0.2.0/24"};
    // Serve succeeds with a list that shuts out loopback: naming entries replaces the default list
    // and does not add to it.
    Serve(options);
    // Refused before the route or the token is looked at.
    ExpectProblem(Client()->Get("/t/echo/101", Bearer(readToken_)), 403, "a peer outside the list");
    ExpectProblem(Client()->Get("/livez"), 403, "probes too");
    ExpectProblem(Client()->Get("/nowhere"), 403, "an unknown route");
    // Before a byte of the request is read: a peer that sends nothing is
    // answered too.
    RawClient silent(server_.Port());
    ASSERT_TRUE(silent.Connected());
    // Nothing was sent, so getting an answer shows that the peer is judged on connecting.
    const std::string answer = silent.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_NE(answer.find("application/problem+json"), std::string::npos) << answer;
    const std::string metrics = metrics_.Render(*writer_);
    // Three requests and one silent connection make 4, so a refusal counts even when no request
    // came with it.
    EXPECT_NE(metrics.find("pbxhost_http_refused_peers_total 4"), std::string::npos) << metrics;
}

// Requests are counted under the route's pattern, which keeps the number of labels fixed however
// many rooms are asked for. The 401 is counted under its route as well, and a path that fits none
// goes under one common label.
TEST_F(ApiServerTest, EveryResponseIsCountedByRoutePattern) {
    Serve();
    auto client = Client();
    ASSERT_EQ(client->Get("/t/echo/101", Bearer(readToken_))->status, 200);
    ASSERT_EQ(client->Get("/t/echo/102", Bearer(readToken_))->status, 200);
    ASSERT_EQ(client->Get("/t/echo/103")->status, 401);
    ASSERT_EQ(client->Get("/nowhere")->status, 404);
    const std::vector<std::string> samples = {
        "pbxhost_http_requests_total{route=\"/t/echo/{room}\",code=\"200\"} 2",
        "pbxhost_http_requests_total{route=\"/t/echo/{room}\",code=\"401\"} 1",
        "pbxhost_http_requests_total{route=\"unmatched\",code=\"404\"} 1"};
    // A response is counted once it is written, so the last count may come
    // just after the client has read its answer: wait for it, bounded.
    std::string metrics;
    // At most 500 rounds of 10 ms, about 5 seconds; it stops as soon as all the samples are there.
    for (int i = 0; i < 500; ++i) {
        metrics = metrics_.Render(*writer_);
        bool all = true;
        for (const std::string& sample : samples) all = all && metrics.find(sample) != std::string::npos;
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked again outside the loop, so that running out of rounds names the sample that is
    // absent.
    for (const std::string& sample : samples)
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << " in\n" << metrics;
    // No raw path becomes a label.
    EXPECT_EQ(metrics.find("/t/echo/101"), std::string::npos);
}

// The same routes and tokens have to work over TLS, and the port must then serve nothing in plain
// text.
TEST_F(ApiServerTest, HttpsWithACertificateAndItsKey) {
    const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    ASSERT_TRUE(MakeCertificate(cert, key));
    ApiServerOptions options;
    options.TlsCert = cert;
    options.TlsKey = key;
    Serve(options);
    httplib::SSLClient tls("127.0.0.1", server_.Port());
    tls.set_ca_cert_path(cert.c_str());
    // Verification is off, so this speaks for the handshake and the routes behind it and not for
    // the names in the certificate.
    tls.enable_server_certificate_verification(false);
    const auto result = tls.Get("/t/echo/101", Bearer(readToken_));
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    // Plain HTTP gets no answer there.
    const auto plain = Client()->Get("/livez");
    // The client may see the connection fail or get some error; both will do, as long as the probe
    // is not served.
    EXPECT_TRUE(!plain || plain->status != 200);
}

// The floor is raised to TLS 1.2 where it is lower and is not lowered where it is already higher.
// A value of 0 means that no floor was set, so it has to be raised as well.
TEST(ApiServerTls, ClientsMustSpeakTls12OrLater) {
    struct Case {
        long Before, After;
    };
    // The library's own floor (TLS 1.1), none at all, and a higher one kept.
    for (const Case& c : std::vector<Case>{{TLS1_1_VERSION, TLS1_2_VERSION},
                                           {0, TLS1_2_VERSION},
                                           {TLS1_3_VERSION, TLS1_3_VERSION}}) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(context, nullptr);
        SSL_CTX_set_min_proto_version(context, c.Before);
        EXPECT_TRUE(RequireTls12(context));
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context), c.After) << c.Before;
        SSL_CTX_free(context);
    }
    // A null context gives false and is not touched.
    EXPECT_FALSE(RequireTls12(nullptr));
}

// Whether a TLS handshake with the server succeeds for a client that speaks
// exactly `version` and accepts any certificate.
bool HandshakeWith(uint16_t port, int version) {
    // The handshake is done with OpenSSL directly, because the client has to be pinned to one
    // version, old ones included.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Bounds the wait for the server's part of the handshake to 10 seconds, so that a silent
    // server counts as a refusal and not as a hang.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // At its usual security level OpenSSL may itself decline the old versions. Level 0 lets the
    // client offer them, so that a failed handshake is the server's refusal and not the client's.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    // The lowest and the highest version are the same, which leaves nothing to negotiate down or
    // up.
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_connect(ssl) == 1;
    // The socket was handed over without its ownership, so it is closed separately after the TLS
    // objects are gone.
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return done;
}

// The two handshakes that must succeed show that certificate and port are in order, so the two
// failures after them can be laid to the version.
TEST_F(ApiServerTest, HttpsRefusesClientsOlderThanTls12) {
    const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    ASSERT_TRUE(MakeCertificate(cert, key));
    ApiServerOptions options;
    options.TlsCert = cert;
    options.TlsKey = key;
    Serve(options);
    EXPECT_TRUE(HandshakeWith(server_.Port(), TLS1_2_VERSION));
    EXPECT_TRUE(HandshakeWith(server_.Port(), TLS1_3_VERSION));
    EXPECT_FALSE(HandshakeWith(server_.Port(), TLS1_1_VERSION));
    EXPECT_FALSE(HandshakeWith(server_.Port(), TLS1_VERSION));
}

// The start must fail with a message of one line that names the option or the fault, and leave no
// port open.
TEST_F(ApiServerTest, TlsFilesThatCannotServeStopTheStartWithOneLine) {
    const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem", garbage = dir_ + "/garbage.pem";
    ASSERT_TRUE(MakeCertificate(cert, key));
    {
        FILE* f = std::fopen(garbage.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The file has the right first and last lines but nothing valid between them, so a check
        // that looks for the markers alone would let it through.
        std::fputs("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n", f);
        std::fclose(f);
    }
    struct Case {
        std::string Cert, Key, Says;
    };
    // A missing file is told by its option, and a file that exists but does not hold what it
    // should by its content. The last case swaps certificate and key, both valid in themselves.
    for (const Case& c : std::vector<Case>{{dir_ + "/missing.pem", key, "--tls-cert"},
                                           {cert, dir_ + "/missing.pem", "--tls-key"},
                                           {garbage, key, "not a PEM certificate"},
                                           {cert, garbage, "not a PEM certificate"},
                                           {key, cert, "not a PEM certificate"}}) {
        ApiServerOptions options;
        options.TlsCert = c.Cert;
        options.TlsKey = c.Key;
        // A new server for each case, so that no failed start can affect the next one.
        ApiServer server;
        std::string error;
        EXPECT_FALSE(server.Start(options, context_, TestRoutes(), &error)) << c.Cert << " " << c.Key;
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(server.Port(), 0);
    }
}

// One server object goes through two refused starts and then a good one, so a failed start must
// leave it fit to be started again.
TEST_F(ApiServerTest, APortInUseOrAnAddressReachableFromOutsideIsRefusedAtStart) {
    Serve();
    ApiServerOptions same;
    same.Port = server_.Port();
    ApiServer second;
    std::string error;
    EXPECT_FALSE(second.Start(same, context_, TestRoutes(), &error));
    // The port in the message is what lets an operator see which one is taken.
    EXPECT_NE(error.find(std::to_string(server_.Port())), std::string::npos) << error;

    ApiServerOptions outside;
    outside.Address = "0.0.0.0";
    EXPECT_FALSE(second.Start(outside, context_, TestRoutes(), &error));
    EXPECT_NE(error.find("--http-insecure"), std::string::npos) << error;
    // The same options with the flag alone changed: the refusal before was about plain HTTP on an
    // outside address and nothing else.
    outside.Insecure = true;
    ASSERT_TRUE(second.Start(outside, context_, TestRoutes(), &error)) << error;
    // The wildcard address includes loopback, so the local client can reach this server too.
    const auto result = httplib::Client("127.0.0.1", second.Port()).Get("/livez");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

}  // namespace
}  // namespace pbxhost::api
