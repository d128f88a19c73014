#include "test_faults_rig.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace amfault {

const char* const kStartedLines = "\n starting alarm manager... \n\n alarm manager startted \n";
const char* const kStopLines = "\n stopping alarm manager... \n\n alarm manager stopped \n";

namespace {

const size_t kSegmentSize = 43204;
const size_t kRecordSize = 216;

}  // namespace

long lCpuTicks(pid_t iPid)
{
    std::ifstream oStat("/proc/" + std::to_string(iPid) + "/stat");
    std::string strStat((std::istreambuf_iterator<char>(oStat)), std::istreambuf_iterator<char>());
    size_t uParen = strStat.rfind(')');
    if (uParen == std::string::npos) {
        return -1;
    }
    std::istringstream oFields(strStat.substr(uParen + 2));
    std::string strField;
    long lTicks = 0;
    // Fields 3 (state) onwards; 14 is utime, 15 stime.
    for (int i = 3; i <= 15 && oFields >> strField; ++i) {
        if (i == 14 || i == 15) {
            lTicks += std::stol(strField);
        }
    }
    return lTicks;
}

uint64_t ullNow()
{
    return static_cast<uint64_t>(time(nullptr));
}

void FaultRig::SetUp()
{
    vWriteSender(sRecordLine());
}

void FaultRig::TearDown()
{
    m_poDaemon.reset();
    if (m_poService) {
        m_poService->vTerminate();  // a clean stop: its memcheck run ends with a summary
    }
    m_poService.reset();
    vRemoveSegment();
}

void FaultRig::vApplyStreams(amtest::ChildProcess& oChild) const
{
    for (size_t i = 0; i < m_vecStreams.size() && i < 3; ++i) {
        oChild.vSetStream(static_cast<int>(i), m_vecStreams[i]);
    }
}

void FaultRig::vStartService(const std::vector<std::string>& vecEnv)
{
    m_poService.reset(new amtest::ChildProcess());
    vApplyStreams(*m_poService);
    std::vector<std::string> vecAll{"RMS_SOCKET=" + sSocket()};
    vecAll.insert(vecAll.end(), vecEnv.begin(), vecEnv.end());
    ASSERT_TRUE(m_poService->bStart({amtest::sBinPath("rmsd")}, vecAll, m_oDir.sFile("rmsd.out"),
                                    m_oDir.sFile("rmsd.err")));
    // Ready once a read goes through (a stale socket of a killed service is
    // replaced by the new one).
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < tEnd && m_poService->bRunning()) {
        if (amtest::iRunProgram({amtest::sBinPath("rmsctl"), "get", "0"}, {"RMS_SOCKET=" + sSocket()},
                                m_oDir.sFile("probe.out"), m_oDir.sFile("probe.err")) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "rmsd did not come up: " << amtest::sReadFile(m_oDir.sFile("rmsd.err"));
}

void FaultRig::vStopService()
{
    if (m_poService) {
        m_poService->bSignal(SIGTERM);
        int iStatus = 0;
        m_poService->bWait(10000, iStatus);
        m_poService.reset();
    }
}

void FaultRig::vSet(const std::vector<std::string>& vecPairs)
{
    std::vector<std::string> vecArgv{amtest::sBinPath("rmsctl"), "set"};
    vecArgv.insert(vecArgv.end(), vecPairs.begin(), vecPairs.end());
    int iStatus = amtest::iRunProgram(vecArgv, {"RMS_SOCKET=" + sSocket()}, m_oDir.sFile("ctl.out"),
                                      m_oDir.sFile("ctl.err"));
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << amtest::sReadFile(m_oDir.sFile("ctl.err"));
}

void FaultRig::vWriteConfig(const std::vector<std::string>& vecRecords)
{
    std::string strConfig = "alarm_sms_sender_type=1\nalarminfo=" + std::to_string(vecRecords.size()) + "\n";
    for (size_t i = 0; i < vecRecords.size(); ++i) {
        if (!vecRecords[i].empty()) {
            strConfig += "alarm" + std::to_string(i + 1) + "=" + vecRecords[i] + "\n";
        }
    }
    amtest::vWriteFile(sConfig(), strConfig);
}

void FaultRig::vWriteSender(const std::string& strBody)
{
    amtest::vWriteFile(sSender(), "#!/bin/sh\n" + strBody + "\n", 0755);
}

std::string FaultRig::sRecordLine() const
{
    return "printf '%s\\n' \"$*\" >> '" + sSentLog() + "'";
}

std::vector<std::string> FaultRig::vecDaemonEnv(const std::vector<std::string>& vecExtra) const
{
    std::vector<std::string> vecEnv{"ALARM_MANAGER_CONFIG=" + sConfig(),
                                    "ALARM_MANAGER_START_DELAY_MS=0",
                                    "ALARM_MANAGER_SHM_KEY=" + std::to_string(m_iShmKey),
                                    "RMS_SOCKET=" + sSocket(),
                                    "RMS_WAIT_MS=300",
                                    "ALARM_MANAGER_SENDER=" + sSender(),
                                    "ALARM_MANAGER_LOG_LEVEL=5"};
    vecEnv.insert(vecEnv.end(), vecExtra.begin(), vecExtra.end());
    // Later entries replace earlier ones of the same name.
    std::vector<std::string> vecOut;
    for (size_t i = 0; i < vecEnv.size(); ++i) {
        std::string strName = vecEnv[i].substr(0, vecEnv[i].find('='));
        bool bReplaced = false;
        for (size_t j = i + 1; j < vecEnv.size(); ++j) {
            bReplaced = bReplaced || vecEnv[j].substr(0, vecEnv[j].find('=')) == strName;
        }
        if (!bReplaced) {
            vecOut.push_back(vecEnv[i]);
        }
    }
    return vecOut;
}

void FaultRig::vStartDaemon(const std::vector<std::string>& vecEnv, bool bWaitStarted)
{
    m_poDaemon.reset(new amtest::ChildProcess());
    vApplyStreams(*m_poDaemon);
    ASSERT_TRUE(m_poDaemon->bStart({amtest::sBinPath("alarm_manager")}, vecDaemonEnv(vecEnv), sOut(), sErr()));
    if (bWaitStarted) {
        ASSERT_TRUE(amtest::bWaitForText(sOut(), "alarm manager startted", 20000)) << sLog();
    }
    // A change alarm never fires on the first read: with a service up, the
    // test's first change must come after that read, however slowly the
    // daemon starts (under memcheck, say).
    if (bWaitStarted && m_poService && m_poService->bRunning()) {
        ASSERT_TRUE(bWaitLog("update subscribe register values to map")) << sLog();
    }
}

void FaultRig::vStopDaemon(int iTimeoutMs)
{
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(iTimeoutMs, iStatus)) << "the daemon did not stop";
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
}

std::vector<std::string> FaultRig::vecSent() const
{
    return amtest::vecLines(amtest::sReadFile(sSentLog()));
}

bool FaultRig::bWaitSent(size_t uCount, int iTimeoutMs) const
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (vecSent().size() < uCount) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool FaultRig::bWaitLog(const std::string& strText, size_t uTimes, int iTimeoutMs) const
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (amtest::uCount(sLog(), strText) < uTimes) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool FaultRig::bWaitStore(const std::function<bool(const std::vector<StoreRecord>&)>& fnDone, int iTimeoutMs) const
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnDone(vecStore())) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool FaultRig::bSegmentExists() const
{
    return shmget(m_iShmKey, 0, 0) >= 0;
}

void FaultRig::vCreateSegment(size_t uSize, const std::vector<unsigned char>& vecBytes)
{
    int iShmId = shmget(m_iShmKey, uSize, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(iShmId, 0) << strerror(errno);
    void* pvAddr = shmat(iShmId, nullptr, 0);
    ASSERT_NE(pvAddr, reinterpret_cast<void*>(-1));
    memset(pvAddr, 0, uSize);
    memcpy(pvAddr, vecBytes.data(), vecBytes.size() < uSize ? vecBytes.size() : uSize);
    shmdt(pvAddr);
}

std::vector<unsigned char> FaultRig::vecSegmentBytes() const
{
    int iShmId = shmget(m_iShmKey, 0, 0);
    if (iShmId < 0) {
        return {};
    }
    struct shmid_ds stInfo;
    if (shmctl(iShmId, IPC_STAT, &stInfo) != 0) {
        return {};
    }
    void* pvAddr = shmat(iShmId, nullptr, SHM_RDONLY);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        return {};
    }
    const unsigned char* puc = static_cast<const unsigned char*>(pvAddr);
    std::vector<unsigned char> vecBytes(puc, puc + stInfo.shm_segsz);
    shmdt(pvAddr);
    return vecBytes;
}

std::vector<StoreRecord> FaultRig::vecStore() const
{
    std::vector<unsigned char> vecBytes = vecSegmentBytes();
    std::vector<StoreRecord> vecOut;
    if (vecBytes.size() < kSegmentSize) {
        return vecOut;
    }
    uint32_t uiCount = 0;
    memcpy(&uiCount, vecBytes.data(), 4);
    for (uint32_t k = 0; k < uiCount && k < 200; ++k) {
        const unsigned char* pucRecord = vecBytes.data() + 4 + kRecordSize * k;
        StoreRecord stRecord;
        stRecord.strName = std::string(reinterpret_cast<const char*>(pucRecord), strnlen(reinterpret_cast<const char*>(pucRecord), 96));
        stRecord.strCondition = std::string(reinterpret_cast<const char*>(pucRecord + 96),
                                            strnlen(reinterpret_cast<const char*>(pucRecord + 96), 100));
        memcpy(&stRecord.ullLastSendTime, pucRecord + 200, 8);
        memcpy(&stRecord.uiSentTimes, pucRecord + 208, 4);
        vecOut.push_back(stRecord);
    }
    return vecOut;
}

void FaultRig::vRemoveSegment()
{
    int iShmId = shmget(m_iShmKey, 0, 0);
    if (iShmId >= 0) {
        shmctl(iShmId, IPC_RMID, nullptr);
    }
}

void vPutRecord(std::vector<unsigned char>& vecImage, unsigned int uiSlot, const std::string& strName,
                const std::string& strCondition, uint64_t ullTime, uint32_t uiSent)
{
    unsigned char* pucRecord = vecImage.data() + 4 + kRecordSize * uiSlot;
    memset(pucRecord, 0, kRecordSize);
    memcpy(pucRecord, strName.data(), strName.size());
    memcpy(pucRecord + 96, strCondition.data(), strCondition.size());
    memcpy(pucRecord + 200, &ullTime, 8);
    memcpy(pucRecord + 208, &uiSent, 4);
}

void vPutCount(std::vector<unsigned char>& vecImage, uint32_t uiCount)
{
    memcpy(vecImage.data(), &uiCount, 4);
}

}  // namespace amfault
