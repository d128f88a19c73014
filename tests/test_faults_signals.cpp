// SIGTERM at every stage of the daemon's life: during the start-up delay,
// during the set-up (the configuration store blocks it), during a
// subscription wait (with a service that answers and with one that stopped
// answering) and during a send. The daemon always ends by itself with
// status 0 and one stop sequence, and what it had sent is in the store.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "test_faults_rig.h"

namespace amfault {
namespace {

const char* const kHot = "Hot;1;t;{$1}>50;1;1;Hot;5550001;0";

class SignalFault : public FaultRig {};

// True once the process holds both ends of one pipe: the daemon makes its
// signal pipe right before it installs its signal handlers (a pipe that it
// inherited has one end only).
bool bHasPipePair(pid_t iPid)
{
    std::string strDir = "/proc/" + std::to_string(iPid) + "/fd";
    DIR* pstDir = opendir(strDir.c_str());
    if (pstDir == nullptr) {
        return false;
    }
    std::multiset<std::string> setPipes;
    for (struct dirent* pstEntry = readdir(pstDir); pstEntry != nullptr; pstEntry = readdir(pstDir)) {
        char szLink[256];
        ssize_t iLen = readlink((strDir + "/" + pstEntry->d_name).c_str(), szLink, sizeof(szLink) - 1);
        if (iLen > 5 && strncmp(szLink, "pipe:", 5) == 0) {
            setPipes.insert(std::string(szLink, static_cast<size_t>(iLen)));
        }
    }
    closedir(pstDir);
    for (const std::string& strPipe : setPipes) {
        if (setPipes.count(strPipe) >= 2) {
            return true;
        }
    }
    return false;
}

TEST_F(SignalFault, DuringStartDelayTouchesNothing)
{
    vStartService();
    vWriteConfig({kHot});
    vSet({"1=60"});
    vStartDaemon({"ALARM_MANAGER_START_DELAY_MS=60000"}, false);
    // A signal that came before the handlers would end the process at once.
    for (int i = 0; i < 2000 && !bHasPipePair(m_poDaemon->iPid()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(10000, iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(amtest::sReadFile(sOut()), std::string(kStopLines) + "alarm catch signal 15\n" + kStopLines);
    EXPECT_FALSE(bSegmentExists());
    EXPECT_TRUE(vecSent().empty());
}

// Serves a configuration through a FIFO: each open by the daemon gets the
// whole text. Opens are served one at a time on request, never blocking
// the test: a write-only open without a reader fails at once and is tried
// again. An open is served only once the reader holds a descriptor for
// it, and the next one only once that descriptor is closed again, so no
// text can go to the wrong open.
class FifoConfig {
public:
    FifoConfig(const std::string& strPath, const std::string& strText) : m_strPath(strPath), m_strText(strText)
    {
        m_bMade = mkfifo(strPath.c_str(), 0600) == 0;
    }
    ~FifoConfig() { vCloseHeld(); }
    bool bMade() const { return m_bMade; }

    // Waits for the daemon to open the file. With bServe, the text is
    // written and the file closed (the daemon reads it all); otherwise the
    // file is held open with nothing written, so that the daemon's read
    // blocks until vRelease.
    bool bNextOpen(pid_t iReader, bool bServe, int iTimeoutMs = 20000)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        auto bWaitHolds = [&](bool bHolds) {
            while (bReaderHoldsFifo(iReader) != bHolds) {
                if (std::chrono::steady_clock::now() >= tEnd) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return true;
        };
        // The previous open is closed, so a reader now is a new open.
        if (!bWaitHolds(false)) {
            return false;
        }
        int iFd = -1;
        while ((iFd = open(m_strPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || std::chrono::steady_clock::now() >= tEnd) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Its open has returned before anything is written.
        if (!bWaitHolds(true)) {
            close(iFd);
            return false;
        }
        if (!bServe) {
            m_iHeldFd = iFd;
            return true;
        }
        bool bOk = bWriteAll(iFd);
        close(iFd);
        return bOk;
    }

    // Writes the text on the held file and closes it.
    bool bRelease()
    {
        bool bOk = m_iHeldFd >= 0 && bWriteAll(m_iHeldFd);
        vCloseHeld();
        return bOk;
    }

private:
    bool bReaderHoldsFifo(pid_t iReader) const
    {
        std::string strDir = "/proc/" + std::to_string(iReader) + "/fd";
        DIR* pstDir = opendir(strDir.c_str());
        if (pstDir == nullptr) {
            return false;
        }
        bool bHolds = false;
        for (struct dirent* pstEntry = readdir(pstDir); pstEntry != nullptr && !bHolds; pstEntry = readdir(pstDir)) {
            char szLink[4096];
            ssize_t iLen = readlink((strDir + "/" + pstEntry->d_name).c_str(), szLink, sizeof(szLink) - 1);
            bHolds = iLen > 0 && std::string(szLink, static_cast<size_t>(iLen)) == m_strPath;
        }
        closedir(pstDir);
        return bHolds;
    }

    bool bWriteAll(int iFd)
    {
        // The reader may be slow to drain the pipe: wait for room.
        int iFlags = fcntl(iFd, F_GETFL);
        fcntl(iFd, F_SETFL, iFlags & ~O_NONBLOCK);
        return write(iFd, m_strText.data(), m_strText.size()) == static_cast<ssize_t>(m_strText.size());
    }
    void vCloseHeld()
    {
        if (m_iHeldFd >= 0) {
            close(m_iHeldFd);
            m_iHeldFd = -1;
        }
    }

    std::string m_strPath;
    std::string m_strText;
    bool m_bMade = false;
    int m_iHeldFd = -1;
};

TEST_F(SignalFault, DuringSetup)
{
    // No register service: the worker that starts after the set-up sends
    // nothing before the stop.
    const std::string strText = "alarm_sms_sender_type=1\nalarminfo=2\nalarm1=" + std::string(kHot) +
                                "\nalarm2=Door;1;t;{$2};0;0;Door;5550002;0\n";
    FifoConfig oFifo(sConfig(), strText);
    ASSERT_TRUE(oFifo.bMade());
    vStartDaemon({}, false);
    const pid_t iPid = m_poDaemon->iPid();
    ASSERT_TRUE(oFifo.bNextOpen(iPid, true));   // alarm_sms_sender_type
    ASSERT_TRUE(oFifo.bNextOpen(iPid, true));   // alarminfo
    ASSERT_TRUE(oFifo.bNextOpen(iPid, false));  // alarm1: the set-up now waits for its text
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(oFifo.bRelease());
    ASSERT_TRUE(oFifo.bNextOpen(iPid, true));  // alarm2
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(20000, iStatus)) << sLog() << amtest::sReadFile(sOut());
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    // The set-up is finished, then the recorded signal runs the stop.
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 2u);
    EXPECT_EQ(vecStore[0].strName, "Hot");
    EXPECT_EQ(vecStore[1].strName, "Door");
    EXPECT_TRUE(vecSent().empty());
}

class WaitStop : public FaultRig, public testing::WithParamInterface<bool> {};

TEST_P(WaitStop, DuringSubscriptionWait)
{
    const bool bServiceFrozen = GetParam();
    vStartService();
    vWriteConfig({kHot});
    vSet({"1=60"});
    // The daemon's own wait limit (10 s) for every subscription.
    vStartDaemon({"RMS_WAIT_MS="});
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker now waits for changes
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

TEST_F(SignalFault, DuringSendFinishesTheSendAndKeepsIt)
{
    vWriteSender("touch '" + m_oDir.sFile("sending") + "'\nsleep 2\n" + sRecordLine());
    vStartService();
    vWriteConfig({kHot});
    vSet({"1=60"});
    uint64_t ullBefore = ullNow();
    vStartDaemon();
    bool bSending = false;
    for (int i = 0; i < 2000 && !bSending; ++i) {
        bSending = access(m_oDir.sFile("sending").c_str(), F_OK) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(bSending) << sLog();
    // A second signal while the stop waits for the sender changes nothing.
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGINT));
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
    vStartDaemon();
    ASSERT_TRUE(bWaitLog("Load Exist alarm trigger Hot : {$1}>50, 1")) << sLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    vStopDaemon();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Hot"});
}

}  // namespace
}  // namespace amfault
