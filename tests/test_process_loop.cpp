// The daemon as a process once its worker runs: the manual-exit loop, signals
// while waiting, and no busy loop at end of input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "DaemonRig.h"

namespace {

using amtest::kStartedLines;
using amtest::kStopLines;

// A rig with one alarm and no register service: the worker keeps retrying
// its first read.
class LoopRig : public amtest::DaemonRig {
public:
    LoopRig() { vWriteConfig({"A;1;d;{$1}>5;1;1;msg;5550100;0"}); }

    // Starts the daemon and waits until it is in its main loop.
    void vStart(const std::vector<std::string>& vecArgs, bool bPipeStdin)
    {
        amtest::DaemonStart stStart;
        stStart.vecArgs = vecArgs;
        stStart.bPipeStdin = bPipeStdin;
        std::string strWhy;
        ASSERT_TRUE(bStartDaemon(stStart, strWhy)) << strWhy;
    }
    amtest::ChildProcess& oChild() { return *m_poDaemon; }
};

class RunningDaemon : public testing::Test {
protected:
    LoopRig m_oRig;
};

TEST_F(RunningDaemon, StopLineEndsManualExitLoop)
{
    ASSERT_NO_FATAL_FAILURE(m_oRig.vStart({"-e"}, true));
    amtest::ChildProcess& oChild = m_oRig.oChild();
    ASSERT_TRUE(oChild.bWriteStdin("hello\nstop\n"));
    int iStatus = 0;
    ASSERT_TRUE(oChild.bWait(5000, iStatus));
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_EQ(amtest::sReadFile(m_oRig.sOut()), std::string(kStartedLines) + kStopLines);
    EXPECT_NE(m_oRig.sLog().find("[EDebug] ALARM_MANAGER alarm_manager.cpp:"), std::string::npos);
    EXPECT_NE(m_oRig.sLog().find("receive stop command\n"), std::string::npos);
}

TEST_F(RunningDaemon, OtherLinesDoNotStop)
{
    const std::vector<const char*> vecInputs = {"stop \n", "STOP\n", "stop", " stop\n", "stopp\n"};
    // One daemon per input, all at once, each on its own paths.
    std::vector<std::unique_ptr<LoopRig> > vecRigs;
    for (const char* pcInput : vecInputs) {
        vecRigs.emplace_back(new LoopRig());
        ASSERT_NO_FATAL_FAILURE(vecRigs.back()->vStart({"-e"}, true));
        ASSERT_TRUE(vecRigs.back()->oChild().bWriteStdin(pcInput));
        vecRigs.back()->oChild().vCloseStdin();  // end of input as well
    }
    // Each reads its input and meets its end within moments. From then on
    // every turn of the loop waits (a pause of 100 ms); a loop that spun
    // would wait no more, and its CPU time would show over the turns.
    std::vector<long> vecTicksBefore;
    std::vector<long> vecWaitsBefore;
    for (size_t i = 0; i < vecInputs.size(); ++i) {
        EXPECT_TRUE(vecRigs[i]->oChild().bRunning()) << vecInputs[i];
        vecTicksBefore.push_back(amtest::lCpuTicks(vecRigs[i]->oChild().iPid()));
        vecWaitsBefore.push_back(amtest::lMainThreadWaits(vecRigs[i]->oChild().iPid()));
    }
    // Five turns of each loop (about half a second) by the daemons' own
    // waits; a spin would use about as much CPU time.
    EXPECT_TRUE(amtest::bWaitUntil(
        [&] {
            for (size_t i = 0; i < vecRigs.size(); ++i) {
                if (amtest::lMainThreadWaits(vecRigs[i]->oChild().iPid()) < vecWaitsBefore[i] + 5) {
                    return false;
                }
            }
            return true;
        },
        20000))
        << "a loop stopped waiting";
    for (size_t i = 0; i < vecInputs.size(); ++i) {
        amtest::ChildProcess& oChild = vecRigs[i]->oChild();
        EXPECT_LT(amtest::lCpuTicks(oChild.iPid()) - vecTicksBefore[i], sysconf(_SC_CLK_TCK) / 10) << vecInputs[i];
        ASSERT_TRUE(oChild.bSignal(SIGTERM));
        int iStatus = 0;
        ASSERT_TRUE(oChild.bWait(5000, iStatus));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << vecInputs[i];
    }
}

TEST_F(RunningDaemon, SignalsRunTheStopSequence)
{
    for (bool bManualExit : {false, true}) {
        for (int iSignal : {SIGTERM, SIGINT}) {
            ASSERT_NO_FATAL_FAILURE(
                m_oRig.vStart(bManualExit ? std::vector<std::string>{"-e"} : std::vector<std::string>{}, bManualExit));
            amtest::ChildProcess& oChild = m_oRig.oChild();
            ASSERT_TRUE(oChild.bSignal(iSignal));
            int iStatus = 0;
            ASSERT_TRUE(oChild.bWait(5000, iStatus)) << "signal " << iSignal;
            ASSERT_TRUE(WIFEXITED(iStatus));
            EXPECT_EQ(WEXITSTATUS(iStatus), 0);
            EXPECT_EQ(amtest::sReadFile(m_oRig.sOut()), std::string(kStartedLines) + kStopLines +
                                                            "alarm catch signal " + std::to_string(iSignal) + "\n" +
                                                            kStopLines);
        }
    }
}

// One daemon per store: a second one on the same key refuses at once (before
// its start-up delay) with one error line naming the first, which runs on
// undisturbed; the kernel gives the lock back however the first ends.
TEST_F(RunningDaemon, SecondDaemonOnTheSameStoreIsRefused)
{
    char szKey[16];
    snprintf(szKey, sizeof(szKey), "0x%08X", static_cast<unsigned int>(m_oRig.m_iShmKey));
    for (int iEnd : {SIGTERM, SIGKILL}) {
        ASSERT_NO_FATAL_FAILURE(m_oRig.vStart({}, false));
        amtest::ChildProcess& oFirst = m_oRig.oChild();
        const std::string strOut = m_oRig.m_oDir.sFile("second.out");
        const std::string strErr = m_oRig.m_oDir.sFile("second.err");
        int iStatus = amtest::iRunProgram({amtest::sBinPath("alarm_manager")},
                                          m_oRig.vecDaemonEnv({"ALARM_MANAGER_START_DELAY_MS=600000"}), strOut, strErr);
        ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;
        EXPECT_EQ(WEXITSTATUS(iStatus), 1);
        EXPECT_EQ(amtest::sReadFile(strOut), kStopLines);
        const std::string strLine = "another alarm_manager (pid " + std::to_string(oFirst.iPid()) +
                                    ") runs on the trigger store " + szKey + ", not started\n";
        EXPECT_EQ(amtest::vecLines(amtest::sReadFile(strErr)).size(), 1u) << amtest::sReadFile(strErr);
        EXPECT_EQ(amtest::uCount(amtest::sReadFile(strErr), "[EError] ALARM_MANAGER alarm_manager.cpp:"), 1u);
        EXPECT_EQ(amtest::uCount(amtest::sReadFile(strErr), strLine), 1u) << amtest::sReadFile(strErr);

        EXPECT_TRUE(oFirst.bRunning());
        ASSERT_TRUE(oFirst.bSignal(iEnd));
        ASSERT_TRUE(oFirst.bWait(5000, iStatus));
        if (iEnd == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
            EXPECT_EQ(amtest::sReadFile(m_oRig.sOut()),
                      std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
        }
    }
    // Killed with SIGKILL, the last one left the lock free.
    ASSERT_NO_FATAL_FAILURE(m_oRig.vStart({}, false));
    EXPECT_TRUE(m_oRig.oChild().bRunning());
}

}  // namespace
