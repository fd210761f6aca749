// link.cpp: sockets, termios and poll.
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace pbxhost {

namespace {

constexpr int kReadWaitMs = 20;
constexpr int kDownWaitMs = 50;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kFirstBackoffMs = 250;
constexpr int kMaxBackoffMs = 10000;
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;
constexpr size_t kReadChunk = 4096;
constexpr unsigned char kFrameStart = 0x02;  // STX

// Waits on `changed` for at most `milliseconds`, or until `done` holds. The
// deadline is taken on the system clock: a wait on the steady clock becomes
// pthread_cond_clockwait, which libfaketime does not intercept, so under a
// sped-up faketime (how the end-to-end tests and the soak run) it would
// sleep for the whole growing gap between the faked and the real clock. The
// waits are short and every change that matters notifies, so a step of the
// wall clock costs at most one late wake-up.
template <typename Done>
void WaitShortly(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, int milliseconds, Done done) {
    changed.wait_until(lock, std::chrono::system_clock::now() + std::chrono::milliseconds(milliseconds), done);
}

struct BaudRow {
    int Baud;
    speed_t Speed;
};

constexpr BaudRow kBauds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                              {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

std::string ErrnoText() { return std::strerror(errno); }

std::string AddressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

bool IsLoopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

// The peer's address as text, an IPv4-mapped IPv6 address as plain IPv4.
std::string PlainAddress(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
            return text;
        }
    }
    return AddressText(a);
}

bool Allowed(const sockaddr_storage& peer, const std::vector<std::string>& allow) {
    if (allow.empty()) return IsLoopback(peer);
    const std::string text = PlainAddress(peer);
    for (const std::string& a : allow) {
        if (a == text) return true;
        // Compare as addresses, so "::1" and "0:0::1" are one.
        unsigned char want[16], have[16];
        const int family = a.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        if (inet_pton(family, a.c_str(), want) == 1 && inet_pton(family, text.c_str(), have) == 1 &&
            std::memcmp(want, have, family == AF_INET ? 4 : 16) == 0)
            return true;
    }
    return false;
}

void CloseFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// A peer that vanishes without a word is found dead within about a minute
// of silence instead of never.
void SetKeepAlive(int fd) {
    const int on = 1, idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, probes = kKeepAliveProbes;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string CountedRefusals(const std::string& address, int64_t count) {
    return address + " (" + std::to_string(count) + " refused since the last line)";
}

}  // namespace

std::optional<std::string> NoteRefusal(RefusalTally* tally, const std::string& address, RefusalTally::TimePoint now) {
    auto found = tally->ByAddress.find(address);
    if (found != tally->ByAddress.end() && now - found->second.LastLine < tally->Every) {
        ++found->second.Counted;
        return std::nullopt;
    }
    const int64_t count = (found == tally->ByAddress.end() ? 0 : found->second.Counted) + 1;
    tally->ByAddress[address] = RefusalTally::Address{now, 0};
    if (count == 1) return address;
    return CountedRefusals(address, count);
}

std::vector<std::string> DueRefusals(RefusalTally* tally, RefusalTally::TimePoint now) {
    std::vector<std::string> due;
    for (auto a = tally->ByAddress.begin(); a != tally->ByAddress.end();) {
        if (now - a->second.LastLine < tally->Every) {
            ++a;
        } else if (a->second.Counted == 0) {
            a = tally->ByAddress.erase(a);
        } else {
            due.push_back(CountedRefusals(a->first, a->second.Counted));
            a->second = RefusalTally::Address{now, 0};
            ++a;
        }
    }
    return due;
}

std::optional<RefusalTally::TimePoint> NextRefusalDue(const RefusalTally& tally) {
    std::optional<RefusalTally::TimePoint> next;
    for (const auto& [address, a] : tally.ByAddress)
        if (a.Counted > 0 && (!next || a.LastLine + tally.Every < *next)) next = a.LastLine + tally.Every;
    return next;
}

bool BaudSupported(int baud) {
    for (const BaudRow& row : kBauds)
        if (row.Baud == baud) return true;
    return false;
}

Link::Link(LinkOptions options, LinkEventSink sink) : options_(std::move(options)), sink_(std::move(sink)) {
    refusals_.Every = std::chrono::milliseconds(options_.RefusalReportMs);
}

Link::~Link() { Stop(); }

bool Link::Start(std::string* error) {
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot create a pipe: " + ErrnoText();
        return false;
    }
    if (options_.Kind == LinkOptions::Mode::Listen) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(options_.Port);
        if (getaddrinfo(options_.Host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
            *error = "cannot listen on " + options_.Host + ": not a numeric address";
            return false;
        }
        listenFd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listenFd_ < 0 || ::bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 ||
            ::listen(listenFd_, SOMAXCONN) != 0) {
            *error = "cannot listen on " + options_.Host + ":" + port + ": " + ErrnoText();
            freeaddrinfo(found);
            CloseFd(&listenFd_);
            return false;
        }
        freeaddrinfo(found);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
        listenPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    } else if (options_.Kind == LinkOptions::Mode::Serial) {
        std::string detail;
        const int fd = TryOpenSerial(&detail);
        if (fd < 0) {
            *error = detail;
            return false;
        }
        Handover(fd, options_.Device);
    }
    return true;
}

void Link::Begin() {
    if (!helper_.joinable()) helper_ = std::thread([this] { Helper(); });
}

void Link::Stop() {
    if (stop_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    Wake();
    if (helper_.joinable()) helper_.join();
    CloseFd(&active_);
    CloseFd(&pending_);
    CloseFd(&held_);
    CloseFd(&listenFd_);
    CloseFd(&wakePipe_[0]);
    CloseFd(&wakePipe_[1]);
}

std::string Link::Peer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
}

bool Link::WaitOrStop(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitShortly(changed_, lock, milliseconds, [this] { return stop_.load(); });
    return !stop_;
}

void Link::Wake() {
    if (wakePipe_[1] >= 0) {
        const char c = 'x';
        if (::write(wakePipe_[1], &c, 1) < 0) {}  // full: the helper wakes anyway
    }
}

void Link::Handover(int fd, const std::string& peer, std::vector<unsigned char> first) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseFd(&pending_);
    pending_ = fd;
    pendingPeer_ = peer;
    pendingFirst_ = std::move(first);
    wanted_ = false;
    changed_.notify_all();
}

void Link::Helper() {
    if (options_.Kind == LinkOptions::Mode::Listen)
        ListenLoop();
    else
        ConnectLoop();
}

void Link::ConnectLoop() {
    int backoff = 0;
    bool reported = false;
    while (!stop_) {
        bool afterLoss = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || wanted_; });
            if (stop_) return;
            afterLoss = lostBefore_;
            lostBefore_ = false;
        }
        if (afterLoss && backoff == 0 && !WaitOrStop(kFirstBackoffMs)) return;
        std::string detail;
        const int fd = options_.Kind == LinkOptions::Mode::Serial ? TryOpenSerial(&detail) : TryConnect(&detail);
        if (fd >= 0) {
            backoff = 0;
            reported = false;
            Handover(fd, options_.Kind == LinkOptions::Mode::Serial
                             ? options_.Device
                             : options_.Host + ":" + std::to_string(options_.Port));
            continue;
        }
        if (!reported) sink_("connect_failed", detail);  // once per series of failures
        reported = true;
        backoff = backoff == 0 ? kFirstBackoffMs : std::min(backoff * 2, kMaxBackoffMs);
        if (!WaitOrStop(backoff)) return;
    }
}

bool Link::LinkStands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return up_ || pending_ >= 0;
}

void Link::Hold(int fd, const std::string& peer) {
    if (held_ >= 0) DropHeld("a newer connection came");
    held_ = fd;
    heldPeer_ = peer;
    sink_("held", peer);
}

void Link::DropHeld(const std::string& why) {
    CloseFd(&held_);
    sink_("dropped", heldPeer_ + ": " + why);
    heldPeer_.clear();
}

// The held connection has something: bytes, an end or an error. Its first
// frame start makes it the link, with the bytes from there on.
void Link::WatchHeld() {
    std::vector<unsigned char> chunk(kReadChunk);
    const ssize_t n = ::recv(held_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        DropHeld(n == 0 ? "it closed before its first frame" : ErrnoText());
        return;
    }
    chunk.resize(static_cast<size_t>(n));
    const auto start = std::find(chunk.begin(), chunk.end(), kFrameStart);
    if (start == chunk.end()) return;  // not a frame yet: dropped
    chunk.erase(chunk.begin(), start);
    const int fd = held_;
    held_ = -1;
    Handover(fd, heldPeer_, std::move(chunk));
    heldPeer_.clear();
}

void Link::ListenLoop() {
    while (!stop_) {
        // A held connection becomes the link as soon as none stands.
        if (held_ >= 0 && !LinkStands()) {
            const int fd = held_;
            held_ = -1;
            Handover(fd, heldPeer_);
            heldPeer_.clear();
        }
        int timeout = -1;
        if (const auto due = NextRefusalDue(refusals_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()).count();
            timeout = static_cast<int>(std::clamp<decltype(left)>(left + 1, 0, INT_MAX));
        }
        pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {held_, POLLIN, 0}};
        if (::poll(fds, held_ >= 0 ? 3 : 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop_) return;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wakePipe_[0], drain, sizeof drain) > 0) {}
        }
        for (const std::string& detail : DueRefusals(&refusals_, std::chrono::steady_clock::now()))
            sink_("refused", detail);
        if (held_ >= 0 && fds[2].revents != 0) WatchHeld();
        if (fds[0].revents & POLLIN) Accept();
    }
}

void Link::Accept() {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string who = PlainAddress(peer);
    if (!Allowed(peer, options_.Allow)) {
        ::close(fd);
        if (const auto detail = NoteRefusal(&refusals_, who, std::chrono::steady_clock::now()))
            sink_("refused", *detail);
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetKeepAlive(fd);
    if (LinkStands()) {
        Hold(fd, who);
        return;
    }
    // No link stands (it ended since the loop last looked): the newest wins.
    if (held_ >= 0) DropHeld("a newer connection came");
    Handover(fd, who);
}

int Link::TryConnect(std::string* detail) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.Port);
    const std::string where = options_.Host + ":" + port;
    const int rc = getaddrinfo(options_.Host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        *detail = where + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *detail = where + ": no address";
    for (addrinfo* a = found; a != nullptr && fd < 0 && !stop_; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            *detail = where + ": " + ErrnoText();
            CloseFd(&fd);
            continue;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakePipe_[0], POLLIN, 0}};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(fds, 2, kConnectTimeoutMs) <= 0 || !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            *detail = where + ": " + (error != 0 ? std::strerror(error) : "no answer");
            CloseFd(&fd);
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SetKeepAlive(fd);
    }
    return fd;
}

int Link::TryOpenSerial(std::string* detail) {
    const int fd = ::open(options_.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *detail = "cannot open " + options_.Device + ": " + ErrnoText();
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        *detail = options_.Device + " is not a serial line: " + ErrnoText();
        ::close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    speed_t speed = B9600;
    for (const BaudRow& row : kBauds)
        if (row.Baud == options_.Baud) speed = row.Speed;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[options_.DataBits - 5];
    if (options_.Parity == 'e') tio.c_cflag |= PARENB;
    if (options_.Parity == 'o') tio.c_cflag |= PARENB | PARODD;
    if (options_.StopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *detail = "cannot set up " + options_.Device + ": " + ErrnoText();
        ::close(fd);
        return -1;
    }
    return fd;
}

void Link::Lose(const std::string& event, const std::string& detail) {
    if (event == "lost") lossUnreported_ = true;
    CloseFd(&active_);
    buffer_.clear();
    at_ = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_.clear();
        up_ = false;
        if (pending_ < 0) wanted_ = true;
        lostBefore_ = true;
        changed_.notify_all();
    }
    if (options_.Kind == LinkOptions::Mode::Listen) Wake();  // a held connection may take over
    sink_(event, detail);
}

int32_t Link::State() {
    // A loss the driver did not ask for is answered -1 once, even when the
    // helper has the next connection ready by then: the driver raises the
    // alarm only on -1.
    if (lossUnreported_) {
        lossUnreported_ = false;
        return -1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_ < 0 && active_ < 0)
        WaitShortly(changed_, lock, kDownWaitMs, [this] { return pending_ >= 0 || stop_; });
    if (pending_ < 0) return active_ >= 0 ? 0 : -1;
    const bool replacing = active_ >= 0;
    CloseFd(&active_);
    buffer_ = std::move(pendingFirst_);
    pendingFirst_.clear();
    at_ = 0;
    active_ = pending_;
    pending_ = -1;
    up_ = true;
    peer_ = pendingPeer_;
    const std::string peer = peer_;
    lock.unlock();
    if (replacing) sink_("replaced", peer);
    sink_("connected", peer);
    return 1;
}

void Link::Reset(const std::string& why) {
    if (active_ < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ < 0) wanted_ = true;
        changed_.notify_all();
        return;
    }
    Lose("reset", why);
}

int32_t Link::ReadByte(unsigned char* byte) {
    if (at_ < buffer_.size()) {
        *byte = buffer_[at_++];
        return 0;
    }
    if (active_ < 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        WaitShortly(changed_, lock, kReadWaitMs, [this] { return stop_.load(); });
        return -99;
    }
    pollfd fd{active_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, kReadWaitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 1;
    buffer_.resize(4096);
    const ssize_t n = ::read(active_, buffer_.data(), buffer_.size());
    if (n > 0) {
        buffer_.resize(static_cast<size_t>(n));
        at_ = 1;
        *byte = buffer_[0];
        return 0;
    }
    buffer_.clear();
    at_ = 0;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    Lose("lost", n == 0 ? "the peer closed the link" : ErrnoText());
    return -99;
}

int32_t Link::Write(const char* bytes, int32_t count) {
    if (active_ < 0) return -99;
    const bool serial = options_.Kind == LinkOptions::Mode::Serial;
    int32_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (done < count) {
        const ssize_t n = serial ? ::write(active_, bytes + done, static_cast<size_t>(count - done))
                                 : ::send(active_, bytes + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{active_, POLLOUT, 0};
            if (left.count() > 0 && ::poll(&fd, 1, static_cast<int>(left.count())) > 0) continue;
            Lose("lost", "the link does not take data");
            return -99;
        }
        Lose("lost", ErrnoText());
        return -99;
    }
    return 0;
}

}  // namespace pbxhost
