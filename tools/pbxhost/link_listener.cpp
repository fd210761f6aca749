// link_listener.cpp: the TCP listener: the PBX connects to us. Only the
// allowed peers are taken (loopback when none are named), refusals are
// reported at most once a minute per address, and a newcomer is held beside
// a standing link until its first frame or the link's end (see link.h).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "link.h"
#include "link_internal.h"

namespace pbxhost {

using linkdetail::CloseFd;
using linkdetail::ErrnoText;
using linkdetail::SetKeepAlive;

namespace {

constexpr size_t kReadChunk = 4096;
constexpr unsigned char kFrameStart = 0x02;  // STX

// The buffer fits the longest text of either family. It starts empty, so a peer of another family
// gives an empty string.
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
    // An IPv4 peer that arrives on an IPv6 socket is compared in dotted form, so a dotted entry
    // matches it either way.
    const std::string text = PlainAddress(peer);
    for (const std::string& a : allow) {
        if (a == text) return true;
        // Compare as addresses, so "::1" and "0:0::1" are one.
        unsigned char want[16], have[16];
        const int family = a.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        // inet_pton answers 1 only for text valid in that family, so an entry of the other family,
        // or one that is no numeric address, simply does not match.
        if (inet_pton(family, a.c_str(), want) == 1 && inet_pton(family, text.c_str(), have) == 1 &&
            std::memcmp(want, have, family == AF_INET ? 4 : 16) == 0)
            return true;
    }
    return false;
}

std::string CountedRefusals(const std::string& address, int64_t count) {
    return address + " (" + std::to_string(count) + " refused since the last line)";
}

}  // namespace

// With a period of 60 s, a refusal at 0 s returns the bare address, and those at 10 s and 20 s are
// counted silently. If DueRefusals has not reported them by a refusal at 61 s, that one returns
// the line with 2 + 1 = 3 and starts a new period.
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

// Reporting an address restarts its period, so a peer that keeps trying gives one line per period.
// An address with nothing counted is erased, which keeps the map from growing with every address
// ever refused.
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
    // Addresses with no counted refusals are passed over, so they never cause a wake-up; a later
    // DueRefusals call erases them.
    for (const auto& [address, a] : tally.ByAddress)
        if (a.Counted > 0 && (!next || a.LastLine + tally.Every < *next)) next = a.LastLine + tally.Every;
    return next;
}

// Binds the listener; its port is the one asked for or, for 0, the one
// chosen.
bool Link::StartListener(std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only: no name lookup can delay the start.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.Port);
    if (getaddrinfo(options_.Host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot listen on " + options_.Host + ": not a numeric address";
        return false;
    }
    listenFd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a restarted host bind the port while old connections on it are still in TIME_WAIT.
    if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, found->ai_addr, found->ai_addrlen) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0) {
        *error = "cannot listen on " + options_.Host + ":" + port + ": " + ErrnoText();
        // The message is built before these two calls, since either may change errno.
        freeaddrinfo(found);
        CloseFd(&listenFd_);
        return false;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the socket itself, because for port 0 the system picks the port in bind.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    listenPort_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                    : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return true;
}

// The helper thread reads up_ because active_ belongs to the driver's thread. A pending connection
// counts too: another Handover would close it before the driver took it. The answer can be
// outdated once the lock is released, but Lose calls Wake, so ListenLoop looks again.
bool Link::LinkStands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return up_ || pending_ >= 0;
}

void Link::Hold(int fd, const std::string& peer) {
    // Must come before the assignments: DropHeld closes held_ and reports heldPeer_, which still
    // have to be the old connection's.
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
    // The accepted socket is blocking, so MSG_DONTWAIT keeps a wake-up without data from stalling
    // the helper thread.
    const ssize_t n = ::recv(held_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        DropHeld(n == 0 ? "it closed before its first frame" : ErrnoText());
        return;
    }
    chunk.resize(static_cast<size_t>(n));
    const auto start = std::find(chunk.begin(), chunk.end(), kFrameStart);
    if (start == chunk.end()) return;  // not a frame yet: dropped
    // The STX itself stays: from the bytes 00 02 41, the new link starts with 02 41.
    chunk.erase(chunk.begin(), start);
    const int fd = held_;
    // Ownership passes with the hand-over, so held_ is cleared first and the helper cannot close a
    // descriptor the driver may already be using. The old link is left open here; State closes it
    // when it adopts this one.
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
            // The cast drops the fraction, so 59999.4 ms would become 59999 and wake the loop just
            // before anything is due; adding 1 avoids that. A moment already past clamps to 0, and
            // poll returns at once.
            timeout = static_cast<int>(std::clamp<decltype(left)>(left + 1, 0, INT_MAX));
        }
        pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {held_, POLLIN, 0}};
        // The held descriptor is last in the array, so a count of 2 leaves it out when there is
        // none.
        if (::poll(fds, held_ >= 0 ? 3 : 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop sets the flag and then writes to the wake pipe, which ends even an unlimited poll,
        // so its join can finish.
        if (stop_) return;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // The pipe is non-blocking, so the loop ends once it is empty. Bytes left in it would
            // make every later poll return at once.
            while (::read(wakePipe_[0], drain, sizeof drain) > 0) {}
        }
        for (const std::string& detail : DueRefusals(&refusals_, std::chrono::steady_clock::now()))
            sink_("refused", detail);
        // Any event counts, since a hang-up or keep-alive failure may come without POLLIN. This
        // runs before Accept: a newcomer accepted first would replace the held connection although
        // its frame start may be waiting, and fds[2] would then describe a closed descriptor.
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
    // Set before the connection is held or handed over, because a silent held peer that vanished
    // is found dead only this way.
    SetKeepAlive(fd);
    if (LinkStands()) {
        Hold(fd, who);
        return;
    }
    // No link stands (it ended since the loop last looked): the newest wins.
    if (held_ >= 0) DropHeld("a newer connection came");
    Handover(fd, who);
}

}  // namespace pbxhost
