// A connection's stream over a socket pair: requests read through it up to
// their blank line and budgets, deadlines that end a read however the peer
// spaces its bytes, a closed or shut-down peer ending every wait at once,
// and writes delivered whole. No test waits for time to pass: a deadline is
// tested as one already gone, a wait as one that ends for another reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "api/connection.h"

namespace pbxhost::api {
namespace {

class Pair {
public:
    Pair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        const int flags = ::fcntl(fds_[0], F_GETFL);
        ::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK);
    }
    ~Pair() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int Server() const { return fds_[0]; }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void CloseClient() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Waits for `size` bytes, or the end.
    std::string Receive(size_t size) {
        std::string text;
        char buffer[4096];
        while (text.size() < size) {
            const ssize_t n = ::recv(fds_[1], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int fds_[2] = {-1, -1};
};

// Reads through the stream until it fails or `most` bytes came.
std::string ReadUpTo(ConnectionStream& stream, size_t most, bool* failed) {
    std::string text;
    *failed = false;
    char buffer[512];
    while (text.size() < most) {
        const ssize_t n = stream.read(buffer, std::min(sizeof buffer, most - text.size()));
        if (n <= 0) {
            *failed = n < 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

TEST(ConnectionStream, ARequestWithinItsBudgetsIsReadWhole) {
    Pair pair;
    const std::string request = "POST /v1/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    pair.Send(request);
    ConnectionStream stream(pair.Server(), nullptr, ConnectionLimits{});
    ASSERT_TRUE(stream.WaitForRequest(std::chrono::milliseconds(0)));
    stream.BeginRequest();
    bool failed = false;
    EXPECT_EQ(ReadUpTo(stream, request.size(), &failed), request);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(stream.ReadFailed());
}

TEST(ConnectionStream, HeadersAndBodyAreCountedApartAtTheBlankLine) {
    struct Case {
        std::string Head;   // up to and with the blank line
        size_t BodySize;
        size_t HeaderBytes, BodyBytes;  // the budgets
        bool Fails;
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<Case> cases = {
        {head, 0, head.size(), 0, false},
        {head, 10, head.size(), 10, false},
        {head, 11, head.size(), 10, true},      // one byte of body too many
        {head, 0, head.size() - 1, 0, true},    // one byte of headers too many
        {head, 100, head.size(), 100, false},   // the body is not the headers'
        // "\r\n\r" and "\n" split: still the blank line; "\n\n" is none.
        {"GET / HTTP/1.1\r\nA: \r\r\n\r\n", 4, 25, 4, false},
        {"GET / HTTP/1.1\n\n", 4, 16, 1000, true},
    };
    for (const Case& c : cases) {
        Pair pair;
        pair.Send(c.Head + std::string(c.BodySize, 'b'));
        ConnectionLimits limits;
        limits.HeaderBytes = c.HeaderBytes;
        limits.BodyBytes = c.BodyBytes;
        ConnectionStream stream(pair.Server(), nullptr, limits);
        ASSERT_TRUE(stream.WaitForRequest(std::chrono::milliseconds(0)));
        stream.BeginRequest();
        bool failed = false;
        ReadUpTo(stream, c.Head.size() + c.BodySize, &failed);
        EXPECT_EQ(failed, c.Fails) << c.Head.size() << " + " << c.BodySize;
        EXPECT_EQ(stream.ReadFailed(), c.Fails);
    }
}

TEST(ConnectionStream, EachRequestHasBudgetsOfItsOwn) {
    Pair pair;
    const std::string one = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    pair.Send(one + one);
    ConnectionLimits limits;
    limits.HeaderBytes = one.size();
    ConnectionStream stream(pair.Server(), nullptr, limits);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(stream.WaitForRequest(std::chrono::milliseconds(0))) << i;
        stream.BeginRequest();
        bool failed = false;
        EXPECT_EQ(ReadUpTo(stream, one.size(), &failed), one) << i;
        EXPECT_FALSE(failed) << i;
    }
}

TEST(ConnectionStream, APassedDeadlineEndsTheReadWhateverIsWaiting) {
    Pair pair;
    pair.Send("GET / HTTP/1.1\r\nHo");
    ConnectionLimits limits;
    limits.HeaderTime = std::chrono::milliseconds(0);  // gone as the request starts
    ConnectionStream stream(pair.Server(), nullptr, limits);
    ASSERT_TRUE(stream.WaitForRequest(std::chrono::milliseconds(0)));
    stream.BeginRequest();
    char byte = 0;
    EXPECT_EQ(stream.read(&byte, 1), -1);
    EXPECT_TRUE(stream.ReadFailed());

    // The whole request's deadline holds for its body.
    Pair body;
    body.Send("GET / HTTP/1.1\r\n\r\nxy");
    limits = ConnectionLimits{};
    limits.RequestTime = std::chrono::milliseconds(0);
    ConnectionStream late(body.Server(), nullptr, limits);
    ASSERT_TRUE(late.WaitForRequest(std::chrono::milliseconds(0)));
    late.BeginRequest();
    bool failed = false;
    EXPECT_EQ(ReadUpTo(late, 100, &failed), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(failed);
}

TEST(ConnectionStream, AClosedOrShutDownPeerEndsEveryWaitAtOnce) {
    {
        Pair pair;
        pair.CloseClient();
        ConnectionStream stream(pair.Server(), nullptr, ConnectionLimits{});
        // An idle wait of a minute ends with the close.
        EXPECT_FALSE(stream.WaitForRequest(std::chrono::minutes(1)));
    }
    {
        Pair pair;
        pair.Send("GET / HT");
        ConnectionStream stream(pair.Server(), nullptr, ConnectionLimits{});
        ASSERT_TRUE(stream.WaitForRequest(std::chrono::milliseconds(0)));
        stream.BeginRequest();
        bool failed = false;
        EXPECT_EQ(ReadUpTo(stream, 8, &failed), "GET / HT");
        // The server stopping shuts the socket from another thread: the
        // read that waits for the rest ends (its ten seconds not spent).
        std::thread stopper([&] { ::shutdown(pair.Server(), SHUT_RDWR); });
        char byte = 0;
        EXPECT_LE(stream.read(&byte, 1), 0);
        stopper.join();
    }
}

TEST(ConnectionStream, WritesArriveWholeAndAGonePeerFailsThem) {
    Pair pair;
    ConnectionStream stream(pair.Server(), nullptr, ConnectionLimits{});
    // More than the socket holds: the write waits for the reader's room.
    const std::string answer(4 * 1024 * 1024, 'a');
    std::string received;
    std::thread reader([&] { received = pair.Receive(answer.size()); });
    EXPECT_TRUE(stream.WriteAll(answer.data(), answer.size()));
    reader.join();
    EXPECT_EQ(received, answer);
    EXPECT_TRUE(stream.is_writable());
    pair.CloseClient();
    EXPECT_FALSE(stream.WriteAll("x", 1) && stream.WriteAll(answer.data(), answer.size()));
}

}  // namespace
}  // namespace pbxhost::api
