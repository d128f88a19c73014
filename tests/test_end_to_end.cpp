// The whole job on the host platform: the register service, its CLI, the
// daemon and a recording sender, all on private paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include "TestSupport.h"

namespace {

const char* const kStarted = "\n starting alarm manager... \n\n alarm manager startted \n";
const char* const kStopLines = "\n stopping alarm manager... \n\n alarm manager stopped \n";

class EndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        amtest::vWriteFile(m_oDir.sFile("sender.sh"),
                           "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + sSentLog() + "'\n", 0755);
    }

    void TearDown() override
    {
        m_poDaemon.reset();
        if (m_poService) {
            m_poService->vTerminate();  // a clean stop: its memcheck run ends with a summary
        }
        m_poService.reset();
    }

    std::string sSocket() { return m_oDir.sFile("rms.sock"); }
    std::string sSentLog() { return m_oDir.sFile("sent.log"); }
    std::string sOut() { return m_oDir.sFile("daemon.out"); }
    std::string sErr() { return m_oDir.sFile("daemon.err"); }

    void vStartService()
    {
        m_poService.reset(new amtest::ChildProcess());
        ASSERT_TRUE(m_poService->bStart({amtest::sBinPath("rmsd")}, {"RMS_SOCKET=" + sSocket()},
                                        m_oDir.sFile("rmsd.out"), m_oDir.sFile("rmsd.err")));
        for (int i = 0; i < 500; ++i) {
            struct stat stInfo;
            if (stat(sSocket().c_str(), &stInfo) == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "rmsd did not come up: " << amtest::sReadFile(m_oDir.sFile("rmsd.err"));
    }

    void vSet(const std::vector<std::string>& vecPairs)
    {
        std::vector<std::string> vecArgv{amtest::sBinPath("rmsctl"), "set"};
        vecArgv.insert(vecArgv.end(), vecPairs.begin(), vecPairs.end());
        int iStatus = amtest::iRunProgram(vecArgv, {"RMS_SOCKET=" + sSocket()}, m_oDir.sFile("ctl.out"),
                                          m_oDir.sFile("ctl.err"));
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << amtest::sReadFile(m_oDir.sFile("ctl.err"));
    }

    void vWriteConfig(const std::vector<std::string>& vecRecords)
    {
        std::string strConfig = "alarm_sms_sender_type=1\nalarminfo=" + std::to_string(vecRecords.size()) + "\n";
        for (size_t i = 0; i < vecRecords.size(); ++i) {
            strConfig += "alarm" + std::to_string(i + 1) + "=" + vecRecords[i] + "\n";
        }
        amtest::vWriteFile(m_oDir.sFile("am.conf"), strConfig);
    }

    void vStartDaemon(int iWaitMs = 200)
    {
        m_poDaemon.reset(new amtest::ChildProcess());
        std::vector<std::string> vecEnv{"ALARM_MANAGER_CONFIG=" + m_oDir.sFile("am.conf"),
                                        "ALARM_MANAGER_START_DELAY_MS=0",
                                        "ALARM_MANAGER_SHM_KEY=" + std::to_string(m_iShmKey),
                                        "RMS_SOCKET=" + sSocket(),
                                        "RMS_WAIT_MS=" + std::to_string(iWaitMs),
                                        "ALARM_MANAGER_SENDER=" + m_oDir.sFile("sender.sh"),
                                        "ALARM_MANAGER_LOG_LEVEL=5"};
        ASSERT_TRUE(m_poDaemon->bStart({amtest::sBinPath("alarm_manager")}, vecEnv, sOut(), sErr()));
        ASSERT_TRUE(amtest::bWaitForText(sOut(), "alarm manager startted", 10000)) << amtest::sReadFile(sErr());
    }

    void vStopDaemon()
    {
        ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
        int iStatus = 0;
        ASSERT_TRUE(m_poDaemon->bWait(15000, iStatus));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        EXPECT_EQ(amtest::sReadFile(sOut()),
                  std::string(kStarted) + kStopLines + "alarm catch signal 15\n" + kStopLines);
    }

    std::vector<std::string> vecSent() { return amtest::vecLines(amtest::sReadFile(sSentLog())); }

    // Waits until at least uCount messages were sent.
    bool bWaitSent(size_t uCount, int iTimeoutMs = 10000)
    {
        for (int iWaited = 0; iWaited < iTimeoutMs; iWaited += 10) {
            if (vecSent().size() >= uCount) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    amtest::TempDir m_oDir;
    amtest::ShmKey m_oShmKey;
    int m_iShmKey = m_oShmKey.iKey();
    std::unique_ptr<amtest::ChildProcess> m_poService;
    std::unique_ptr<amtest::ChildProcess> m_poDaemon;
};

TEST_F(EndToEnd, CompoundAndChangeAlarms)
{
    vStartService();
    vWriteConfig({"Hot;1;temperature;{$1}>50;1;2;Hot {$1};5550001;0",
                  "Door;1;door contact;{$2};0;0;Door {$2};5550002;0"});
    vSet({"1=60", "2=1"});
    vStartDaemon(5000);
    // Already true at start: sent in the first cycle; the change alarm is not.
    ASSERT_TRUE(bWaitSent(1));
    vSet({"2=0"});
    ASSERT_TRUE(bWaitSent(2));
    vSet({"2=5"});
    ASSERT_TRUE(bWaitSent(3));
    vSet({"1=70"});  // still true, second of two sends
    ASSERT_TRUE(bWaitSent(4));
    vSet({"1=80"});  // limit reached: nothing
    vSet({"2=7"});
    ASSERT_TRUE(bWaitSent(5));
    vSet({"1=10", "2=8"});  // false: the episode ends
    ASSERT_TRUE(bWaitSent(6));
    vSet({"1=55"});
    ASSERT_TRUE(bWaitSent(7));
    vStopDaemon();
    EXPECT_EQ(vecSent(), (std::vector<std::string>{
                             "AT+ALARMSMS 5550001 Hot 60", "AT+ALARMSMS 5550002 Door 0", "AT+ALARMSMS 5550002 Door 5",
                             "AT+ALARMSMS 5550001 Hot 70", "AT+ALARMSMS 5550002 Door 7", "AT+ALARMSMS 5550002 Door 8",
                             "AT+ALARMSMS 5550001 Hot 55"}));
}

TEST_F(EndToEnd, RepeatsFollowLimitAndInterval)
{
    vStartService();
    vWriteConfig({"Hot;1;t;{$1}>50;0;3;Hot;5550001;0", "Cold;1;t;{$1}<10;1;3;Cold;5550002;0"});
    vSet({"1=60"});
    vStartDaemon(200);
    ASSERT_TRUE(bWaitSent(3));
    // Interval 0: the second and third sends come with the next waits that
    // run out; then the limit of 3 holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    vStopDaemon();
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot", "AT+ALARMSMS 5550001 Hot",
                                                   "AT+ALARMSMS 5550001 Hot"}));
}

TEST_F(EndToEnd, RestartContinuesFromTriggerStore)
{
    vStartService();
    vWriteConfig({"Hot;1;t;{$1}>50;60;2;Hot;5550001;0", "Door;1;t;{$2};60;1;Door;5550002;0"});
    vSet({"1=60"});
    vStartDaemon();
    ASSERT_TRUE(bWaitSent(1));
    vSet({"2=1"});
    ASSERT_TRUE(bWaitSent(2));
    vStopDaemon();

    // Restored Hot count 1 of 2: true again at start, one more send. Door has
    // used its single send, also after the restart.
    vStartDaemon();
    ASSERT_TRUE(bWaitSent(3));
    vSet({"2=2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    vStopDaemon();
    std::string strErr = amtest::sReadFile(sErr());
    EXPECT_NE(strErr.find("Alarm Share memory exist\n"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("Load Exist alarm trigger Hot : {$1}>50, 1\n"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("Load Exist alarm trigger Door : {$2}, 1\n"), std::string::npos) << strErr;

    vStartDaemon();  // Hot has used both sends now
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    vStopDaemon();
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot", "AT+ALARMSMS 5550002 Door",
                                                   "AT+ALARMSMS 5550001 Hot"}));
}

TEST_F(EndToEnd, ServiceDownAtStartComingUpLater)
{
    vWriteConfig({"Hot;1;t;{$1}>50;1;1;Hot {$1};5550001;0"});
    vStartDaemon();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(m_poDaemon->bRunning());
    vStartService();
    vSet({"1=99"});
    ASSERT_TRUE(bWaitSent(1, 15000)) << amtest::sReadFile(sErr());
    vStopDaemon();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Hot 99"});
}

TEST_F(EndToEnd, StopDuringSubscriptionWait)
{
    vStartService();
    vWriteConfig({"Hot;1;t;{$1}>50;1;1;Hot;5550001;0"});
    vStartDaemon(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker now waits for changes
    vStopDaemon();
    EXPECT_TRUE(vecSent().empty());
}

}  // namespace
