// Notifications to the service manager: the datagrams as a listener on the
// socket receives them, and the watchdog period read from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "service_notify.h"

namespace {

using velmora::service::bNotify;
using velmora::service::ullWatchdogUs;

// A datagram socket the test owns, bound to a path or (for a name starting
// with "@") an abstract name; NOTIFY_SOCKET names it while it lives.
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
    }
    ~NotifyListener()
    {
        unsetenv("NOTIFY_SOCKET");
        close(m_iFd);
    }
    bool m_bReady() const { return m_bBound; }
    // The next datagram, or "(none)" when none is queued.
    std::string m_strNext()
    {
        char acBuf[512];
        ssize_t iGot = recv(m_iFd, acBuf, sizeof(acBuf), MSG_DONTWAIT);
        return iGot < 0 ? "(none)" : std::string(acBuf, static_cast<size_t>(iGot));
    }

private:
    int m_iFd = -1;
    bool m_bBound = false;
};

TEST(ServiceNotify, DatagramsReachPathAndAbstractSockets)
{
    amtest::TempDir oDir;
    const std::string astrNames[] = {oDir.sFile("notify.sock"),
                                     "@alarm_manager-test-notify-" + std::to_string(getpid())};
    for (const std::string& strName : astrNames) {
        SCOPED_TRACE(strName);
        NotifyListener oListener(strName);
        ASSERT_TRUE(oListener.m_bReady());
        for (const char* pcState : {"READY=1", "RELOADING=1\nMONOTONIC_USEC=5", "STOPPING=1", "WATCHDOG=1"}) {
            EXPECT_TRUE(bNotify(pcState));
            EXPECT_EQ(pcState, oListener.m_strNext());
        }
        EXPECT_EQ("(none)", oListener.m_strNext());
    }
}

TEST(ServiceNotify, NothingSentWithoutAUsableSocket)
{
    amtest::TempDir oDir;
    struct Case {
        const char* pcSocket;  // null: unset
    } astCases[] = {{nullptr}, {""}, {"relative.sock"}, {"@"}};
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcSocket ? stCase.pcSocket : "(unset)");
        if (stCase.pcSocket) {
            setenv("NOTIFY_SOCKET", stCase.pcSocket, 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
        EXPECT_FALSE(bNotify("READY=1"));
    }
    // A socket that nobody listens on: the send fails, nothing blocks.
    setenv("NOTIFY_SOCKET", oDir.sFile("gone.sock").c_str(), 1);
    EXPECT_FALSE(bNotify("READY=1"));
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, WatchdogPeriodOnlyForThisProcess)
{
    const std::string strSelf = std::to_string(getpid());
    const std::string strOther = std::to_string(getpid() + 1);
    struct Case {
        const char* pcUsec;  // null: unset
        const char* pcPid;   // null: unset
        uint64_t ullExpected;
    } astCases[] = {
        {"20000000", nullptr, 20000000},      {"20000000", strSelf.c_str(), 20000000},
        {"20000000", strOther.c_str(), 0},    {"20000000", "x", 0},
        {nullptr, strSelf.c_str(), 0},        {"0", nullptr, 0},
        {"-5", nullptr, 0},                   {"20s", nullptr, 0},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(std::string(stCase.pcUsec ? stCase.pcUsec : "(unset)") + " " +
                     (stCase.pcPid ? stCase.pcPid : "(unset)"));
        stCase.pcUsec ? setenv("WATCHDOG_USEC", stCase.pcUsec, 1) : unsetenv("WATCHDOG_USEC");
        stCase.pcPid ? setenv("WATCHDOG_PID", stCase.pcPid, 1) : unsetenv("WATCHDOG_PID");
        EXPECT_EQ(stCase.ullExpected, ullWatchdogUs());
    }
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

}  // namespace
