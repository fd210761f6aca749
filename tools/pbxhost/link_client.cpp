// link_client.cpp: the TCP client: a connection to the PBX's HOST:PORT,
// each address the name resolves to tried in turn, each given 3 s, the
// attempt cut short when the link stops; the socket it hands over is
// blocking, with TCP_NODELAY and keep-alive.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "link.h"
#include "link_internal.h"

namespace pbxhost {

using linkdetail::CloseFd;
using linkdetail::ErrnoText;
using linkdetail::SetKeepAlive;

namespace {

constexpr int kConnectTimeoutMs = 3000;

}  // namespace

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

}  // namespace pbxhost
