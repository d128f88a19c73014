// alarmctl replay: the daemon's own worker run over a register history on a
// simulated clock. Its world (CReplayWorld) is the worker's seam: a clock
// that moves only as the worker waits, a register service that delivers the
// history's rows at their times as subscriptions would, and program runs
// that are noted instead of started; a witness channel names each message
// the real channels handed on.
#ifndef VELMORA_ALARMCTL_REPLAY_H
#define VELMORA_ALARMCTL_REPLAY_H

#include <functional>
#include <string>
#include <vector>

#include "alarmctl.h"
#include "alarmctl_history.h"

namespace velmora {
namespace alarmctl {

// One message the daemon would have sent.
struct SSendLine {
    int64_t llTimeMs = 0;
    std::string strAlarm;
    std::string strKind;  // alarm, repeat, change, recovery, e-mail
    std::string strRecipient;
    std::string strText;
    unsigned int uiCount = 0;
    unsigned int uiMax = 0;
};

// The tab-separated line: TIME NAME KIND RECIPIENT TEXT COUNT/MAX (a
// backslash, tab, CR or newline inside a field written \\, \t, \r, \n).
std::string strSendLine(const SSendLine& stLine);
std::string strSendJson(const SSendLine& stLine);

class CReplayWorld : public CAlarmEnv, public IAlarmChannel {
public:
    typedef std::function<void(const SSendLine&)> SendFn;

    // oReader has given stFirst, the history's first row; the clock starts
    // at its time with its values.
    CReplayWorld(CHistoryReader& oReader, const SHistoryRow& stFirst, SendFn fnSend);
    // The worker whose table names the alarms and whose stop ends the run.
    void m_vSetWorker(CWorkThread& oWorker) { m_poWorker = &oWorker; }
    // Called once as the history ends, before the worker is stopped.
    void m_vOnEnd(std::function<void()> fnEnd) { m_fnEnd = std::move(fnEnd); }
    // Empty, or why the history could not be read to its end.
    const std::string& m_strFailure() const { return m_strReadError; }

    int64_t tWallNow() override { return (m_llStartMs + (m_llMonoMs - kMonoStartMs)) * 1000; }
    int64_t llMonoMs() override { return m_llMonoMs; }
    void vSleepMs(int iMs) override;
    int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) override;

    int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                         unsigned short usMaxRegNum) override;
    int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) override;
    int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override;
    void vCloseSubHandle(int) override {}
    bool bRegisterServiceDown(std::string&) override { return false; }
    unsigned long long ullServiceInstance() override { return 1; }  // a history never restarts
    void vInterruptWait() override {}

    int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) override;
    int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) override;
    int iWaitProgram(pid_t, int, int& iStatus) override
    {
        iStatus = 0;
        return 1;
    }
    void vKillProgram(pid_t) override {}

    const char* m_pcName() const override { return "replay"; }
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override;

private:
    static const int64_t kMonoStartMs = 1000000;

    struct SStarted {
        bool bMail;
        std::string strRecipient;
    };

    int64_t m_llRowMono(int64_t llTimeMs) const { return kMonoStartMs + (llTimeMs - m_llStartMs); }
    void m_vApply(const SHistoryRow& stRow);
    // Moves the clock to llMonoMs (never back) and applies every row due by then.
    void m_vAdvanceTo(int64_t llMonoMs);
    // Where a wait of iWaitMs that runs out at llDeadlineMs, before the row
    // at llRowMs, lets the clock go: to the last of the deadlines
    // llDeadlineMs + k * iWaitMs before that row such that the worker has
    // nothing due at any earlier one. Each of those would only have started
    // the same wait again, so idle time costs nothing and every send comes
    // at the time the step-by-step clock gives it.
    int64_t m_llIdleEnd(int64_t llDeadlineMs, int iWaitMs, int64_t llRowMs) const;
    void m_vReadNext();
    bool m_bDeliver(unsigned short* pusRegAddrBuf, unsigned short* pusRegNum, unsigned char* pucRegValueBuf,
                    unsigned short usMax);
    void m_vStopWorker();

    CHistoryReader& m_oReader;
    SendFn m_fnSend;
    std::function<void()> m_fnEnd;
    CWorkThread* m_poWorker = nullptr;
    int64_t m_llStartMs;
    int64_t m_llMonoMs = kMonoStartMs;
    SHistoryRow m_stNext;
    bool m_bHaveNext = false;
    std::string m_strReadError;
    std::vector<uint16_t> m_vecCurrent;    // every register's value now (0 when never recorded)
    std::vector<uint16_t> m_vecDelivered;  // what the worker last had of it
    std::vector<bool> m_vecWatched;
    std::vector<bool> m_vecDirty;
    std::vector<uint16_t> m_vecDirtyList;
    std::vector<SStarted> m_vecStarted;  // programs of the dispatch under way
    pid_t m_iNextPid = 1000;
};

// Reads a file of expected lines (the format of strSendLine; a time may be
// given to the second, "2026-12-13T10:00:00Z"), each with its time written
// to the millisecond; bToSecond when some time was given to the second.
// False with "FILE:LINE:COL: ..." on standard error when it cannot be read
// or a line is malformed.
bool bReadExpected(const std::string& strPath, std::vector<std::string>& vecLines, bool& bToSecond);
// kExitOk when vecActual equals vecExpected (times to the second when
// bToSecond), else kExitProblem with a unified diff on standard output.
int iCompareExpected(const std::string& strPath, std::vector<std::string> vecExpected,
                     std::vector<std::string> vecActual, bool bToSecond = false);

int iReplay(const std::vector<std::string>& vecArgs);

}  // namespace alarmctl
}  // namespace velmora

#endif
