/*
 * An in-process fake of the daemon's environment: a clock, a register service and a process runner
 * over one set of globals guarded by g_oMutex, handed out through oEnv. Time moves only when code
 * asks it to (a sleep, a poll, a subscription, a program wait or vAdvanceMs), and moving it runs
 * the actions scheduled with vAt. Tests set registers and a script of subscription steps, let the
 * code under test run, then read back counters, wait limits, read addresses, sends, mails and
 * kills. vReset restores every global but keeps the objects from oEnv.
 */
#include "FakeRegisterService.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace fakerms {

namespace {

std::mutex g_oMutex;
std::map<uint16_t, uint16_t> g_mapRegisters;
std::deque<Step> g_dqScript;
std::function<void()> g_fnEnd;
// Actions keyed by the monotonic time they fall due. Two actions at the same time run in the order
// they were added.
std::multimap<int64_t, std::function<void()> > g_mapAt;
std::string g_strDownCause;
unsigned long long g_ullInstance = 1;
// Reads still to fail. A negative value fails every read.
int g_iFailReads = 0;
int g_iReads = 0;
int g_iSubscriptions = 0;
int g_iOpenHandles = 0;
int g_iNextHandle = 1;
std::vector<uint16_t> g_vecReadAddr;
std::vector<int> g_vecWaitLimits;
int64_t g_llMonoMs = kStartMonoMs;
int64_t g_llWallUs = kStartWallSeconds * 1000000;
std::vector<std::pair<int64_t, std::string> > g_vecSends;
std::vector<std::pair<int64_t, std::string> > g_vecMails;
// Scripted child programs: how long each run takes (-1: it never ends by
// itself), the end of each running one (-1: never), the kills.
int64_t g_llProgramRunMs = -1;
std::map<pid_t, int64_t> g_mapProgramEnd;
// Fake pids count up from here; no real process has them.
pid_t g_iNextPid = 1000000;
std::vector<int64_t> g_vecKills;

void vPutValue(unsigned char* pucBuf, size_t uIndex, uint16_t usValue)
{
    // Each value takes two bytes at index × 2, in host byte order.
    memcpy(pucBuf + 2 * uIndex, &usValue, sizeof(usValue));
}

// Moves both clocks on, running the actions that fall due (outside the lock,
// in time order).
void vAdvanceUnlocked(std::unique_lock<std::mutex>& oLock, int64_t llMs)
{
    // A negative advance counts as zero. Example: mono 1000, an action at 1050, advance 100. The
    // clock goes to 1050 (wall +50 000 µs), the action runs, then the clock goes to 1100. An
    // action already overdue runs at the current time without moving the clock back.
    const int64_t llTarget = g_llMonoMs + (llMs > 0 ? llMs : 0);
    for (;;) {
        auto it = g_mapAt.begin();
        if (it == g_mapAt.end() || it->first > llTarget) {
            break;
        }
        const int64_t llAt = it->first > g_llMonoMs ? it->first : g_llMonoMs;
        g_llWallUs += (llAt - g_llMonoMs) * 1000;
        g_llMonoMs = llAt;
        std::function<void()> fnAt = it->second;
        g_mapAt.erase(it);
        // The lock is released while an action runs, so it may call other fakerms functions. An
        // action it schedules within the target runs in this same loop.
        oLock.unlock();
        fnAt();
        oLock.lock();
    }
    g_llWallUs += (llTarget - g_llMonoMs) * 1000;
    g_llMonoMs = llTarget;
}

using velmora::alarm_manager::CAlarmClock;
using velmora::alarm_manager::CAlarmEnvWrapper;
using velmora::alarm_manager::CProcessRunner;
using velmora::alarm_manager::CRegisterService;

// The two clocks: they move together, and only through vAdvanceMs (a
// pause, a poll, a subscription, a scripted program's wait or the test).
class CFakeClock : public CAlarmClock {
public:
    int64_t tWallNow() override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        return g_llWallUs;
    }

    int64_t llMonoMs() override { return fakerms::llMonoMs(); }

    void vSleepMs(int iMs) override { vAdvanceMs(iMs); }

    // Nothing ever becomes readable: the whole timeout passes.
    int iPoll(struct pollfd*, unsigned int, int iTimeoutMs) override
    {
        // The fake poll always reports a timeout after moving the clock by the full timeout.
        vAdvanceMs(iTimeoutMs);
        return 0;
    }
};

// Registers served from memory, subscriptions answered by the script.
class CFakeRegisters : public CRegisterService {
public:
    int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                         unsigned short) override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        ++g_iReads;
        g_vecReadAddr.insert(g_vecReadAddr.end(), pusRegAddrBuf, pusRegAddrBuf + usRegNum);
        // Failed reads still count in iReads and record their addresses.
        if (g_iFailReads != 0) {
            if (g_iFailReads > 0) {
                --g_iFailReads;
            }
            return 20014;
        }
        for (unsigned short i = 0; i < usRegNum; ++i) {
            // An address never set reads as 0; operator[] inserts it.
            vPutValue(pucRegValueBuf, i, g_mapRegisters[pusRegAddrBuf[i]]);
        }
        return 0;
    }

    int iCreatSubHandleWithReg(unsigned short*, unsigned short) override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        ++g_iOpenHandles;
        // Handles count up from 1 and are never reused. Closing any handle only lowers the open
        // count.
        return g_iNextHandle++;
    }

    int iSubscribeWithReg(int, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override
    {
        std::unique_lock<std::mutex> oLock(g_oMutex);
        ++g_iSubscriptions;
        g_vecWaitLimits.push_back(iWaitLimit);
        if (g_dqScript.empty()) {
            // Stop the worker without a further resend pass: an empty
            // delivery is rejected by the merge and ends the cycle at once.
            std::function<void()> fnEnd = g_fnEnd;
            oLock.unlock();
            if (fnEnd) {
                // fnEnd runs without the lock, so it may call other fakerms functions.
                fnEnd();
            }
            *pusRegNum = 0;
            return 0;
        }
        Step stStep = g_dqScript.front();
        g_dqScript.pop_front();
        // A delivering step advances only its sleep; a timeout step also spends the whole wait
        // limit. Example: stTimeout(50) with a limit of 100 moves the clock 150 ms.
        vAdvanceUnlocked(oLock, stStep.iSleepMs + (stStep.bDeliver ? 0 : iWaitLimit));
        // Registers change whether or not the step delivers, so a timed-out step still alters what
        // later reads see.
        for (const auto& prSet : stStep.vecSet) {
            g_mapRegisters[prSet.first] = prSet.second;
        }
        if (!stStep.bDeliver) {
            return 20014;
        }
        if (stStep.bEmptyDelivery) {
            *pusRegNum = 0;
            return 0;
        }
        unsigned short usCount = 0;
        for (const auto& prSet : stStep.vecSet) {
            // At most *pusMaxRegNum pairs are returned. The rest are still set in the map.
            if (usCount == *pusMaxRegNum) {
                break;
            }
            pusRegAddrBuf[usCount] = prSet.first;
            vPutValue(pucRegValueBuf, usCount, prSet.second);
            ++usCount;
        }
        *pusRegNum = usCount;
        return 0;
    }

    void vCloseSubHandle(int) override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        --g_iOpenHandles;
    }

    bool bRegisterServiceDown(std::string& strCause) override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        strCause = g_strDownCause;
        // An empty cause means the service is up.
        return !strCause.empty();
    }

    unsigned long long ullServiceInstance() override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        return g_ullInstance;
    }

    // A subscription here never waits in real time: it moves the fake clock
    // and returns, so there is nothing to interrupt.
    void vInterruptWait() override {}
};

// Child programs that are never run: each start is recorded as running
// g_llProgramRunMs of the fake clock, then ending with status 0.
class CScriptedPrograms : public CProcessRunner {
public:
    int iStartSender(const char*, const char*, pid_t& iPid) override { return iStart(iPid); }
    int iStartMailer(const char*, const std::string&, pid_t& iPid) override { return iStart(iPid); }

    int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) override
    {
        std::unique_lock<std::mutex> oLock(g_oMutex);
        auto it = g_mapProgramEnd.find(iPid);
        if (it == g_mapProgramEnd.end()) {
            // An unknown pid (never started, already ended or killed) gives -1 with ECHILD in
            // iStatus.
            iStatus = ECHILD;
            return -1;
        }
        const int64_t llEnd = it->second;
        const int64_t llLeft = llEnd - g_llMonoMs;
        // Example: a 500 ms program started at 1000 ends at 1500. A 200 ms wait moves the clock to
        // 1200 and returns 0. A 400 ms wait then moves it only to 1500 and returns 1. An end of -1
        // never passes this test, so such a program only times out.
        if (llEnd >= 0 && llLeft <= iTimeoutMs) {
            g_mapProgramEnd.erase(it);
            vAdvanceUnlocked(oLock, llLeft);
            iStatus = 0;  // exited with 0
            return 1;
        }
        vAdvanceUnlocked(oLock, iTimeoutMs);
        return 0;
    }

    void vKillProgram(pid_t iPid) override
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        // A kill is recorded, at the current monotonic time, only when the program was still
        // running.
        if (g_mapProgramEnd.erase(iPid) != 0) {
            g_vecKills.push_back(g_llMonoMs);
        }
    }

private:
    static int iStart(pid_t& iPid)
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        iPid = g_iNextPid++;
        // An end of -1 marks a program that never ends by itself.
        g_mapProgramEnd[iPid] = g_llProgramRunMs < 0 ? -1 : g_llMonoMs + g_llProgramRunMs;
        return 0;
    }
};

CScriptedPrograms g_oScriptedPrograms;
// Where the recorded starts go: the system's runner (a real program's run
// takes no time on the fake clocks) or the scripted programs.
CProcessRunner* g_poPrograms = nullptr;

// Records every start of the sender and of the mail program, then hands it
// on.
class CRecordingRunner : public CProcessRunner {
public:
    int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) override
    {
        vRecord(g_vecSends, pcArgument);
        return oPrograms().iStartSender(pcPath, pcArgument, iPid);
    }

    int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) override
    {
        vRecord(g_vecMails, strMessage);
        return oPrograms().iStartMailer(pcPath, strMessage, iPid);
    }

    int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) override
    {
        return oPrograms().iWaitProgram(iPid, iTimeoutMs, iStatus);
    }

    void vKillProgram(pid_t iPid) override { oPrograms().vKillProgram(iPid); }

private:
    static CProcessRunner& oPrograms()
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        // The lock guards only the read of g_poPrograms. The call is made after release, because
        // the scripted runner's methods take g_oMutex themselves.
        return g_poPrograms != nullptr ? *g_poPrograms : velmora::alarm_manager::oSystemProcessRunner();
    }

    static void vRecord(std::vector<std::pair<int64_t, std::string> >& vecRuns, const std::string& strRun)
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        vecRuns.emplace_back(g_llMonoMs, strRun);
    }
};

}  // namespace

Step stDeliver(std::vector<std::pair<uint16_t, uint16_t> > vecSet, int iSleepMs)
{
    // Fields in order: deliver, the pairs to set, the sleep in ms, empty delivery.
    return Step{true, vecSet, iSleepMs, false};
}

Step stTimeout(int iSleepMs)
{
    return Step{false, {}, iSleepMs, false};
}

Step stEmptyDelivery()
{
    return Step{true, {}, 0, true};
}

void vReset()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_mapRegisters.clear();
    g_dqScript.clear();
    g_fnEnd = nullptr;
    g_mapAt.clear();
    g_strDownCause.clear();
    g_ullInstance = 1;
    g_iFailReads = g_iReads = g_iSubscriptions = g_iOpenHandles = 0;
    g_vecReadAddr.clear();
    g_vecWaitLimits.clear();
    g_llMonoMs = kStartMonoMs;
    g_llWallUs = kStartWallSeconds * 1000000;
    g_vecSends.clear();
    g_vecMails.clear();
    g_llProgramRunMs = -1;
    // Later starts go back to the system's runner.
    g_poPrograms = nullptr;
    g_mapProgramEnd.clear();
    g_vecKills.clear();
}

void vProgramsRunMs(int64_t llMs)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_llProgramRunMs = llMs < 0 ? -1 : llMs;
    // Every later start goes to the scripted programs. A negative time makes them never end.
    g_poPrograms = &g_oScriptedPrograms;
}

std::vector<int64_t> vecKills()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecKills;
}

size_t uProgramsRunning()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_mapProgramEnd.size();
}

void vSetRegister(uint16_t usAddr, uint16_t usValue)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_mapRegisters[usAddr] = usValue;
}

void vFailReads(int iCount)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_iFailReads = iCount;
}

void vServiceInstance(unsigned long long ullInstance)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_ullInstance = ullInstance;
}

void vServiceDown(const char* pcCause)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_strDownCause = (pcCause != nullptr) ? pcCause : "";
}

void vScript(const std::vector<Step>& vecSteps)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    // Replaces whatever remains of the earlier script.
    g_dqScript.assign(vecSteps.begin(), vecSteps.end());
}

void vOnScriptEnd(std::function<void()> fnEnd)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_fnEnd = fnEnd;
}

void vAt(int64_t llMonoMs, std::function<void()> fnAt)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    // A time already past runs at the next advance, even an advance of 0.
    g_mapAt.emplace(llMonoMs, fnAt);
}

int64_t llMonoMs()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_llMonoMs;
}

int64_t llWallSeconds()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    // Integer division drops the sub-second part.
    return g_llWallUs / 1000000;
}

void vAdvanceMs(int64_t llMs)
{
    std::unique_lock<std::mutex> oLock(g_oMutex);
    vAdvanceUnlocked(oLock, llMs);
}

void vStepWallSeconds(int64_t llSeconds)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    // Sets only the wall clock, to an absolute value. The monotonic clock stays and no scheduled
    // action runs.
    g_llWallUs = llSeconds * 1000000;
}

std::vector<std::pair<int64_t, std::string> > vecMails()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecMails;
}

std::vector<std::pair<int64_t, std::string> > vecSends()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecSends;
}

int iReads()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_iReads;
}

int iSubscriptions()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_iSubscriptions;
}

int iOpenHandles()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_iOpenHandles;
}

std::vector<uint16_t> vecReadAddresses()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecReadAddr;
}

std::vector<int> vecWaitLimits()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecWaitLimits;
}

velmora::alarm_manager::CAlarmEnv& oEnv()
{
    // The objects are created on first use and never deleted, so the environment stays valid
    // during static destruction. vReset does not recreate them.
    static CFakeClock* poClock = new CFakeClock;
    static CFakeRegisters* poRegisters = new CFakeRegisters;
    static CRecordingRunner* poRunner = new CRecordingRunner;
    static CAlarmEnvWrapper* poEnv = new CAlarmEnvWrapper(*poClock, *poRegisters, *poRunner);
    return *poEnv;
}

}  // namespace fakerms
