// link_serial.cpp: the serial line: the device opened raw (no echo, no
// line discipline, no flow control) at the speed, parity, data and stop
// bits asked for, reads that never block.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "link.h"
#include "link_internal.h"

namespace pbxhost {

using linkdetail::ErrnoText;

namespace {

struct BaudRow {
    int Baud;
    speed_t Speed;
};

constexpr BaudRow kBauds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                              {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

}  // namespace

bool BaudSupported(int baud) {
    for (const BaudRow& row : kBauds)
        if (row.Baud == baud) return true;
    return false;
}

// Hands back an open descriptor that the caller must close, or -1 with the reason in *detail; a
// failure after the open closes the descriptor before returning.
int Link::TryOpenSerial(std::string* detail) {
    // O_NONBLOCK keeps the open from waiting for a modem's carrier, and O_NOCTTY keeps the line
    // from becoming the process's controlling terminal.
    const int fd = ::open(options_.Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *detail = "cannot open " + options_.Device + ": " + ErrnoText();
        return -1;
    }
    termios tio{};
    // The message is built before close, which may change errno.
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
    // cfmakeraw leaves stop bits, odd parity and flow control as the device had them, so they are
    // cleared before the wanted bits are ORed in.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // DataBits must be 5 to 8: 7 gives index 2, CS7, and anything outside that range would index
    // past the table.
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

}  // namespace pbxhost
