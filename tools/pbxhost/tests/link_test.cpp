// The listener's link beside newcomers: a stray connection does not cut the
// link, a newcomer takes it with its first frame start or when the link
// ends, the newest newcomer wins; keep-alive on every socket; refused peers
// reported at most once a period, with a count. The test's thread plays
// the driver (State, ReadByte, Write); every wait is for a condition,
// bounded only as a guard against a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "link.h"

namespace pbxhost {
namespace {

using Clock = std::chrono::steady_clock;
// Long enough that a slow machine does not reach it. Running out shows as a failed wait or a short
// read, never as success.
constexpr auto kGuard = std::chrono::seconds(20);

// Events from both of the link's threads.
struct Events {
    // Guards Seen. Each method takes it for itself and it is not recursive, so the methods must
    // not call one another. Two calls in a row may see different lists, because the link can add
    // an event in between.
    std::mutex Mutex;
    std::vector<std::pair<std::string, std::string>> Seen;

    // The returned function keeps a pointer to this object, so the Events must stay in place and
    // outlive the link that calls it.
    LinkEventSink Sink() {
        return [this](const std::string& event, const std::string& detail) {
            std::lock_guard<std::mutex> lock(Mutex);
            Seen.emplace_back(event, detail);
        };
    }
    int Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(Mutex);
        int n = 0;
        for (const auto& e : Seen) n += e.first == event;
        return n;
    }
    // Keeps the order of arrival, so comparing the result with a whole vector checks the number of
    // events as well as their texts.
    std::vector<std::string> Details(const std::string& event) {
        std::lock_guard<std::mutex> lock(Mutex);
        std::vector<std::string> details;
        for (const auto& e : Seen)
            if (e.first == event) details.push_back(e.second);
        return details;
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(Mutex);
        std::string text;
        for (const auto& e : Seen) text += e.first + "(" + e.second + ") ";
        return text;
    }
};

// A socket closed when it goes out of scope.
struct Socket {
    // -1 means that no socket is owned.
    int Fd = -1;
    explicit Socket(int fd = -1) : Fd(fd) {}
    // Leaves -1 behind in the source, so that only one of the two objects closes the descriptor.
    Socket(Socket&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        // The socket held so far must be closed before its number is overwritten, or it would
        // leak.
        Close();
        Fd = std::exchange(other.Fd, -1);
        return *this;
    }
    ~Socket() { Close(); }
    void Close() {
        if (Fd >= 0) ::close(Fd);
        // Forgetting the number makes a second Close harmless, such as the destructor's after a
        // test closed the socket itself. The system reuses descriptor numbers, so closing an old
        // one again could hit another socket.
        Fd = -1;
    }
    // Closes with a reset instead of an end of stream.
    void Abort() {
        // Linger switched on with a time of zero makes close() drop the connection with a reset.
        const linger hard{1, 0};
        setsockopt(Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
    void Send(const std::string& bytes) const {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test program. The bytes must go out in one call, which suits
        // the short texts used here.
        ASSERT_EQ(::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `count` bytes came or the peer closed; what came.
    std::string Receive(size_t count) const {
        std::string got;
        const auto until = Clock::now() + kGuard;
        while (got.size() < count && Clock::now() < until) {
            pollfd p{Fd, POLLIN, 0};
            // Waits in slices of 100 ms, so that the deadline is looked at again even when nothing
            // arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[256];
            // Asks for no more than is still missing, so later bytes stay in the socket for the
            // next call.
            const ssize_t n = ::recv(Fd, chunk, std::min(sizeof chunk, count - got.size()), 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the peer closed this socket (an end of stream or a reset).
    bool ClosedByPeer() const {
        const auto until = Clock::now() + kGuard;
        while (Clock::now() < until) {
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            // Bytes that still arrive are read and thrown away until the end shows, so call this
            // only when they no longer matter.
            const ssize_t n = ::recv(Fd, &c, 1, 0);
            if (n <= 0) return true;
        }
        return false;
    }
};

Socket ConnectTo(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Success means only that the kernel completed the connection; the link may not have accepted
    // it yet. Tests therefore wait for an event or a driver count afterwards. It is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::connect(s.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return s;
}

// The driver's side: State and ReadByte in turn, as the driver's loop
// calls them, with every byte read kept.
struct Driver {
    explicit Driver(Link& line) : Line(line) {}

    Link& Line;
    std::string Read;  // bytes read since the last (re)connection
    int Connections = 0;
    int Losses = 0;  // State answered -1

    // One turn: at most about 70 ms.
    void Turn() {
        const int32_t state = Line.State();
        // 1 announces a new connection. Read is emptied here, so that it never mixes the bytes of
        // two links.
        if (state == 1) {
            ++Connections;
            Read.clear();
        }
        if (state == -1) ++Losses;
        // Any negative state means there is nothing to read this turn; -1 has already been counted
        // as a loss.
        if (state < 0) return;
        unsigned char byte;
        // Each 0 brings one byte. The first other result ends the turn, and a loss is then counted
        // through State, not here.
        for (int32_t rc; (rc = Line.ReadByte(&byte)) == 0;) Read.push_back(static_cast<char>(byte));
    }
    // Turns until `done` holds; false when the guard ran out first.
    bool Until(const std::function<bool()>& done) {
        const auto until = Clock::now() + kGuard;
        // The condition is tested before the deadline and before the first turn, so one that
        // already holds costs no turn and one met by the last turn still counts.
        while (!done()) {
            if (Clock::now() >= until) return false;
            Turn();
        }
        return true;
    }
    bool Write(const std::string& bytes) { return Line.Write(bytes.data(), static_cast<int32_t>(bytes.size())) == 0; }
};

LinkOptions Listening(std::vector<std::string> allow = {}) {
    LinkOptions options;
    options.Kind = LinkOptions::Mode::Listen;
    options.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which the tests then ask for with ListenPort().
    // Runs side by side thus do not collide.
    options.Port = 0;
    options.Allow = std::move(allow);
    return options;
}

// A listening link with the test as its driver and a first peer connected.
struct Rig {
    // The order of these members matters. Line is given a sink that points into Seen, and Drive
    // refers to Line, so each must be built after what it uses. Destruction runs backwards: First
    // is closed, then Line goes while Seen can still take its events.
    Events Seen;
    Link Line;
    Driver Drive{Line};
    Socket First;

    explicit Rig(LinkOptions options = Listening()) : Line(std::move(options), Seen.Sink()) {}

    void Begin() {
        std::string error;
        // Start has to succeed first: it opens the way for Line.Begin() and, when listening, for
        // ListenPort().
        ASSERT_TRUE(Line.Start(&error)) << error;
        Line.Begin();
    }
    // Starts and connects the first peer; the driver has taken it.
    void Connect() {
        Begin();
        First = ConnectTo(Line.ListenPort());
        // Waiting until the driver has seen the connection makes sure that a link stands; a later
        // connection is then a newcomer and not the first peer.
        ASSERT_TRUE(Drive.Until([&] { return Drive.Connections == 1; })) << Seen.All();
    }
    // A newcomer the link holds beside the current one.
    Socket Newcomer() {
        // Counted before connecting, so that the event of an earlier newcomer is not taken for
        // this one's.
        const int held = Seen.Count("held");
        Socket s = ConnectTo(Line.ListenPort());
        EXPECT_TRUE(Drive.Until([&] { return Seen.Count("held") > held; })) << Seen.All();
        return s;
    }
};

// Bytes both ways on the current link, from `peer`.
void ExpectFlowing(Rig& rig, const Socket& peer, const std::string& tag) {
    // Read keeps growing while the link stands, so only the part after this mark belongs to this
    // exchange. Comparing that whole part with the tag also catches stray bytes from another peer.
    const size_t before = rig.Drive.Read.size();
    peer.Send(tag);
    EXPECT_TRUE(rig.Drive.Until([&] { return rig.Drive.Read.size() >= before + tag.size(); })) << rig.Seen.All();
    EXPECT_EQ(rig.Drive.Read.substr(before), tag);
    EXPECT_TRUE(rig.Drive.Write("to " + tag));
    // The 3 is the length of "to ": for the tag "one" the peer waits for the 6 bytes of "to one".
    EXPECT_EQ(peer.Receive(3 + tag.size()), "to " + tag);
}

TEST(ListenerTest, AStrayConnectAndCloseLeavesTheLinkAlone) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Connect());
    ExpectFlowing(rig, rig.First, "before");

    { Socket stray = ConnectTo(rig.Line.ListenPort()); }  // closed at once, before or after it is held
    // The drop is reported whether or not the stray was held first, so the test waits for this
    // event and not for "held". Without the wait the checks below could run before the link had
    // dealt with the stray.
    ASSERT_TRUE(rig.Drive.Until([&] { return rig.Seen.Count("dropped") == 1; })) << rig.Seen.All();

    ExpectFlowing(rig, rig.First, "after");
    EXPECT_EQ(rig.Drive.Connections, 1);
    EXPECT_EQ(rig.Drive.Losses, 0);
    EXPECT_EQ(rig.Seen.Count("lost"), 0) << rig.Seen.All();
    EXPECT_EQ(rig.Seen.Count("replaced"), 0) << rig.Seen.All();
    EXPECT_EQ(rig.Seen.Details("dropped"), std::vector<std::string>{"127.0.0.1: it closed before its first frame"});
}

TEST(ListenerTest, ANewcomerTakesTheLinkWithItsFirstFrameStartAndItsBytesArriveWhole) {
    // The byte 0x02 starts a frame and 0x03 ends it. The start byte alone decides the takeover.
    const std::string frame = "\x02" "<Msg Cmd=\"KeepAlive\" Seq=\"7\"/>\x03";
    struct Case {
        const char* Name;
        std::vector<std::string> Sends;  // what the newcomer sends, write by write
    };
    // In the last case the pieces are the start byte, "<Msg " and the rest. TCP keeps no write
    // boundaries, so pieces may still arrive together; the outcome has to be the same either way.
    const Case cases[] = {
        {"the frame at once", {frame}},
        {"noise, then the frame in the same write", {"\r\nnoise" + frame}},
        {"noise alone, then the frame", {"noise", frame}},
        {"the frame in pieces", {"\x02", frame.substr(1, 5), frame.substr(6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.Connect());
        Socket newcomer = rig.Newcomer();
        ExpectFlowing(rig, rig.First, "still the first");

        for (const std::string& bytes : c.Sends) newcomer.Send(bytes);
        ASSERT_TRUE(rig.Drive.Until([&] {
            // Both conditions are needed: until the second connection is seen, Read still holds
            // the first peer's bytes, and after it the frame may come in over several turns.
            return rig.Drive.Connections == 2 && rig.Drive.Read.size() >= frame.size();
        })) << rig.Seen.All();
        // Equality shows two things: the noise before the start byte never reaches the driver, and
        // the bytes the link looked at while holding the newcomer are not lost.
        EXPECT_EQ(rig.Drive.Read, frame);
        EXPECT_EQ(rig.Seen.Count("replaced"), 1) << rig.Seen.All();
        // A takeover is reported as "replaced" only; "lost" is for a link that ended by itself.
        EXPECT_EQ(rig.Seen.Count("lost"), 0) << rig.Seen.All();
        EXPECT_TRUE(rig.First.ClosedByPeer());
        ExpectFlowing(rig, newcomer, "the newcomer's next bytes");
    }
}

TEST(ListenerTest, ASilentNewcomerTakesTheLinkWhenTheCurrentOneEnds) {
    struct Case {
        const char* Name;
        // Gets the rig as an argument because each case builds its own, after this table.
        std::function<void(Rig&)> End;
        const char* Event;  // the event that ends the first link
    };
    // Close ends the stream in order, Abort sends a reset, and Line.Reset ends the link from the
    // driver's side. The last is reported as "reset", the other two as "lost".
    const Case cases[] = {
        {"the peer closes it", [](Rig& rig) { rig.First.Close(); }, "lost"},
        {"the peer resets it", [](Rig& rig) { rig.First.Abort(); }, "lost"},
        {"the driver resets it", [](Rig& rig) { rig.Line.Reset("no answer"); }, "reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.Connect());
        Socket newcomer = rig.Newcomer();
        // Held as long as the link stands, however long it stays silent.
        ExpectFlowing(rig, rig.First, "one");
        ExpectFlowing(rig, rig.First, "two");
        EXPECT_EQ(rig.Seen.Count("dropped"), 0) << rig.Seen.All();

        c.End(rig);
        ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Connections == 2; })) << rig.Seen.All();
        EXPECT_EQ(rig.Seen.Count(c.Event), 1) << rig.Seen.All();
        // The newcomer sent nothing, so it inherits the link and replaces nobody.
        EXPECT_EQ(rig.Seen.Count("replaced"), 0) << rig.Seen.All();
        EXPECT_EQ(rig.Seen.Count("dropped"), 0) << rig.Seen.All();
        // The host speaks first on the new link, and it is the newcomer's.
        ExpectFlowing(rig, newcomer, "hello");
    }
}

TEST(ListenerTest, TheNewestOfTwoNewcomersWins) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Connect());
    Socket older = rig.Newcomer();
    Socket newer = rig.Newcomer();
    // Only one newcomer is held at a time: the arrival of the second closes the first, while the
    // standing link goes on.
    EXPECT_TRUE(older.ClosedByPeer());
    EXPECT_EQ(rig.Seen.Details("dropped"), std::vector<std::string>{"127.0.0.1: a newer connection came"});
    ExpectFlowing(rig, rig.First, "still the first");

    rig.First.Close();
    ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Connections == 2; })) << rig.Seen.All();
    ExpectFlowing(rig, newer, "the newer one");
}

TEST(ListenerTest, WithNoLinkStandingAConnectionIsTakenAtOnce) {
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Connect());
    rig.First.Close();
    // The loss must be seen before the next connection is made. Otherwise the link might still
    // count as standing and the newcomer would be held, which the check for "held" below rules
    // out.
    ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Losses == 1; })) << rig.Seen.All();
    Socket next = ConnectTo(rig.Line.ListenPort());
    ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Connections == 2; })) << rig.Seen.All();
    EXPECT_EQ(rig.Seen.Count("held"), 0) << rig.Seen.All();
    ExpectFlowing(rig, next, "next");
}

struct KeepAlive {
    int On = 0, Idle = 0, Interval = 0, Probes = 0;
    // Compares all four values, so one EXPECT_EQ covers the whole setting.
    bool operator==(const KeepAlive&) const = default;
};

KeepAlive KeepAliveOf(int fd) {
    KeepAlive k;
    // getsockopt reads and rewrites this length. Each option here is an int, so the value stays
    // right for the next call.
    socklen_t n = sizeof(int);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.On, &n), 0);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.Idle, &n), 0);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.Interval, &n), 0);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.Probes, &n), 0);
    return k;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeepAlive. Without it a failure would print raw bytes.
void PrintTo(const KeepAlive& k, std::ostream* out) {
    *out << "on " << k.On << ", idle " << k.Idle << " s, every " << k.Interval << " s, " << k.Probes << " probes";
}

TEST(KeepAliveTest, IsOnForEveryAcceptedAndConnectedSocket) {
    // The first probe goes out after 30 silent seconds, then one every 10; after 3 without an
    // answer the kernel gives the peer up, about 30 + 3 * 10 = 60 seconds after its last sign of
    // life.
    const KeepAlive wanted{1, 30, 10, 3};
    {
        SCOPED_TRACE("accepted with no link standing");
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.Connect());
        ASSERT_GE(rig.Line.Descriptor(), 0);
        EXPECT_EQ(KeepAliveOf(rig.Line.Descriptor()), wanted);
    }
    {
        SCOPED_TRACE("accepted beside a link, then taken");
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.Connect());
        Socket newcomer = rig.Newcomer();
        // The held socket becomes the link's own only after the first one ends, so Descriptor() is
        // read after the second connection is seen.
        rig.First.Close();
        ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Connections == 2; })) << rig.Seen.All();
        EXPECT_EQ(KeepAliveOf(rig.Line.Descriptor()), wanted);
    }
    {
        SCOPED_TRACE("connected");
        Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(::bind(listener.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The test never calls accept(): the kernel completes the connection from the backlog,
        // which is enough for the link to count as connected.
        ASSERT_EQ(::listen(listener.Fd, 1), 0);
        // The bind was to port 0, so the port really given has to be read back before the link can
        // be told where to connect.
        ASSERT_EQ(getsockname(listener.Fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
        LinkOptions options;
        options.Kind = LinkOptions::Mode::Connect;
        options.Host = "127.0.0.1";
        options.Port = ntohs(a.sin_port);
        Rig rig(options);
        rig.Begin();
        ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Connections == 1; })) << rig.Seen.All();
        EXPECT_EQ(KeepAliveOf(rig.Line.Descriptor()), wanted);
    }
}

TEST(ListenerTest, RefusedPeersAreClosedAtOnceAndReportedOncePerPeriod) {
    // The only allowed address is not the loopback one, so each connection made here is refused.
    Rig rig(Listening({"192.0.2.7"}));
    rig.Begin();
    // Within the default minute: five refusals, one line.
    for (int i = 0; i < 5; ++i) {
        Socket peer = ConnectTo(rig.Line.ListenPort());
        // The driver takes no turn in this loop, so a refusal must not depend on calls to State.
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    EXPECT_EQ(rig.Seen.Details("refused"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(rig.Seen.Count("connected"), 0);
}

TEST(ListenerTest, RefusalsCountedInAPeriodAreReportedWhenItEnds) {
    LinkOptions options = Listening({"192.0.2.7"});
    // Shortened from the default minute, so that the test can wait for a period to end.
    options.RefusalReportMs = 1000;
    Rig rig(options);
    rig.Begin();
    // However the refusals fall across periods, each is reported once:
    // alone or in a count, and the counts come without a new refusal.
    constexpr int kRefusals = 4;
    // Taken before the first connection, so the time measured below is never shorter than the span
    // of the refusals. A result under the period proves that they all fell into one.
    const auto first = Clock::now();
    for (int i = 0; i < kRefusals; ++i) {
        Socket peer = ConnectTo(rig.Line.ListenPort());
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    const bool inOnePeriod = Clock::now() - first < std::chrono::milliseconds(options.RefusalReportMs);
    auto reported = [&] {
        int total = 0;
        for (const std::string& d : rig.Seen.Details("refused")) {
            int n = 1;
            if (d != "127.0.0.1" && std::sscanf(d.c_str(), "127.0.0.1 (%d refused since the last line)", &n) != 1)
                return -1;
            total += n;
        }
        return total;
    };
    EXPECT_TRUE(rig.Drive.Until([&] { return reported() == kRefusals; })) << rig.Seen.All();
    EXPECT_EQ(reported(), kRefusals) << rig.Seen.All();
    // As they nearly always do, within one period: the first alone, then
    // the rest in one count.
    if (inOnePeriod) {
        EXPECT_EQ(rig.Seen.Details("refused"),
                  (std::vector<std::string>{"127.0.0.1", "127.0.0.1 (3 refused since the last line)"}));
    }
}

// The tally alone, on a clock of its own.
TEST(RefusalTallyTest, ReportsEachAddressAtMostOncePerPeriodWithACount) {
    using std::chrono::seconds;
    // The functions under test are given the time as an argument, so minutes pass here without any
    // waiting.
    const Clock::time_point t0{};
    struct Step {
        int At;               // seconds from t0
        const char* Address;  // a refusal; nullptr: only what is due
        std::vector<std::string> Reported;
    };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
    };
    // The period ends exactly at 60 seconds, not after it, and sending a count starts a new one.
    // In the second case the refusals at 1 and 59 go out as 2 at 60, so the one at 61 waits until
    // 120. A line that NoteRefusal itself returns includes the refusal being noted: 30 and 61 make
    // 2.
    const Case cases[] = {
        {"the first refusal is reported at once", {{0, "10.0.0.1", {"10.0.0.1"}}}},
        {"refusals within the minute are counted, then reported when it ends",
         {{0, "10.0.0.1", {"10.0.0.1"}},
          {1, "10.0.0.1", {}},
          {59, "10.0.0.1", {}},
          {59, nullptr, {}},
          {60, nullptr, {"10.0.0.1 (2 refused since the last line)"}},
          {61, "10.0.0.1", {}},
          {119, nullptr, {}},
          {120, nullptr, {"10.0.0.1 (1 refused since the last line)"}}}},
        {"a refusal after a quiet minute is reported alone",
         {{0, "10.0.0.1", {"10.0.0.1"}}, {60, nullptr, {}}, {200, "10.0.0.1", {"10.0.0.1"}}}},
        {"a refusal a minute after a counted one, before the count went out, carries it",
         {{0, "10.0.0.1", {"10.0.0.1"}},
          {30, "10.0.0.1", {}},
          {61, "10.0.0.1", {"10.0.0.1 (2 refused since the last line)"}}}},
        {"each address has its own minute",
         {{0, "10.0.0.1", {"10.0.0.1"}},
          {10, "10.0.0.2", {"10.0.0.2"}},
          {20, "10.0.0.1", {}},
          {30, "10.0.0.2", {}},
          {60, nullptr, {"10.0.0.1 (1 refused since the last line)"}},
          {70, nullptr, {"10.0.0.2 (1 refused since the last line)"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RefusalTally tally;
        for (const Step& step : c.Steps) {
            SCOPED_TRACE("at " + std::to_string(step.At) + " s");
            const Clock::time_point now = t0 + seconds(step.At);
            std::vector<std::string> reported;
            if (step.Address != nullptr) {
                // NoteRefusal gives one line at most and DueRefusals a list; both end up in the
                // same vector, so that a single comparison serves both kinds of step.
                if (auto line = NoteRefusal(&tally, step.Address, now)) reported.push_back(*line);
            } else {
                reported = DueRefusals(&tally, now);
            }
            EXPECT_EQ(reported, step.Reported);
        }
    }
}

TEST(RefusalTallyTest, SaysWhenTheNextCountIsDueAndForgetsQuietAddresses) {
    using std::chrono::seconds;
    const Clock::time_point t0{};
    RefusalTally tally;
    EXPECT_EQ(NextRefusalDue(tally), std::nullopt);
    EXPECT_TRUE(NoteRefusal(&tally, "10.0.0.1", t0).has_value());
    EXPECT_EQ(NextRefusalDue(tally), std::nullopt);  // nothing counted
    EXPECT_TRUE(NoteRefusal(&tally, "10.0.0.2", t0 + seconds(5)).has_value());
    EXPECT_FALSE(NoteRefusal(&tally, "10.0.0.2", t0 + seconds(6)).has_value());
    EXPECT_FALSE(NoteRefusal(&tally, "10.0.0.1", t0 + seconds(7)).has_value());
    EXPECT_EQ(NextRefusalDue(tally), t0 + seconds(60));
    EXPECT_EQ(DueRefusals(&tally, t0 + seconds(60)).size(), 1u);
    EXPECT_EQ(NextRefusalDue(tally), t0 + seconds(65));
    EXPECT_EQ(DueRefusals(&tally, t0 + seconds(65)).size(), 1u);
    EXPECT_EQ(NextRefusalDue(tally), std::nullopt);
    EXPECT_TRUE(DueRefusals(&tally, t0 + seconds(200)).empty());
    // The last lines went out at 60 and 65, so by 200 both addresses have been quiet for over a
    // minute. Dropping them keeps the tally from growing with each address ever refused.
    EXPECT_TRUE(tally.ByAddress.empty());
}

TEST(ActivityTest, TheLastBytesReceivedAndSentAreTimedOnTheSystemClock) {
    Rig rig;
    // 0 stands for no bytes so far.
    EXPECT_EQ(rig.Line.LastReceivedUnix(), 0);
    EXPECT_EQ(rig.Line.LastSentUnix(), 0);
    ASSERT_NO_FATAL_FAILURE(rig.Connect());
    EXPECT_EQ(rig.Line.LastReceivedUnix(), 0) << "a connection alone is no bytes";
    EXPECT_EQ(rig.Line.LastSentUnix(), 0);
    // Cuts to whole seconds, so the bounds below include equality: all of this may happen within
    // one second.
    auto unixNow = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = unixNow();
    rig.First.Send("in");
    ASSERT_TRUE(rig.Drive.Until([&] { return rig.Drive.Read.size() >= 2; })) << rig.Seen.All();
    // Read before the write, so that the value can only come from the bytes received.
    const int64_t received = rig.Line.LastReceivedUnix();
    EXPECT_EQ(rig.Line.LastSentUnix(), 0) << "nothing was sent yet";
    EXPECT_TRUE(rig.Drive.Write("out"));
    EXPECT_EQ(rig.First.Receive(3), "out");
    const int64_t after = unixNow();
    EXPECT_GE(received, before);
    EXPECT_LE(received, after);
    EXPECT_GE(rig.Line.LastSentUnix(), before);
    EXPECT_LE(rig.Line.LastSentUnix(), after);
}

}  // namespace
}  // namespace pbxhost
