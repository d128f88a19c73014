// The worker's watchdog pings on the fake clock: one at the top of every
// cycle once half the period has passed since the last, and while it waits
// for a program within its limit; none while a register call holds it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "NotifyListener.h"
#include "WorkerFixture.h"

namespace {

using amtest::WorkerTest;
using velmora::alarm_manager::CWorkThread;

// The watchdog pings queued on the listener.
int iPings(amtest::NotifyListener& oListener)
{
    int iCount = 0;
    for (std::string strNext = oListener.m_strNext(0); strNext != "(none)"; strNext = oListener.m_strNext(0)) {
        EXPECT_EQ("WATCHDOG=1", strNext);
        ++iCount;
    }
    return iCount;
}

TEST_F(WorkerTest, WatchdogPingsWhileTheWorkerTurns)
{
    struct Case {
        const char* pcName;
        uint64_t ullPeriodUs;
        std::vector<fakerms::Step> vecScript;
        int64_t llSenderRunMs;
        int iPings;
    } astCases[] = {
        // Cycle tops at 0, 10, 20, 30, 40 and 50 s.
        {"no watchdog", 0, {fakerms::stTimeout(), fakerms::stTimeout(), fakerms::stTimeout(), fakerms::stTimeout(),
                            fakerms::stTimeout()}, 0, 0},
        {"30 s: pings at 0, 20, 40 s", 30000000, {fakerms::stTimeout(), fakerms::stTimeout(), fakerms::stTimeout(),
                                                   fakerms::stTimeout(), fakerms::stTimeout()}, 0, 3},
        {"20 s: a ping every cycle", 20000000, {fakerms::stTimeout(), fakerms::stTimeout(), fakerms::stTimeout(),
                                                 fakerms::stTimeout(), fakerms::stTimeout()}, 0, 6},
        // A subscription that holds the worker 25 s: tops at 0, 25 and 35 s,
        // nothing in between although five pings fell due.
        {"held by a register call", 10000000, {fakerms::stTimeout(15000), fakerms::stTimeout()}, 0, 3},
        // A sender that runs 25 s of its 30 s limit: pings at 5, 10, 15 and
        // 20 s while it is waited for, besides the tops at 0 and 25 s.
        {"waiting for the sender", 10000000, {fakerms::stDeliver({{1, 9}})}, 25000, 6},
    };
    for (const Case& stCase : astCases) {
        SCOPED_TRACE(stCase.pcName);
        fakerms::vReset();
        fakerms::vProgramsRunMs(stCase.llSenderRunMs);
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
        m_poWorker->m_vSetWatchdogPeriodUs(stCase.ullPeriodUs);
        stAddAlarm(0, "Hot", "{$1}>5", 0, 1);
        amtest::NotifyListener oListener(m_oDir.sFile("notify.sock"));
        ASSERT_TRUE(oListener.m_bReady());
        vRun(stCase.vecScript);
        EXPECT_EQ(stCase.iPings, iPings(oListener));
        if (stCase.llSenderRunMs > 0) {
            EXPECT_EQ(1u, fakerms::vecSends().size());
        }
    }
}

}  // namespace
