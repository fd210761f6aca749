// link.h: the byte link to the PBX: a TCP client, a TCP listener or a
// serial line, with the answers the driver's link callbacks need.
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
// - A listener takes one connection at a time, only from the allowed peers
//   (loopback alone when none are named); a refused peer is reported and
//   closed at once; a new allowed connection replaces the current one (the
//   PBX reconnects only when it has given the old one up).
#ifndef PBXHOST_LINK_H
#define PBXHOST_LINK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
};

// Events the link reports, from either thread: "connected", "lost",
// "reset", "refused", "replaced", "connect_failed".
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

    // The driver's thread only.
    int32_t State();
    void Reset(const std::string& why);
    int32_t ReadByte(unsigned char* byte);
    int32_t Write(const char* bytes, int32_t count);

private:
    void Helper();
    void ConnectLoop();
    void ListenLoop();
    int TryConnect(std::string* detail);
    int TryOpenSerial(std::string* detail);
    bool WaitOrStop(int milliseconds);
    void Lose(const std::string& event, const std::string& detail);
    void Handover(int fd, const std::string& peer);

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
    std::string peer_;
    bool wanted_ = true;       // the helper should make a connection
    bool lostBefore_ = false;  // a connection has been lost: wait before the next
    std::atomic<bool> stop_{false};
    std::thread helper_;
};

// The termios speed for a baud rate; false when there is none.
bool BaudSupported(int baud);

}  // namespace pbxhost

#endif
