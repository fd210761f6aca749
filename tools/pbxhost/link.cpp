// link.cpp: the link's reconnection and the driver's side of it: the
// helper thread's loop that (re)connects with back-off, the hand-over of a
// new connection to the driver's thread, and State, ReadByte, Write and
// Reset on the link that stands. Each kind's own work is in link_client.cpp
// (TCP client), link_listener.cpp (TCP listener) and link_serial.cpp (serial
// line).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link.h"
#include "link_internal.h"

namespace pbxhost {

namespace linkdetail {

// Reads errno as it stands at the call, so a message has to be built before any close or free that
// could change it.
std::string ErrnoText() { return std::strerror(errno); }

// Setting the descriptor to -1 makes a second call harmless; otherwise it could close an unrelated
// descriptor that has since been given the same number.
void CloseFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// A peer that vanishes without a word is found dead within about a minute
// of silence instead of never: idle 30 s, a probe every 10 s, 3 probes.
void SetKeepAlive(int fd) {
    const int on = 1, idle = 30, interval = 10, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace linkdetail

using linkdetail::CloseFd;
using linkdetail::ErrnoText;

namespace {

constexpr int kReadWaitMs = 20;
constexpr int kDownWaitMs = 50;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kFirstBackoffMs = 250;
constexpr int kMaxBackoffMs = 10000;

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

}  // namespace

Link::Link(LinkOptions options, LinkEventSink sink) : options_(std::move(options)), sink_(std::move(sink)) {
    refusals_.Every = std::chrono::milliseconds(options_.RefusalReportMs);
}

Link::~Link() { Stop(); }

bool Link::Start(std::string* error) {
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot create a pipe: " + ErrnoText();
        return false;
    }
    if (options_.Kind == LinkOptions::Mode::Listen) return StartListener(error);
    if (options_.Kind == LinkOptions::Mode::Serial) {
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

// Returns false when stopping, so the helper's back-off ends at once instead of running its full
// time.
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
            // After a failed attempt wanted_ is still true, so this returns at once and the
            // back-off below sets the pace.
            changed_.wait(lock, [this] { return stop_ || wanted_; });
            if (stop_) return;
            afterLoss = lostBefore_;
            lostBefore_ = false;
        }
        // Pauses 250 ms before the first attempt after a loss or reset, so a peer that accepts and
        // drops at once is not hammered. Once attempts fail, the growing back-off takes over.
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
        // Repeated failures wait 250, 500, 1000, 2000, 4000, 8000 and then 10000 ms, the doubled
        // 16000 being capped.
        backoff = backoff == 0 ? kFirstBackoffMs : std::min(backoff * 2, kMaxBackoffMs);
        if (!WaitOrStop(backoff)) return;
    }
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
    if (!buffer_.empty()) lastReceived_.store(UnixNow(), std::memory_order_relaxed);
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

// With nothing connected there is nothing to close or report, so this only makes sure that a
// connection is being sought.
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
        lastReceived_.store(UnixNow(), std::memory_order_relaxed);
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
            lastSent_.store(UnixNow(), std::memory_order_relaxed);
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
