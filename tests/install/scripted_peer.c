/*
 * scripted_peer.c: a tiny scripted PBX for the install test, standing where
 * a simulator may stand (the test takes the peer's command line).
 *
 *     scripted_peer --listen 127.0.0.1:0
 *
 * It prints "listening ADDR:PORT" once it listens, takes one connection and
 * answers every numbered packet of the driver with a positive
 * Acknowledgment of its sequence number. Once it has answered a KeepAlive
 * and a CheckIn it sends one PostCharge (sequence 7); when the driver
 * acknowledges that, it closes the connection and exits 0. Anything else
 * (no connection, a packet it cannot read, 10 seconds without the script
 * done) exits 1. Every packet is logged on stdout.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define LIMIT_SECONDS 10

static const char kCharge[] =
    "<Msg Command=\"PostCharge\" Sequence=\"7\"><Data Field=\"Room\" Value=\"101\"/>"
    "<Data Field=\"CalledNumber\" Value=\"0981234567\"/><Data Field=\"Duration\" Value=\"3725\"/>"
    "<Data Field=\"Charge\" Value=\"12.50\"/><Data Field=\"StartDate\" Value=\"05.03.2007\"/>"
    "<Data Field=\"StartTime\" Value=\"14:30:00\"/></Msg>";

static int Fail(const char* why) {
    printf("peer: %s\n", why);
    return 1;
}

/* The value of attribute name="..." in text, copied into out. */
static int Attribute(const char* text, const char* name, char* out, size_t size) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "%s=\"", name);
    const char* at = strstr(text, pattern);
    if (at == NULL) return 0;
    at += strlen(pattern);
    const char* end = strchr(at, '"');
    if (end == NULL || (size_t)(end - at) >= size) return 0;
    memcpy(out, at, (size_t)(end - at));
    out[end - at] = 0;
    return 1;
}

/* The Value of the Data item whose Field is field. */
static int Item(const char* packet, const char* field, char* out, size_t size) {
    char pattern[96];
    snprintf(pattern, sizeof pattern, "Field=\"%s\"", field);
    const char* at = strstr(packet, pattern);
    return at != NULL && Attribute(at, "Value", out, size);
}

static int SendFrame(int fd, const char* packet) {
    size_t n = strlen(packet);
    char* frame = malloc(n + 4);
    if (frame == NULL) return 0;
    frame[0] = 0x02;
    frame[1] = '0';
    frame[2] = '0';
    memcpy(frame + 3, packet, n);
    frame[n + 3] = 0x03;
    int ok = send(fd, frame, n + 4, MSG_NOSIGNAL) == (ssize_t)(n + 4);
    free(frame);
    printf("peer: sent %s\n", packet);
    return ok;
}

static int Acknowledge(int fd, const char* sequence) {
    char packet[256];
    snprintf(
        packet, sizeof packet,
        "<Msg Command=\"Acknowledgment\" Sequence=\"%s\"><Data Field=\"Success\" Value=\"TRUE\"/>" "<Data Field=\"ErrorCode\" Value=\"0\"/><Data Field=\"ErrorMsg\" Value=\"OK\"/></Msg>",
        sequence);
    return SendFrame(fd, packet);
}

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "--listen") != 0) return Fail("usage: scripted_peer --listen ADDR:PORT");
    char address[64];
    snprintf(address, sizeof address, "%s", argv[2]);
    char* colon = strrchr(address, ':');
    if (colon == NULL) return Fail("no port");
    *colon = 0;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in where;
    memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_port = htons((unsigned short)atoi(colon + 1));
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) return Fail("bad address");
    if (listener < 0 || bind(listener, (struct sockaddr*)&where, sizeof where) != 0 || listen(listener, 1) != 0)
        return Fail("cannot listen");
    socklen_t length = sizeof where;
    getsockname(listener, (struct sockaddr*)&where, &length);
    printf("listening %s:%d\n", address, ntohs(where.sin_port));
    fflush(stdout);

    const time_t deadline = time(NULL) + LIMIT_SECONDS;
    struct pollfd wait = {listener, POLLIN, 0};
    if (poll(&wait, 1, LIMIT_SECONDS * 1000) != 1) return Fail("nobody connected");
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) return Fail("accept failed");

    char buffer[65536];
    size_t held = 0;
    int keepAlive = 0, checkIn = 0, chargeSent = 0;
    while (time(NULL) < deadline) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        ssize_t got = recv(fd, buffer + held, sizeof buffer - 1 - held, 0);
        if (got <= 0) return Fail("the driver closed the connection");
        held += (size_t)got;
        buffer[held] = 0;
        /* Cut whole packets; text between them (the CR LF pairs) is dropped. */
        for (;;) {
            char* start = strstr(buffer, "<Msg ");
            char* end = start ? strstr(start, "</Msg>") : NULL;
            if (end == NULL) break;
            end += strlen("</Msg>");
            char saved = *end;
            *end = 0;
            printf("peer: received %s\n", start);
            char command[64], sequence[16], value[64];
            if (!Attribute(start, "Command", command, sizeof command) ||
                !Attribute(start, "Sequence", sequence, sizeof sequence))
                return Fail("a packet without Command or Sequence");
            if (strcmp(command, "Acknowledgment") == 0) {
                if (!chargeSent || strcmp(sequence, "7") != 0) return Fail("an acknowledgment of nothing sent");
                if (!Item(start, "Success", value, sizeof value) || strcmp(value, "TRUE") != 0)
                    return Fail("the charge was not acknowledged");
                printf("peer: the charge was acknowledged; done\n");
                close(fd);
                return 0;
            }
            if (!Acknowledge(fd, sequence)) return Fail("cannot write");
            if (strcmp(command, "KeepAlive") == 0) keepAlive = 1;
            if (strcmp(command, "CheckIn") == 0) {
                if (!Item(start, "Room", value, sizeof value) || strcmp(value, "101") != 0)
                    return Fail("a check-in for another room");
                checkIn = 1;
            }
            if (keepAlive && checkIn && !chargeSent) {
                if (!SendFrame(fd, kCharge)) return Fail("cannot write");
                chargeSent = 1;
            }
            *end = saved;
            held = strlen(end);
            memmove(buffer, end, held + 1);
        }
        if (held >= sizeof buffer - 1) return Fail("a packet too long for the peer");
    }
    return Fail("the script did not finish in time");
}
