// The register service fails under a running daemon: killed and started
// again, or stopped (not answering) for a while. The daemon keeps running
// without spinning and its alarms resume.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_faults_rig.h"

namespace amfault {
namespace {

// A core spinning through an outage uses about 100 ticks a second; the
// daemon may use a fifth of that.
long lTicksLimit(long lOutageMs)
{
    return lOutageMs / 50;
}

class ServiceFault : public FaultRig {
protected:
    void SetUp() override
    {
        FaultRig::SetUp();
        vWriteConfig({"Hot;1;t;{$1}>50;0;1;Hot {$1};5550001;0", "Door;1;t;{$2};0;0;Door {$2};5550002;0"});
    }

    // Over an outage that lasts until the daemon's log holds strTold and
    // iAfterMs beyond, the daemon uses less than a fifth of a core.
    void vQuietDuringOutage(const std::string& strTold, int iAfterMs)
    {
        const auto tStart = std::chrono::steady_clock::now();
        const long lBefore = lCpuTicks(m_poDaemon->iPid());
        EXPECT_TRUE(bWaitLog(strTold)) << sLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(iAfterMs));
        const long lAfter = lCpuTicks(m_poDaemon->iPid());
        const long lSpanMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count());
        EXPECT_TRUE(m_poDaemon->bRunning());
        EXPECT_LT(lAfter - lBefore, lTicksLimit(lSpanMs)) << lSpanMs << " ms";
    }
};

TEST_F(ServiceFault, KilledAndRestartedWhileDaemonRuns)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();

    ASSERT_TRUE(m_poService->bSignal(SIGKILL));
    int iStatus = 0;
    ASSERT_TRUE(m_poService->bWait(10000, iStatus));
    // A few wait limits of reconnecting to nothing.
    vQuietDuringOutage("register service unreachable: ", 500);

    // The new service starts with every register at 0, which nobody has
    // set: nothing changed for the daemon, Hot's episode goes on. It ends,
    // and the next one is sent, only when the registers are written (Door's
    // SMS shows that the daemon has seen the end).
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=40", "2=4"}));
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"1=70"}));
    ASSERT_TRUE(bWaitSent(4)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot 60", "AT+ALARMSMS 5550002 Door 1",
                                                   "AT+ALARMSMS 5550002 Door 4", "AT+ALARMSMS 5550001 Hot 70"}));
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 2u);
    EXPECT_EQ(vecStore[0].uiSentTimes, 1u);  // Hot: second episode, one send
    EXPECT_EQ(vecStore[1].uiSentTimes, 2u);  // Door: every change
    // The outage is told once when it starts, with its cause, and once when
    // it ends; nothing per retry.
    const std::string strLog = sLog();
    EXPECT_EQ(amtest::uCount(strLog, "register service unreachable: "), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "[EError] ALARM_MANAGER CWorkThreadCycle.cpp:"), 1u) << strLog;
    // Its cause is the subscription the kill cut, or the reconnection the
    // dead socket refused, whichever the daemon met last before it looked.
    EXPECT_EQ(amtest::uCount(strLog, "unreachable: connect " + sSocket() + ": Connection refused") +
                  amtest::uCount(strLog, "unreachable: no valid delivery from " + sSocket()),
              1u)
        << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "[EInfo] ALARM_MANAGER CWorkThreadCycle.cpp:"), 2u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "register service answers again"), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "register service restarted: "), 1u) << strLog;
}

// Repeats made while the service is gone show what the daemon last saw of a
// register it watches and "?" for one it does not: never an invented 0.
TEST_F(ServiceFault, RepeatsDuringOutageShowLastKnownValues)
{
    vWriteConfig({"Tank;1;t;{$1}>50;0;3;Tank {$1} aux {$9};5550001;0"});
    // The first send marks its start and waits until the test releases it:
    // the service goes while it runs, before any repeat.
    vWriteSender(sHeldSender(sRecordLine()));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vSet({"9=5"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_TRUE(bWaitSenderHeld()) << sLog();
    ASSERT_TRUE(m_poService->bSignal(SIGKILL));
    int iStatus = 0;
    ASSERT_TRUE(m_poService->bWait(10000, iStatus));
    vReleaseSender();
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Tank 60 aux 5",
                                                   "AT+ALARMSMS 5550001 Tank 60 aux ?",
                                                   "AT+ALARMSMS 5550001 Tank 60 aux ?"}));
}

TEST_F(ServiceFault, StopsAnsweringThenComesBack)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitSent(1)) << sLog();

    // Stopped, the service still accepts connections but answers nothing:
    // every request of the daemon runs into its time limit.
    ASSERT_TRUE(m_poService->bSignal(SIGSTOP));
    // Until the daemon tells the outage: a subscription's wait plus its
    // reply grace (2.1 s) ran out, so it is no longer just a slow answer.
    vQuietDuringOutage("register service unreachable: no ", 300);
    ASSERT_TRUE(m_poService->bSignal(SIGCONT));

    ASSERT_NO_FATAL_FAILURE(vSet({"2=3"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"1=99"}));
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    const std::string strLog = sLog();
    EXPECT_EQ(amtest::uCount(strLog, "register service unreachable: no "), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "register service answers again"), 1u) << strLog;
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550002 Door 1", "AT+ALARMSMS 5550002 Door 3",
                                                   "AT+ALARMSMS 5550001 Hot 99"}));
}

}  // namespace
}  // namespace amfault
