// The daemon as a process once its worker runs: the manual-exit loop, signals
// while waiting, and no busy loop at end of input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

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
    m_oRig.vStart({"-e"}, true);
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
        vecRigs.back()->vStart({"-e"}, true);
        ASSERT_TRUE(vecRigs.back()->oChild().bWriteStdin(pcInput));
        vecRigs.back()->oChild().vCloseStdin();  // end of input as well
    }
    // Each reads its input and meets its end within moments; a loop that
    // spun from then on would show in the next half second.
    std::vector<long> vecTicksBefore;
    for (size_t i = 0; i < vecInputs.size(); ++i) {
        EXPECT_TRUE(vecRigs[i]->oChild().bRunning()) << vecInputs[i];
        vecTicksBefore.push_back(amtest::lCpuTicks(vecRigs[i]->oChild().iPid()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (size_t i = 0; i < vecInputs.size(); ++i) {
        amtest::ChildProcess& oChild = vecRigs[i]->oChild();
        // At end of input the loop pauses between attempts; a spin would use
        // about half a second of CPU time here.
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
            m_oRig.vStart(bManualExit ? std::vector<std::string>{"-e"} : std::vector<std::string>{}, bManualExit);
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

}  // namespace
