// Reload on the real processes (register service, daemon, recording
// sender, private paths): SIGHUP while alarms are mid-episode, in a hold,
// changed and removed; a configuration that cannot run; the service
// manager's notifications around a reload; alarmctl reload.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "NotifyListener.h"
#include "test_faults_rig.h"

namespace amfault {
namespace {

class ReloadRig : public FaultRig {
protected:
    const StoreRecord* pstRecord(const std::vector<StoreRecord>& vecStore, const std::string& strName) const
    {
        for (const StoreRecord& stRecord : vecStore) {
            if (stRecord.strName == strName) {
                return &stRecord;
            }
        }
        return nullptr;
    }

};

int64_t llMonotonicUs()
{
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

// Hot is mid-episode (sent once of 3, a repeat a minute later), Held is in
// its 3 s hold, Chg and Gone have sent. The reload keeps Hot (new phone) and
// Held (now third), changes Chg's condition, drops Gone and adds Late first,
// with the same hold, on a register nobody watched.
TEST_F(ReloadRig, SighupKeepsRunningAlarmsAndStartsTheRestAfresh)
{
    amtest::NotifyListener oListener(m_oDir.sFile("notify.sock"));
    ASSERT_TRUE(oListener.m_bReady());
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;1;3;Hot;5550001;0", "Held;1;h;{$2}>0;0;1;Held;5550002;0",
                  "Chg;1;c;{$3}>5;0;1;Chg;5550003;0", "Gone;1;g;{$4}>5;0;1;Gone;5550004;0"},
                 "alarm2.hold=3\n");
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60", "3=9", "4=9"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"NOTIFY_SOCKET=" + m_oDir.sFile("notify.sock")}));
    ASSERT_EQ("READY=1", oListener.m_strNext(20000));
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"2=1"}));  // Held's hold begins
    ASSERT_NO_FATAL_FAILURE(vSet({"5=1"}));

    vWriteConfig({"Late;1;l;{$5}>0;0;1;Late;5550005;0", "Hot;1;t;{$1}>50;1;3;Hot;5550009;0",
                  "Held;1;h;{$2}>0;0;1;Held;5550002;0", "Chg;1;c;{$3}>6;0;1;Chg;5550003;0"},
                 "alarm1.hold=3\nalarm3.hold=3\n");
    const int64_t llBeforeUs = llMonotonicUs();
    ASSERT_TRUE(m_poDaemon->bSignal(SIGHUP));
    ASSERT_TRUE(bWaitLog("reload: alarms added 1, removed 1, changed 1, kept 2; 4 registers watched")) << sLog();
    // The service manager hears of the reload with the time it began, then
    // that it is done.
    const std::string strReloading = oListener.m_strNext(20000);
    ASSERT_EQ(strReloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << strReloading;
    const int64_t llStampUs = atoll(strReloading.c_str() + strlen("RELOADING=1\nMONOTONIC_USEC="));
    EXPECT_GE(llStampUs, llBeforeUs);
    EXPECT_LE(llStampUs, llMonotonicUs());
    EXPECT_EQ("READY=1", oListener.m_strNext(20000));

    // Chg sends again at once (it starts afresh); Held's hold ends where it
    // would have without the reload, before Late's, which began at the
    // reload (had Held's begun again, Late, attached first, would go first).
    ASSERT_TRUE(bWaitSent(6)) << sLog();
    const std::vector<std::string> vecExpected{"AT+ALARMSMS 5550001 Hot",  "AT+ALARMSMS 5550003 Chg",
                                              "AT+ALARMSMS 5550004 Gone", "AT+ALARMSMS 5550003 Chg",
                                              "AT+ALARMSMS 5550002 Held", "AT+ALARMSMS 5550005 Late"};
    EXPECT_EQ(vecSent(), vecExpected) << sLog();

    // The store holds the new set; Hot keeps its count (a count lost would be
    // 0), Gone is gone, Chg holds its new condition. Late's send is counted
    // once its sender has returned.
    ASSERT_TRUE(bWaitStore([this](const std::vector<StoreRecord>& v) {
        const StoreRecord* pstLate = pstRecord(v, "Late");
        return pstLate != nullptr && pstLate->uiSentTimes == 1;
    })) << sLog();
    const std::vector<StoreRecord> vecStore = this->vecStore();
    EXPECT_EQ(vecStore.size(), 4u);
    EXPECT_EQ(pstRecord(vecStore, "Gone"), nullptr);
    for (const char* pcName : {"Hot", "Held", "Chg", "Late"}) {
        const StoreRecord* pstGot = pstRecord(vecStore, pcName);
        ASSERT_NE(pstGot, nullptr) << pcName;
        EXPECT_EQ(pstGot->uiSentTimes, 1u) << pcName;
    }
    EXPECT_EQ(pstRecord(vecStore, "Chg")->strCondition, "{$3}>6");
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent().size(), 6u);  // Hot sent nothing more
}

// A configuration that cannot run leaves everything running as it was: one
// error line each time, and the old alarm still sends on a change.
TEST_F(ReloadRig, ConfigurationThatCannotRunKeepsTheRunningSet)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    // Sent on each true change (up to 3), repeated only after an hour.
    vWriteConfig({"Hot;1;t;{$1}>50;60;3;Hot;5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(1)) << sLog();

    vWriteConfig({"Hot;1;t;{$1}>>50;60;3;Hot;5550001;0"});
    ASSERT_TRUE(m_poDaemon->bSignal(SIGHUP));
    ASSERT_TRUE(bWaitLog("reload: no alarm event of the configuration loaded, the running alarms are kept")) << sLog();
    ASSERT_EQ(unlink(sConfig().c_str()), 0);
    ASSERT_TRUE(m_poDaemon->bSignal(SIGHUP));
    ASSERT_TRUE(bWaitLog("the running alarms are kept", 2)) << sLog();
    EXPECT_NE(sLog().find("reload: configuration file " + sConfig() + ": No such file or directory"),
              std::string::npos)
        << sLog();

    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"1=61"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(amtest::uCount(sLog(), "the running alarms are kept"), 2u) << sLog();
    EXPECT_EQ(amtest::uCount(sLog(), "reload: alarms added"), 0u) << sLog();
    const std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 1u);
    EXPECT_EQ(vecStore[0].uiSentTimes, 2u);
}

// alarmctl reload signals the daemon that holds the one-daemon lock, and
// only it: without one (none ever ran, or it has ended) it says so.
TEST_F(ReloadRig, AlarmctlReloadFindsTheDaemonThroughItsLock)
{
    const CtlResult stNone = stCtl({"reload"});
    EXPECT_EQ(stNone.iExit, 1);
    EXPECT_NE(stNone.strErr.find("alarmctl: no alarm_manager holds the one-daemon lock"), std::string::npos)
        << stNone.strErr;
    EXPECT_EQ(stCtl({"reload", "now"}).iExit, 2);

    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;0;3;Hot;5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    const CtlResult stRunning = stCtl({"reload"});
    EXPECT_EQ(stRunning.iExit, 0) << stRunning.strErr;
    EXPECT_EQ(stRunning.strOut, "alarmctl: alarm_manager (pid " + std::to_string(m_poDaemon->iPid()) +
                                    ") reloads its configuration\n");
    EXPECT_TRUE(bWaitLog("reload: alarms added 0, removed 0, changed 0, kept 1; 1 registers watched")) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    const CtlResult stEnded = stCtl({"reload"});
    EXPECT_EQ(stEnded.iExit, 1);
    EXPECT_NE(stEnded.strErr.find("no alarm_manager holds the one-daemon lock"), std::string::npos) << stEnded.strErr;
}

}  // namespace
}  // namespace amfault
