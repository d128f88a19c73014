// The receiving end of the service manager's notification socket, for
// tests of the programs' readiness and watchdog messages.
#ifndef AMTEST_NOTIFYLISTENER_H
#define AMTEST_NOTIFYLISTENER_H

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace amtest {

// A datagram socket the test owns, bound to a path or (for a name starting
// with "@") an abstract name, as a service manager's notification socket;
// NOTIFY_SOCKET names it in this process while it lives.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& strName)
    {
        m_iFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un stAddr;
        memset(&stAddr, 0, sizeof(stAddr));
        stAddr.sun_family = AF_UNIX;
        memcpy(stAddr.sun_path, strName.data(), strName.size());
        socklen_t uLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strName.size());
        if (strName[0] == '@') {
            stAddr.sun_path[0] = '\0';
        } else {
            uLen += 1;
        }
        m_bBound = m_iFd >= 0 && bind(m_iFd, reinterpret_cast<struct sockaddr*>(&stAddr), uLen) == 0;
        setenv("NOTIFY_SOCKET", strName.c_str(), 1);
        m_strPath = strName[0] == '@' ? "" : strName;
    }
    ~NotifyListener()
    {
        unsetenv("NOTIFY_SOCKET");
        close(m_iFd);
        if (!m_strPath.empty()) {
            unlink(m_strPath.c_str());
        }
    }
    bool m_bReady() const { return m_bBound; }
    // The next datagram, waiting for it at most iWaitMs; "(none)" when none
    // came.
    std::string m_strNext(int iWaitMs = 0)
    {
        struct pollfd stPoll = {m_iFd, POLLIN, 0};
        char acBuf[512];
        ssize_t iGot = poll(&stPoll, 1, iWaitMs) == 1 ? recv(m_iFd, acBuf, sizeof(acBuf), MSG_DONTWAIT) : -1;
        return iGot < 0 ? "(none)" : std::string(acBuf, static_cast<size_t>(iGot));
    }

private:
    int m_iFd = -1;
    bool m_bBound = false;
    std::string m_strPath;  // a bound path, removed at the end
};

}  // namespace amtest

#endif
