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

// A connection to 127.0.0.1:iPort, from the loopback address pcFrom when
// given (any of 127.0.0.0/8 serves as a second host); -1 when it fails.
inline int iTcpConnect(int iPort, const char* pcFrom = nullptr)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        return -1;
    }
    struct sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    if (pcFrom != nullptr) {
        inet_pton(AF_INET, pcFrom, &stAddr.sin_addr);
        if (bind(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
            close(iFd);
            return -1;
        }
    }
    stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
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
