// SIGTERM at every stage of the daemon's life: during the start-up delay,
// during a subscription wait (with a service that answers and with one that stopped
// answering) and during a send. The daemon always ends by itself with
// status 0 and one stop sequence, and what it had sent is in the store.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "NotifyListener.h"
#include "test_faults_rig.h"

namespace amfault {
namespace {

const char* const kHot = "Hot;1;t;{$1}>50;1;1;Hot;5550001;0";

class SignalFault : public FaultRig {
protected:
    // The stop sequence has begun: its first line is out.
    bool bWaitForStopLine() { return amtest::bWaitForText(sOut(), "stopping alarm manager", 20000); }
};

TEST_F(SignalFault, DuringStartDelayTouchesNothing)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"ALARM_MANAGER_START_DELAY_MS=60000"}, false));
    ASSERT_TRUE(amtest::bWaitUntil([&] { return bInStartDelay(m_poDaemon->iPid()); }, 10000));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(10000, iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(amtest::sReadFile(sOut()), std::string(kStopLines) + "alarm catch signal 15\n" + kStopLines);
    EXPECT_FALSE(bSegmentExists());
    EXPECT_TRUE(vecSent().empty());
}

// A wall clock that steps back an hour during the start-up delay (an NTP or
// RTC correction at boot) stretches neither the delay nor anything after it.
TEST_F(SignalFault, WallClockStepBackDuringStartDelay)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    std::vector<std::string> vecEnv = amtest::vecPreloadEnv(AM_WALLCLOCK_STEP_LIB);
    vecEnv.insert(vecEnv.end(), {"WALLCLOCK_STEP_SECONDS=-3600", "WALLCLOCK_STEP_AFTER_MS=100",
                                 "ALARM_MANAGER_START_DELAY_MS=400"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon(vecEnv));  // waits at most 20 s for the worker
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    // The step did happen: the send is stamped an hour back.
    ASSERT_EQ(vecStore().size(), 1u);
    EXPECT_LE(vecStore()[0].ullLastSendTime + 3000, ullNow());
}

class WaitStop : public FaultRig, public testing::WithParamInterface<bool> {};

TEST_P(WaitStop, DuringSubscriptionWait)
{
    const bool bServiceFrozen = GetParam();
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    // The worker spends nearly all its time in subscriptions: once the send
    // is stored it goes back to waiting for changes, where the stop lands.
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_TRUE(bWaitStore([](const std::vector<StoreRecord>& v) { return v.size() == 1 && v[0].uiSentTimes == 1; }))
        << sLog();
    // One delivered change more (no send: the limit is spent) shows that the
    // worker has declared what it watches and runs its subscriptions: a
    // frozen service then holds one subscription (its wait and the client's
    // reply grace), not the declaration's longer request limit.
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"1=61"}));
    if (bServiceFrozen) {
        ASSERT_TRUE(m_poService->bSignal(SIGSTOP));
    }
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    // At most one wait limit plus the reply grace of the client.
    bool bEnded = m_poDaemon->bWait(30000, iStatus);
    if (bServiceFrozen) {
        m_poService->bSignal(SIGCONT);
    }
    ASSERT_TRUE(bEnded) << sLog();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 1u);
    EXPECT_EQ(vecStore[0].uiSentTimes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, WaitStop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& oInfo) {
                             return oInfo.param ? std::string("ServiceFrozen") : std::string("ServiceAnswering");
                         });

// Under a service manager: ready once the worker runs, watchdog pings from
// its cycles, and the stop said before the daemon ends.
TEST_F(SignalFault, ServiceManagerSeesReadyWatchdogAndStop)
{
    amtest::NotifyListener oListener(m_oDir.sFile("notify.sock"));
    ASSERT_TRUE(oListener.m_bReady());
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(
        vStartDaemon({"NOTIFY_SOCKET=" + m_oDir.sFile("notify.sock"), "WATCHDOG_USEC=400000"}));
    // The worker runs, and may ping, before the main thread says it is ready.
    std::string strFirst = oListener.m_strNext(20000);
    while (strFirst == "WATCHDOG=1") {
        strFirst = oListener.m_strNext(20000);
    }
    EXPECT_EQ("READY=1", strFirst);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ("WATCHDOG=1", oListener.m_strNext(20000)) << "ping " << i << "\n" << sLog();
    }
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    std::string strNext = oListener.m_strNext(0);
    while (strNext == "WATCHDOG=1") {
        strNext = oListener.m_strNext(0);
    }
    EXPECT_EQ("STOPPING=1", strNext);
    EXPECT_EQ("(none)", oListener.m_strNext(0));
}

// A stop does not wait out the subscription under way: with the daemon's
// real idle wait (10 s, RMS_WAIT_MS unset), the daemon still ends by itself
// well before that wait would, with its stop lines and nothing logged about
// the service.
TEST_F(SignalFault, StopInterruptsALongSubscription)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"RMS_WAIT_MS"}));
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    // The change is read by a subscription, which the worker then starts
    // again: the stop lands in that one, which would last 10 s.
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"1=61"}));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(7000, iStatus)) << "the stop waited for the subscription\n" << sLog();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
    EXPECT_EQ(std::string::npos, sLog().find("register service")) << sLog();
}

TEST_F(SignalFault, DuringSendFinishesTheSendAndKeepsIt)
{
    // The sender marks its start and goes on only once the test lets it.
    vWriteSender(sHeldSender(sRecordLine()));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    uint64_t ullBefore = ullNow();
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSenderHeld()) << sLog();
    // A second signal while the stop waits for the sender changes nothing.
    // The stop has begun once its first line is out (standard output is
    // line-buffered); it then waits for the held sender.
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    ASSERT_TRUE(amtest::bWaitForText(sOut(), "stopping alarm manager", 20000)) << amtest::sReadFile(sOut());
    ASSERT_TRUE(m_poDaemon->bSignal(SIGINT));
    vReleaseSender();
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(30000, iStatus)) << sLog();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Hot"});
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 1u);
    EXPECT_EQ(vecStore[0].uiSentTimes, 1u);
    EXPECT_GE(vecStore[0].ullLastSendTime, ullBefore);
    EXPECT_LE(vecStore[0].ullLastSendTime, ullNow());

    // Started again with the condition still true: its one send is used up.
    vWriteSender(sRecordLine());
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitLog("Load Exist alarm trigger Hot : {$1}>50, 1")) << sLog();
    // Two more deliveries with the condition still true: the first read and
    // the first change have been handled, without a send.
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"1=61"}));
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"1=62"}));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Hot"});
}

// Two stop signals at once: the first is reported. The daemon is held (the
// signals wait, pending, until it goes on) so that both reach it before its
// main thread looks; pending signals are delivered lowest number first, so
// SIGINT, sent first, is also handled first. A third signal while the stop
// waits for the held sender changes nothing either.
TEST_F(SignalFault, FirstOfTwoSignalsIsReported)
{
    vWriteSender(sHeldSender(sRecordLine()));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSenderHeld()) << sLog();
    ASSERT_TRUE(m_poDaemon->bSignal(SIGSTOP));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGINT));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGCONT));
    ASSERT_TRUE(bWaitForStopLine()) << amtest::sReadFile(sOut());
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    vReleaseSender();
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(30000, iStatus)) << sLog();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 2\n" + kStopLines);
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Hot"});
}

}  // namespace
}  // namespace amfault
