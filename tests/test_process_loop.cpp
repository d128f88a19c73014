// The daemon as a process once its worker runs: the manual-exit loop, signals
// while waiting, and no busy loop at end of input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <fstream>
#include <thread>

#include "TestSupport.h"

namespace {

const char* const kStarted = "\n starting alarm manager... \n\n alarm manager startted \n";
const char* const kStopLines = "\n stopping alarm manager... \n\n alarm manager stopped \n";

// CPU time (user + system, in clock ticks) a process has used so far.
long lCpuTicks(pid_t iPid)
{
    std::ifstream oStat("/proc/" + std::to_string(iPid) + "/stat");
    std::string strStat((std::istreambuf_iterator<char>(oStat)), std::istreambuf_iterator<char>());
    std::istringstream oFields(strStat.substr(strStat.rfind(')') + 2));
    std::string strField;
    long lUser = 0;
    long lSystem = 0;
    for (int i = 3; i <= 15 && oFields >> strField; ++i) {
        if (i == 14) {
            lUser = std::stol(strField);
        } else if (i == 15) {
            lSystem = std::stol(strField);
        }
    }
    return lUser + lSystem;
}

class RunningDaemon : public testing::Test {
protected:
    void SetUp() override
    {
        amtest::vWriteFile(m_oDir.sFile("am.conf"),
                           "alarm_sms_sender_type=1\nalarminfo=1\nalarm1=A;1;d;{$1}>5;1;1;msg;5550100;0\n");
    }
    // Starts the daemon (no register service is running: the worker keeps
    // retrying its first read) and waits until it is in its main loop.
    void vStart(amtest::ChildProcess& oChild, const std::vector<std::string>& vecArgs, bool bPipeStdin)
    {
        std::vector<std::string> vecArgv{amtest::sBinPath("alarm_manager")};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        std::vector<std::string> vecEnv{"ALARM_MANAGER_CONFIG=" + m_oDir.sFile("am.conf"),
                                        "ALARM_MANAGER_START_DELAY_MS=0",
                                        "ALARM_MANAGER_SHM_KEY=" + std::to_string(m_iShmKey),
                                        "RMS_SOCKET=" + m_oDir.sFile("no-service.sock"),
                                        "ALARM_MANAGER_SENDER=/bin/true", "ALARM_MANAGER_LOG_LEVEL=4"};
        ASSERT_TRUE(oChild.bStart(vecArgv, vecEnv, sOut(), sErr(), bPipeStdin));
        ASSERT_TRUE(amtest::bWaitForText(sOut(), "alarm manager startted", 10000)) << amtest::sReadFile(sErr());
    }
    std::string sOut() { return m_oDir.sFile("out"); }
    std::string sErr() { return m_oDir.sFile("err"); }
    amtest::TempDir m_oDir;
    amtest::ShmKey m_oShmKey;
    int m_iShmKey = m_oShmKey.iKey();
};

TEST_F(RunningDaemon, StopLineEndsManualExitLoop)
{
    amtest::ChildProcess oChild;
    vStart(oChild, {"-e"}, true);
    ASSERT_TRUE(oChild.bWriteStdin("hello\nstop\n"));
    int iStatus = 0;
    ASSERT_TRUE(oChild.bWait(5000, iStatus));
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_EQ(amtest::sReadFile(sOut()), std::string(kStarted) + kStopLines);
    EXPECT_NE(amtest::sReadFile(sErr()).find("[EDebug] ALARM_MANAGER alarm_manager.cpp:"), std::string::npos);
    EXPECT_NE(amtest::sReadFile(sErr()).find("receive stop command\n"), std::string::npos);
}

TEST_F(RunningDaemon, OtherLinesDoNotStop)
{
    const std::vector<const char*> vecInputs = {"stop \n", "STOP\n", "stop", " stop\n", "stopp\n"};
    // One daemon per input, all at once.
    std::vector<std::unique_ptr<amtest::ChildProcess> > vecChildren;
    for (const char* pcInput : vecInputs) {
        vecChildren.emplace_back(new amtest::ChildProcess());
        vStart(*vecChildren.back(), {"-e"}, true);
        ASSERT_TRUE(vecChildren.back()->bWriteStdin(pcInput));
        vecChildren.back()->vCloseStdin();  // end of input as well
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<long> vecTicksBefore;
    for (size_t i = 0; i < vecInputs.size(); ++i) {
        EXPECT_TRUE(vecChildren[i]->bRunning()) << vecInputs[i];
        vecTicksBefore.push_back(lCpuTicks(vecChildren[i]->iPid()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (size_t i = 0; i < vecInputs.size(); ++i) {
        amtest::ChildProcess& oChild = *vecChildren[i];
        // At end of input the loop pauses between attempts; a spin would use
        // about a whole second of CPU time here.
        EXPECT_LT(lCpuTicks(oChild.iPid()) - vecTicksBefore[i], sysconf(_SC_CLK_TCK) / 5) << vecInputs[i];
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
            amtest::ChildProcess oChild;
            vStart(oChild, bManualExit ? std::vector<std::string>{"-e"} : std::vector<std::string>{}, bManualExit);
            ASSERT_TRUE(oChild.bSignal(iSignal));
            int iStatus = 0;
            ASSERT_TRUE(oChild.bWait(5000, iStatus)) << "signal " << iSignal;
            ASSERT_TRUE(WIFEXITED(iStatus));
            EXPECT_EQ(WEXITSTATUS(iStatus), 0);
            EXPECT_EQ(amtest::sReadFile(sOut()), std::string(kStarted) + kStopLines + "alarm catch signal " +
                                                     std::to_string(iSignal) + "\n" + kStopLines);
        }
    }
}

}  // namespace
