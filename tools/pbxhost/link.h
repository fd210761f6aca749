// link.h: the byte link to the PBX: a TCP client, a TCP listener or a
// serial line, with the answers the driver's link callbacks need. The
// reconnection is link.cpp; each kind is a unit of its own beside it
// (link_client.cpp, link_listener.cpp, link_serial.cpp).
//
// What it guarantees:
// - The descriptor the driver reads and writes belongs to the driver's
//   thread: only that thread adopts a new connection or closes one. A
//   helper thread connects, accepts or opens the device and hands the
//   result over, so reconnecting (with a back-off of 0.25 s doubling up to
//   10 s) never blocks the driver.
// - State answers 1 once after each (re)connection, 0 while connected and
//   -1 while not; while not, it waits up to 50 ms for a connection, so a
//   driver whose link is down does not spin.
// - ReadByte hands out buffered bytes; with none it waits in poll at most
//   20 ms and answers 1 ("nothing now"); an end of stream or an error
//   closes the link and answers -99 once; while down it waits 20 ms and
//   answers -99.
// - Reset closes the link at once and asks for a new one.
// - Every accepted and every connected socket has TCP keep-alive on: idle
//   30 s, then a probe every 10 s, dead after 3 unanswered probes. A link
//   whose peer vanished without a word is found dead that way (a read
//   fails) and ends like any other.
// - A listener (backlog SOMAXCONN) takes connections only from the allowed
//   peers (all of 127/8 and ::1 when none are named). A refused peer is
//   closed at once; it is reported ("refused") at most once a minute per
//   address: a refusal is reported at once, with the address alone, when
//   its address was not reported in the last minute; the refusals that
//   come within the minute after a report are counted and reported when
//   that minute is over, as "ADDRESS (N refused since the last line)".
// - With no link standing, an allowed connection becomes the link at once.
//   While one stands (up, or handed over and not yet taken by the
//   driver), a new allowed connection does not touch it: it is held beside
//   it ("held"), one at a time, the newest winning (a held one that a
//   newer one replaces is closed: "dropped"). The helper thread watches
//   the held one: the first frame start (STX, 0x02) it sends makes it the
//   link ("replaced", then "connected"), and the bytes from that STX on are
//   the new link's first bytes (bytes before it are dropped); when the
//   current link ends (end of stream, an error, Reset, keep-alive finding
//   it dead) the held one becomes the link at once, silent or not. A held
//   one that closes, fails or is found dead by keep-alive is dropped.
// - A held connection is never dropped for being silent. A PBX may wait
//   for the host to speak first on a new link, and it reconnects while the
//   old link still stands only when it has given that link up: it must
//   survive until the old link is found dead, which keep-alive alone can
//   take a minute to do. So the only silence that drops a held connection
//   is the TCP kind, a peer that no longer answers keep-alive probes; a
//   stray that stays connected and silent is dropped when a newer
//   connection comes, and is otherwise taken when the link ends (the
//   driver's keep-alive then goes unanswered and it resets the link).
// - The moments bytes last came from the PBX (a read that got some, or a
//   held connection's first bytes once it is the link) and last went to it
//   (a write that sent some) are kept as Unix seconds in atomics, set on
//   the driver's thread and readable from any thread: 0 until the first.
#ifndef PBXHOST_LINK_H
#define PBXHOST_LINK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pbxhost {

struct LinkOptions {
    enum class Mode { Connect, Listen, Serial } Kind = Mode::Connect;
    std::string Host;  // connect: host; listen: address
    uint16_t Port = 0;
    std::vector<std::string> Allow;  // listen: allowed peer addresses
    std::string Device;              // serial
    int Baud = 9600;
    char Parity = 'n';  // 'n', 'e', 'o'
    int DataBits = 8;
    int StopBits = 1;
    // listen: a refused address is reported at most once in this period.
    int RefusalReportMs = 60000;
};

// The refused peers of a listener, counted so that each address is
// reported at most once per period. `now` is any steady clock's reading,
// so a test can drive it.
struct RefusalTally {
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Address {
        TimePoint LastLine;   // when it was last reported
        int64_t Counted = 0;  // refusals since then, not yet reported
    };
    std::chrono::milliseconds Every{60000};
    std::map<std::string, Address> ByAddress;
};

// A refusal of `address`: the detail to report now, or nothing when the
// address was reported less than a period ago (the refusal is counted).
std::optional<std::string> NoteRefusal(RefusalTally* tally, const std::string& address, RefusalTally::TimePoint now);
// The details due: each address whose period is over with refusals
// counted, which are reported and cleared. Addresses quiet for a whole
// period are forgotten.
std::vector<std::string> DueRefusals(RefusalTally* tally, RefusalTally::TimePoint now);
// When DueRefusals next has something to report; nothing when no refusal
// is counted.
std::optional<RefusalTally::TimePoint> NextRefusalDue(const RefusalTally& tally);

// Events the link reports, from either thread: "connected", "lost",
// "reset", "refused", "replaced", "held", "dropped", "connect_failed".
using LinkEventSink = std::function<void(const std::string& event, const std::string& detail)>;

class Link {
public:
    Link(LinkOptions options, LinkEventSink sink);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Binds the listener or opens the device; nothing is connected yet.
    bool Start(std::string* error);
    // Starts the helper thread that connects, accepts or reopens.
    void Begin();
    void Stop();
    // The listener's port (the one chosen for port 0).
    uint16_t ListenPort() const { return listenPort_; }
    std::string Peer() const;
    const LinkOptions& Options() const { return options_; }
    // Unix seconds of the last bytes received and sent; 0 before any.
    int64_t LastReceivedUnix() const { return lastReceived_.load(std::memory_order_relaxed); }
    int64_t LastSentUnix() const { return lastSent_.load(std::memory_order_relaxed); }

    // The driver's thread only.
    int32_t State();
    void Reset(const std::string& why);
    int32_t ReadByte(unsigned char* byte);
    int32_t Write(const char* bytes, int32_t count);
    // The current link's descriptor, -1 when there is none: for a look at
    // its socket options, never to read or write it.
    int Descriptor() const { return active_; }

private:
    bool StartListener(std::string* error);
    void Helper();
    void ConnectLoop();
    void ListenLoop();
    int TryConnect(std::string* detail);
    int TryOpenSerial(std::string* detail);
    bool WaitOrStop(int milliseconds);
    void Lose(const std::string& event, const std::string& detail);
    void Handover(int fd, const std::string& peer, std::vector<unsigned char> first = {});
    bool LinkStands() const;
    void Hold(int fd, const std::string& peer);
    void DropHeld(const std::string& why);
    void WatchHeld();
    void Accept();
    void Wake();

    LinkOptions options_;
    LinkEventSink sink_;
    int listenFd_ = -1;
    uint16_t listenPort_ = 0;
    int wakePipe_[2] = {-1, -1};

    // Owned by the driver's thread.
    int active_ = -1;
    std::vector<unsigned char> buffer_;
    size_t at_ = 0;
    bool lossUnreported_ = false;  // lost, and State() has not answered -1 since

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int pending_ = -1;  // a connection waiting to be adopted
    std::string pendingPeer_;
    std::vector<unsigned char> pendingFirst_;  // its first bytes, read by the helper
    bool up_ = false;                          // the driver has a link (active_ >= 0), as the helper sees it
    std::string peer_;
    bool wanted_ = true;       // the helper should make a connection
    bool lostBefore_ = false;  // a connection has been lost: wait before the next
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> lastReceived_{0};
    std::atomic<int64_t> lastSent_{0};

    // Owned by the helper thread: the listener's held newcomer.
    int held_ = -1;
    std::string heldPeer_;
    RefusalTally refusals_;

    std::thread helper_;
};

// The termios speed for a baud rate; false when there is none.
bool BaudSupported(int baud);

}  // namespace pbxhost

#endif
