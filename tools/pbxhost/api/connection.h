// connection.h: one accepted connection's bytes, as the HTTP library reads
// requests from it and writes answers to it, plain or over TLS.
//
// What it guarantees: every wait on the peer is bounded. A read waits at
// most the read time-out for the next bytes, and a request's headers must
// arrive whole by their deadline and its whole request by another, however
// the peer spaces its bytes (a client that sends a byte a second is cut,
// not served for ever); a write waits at most the write time-out for room.
// A request hands the library at most HeaderBytes before the blank line
// that ends its headers and BodyBytes after it: past either the read
// fails, so no request makes the server hold more than that, whatever the
// library's own limits are. The socket is non-blocking throughout; no call
// blocks past these bounds, and a socket shut down from another thread (the
// server stopping) ends every wait at once. Nothing here parses HTTP beyond
// finding the blank line.
#ifndef PBXHOST_API_CONNECTION_H
#define PBXHOST_API_CONNECTION_H

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>
#include <openssl/ssl.h>

namespace pbxhost::api {

struct ConnectionLimits {
    std::chrono::milliseconds ReadTimeout{10000};
    std::chrono::milliseconds WriteTimeout{10000};
    std::chrono::milliseconds HeaderTime{10000};   // from a request's first byte to its blank line
    std::chrono::milliseconds RequestTime{30000};  // from its first byte to its body's last
    size_t HeaderBytes = 16 * 1024;
    size_t BodyBytes = 96 * 1024;
};

using Clock = std::chrono::steady_clock;

// The numeric address and port of a socket's peer or its own end
// ("::ffff:127.0.0.1" for an IPv4 peer of a dual-stack socket); empty and
// 0 when the socket has none.
void PeerOf(int fd, std::string* ip, int* port);
void LocalOf(int fd, std::string* ip, int* port);

// The TLS handshake on a non-blocking socket, by `deadline`; the session,
// or null (the socket is left to the caller to close).
SSL* AcceptTls(int fd, SSL_CTX* context, Clock::time_point deadline);

class ConnectionStream : public httplib::Stream {
public:
    // `fd` must be non-blocking; `ssl` null for plain HTTP. Neither is
    // closed here.
    ConnectionStream(int fd, SSL* ssl, ConnectionLimits limits);

    // Waits up to `idle` for the next request's first byte; false when
    // none came, the peer closed, or the socket was shut down.
    bool WaitForRequest(std::chrono::milliseconds idle);
    // A new request starts: its deadlines and byte budgets from now.
    void BeginRequest();

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    // Writes all of `bytes`; false when the peer is gone or stalls past the
    // write time-out.
    bool WriteAll(const char* bytes, size_t size);
    // The end of the connection: no more is written, and what the peer
    // still sends (the rest of a body refused unread) is read and dropped
    // until it closes, for at most `most` bytes and `time`, so that the
    // close does not reset the connection before the peer read the
    // answer. Ends at once when the socket was shut down.
    void Linger(size_t most, std::chrono::milliseconds time);
    // Whether an answer written said "Connection: close" (the server's own
    // or the library's): the connection then ends after it.
    bool CloseAnnounced() const { return closeAnnounced_; }
    // Whether a read of this request failed (a deadline or a budget passed,
    // the peer gone): what is left on the connection is no request.
    bool ReadFailed() const { return readFailed_; }

private:
    ssize_t ReadSome(char* ptr, size_t size);
    // Reads what the peer sent next into the buffer by `deadline`.
    bool Fill(Clock::time_point deadline);
    // Waits for the socket to be readable (events POLLIN) or writable
    // (POLLOUT) until `deadline`.
    bool Wait(short events, Clock::time_point deadline) const;

    int fd_;
    SSL* ssl_;
    ConnectionLimits limits_;
    std::string remoteIp_, localIp_;
    int remotePort_ = 0, localPort_ = 0;

    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;  // what is buffered and not yet handed out

    bool inHeaders_ = true;
    int blankLine_ = 0;  // how much of "\r\n\r\n" the last bytes handed out were
    size_t headerBytes_ = 0, bodyBytes_ = 0;
    bool readFailed_ = false;
    bool closeAnnounced_ = false;
    Clock::time_point headerDeadline_, requestDeadline_;
};

}  // namespace pbxhost::api

#endif
