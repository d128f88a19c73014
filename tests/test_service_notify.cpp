// Notifications to the service manager: the datagrams as a listener on the
// socket receives them, and the watchdog period read from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "NotifyListener.h"
#include "TestSupport.h"
#include "service_notify.h"

namespace {

using velmora::service::bNotify;
using velmora::service::ullWatchdogUs;
using amtest::NotifyListener;

// Runs the same four messages through a socket file in a private temporary directory and through
// an abstract name, which starts with '@'. The process id in that name keeps concurrent runs
// apart.
TEST(ServiceNotify, DatagramsReachPathAndAbstractSockets)
{
    amtest::TempDir oDir;
    const std::string astrNames[] = {oDir.sFile("notify.sock"),
                                     "@alarm_manager-test-notify-" + std::to_string(getpid())};
    for (const std::string& strName : astrNames) {
        SCOPED_TRACE(strName);
        NotifyListener oListener(strName);
        ASSERT_TRUE(oListener.m_bReady());
        // The second message contains a newline, so it checks that a multi-line state goes out and
        // comes back as a single datagram.
        for (const char* pcState : {"READY=1", "RELOADING=1\nMONOTONIC_USEC=5", "STOPPING=1", "WATCHDOG=1"}) {
            EXPECT_TRUE(bNotify(pcState));
            // Each send is read back straight away, which checks both the order and that each call
            // produces exactly one datagram.
            EXPECT_EQ(pcState, oListener.m_strNext());
        }
        // "(none)" is the listener's answer when nothing is queued, so no stray datagram followed
        // the four.
        EXPECT_EQ("(none)", oListener.m_strNext());
    }
}

TEST(ServiceNotify, NothingSentWithoutAUsableSocket)
{
    amtest::TempDir oDir;
    // Unset, empty, relative, and a bare '@' with no name after it: none of these can be
    // addressed, so bNotify must return false without sending.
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
    // The path lies in the temporary directory, but no socket is ever bound there.
    EXPECT_FALSE(bNotify("READY=1"));
    unsetenv("NOTIFY_SOCKET");
}

// The period is reported only when WATCHDOG_PID is unset or equals this process's id; getpid() + 1
// stands for another process. A non-numeric pid, or a missing, zero, negative or suffixed
// WATCHDOG_USEC, gives 0.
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
        // Both branches yield int, so the conditional operator can serve as the set-or-unset
        // statement.
        stCase.pcUsec ? setenv("WATCHDOG_USEC", stCase.pcUsec, 1) : unsetenv("WATCHDOG_USEC");
        stCase.pcPid ? setenv("WATCHDOG_PID", stCase.pcPid, 1) : unsetenv("WATCHDOG_PID");
        EXPECT_EQ(stCase.ullExpected, ullWatchdogUs());
    }
    // Cleared so that later tests in the binary see neither variable.
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

}  // namespace
