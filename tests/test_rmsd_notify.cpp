// rmsd under a service manager: ready once its socket listens, a watchdog
// ping while its loop turns (only when the manager asks this process for
// one), stopping at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "DaemonRig.h"
#include "NotifyListener.h"
#include "TestSupport.h"

namespace {

TEST(RmsdNotify, ReadyWatchdogAndStopping)
{
    struct Case {
        std::vector<std::string> vecEnv;
        int iPings;  // watchdog pings to wait for before the stop
    } astCases[] = {
        {{}, 0},
        {{"WATCHDOG_USEC=100000"}, 3},
        {{"WATCHDOG_USEC=100000", "WATCHDOG_PID=1"}, 0},  // meant for another process
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.vecEnv.empty() ? "no watchdog" : stCase.vecEnv.back());
        amtest::TempDir oDir;
        amtest::NotifyListener oListener(oDir.sFile("notify.sock"));
        ASSERT_TRUE(oListener.m_bReady());
        std::vector<std::string> vecEnv = stCase.vecEnv;
        vecEnv.push_back("NOTIFY_SOCKET=" + oDir.sFile("notify.sock"));
        amtest::ChildProcess oRmsd;
        std::string strWhy;
        ASSERT_TRUE(amtest::bStartRmsd(oRmsd, oDir.sFile("rms.sock"), vecEnv, oDir.sFile("out"), oDir.sFile("err"),
                                       strWhy))
            << strWhy;
        EXPECT_EQ("READY=1", oListener.m_strNext(10000));
        for (int i = 0; i < stCase.iPings; ++i) {
            ASSERT_EQ("WATCHDOG=1", oListener.m_strNext(10000)) << "ping " << i;
        }
        ASSERT_TRUE(oRmsd.bSignal(SIGTERM));
        int iStatus = -1;
        ASSERT_TRUE(oRmsd.bWait(10000, iStatus));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
        std::string strNext = oListener.m_strNext(0);
        while (stCase.iPings > 0 && strNext == "WATCHDOG=1") {
            strNext = oListener.m_strNext(0);
        }
        EXPECT_EQ("STOPPING=1", strNext);
        EXPECT_EQ("(none)", oListener.m_strNext(0));
    }
}

}  // namespace
