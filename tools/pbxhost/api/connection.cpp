// connection.cpp: an accepted connection's bytes with bounded waits and
// byte budgets, plain or over TLS.
#include "connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <openssl/err.h>

namespace pbxhost::api {

namespace {

// PeerOf and LocalOf both end here. The numeric flags keep getnameinfo from asking a name server,
// so naming a peer does not wait on DNS.
void NameOf(const sockaddr_storage& address, socklen_t size, std::string* ip, int* port) {
    char host[NI_MAXHOST] = {0};
    char service[NI_MAXSERV] = {0};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        ip->clear();
        *port = 0;
        return;
    }
    *ip = host;
    *port = std::atoi(service);
}

// The milliseconds from now to `deadline`, for poll: 0 once it passed.
int MillisecondsUntil(Clock::time_point deadline) {
    // The cast drops fractions, so 0.4 ms left counts as 0. A passed deadline must not reach poll
    // as a negative number, which poll takes as no time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

void PeerOf(int fd, std::string* ip, int* port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ip->clear();
        *port = 0;
        return;
    }
    NameOf(address, size, ip, port);
}

void LocalOf(int fd, std::string* ip, int* port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ip->clear();
        *port = 0;
        return;
    }
    NameOf(address, size, ip, port);
}

// Repeats SSL_accept until it finishes, waiting between tries for the direction OpenSSL asks for.
// The caller owns the session returned and must free it. SSL_set_fd leaves the socket's ownership
// alone, so the SSL_free on failure does not close `fd`.
SSL* AcceptTls(int fd, SSL_CTX* context, Clock::time_point deadline) {
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    for (;;) {
        // SSL_get_error also looks at this thread's error queue. A stale entry from earlier work
        // would turn a plain "want read" into a fatal error, so the queue is emptied before each
        // call.
        ERR_clear_error();
        const int done = SSL_accept(ssl);
        if (done == 1) return ssl;
        const int why = SSL_get_error(ssl, done);
        short events = 0;
        if (why == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else break;
        pollfd p{fd, events, 0};
        const int left = MillisecondsUntil(deadline);
        if (left == 0 || ::poll(&p, 1, left) != 1 || (p.revents & (POLLERR | POLLNVAL)) != 0) break;
    }
    SSL_free(ssl);
    return nullptr;
}

ConnectionStream::ConnectionStream(int fd, SSL* ssl, ConnectionLimits limits)
    : fd_(fd), ssl_(ssl), limits_(limits) {
    // Both ends are named once, here, because getpeername can fail after the peer has gone; the
    // getters then still answer from the stored copies.
    PeerOf(fd, &remoteIp_, &remotePort_);
    LocalOf(fd, &localIp_, &localPort_);
    BeginRequest();
}

bool ConnectionStream::Wait(short events, Clock::time_point deadline) const {
    for (;;) {
        pollfd p{fd_, events, 0};
        const int ready = ::poll(&p, 1, MillisecondsUntil(deadline));
        // A hang-up or socket error also counts as ready: the recv, send or SSL call that follows
        // reports what happened.
        if (ready > 0) return (p.revents & POLLNVAL) == 0;
        if (ready == 0) return false;
        // After a signal the loop works out the remaining time again from the fixed deadline, so
        // interruptions do not lengthen the wait.
        if (errno != EINTR) return false;
    }
}

bool ConnectionStream::WaitForRequest(std::chrono::milliseconds idle) {
    // Part of the next request may have come in with the last one. Bytes OpenSSL has already
    // decrypted no longer show on the socket, so poll alone would miss them.
    if (begin_ < end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
    if (!Wait(POLLIN, Clock::now() + idle)) return false;
    // Readable may be the peer's close or the socket shut down: a read
    // tells, and what it reads stays buffered for the request.
    return Fill(Clock::now() + limits_.ReadTimeout);
}

// The buffer is left alone, since it may already hold this request's first bytes. closeAnnounced_
// also stays, as it concerns the whole connection.
void ConnectionStream::BeginRequest() {
    const auto now = Clock::now();
    headerDeadline_ = now + limits_.HeaderTime;
    requestDeadline_ = now + limits_.RequestTime;
    inHeaders_ = true;
    blankLine_ = 0;
    headerBytes_ = 0;
    bodyBytes_ = 0;
    readFailed_ = false;
}

bool ConnectionStream::Fill(Clock::time_point deadline) {
    // Discards the buffer, so call it only when begin_ == end_; both callers check that first.
    begin_ = end_ = 0;
    for (;;) {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, buffer_, static_cast<int>(sizeof buffer_));
            if (n > 0) {
                end_ = static_cast<size_t>(n);
                return true;
            }
            const int why = SSL_get_error(ssl_, n);
            short events = 0;
            // A TLS read may have to send protocol data before it can go on, so it can wait for
            // POLLOUT too.
            if (why == SSL_ERROR_WANT_READ) events = POLLIN;
            else if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
            else return false;  // closed, or broken
            if (!Wait(events, deadline)) return false;
            continue;
        }
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n > 0) {
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!Wait(POLLIN, deadline)) return false;
    }
}

bool ConnectionStream::is_readable() const {
    if (begin_ < end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
    // The nearer limit wins: with the defaults, 8 s into the headers only 2 s are left, not the 10
    // s read time-out.
    return Wait(POLLIN, std::min(Clock::now() + limits_.ReadTimeout, inHeaders_ ? headerDeadline_ : requestDeadline_));
}

bool ConnectionStream::is_writable() const { return Wait(POLLOUT, Clock::now() + limits_.WriteTimeout); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    // Asking for nothing is no failure. For other sizes the result is at least 1 or is -1, and the
    // peer's close is -1 as well.
    if (size == 0) return 0;
    const ssize_t n = ReadSome(ptr, size);
    if (n < 0) readFailed_ = true;
    return n;
}

ssize_t ConnectionStream::ReadSome(char* ptr, size_t size) {
    const Clock::time_point until = inHeaders_ ? headerDeadline_ : requestDeadline_;
    // Checked even when bytes are buffered, so a peer that keeps data coming still meets the
    // deadline.
    if (Clock::now() >= until) return -1;
    if (begin_ == end_ && !Fill(std::min(Clock::now() + limits_.ReadTimeout, until))) return -1;
    size_t n = std::min(size, end_ - begin_);
    if (inHeaders_) {
        // Up to the blank line that ends the headers, counted against the
        // headers' budget; what follows is the body's.
        size_t i = 0;
        // Stops just past the blank line, so one call does not mix header and body bytes. The next
        // call counts against the body's budget and the request's deadline.
        for (; i < n && inHeaders_; ++i) {
            // blankLine_ counts how much of "\r\n\r\n" just went by.
            const char c = buffer_[begin_ + i];
            // "\r\n\r\n" steps through 1, 2, 3, 4. In "\r\n\r\r\n" the third '\r' falls back to 1
            // and the '\n' makes it 2. The count outlives the call, so a blank line split over two
            // reads is still found.
            if (c == '\r') blankLine_ = blankLine_ == 2 ? 3 : 1;
            else if (c == '\n' && (blankLine_ == 1 || blankLine_ == 3)) ++blankLine_;
            else blankLine_ = 0;
            if (blankLine_ == 4) inHeaders_ = false;
        }
        n = i;
        headerBytes_ += n;
        // Exactly HeaderBytes passes, one more fails. The failing call copies nothing to `ptr`.
        if (headerBytes_ > limits_.HeaderBytes) return -1;
    } else {
        bodyBytes_ += n;
        if (bodyBytes_ > limits_.BodyBytes) return -1;
    }
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

bool ConnectionStream::WriteAll(const char* bytes, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // Set anew on each pass: it limits a stall, not the whole write, so a slow peer that keeps
        // taking bytes is served to the end.
        const auto deadline = Clock::now() + limits_.WriteTimeout;
        if (ssl_ != nullptr) {
            ERR_clear_error();
            // SSL_write takes an int, hence pieces of at most 1 MiB. After a "want" result OpenSSL
            // expects the same arguments again; `sent` has not moved, so the retry repeats them.
            const int n = SSL_write(ssl_, bytes + sent, static_cast<int>(std::min<size_t>(size - sent, 1 << 20)));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            const int why = SSL_get_error(ssl_, n);
            short events = 0;
            if (why == SSL_ERROR_WANT_READ) events = POLLIN;
            else if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
            else return false;
            if (!Wait(events, deadline)) return false;
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd_, bytes + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!Wait(POLLOUT, deadline)) return false;
    }
    return true;
}

void ConnectionStream::Linger(size_t most, std::chrono::milliseconds time) {
    if (ssl_ != nullptr) {
        ERR_clear_error();
        // Must come before the SHUT_WR below, after which the close_notify could no longer be
        // sent.
        SSL_shutdown(ssl_);  // the close_notify, not waiting for the peer's
    }
    ::shutdown(fd_, SHUT_WR);
    // Fixed once, so trickled bytes do not extend it; a peer that sends without pause is stopped
    // by `most`.
    const auto deadline = Clock::now() + time;
    size_t dropped = 0;
    char scratch[4096];
    while (dropped < most) {
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, deadline)) return;
    }
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    // The library writes an answer's status line and headers in one piece.
    const std::string_view text(ptr, size);
    if (text.rfind("HTTP/1.", 0) == 0) {
        // Cutting at the blank line takes the last header's line break away, so it is put back;
        // otherwise "Connection: close" as the last header would not match. The search stays
        // within the headers, and the match is case-sensitive.
        const std::string head = std::string(text.substr(0, text.find("\r\n\r\n"))) + "\r\n";
        if (head.find("\r\nConnection: close\r\n") != std::string::npos) closeAnnounced_ = true;
    }
    // No partial count is given: -1 can mean that some of the bytes went out.
    return WriteAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = remoteIp_;
    port = remotePort_;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = localIp_;
    port = localPort_;
}

}  // namespace pbxhost::api
