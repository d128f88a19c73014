// Raw TCP connections to rmsd's Modbus TCP server for the tests that look
// at bytes and at when the service closes a connection.
#ifndef AM_TEST_RAW_TCP_H
#define AM_TEST_RAW_TCP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace rawtcp {

// A connection to loopback port iPort from the address pcFrom: an IPv4
// one (any of 127.0.0.0/8 serves as a second host) to 127.0.0.1, or ::1 to
// ::1; -1 when it fails.
inline int iTcpConnect(int iPort, const char* pcFrom = "127.0.0.1")
{
    struct sockaddr_in6 st6 = {};
    struct sockaddr_in st4 = {};
    const bool bV6 = inet_pton(AF_INET6, pcFrom, &st6.sin6_addr) == 1;
    struct sockaddr* pstAddr = bV6 ? reinterpret_cast<struct sockaddr*>(&st6) : reinterpret_cast<struct sockaddr*>(&st4);
    const socklen_t uLen = bV6 ? sizeof(st6) : sizeof(st4);
    st6.sin6_family = AF_INET6;
    st4.sin_family = AF_INET;
    if (!bV6 && inet_pton(AF_INET, pcFrom, &st4.sin_addr) != 1) {
        return -1;
    }
    int iFd = socket(bV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0 || bind(iFd, pstAddr, uLen) != 0) {
        if (iFd >= 0) {
            close(iFd);
        }
        return -1;
    }
    st6.sin6_addr = in6addr_loopback;
    st6.sin6_port = htons(static_cast<uint16_t>(iPort));
    st4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    st4.sin_port = htons(static_cast<uint16_t>(iPort));
    if (connect(iFd, pstAddr, uLen) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

// Receives up to uWant bytes within iTimeoutMs; bClosed tells that the
// service closed the connection.
inline std::vector<uint8_t> vecReceive(int iFd, size_t uWant, int iTimeoutMs, bool& bClosed)
{
    std::vector<uint8_t> vecIn;
    bClosed = false;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (vecIn.size() < uWant && std::chrono::steady_clock::now() < tEnd) {
        struct pollfd stPoll = {iFd, POLLIN, 0};
        if (poll(&stPoll, 1, 50) <= 0) {
            continue;
        }
        uint8_t aucBuf[512];
        ssize_t iRead = recv(iFd, aucBuf, sizeof(aucBuf), MSG_DONTWAIT);
        if (iRead == 0 || (iRead < 0 && errno != EAGAIN && errno != EINTR)) {
            bClosed = true;
            break;
        }
        if (iRead > 0) {
            vecIn.insert(vecIn.end(), aucBuf, aucBuf + iRead);
        }
    }
    return vecIn;
}

inline bool bClosedByPeer(int iFd, int iTimeoutMs = 10000)
{
    bool bClosed = false;
    vecReceive(iFd, SIZE_MAX, iTimeoutMs, bClosed);
    return bClosed;
}

// A Modbus read of holding register 0 answered on a raw TCP connection.
inline bool bModbusServes(int iFd)
{
    const uint8_t aucReq[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    if (send(iFd, aucReq, sizeof(aucReq), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(aucReq))) {
        return false;
    }
    bool bClosed = false;
    return vecReceive(iFd, 11, 10000, bClosed).size() == 11;
}

}  // namespace rawtcp

#endif
