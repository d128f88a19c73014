/*
 * Runs rmsd and the daemon as ChildProcess objects whose output goes to files in the rig's
 * temporary directory. It observes them by polling those files, /proc and the System V segment
 * under the rig's key. Waits go through bWaitUntil with a timeout, and failures return false plus
 * a reason, usually the text of the relevant log. The constructor installs a recording sender
 * before anything runs. bStartDaemon waits for the first read only when the service is already
 * running, so bStartService comes first. vShutdown removes the daemon, then the service, then the
 * segment.
 */
#include "DaemonRig.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace amtest {

const char* const kStartedLines = "\n starting alarm manager... \n\n alarm manager startted \n";
const char* const kStopLines = "\n stopping alarm manager... \n\n alarm manager stopped \n";
const char* const kReadLine = "update subscribe register values to map";

namespace {

// A 4-byte count plus 200 records of kRecordSize bytes: 4 + 200 × 216 = 43204. A smaller segment
// decodes to no records.
const size_t kSegmentSize = 43204;

// The process's main thread sleeps in poll() (from its wait channel).
bool bSleepsInPoll(pid_t iPid)
{
    // wchan names the kernel function the task sleeps in. An unreadable file gives an empty string
    // and hence false.
    return sReadFile("/proc/" + std::to_string(iPid) + "/wchan").find("poll") != std::string::npos;
}

// A service listens on the socket (a stale socket of a killed one refuses).
bool bAcceptsConnections(const std::string& strPath)
{
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating NUL left by memset. A path as long as sun_path
    // is therefore refused rather than truncated.
    if (strPath.size() >= sizeof(stAddr.sun_path)) {
        return false;
    }
    memcpy(stAddr.sun_path, strPath.c_str(), strPath.size());
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        return false;
    }
    // The probe connection is closed at once; only whether connect succeeded matters.
    bool bConnected = connect(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    close(iFd);
    return bConnected;
}
// Record layout used by vecStore and vPutRecord: the name at 0 (96 bytes), the condition at 96
// (100 bytes), the last send time at 200 (8 bytes) and the sent count at 208 (4 bytes).
const size_t kRecordSize = 216;

std::string sName(const std::string& strEntry)
{
    // The text before the first '=', or the whole entry when it has none.
    return strEntry.substr(0, strEntry.find('='));
}

}  // namespace

bool bInStartDelay(pid_t iPid)
{
    const std::string strProc = "/proc/" + std::to_string(iPid);
    std::ifstream oStat(strProc + "/stat");
    std::string strStat((std::istreambuf_iterator<char>(oStat)), std::istreambuf_iterator<char>());
    size_t uParen = strStat.rfind(')');
    // The state is field 3, two characters after the last ')'. rfind is used because the command
    // name in parentheses may itself contain ')'. 'S' is an interruptible sleep.
    if (uParen == std::string::npos || uParen + 2 >= strStat.size() || strStat[uParen + 2] != 'S') {
        return false;
    }
    DIR* pstDir = opendir((strProc + "/fd").c_str());
    if (pstDir == nullptr) {
        return false;
    }
    std::multiset<std::string> setPipes;
    for (struct dirent* pstEntry = readdir(pstDir); pstEntry != nullptr; pstEntry = readdir(pstDir)) {
        char szLink[256];
        // readlink does not NUL-terminate, so the returned length bounds the string. A pipe link
        // reads "pipe:[inode]", and the same inode twice means the process holds both ends of one
        // pipe.
        ssize_t iLen = readlink((strProc + "/fd/" + pstEntry->d_name).c_str(), szLink, sizeof(szLink) - 1);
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

long lCpuTicks(pid_t iPid)
{
    std::ifstream oStat("/proc/" + std::to_string(iPid) + "/stat");
    std::string strStat((std::istreambuf_iterator<char>(oStat)), std::istreambuf_iterator<char>());
    size_t uParen = strStat.rfind(')');
    if (uParen == std::string::npos) {
        return -1;
    }
    // Parsing starts after ") ", so the first token is field 3 and the loop index matches the
    // field number.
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

long lMainThreadWaits(pid_t iPid)
{
    const std::string strTask = std::to_string(iPid);
    // The main thread's task id equals the process id, so this reads that thread alone, not the
    // sum over all threads.
    std::ifstream oStatus("/proc/" + strTask + "/task/" + strTask + "/status");
    const std::string strKey = "voluntary_ctxt_switches:";
    std::string strLine;
    while (std::getline(oStatus, strLine)) {
        if (strLine.compare(0, strKey.size(), strKey) == 0) {
            // -1 when the file or the key is missing. stol skips the blanks after the colon.
            return std::stol(strLine.substr(strKey.size()));
        }
    }
    return -1;
}

uint64_t ullNow()
{
    return static_cast<uint64_t>(time(nullptr));
}

DaemonRig::DaemonRig()
{
    // Every rig starts with a sender that records its arguments into sent.log, so vecSent and
    // bWaitSent work without a test writing its own sender.
    vWriteSender(sRecordLine());
}

DaemonRig::~DaemonRig()
{
    vShutdown();
}

void DaemonRig::vShutdown()
{
    // The daemon goes first, then the service. The segment is removed last, once neither process
    // runs.
    m_poDaemon.reset();
    if (m_poService) {
        m_poService->vTerminate();  // a clean stop: its memcheck run ends with a summary
    }
    m_poService.reset();
    vRemoveSegment();
}

void DaemonRig::m_vApplyStreams(ChildProcess& oChild) const
{
    // Only the first three entries count (stdin, stdout, stderr). An empty vector leaves the
    // ChildProcess defaults.
    for (size_t i = 0; i < m_vecStreams.size() && i < 3; ++i) {
        oChild.vSetStream(static_cast<int>(i), m_vecStreams[i]);
    }
}

bool bStartRmsd(ChildProcess& oChild, const std::string& strSocket, const std::vector<std::string>& vecEnv,
                const std::string& strOut, const std::string& strErr, std::string& strWhy)
{
    std::vector<std::string> vecAll{"RMS_SOCKET=" + strSocket};
    vecAll.insert(vecAll.end(), vecEnv.begin(), vecEnv.end());
    if (!oChild.bStart({sBinPath("rmsd")}, vecAll, strOut, strErr)) {
        strWhy = "rmsd could not be started";
        return false;
    }
    // The wait also ends early if rmsd exits. The bRunning check after it tells a listening rmsd
    // from a dead one, and either failure reports rmsd's stderr.
    bool bUp = bWaitUntil([&] { return !oChild.bRunning() || bAcceptsConnections(strSocket); }, 20000);
    if (bUp && oChild.bRunning()) {
        return true;
    }
    strWhy = "rmsd did not come up: " + sReadFile(strErr);
    return false;
}

bool DaemonRig::bStartService(const std::vector<std::string>& vecEnv, std::string& strWhy)
{
    m_poService.reset(new ChildProcess());
    m_vApplyStreams(*m_poService);
    return bStartRmsd(*m_poService, sSocket(), vecEnv, m_oDir.sFile("rmsd.out"), m_oDir.sFile("rmsd.err"), strWhy);
}

void DaemonRig::vStopService()
{
    if (m_poService) {
        // Gives rmsd up to 10 s to end after SIGTERM. The status is ignored and the object is
        // dropped either way.
        m_poService->bSignal(SIGTERM);
        int iStatus = 0;
        m_poService->bWait(10000, iStatus);
        m_poService.reset();
    }
}

bool DaemonRig::bServiceRunning() const
{
    return m_poService && m_poService->bRunning();
}

bool DaemonRig::bSet(const std::vector<std::string>& vecPairs, std::string& strWhy)
{
    std::vector<std::string> vecArgv{sBinPath("rmsctl"), "set"};
    vecArgv.insert(vecArgv.end(), vecPairs.begin(), vecPairs.end());
    int iStatus =
        iRunProgram(vecArgv, {"RMS_SOCKET=" + sSocket()}, m_oDir.sFile("ctl.out"), m_oDir.sFile("ctl.err"));
    // Success needs a normal exit with status 0. A negative iStatus means the program could not be
    // run or waited for.
    if (iStatus >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) {
        return true;
    }
    strWhy = "rmsctl set failed: " + sReadFile(m_oDir.sFile("ctl.err"));
    return false;
}

bool DaemonRig::bSetAndWaitRead(const std::vector<std::string>& vecPairs, std::string& strWhy)
{
    // The reads are counted before the set, so the wait is for one more read than were logged. A
    // read logged earlier does not count.
    const size_t uReads = uCount(sLog(), kReadLine);
    if (!bSet(vecPairs, strWhy)) {
        return false;
    }
    if (bWaitLog(kReadLine, uReads + 1)) {
        return true;
    }
    strWhy = "the change was not read: " + sLog();
    return false;
}

void DaemonRig::vObserveFewWaits()
{
    // Three subscription waits of kRigWaitMs, that is 300 ms with 100.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kRigWaitMs));
}

void DaemonRig::vWriteConfig(const std::vector<std::string>& vecRecords, const std::string& strExtra)
{
    // The count includes empty entries. Example: {"a", "", "c"} gives alarminfo=3, alarm1=a and
    // alarm3=c, with no alarm2 key.
    std::string strConfig = "alarm_sms_sender_type=1\nalarminfo=" + std::to_string(vecRecords.size()) + "\n";
    for (size_t i = 0; i < vecRecords.size(); ++i) {
        if (!vecRecords[i].empty()) {
            strConfig += "alarm" + std::to_string(i + 1) + "=" + vecRecords[i] + "\n";
        }
    }
    vWriteFile(sConfig(), strConfig + strExtra);
}

void DaemonRig::vWriteSender(const std::string& strBody)
{
    // Mode 0755 lets the daemon execute the script.
    vWriteFile(sSender(), "#!/bin/sh\n" + strBody + "\n", 0755);
}

std::string DaemonRig::sRecordLine() const
{
    // Appends all arguments joined by spaces as one line. The log path is single-quoted, so it
    // must not contain a single quote.
    return "printf '%s\\n' \"$*\" >> '" + sSentLog() + "'";
}

std::string DaemonRig::sHeldSender(const std::string& strThen) const
{
    // 2000 rounds of 10 ms give the cap of about 20 s. The "sending" file is what bWaitSenderHeld
    // watches. Creating "release" (vReleaseSender) lets the script go on to strThen.
    return "echo started > '" + m_oDir.sFile("sending") + "'\ni=0\nwhile [ ! -e '" + m_oDir.sFile("release") +
           "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i + 1)); done\n" + strThen;
}

bool DaemonRig::bWaitSenderHeld(int iTimeoutMs) const
{
    return bWaitForText(m_oDir.sFile("sending"), "started", iTimeoutMs);
}

void DaemonRig::vReleaseSender() const
{
    vWriteFile(m_oDir.sFile("release"), "");
}

DaemonRig::CtlResult DaemonRig::stCtl(const std::vector<std::string>& vecArgs) const
{
    std::vector<std::string> vecArgv{sBinPath("alarmctl")};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    // alarmctl gets the daemon's own config, key and socket.
    int iStatus = iRunProgram(vecArgv, vecDaemonEnv({}), m_oDir.sFile("ctl.out"), m_oDir.sFile("ctl.err"));
    return CtlResult{WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, sReadFile(m_oDir.sFile("ctl.out")),
                     sReadFile(m_oDir.sFile("ctl.err"))};
}

std::vector<std::string> DaemonRig::vecDaemonEnv(const std::vector<std::string>& vecExtra) const
{
    std::vector<std::string> vecEnv{"ALARM_MANAGER_CONFIG=" + sConfig(),
                                    "ALARM_MANAGER_START_DELAY_MS=0",
                                    "ALARM_MANAGER_SHM_KEY=" + std::to_string(m_iShmKey),
                                    "RMS_SOCKET=" + sSocket(),
                                    "RMS_WAIT_MS=" + std::to_string(kRigWaitMs),
                                    "ALARM_MANAGER_SENDER=" + sSender(),
                                    "ALARM_MANAGER_LOG_LEVEL=5"};
    vecEnv.insert(vecEnv.end(), vecExtra.begin(), vecExtra.end());
    // Later entries replace earlier ones of the same name; a bare name only
    // removes.
    std::vector<std::string> vecOut;
    for (size_t i = 0; i < vecEnv.size(); ++i) {
        // A bare name drops itself, and any later entry with the same name drops this one.
        // Example: [A=1, B=2, A=3, B] gives [A=3]. A=1 yields to A=3, B=2 yields to the bare B,
        // and the bare B has no '='.
        bool bReplaced = vecEnv[i].find('=') == std::string::npos;
        for (size_t j = i + 1; j < vecEnv.size(); ++j) {
            bReplaced = bReplaced || sName(vecEnv[j]) == sName(vecEnv[i]);
        }
        if (!bReplaced) {
            vecOut.push_back(vecEnv[i]);
        }
    }
    return vecOut;
}

bool DaemonRig::bStartDaemon(const DaemonStart& stStart, std::string& strWhy)
{
    m_poDaemon.reset(new ChildProcess());
    m_vApplyStreams(*m_poDaemon);
    const std::vector<std::string> vecEnv = vecDaemonEnv(stStart.vecEnv);
    std::vector<std::string> vecArgv{sBinPath("alarm_manager")};
    vecArgv.insert(vecArgv.end(), stStart.vecArgs.begin(), stStart.vecArgs.end());
    // sLog reads the stderr file given here, so log checks see what this run wrote.
    if (!m_poDaemon->bStart(vecArgv, vecEnv, sOut(), sErr(), stStart.bPipeStdin)) {
        strWhy = "the daemon could not be started";
        return false;
    }
    if (!stStart.bWaitStarted) {
        return true;
    }
    // Waits up to 20 s for the stdout marker that the worker runs.
    if (!bWaitForText(sOut(), "alarm manager startted", 20000)) {
        strWhy = "the worker did not start: " + sLog();
        return false;
    }
    // The main thread goes on into its wait for a signal or input. A signal
    // sent before it is there is still handled (the handler writes to a
    // pipe the wait watches), except under ThreadSanitizer, which delivers a
    // signal that lands outside a blocking call only when one returns: wait
    // for it to be there, where the kernel tells.
    bWaitUntil([&] { return bSleepsInPoll(m_poDaemon->iPid()); }, 2000);
    // A change alarm never fires on the first read: with a service up, the
    // first change must come after that read, however slowly the daemon
    // starts (under memcheck, say). The read shows as a trace line.
    bool bTrace = false;
    // The final environment is checked. A later ALARM_MANAGER_LOG_LEVEL with another value, or a
    // bare name, therefore skips the wait for the first read.
    for (const std::string& strEntry : vecEnv) {
        bTrace = bTrace || strEntry == "ALARM_MANAGER_LOG_LEVEL=5";
    }
    if (bTrace && bServiceRunning() && !bWaitLog(kReadLine)) {
        strWhy = "no first read: " + sLog();
        return false;
    }
    return true;
}

bool DaemonRig::bStopDaemon(int iTimeoutMs, int& iStatus)
{
    // False with no daemon, when the signal cannot be sent, or when the daemon does not end in
    // time. iStatus is set only by bWait.
    return m_poDaemon && m_poDaemon->bSignal(SIGTERM) && m_poDaemon->bWait(iTimeoutMs, iStatus);
}

std::vector<std::string> DaemonRig::vecSent() const
{
    return vecLines(sReadFile(sSentLog()));
}

bool DaemonRig::bWaitSent(size_t uCount, int iTimeoutMs) const
{
    return bWaitUntil([&] { return vecSent().size() >= uCount; }, iTimeoutMs);
}

bool DaemonRig::bWaitSentLine(const std::string& strLine, size_t uTimes, int iTimeoutMs) const
{
    return bWaitUntil(
        [&] {
            const std::vector<std::string> vecLines = vecSent();
            // Whole-line equality. More occurrences than uTimes also satisfy the wait.
            return static_cast<size_t>(std::count(vecLines.begin(), vecLines.end(), strLine)) >= uTimes;
        },
        iTimeoutMs);
}

bool DaemonRig::bWaitLog(const std::string& strText, size_t uTimes, int iTimeoutMs) const
{
    return bWaitUntil([&] { return uCount(sLog(), strText) >= uTimes; }, iTimeoutMs);
}

bool DaemonRig::bWaitStore(const std::function<bool(const std::vector<StoreRecord>&)>& fnDone, int iTimeoutMs) const
{
    return bWaitUntil([&] { return fnDone(vecStore()); }, iTimeoutMs);
}

bool DaemonRig::bSegmentExists() const
{
    // Size 0 and no flags only look up the key, so any existing segment counts, whatever its size.
    return shmget(m_iShmKey, 0, 0) >= 0;
}

bool DaemonRig::bCreateSegment(size_t uSize, const std::vector<unsigned char>& vecBytes, std::string& strWhy)
{
    // IPC_EXCL makes this fail when a segment already exists under the key. A failed shmget or a
    // failed shmat both end in the errno report.
    int iShmId = shmget(m_iShmKey, uSize, IPC_CREAT | IPC_EXCL | 0600);
    void* pvAddr = iShmId >= 0 ? shmat(iShmId, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        strWhy = std::string("cannot create the segment: ") + strerror(errno);
        return false;
    }
    // The segment is zeroed first, then at most uSize bytes of vecBytes are copied. A longer
    // vecBytes is cut at uSize.
    memset(pvAddr, 0, uSize);
    memcpy(pvAddr, vecBytes.data(), vecBytes.size() < uSize ? vecBytes.size() : uSize);
    shmdt(pvAddr);
    return true;
}

std::vector<unsigned char> DaemonRig::vecSegmentBytes() const
{
    int iShmId = shmget(m_iShmKey, 0, 0);
    struct shmid_ds stInfo;
    // IPC_STAT gives the segment's actual size, so the copy spans the whole segment. A missing
    // segment gives an empty vector.
    if (iShmId < 0 || shmctl(iShmId, IPC_STAT, &stInfo) != 0) {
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

std::vector<StoreRecord> DaemonRig::vecStore() const
{
    std::vector<unsigned char> vecBytes = vecSegmentBytes();
    std::vector<StoreRecord> vecOut;
    if (vecBytes.size() < kSegmentSize) {
        return vecOut;
    }
    uint32_t uiCount = 0;
    memcpy(&uiCount, vecBytes.data(), 4);
    // The cap of 200 keeps every slot inside the kSegmentSize bytes checked above. The last slot
    // ends at 4 + 200 × 216 = 43204.
    for (uint32_t k = 0; k < uiCount && k < 200; ++k) {
        const char* pcRecord = reinterpret_cast<const char*>(vecBytes.data() + 4 + kRecordSize * k);
        StoreRecord stRecord;
        // strnlen keeps a field that fills its bytes without a NUL within bounds: a 96-byte name
        // stays 96 characters. Bytes 196 to 199 are not read.
        stRecord.strName = std::string(pcRecord, strnlen(pcRecord, 96));
        stRecord.strCondition = std::string(pcRecord + 96, strnlen(pcRecord + 96, 100));
        // memcpy reads the fields whatever their alignment. Values are taken in host byte order.
        memcpy(&stRecord.ullLastSendTime, pcRecord + 200, 8);
        memcpy(&stRecord.uiSentTimes, pcRecord + 208, 4);
        vecOut.push_back(stRecord);
    }
    return vecOut;
}

void DaemonRig::vRemoveSegment()
{
    m_oShmKey.vRemoveSegment();
}

void vPutRecord(std::vector<unsigned char>& vecImage, unsigned int uiSlot, const std::string& strName,
                const std::string& strCondition, uint64_t ullTime, uint32_t uiSent)
{
    // Slot k starts at 4 + 216 × k; slot 2, for example, starts at 436. Nothing is checked: the
    // image must hold the slot, the name must fit 96 bytes and the condition 100.
    unsigned char* pucRecord = vecImage.data() + 4 + kRecordSize * uiSlot;
    memset(pucRecord, 0, kRecordSize);
    memcpy(pucRecord, strName.data(), strName.size());
    memcpy(pucRecord + 96, strCondition.data(), strCondition.size());
    memcpy(pucRecord + 200, &ullTime, 8);
    memcpy(pucRecord + 208, &uiSent, 4);
}

void vPutCount(std::vector<unsigned char>& vecImage, uint32_t uiCount)
{
    // The header count sits in the first 4 bytes, in host byte order. The image must have at least
    // 4 bytes.
    memcpy(vecImage.data(), &uiCount, 4);
}

}  // namespace amtest
