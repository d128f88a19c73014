#include "ProgramRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"
#include "text_number.h"

namespace velmora {
namespace alarm_manager {

int iProgramLimitMs()
{
    const char* pcValue = getenv(PROGRAM_LIMIT_ENV);
    if (pcValue == nullptr || *pcValue == '\0') {
        return PROGRAM_LIMIT_DEFAULT_MS;
    }
    int64_t llMs = 0;
    if (!number::bParseWholeNumber(pcValue, number::ENumberDigits, 1, PROGRAM_LIMIT_MAX_MS, llMs)) {
        AM_LOG_ERROR("invalid %s(%s), using %d ms \n", PROGRAM_LIMIT_ENV, pcValue, PROGRAM_LIMIT_DEFAULT_MS);
        return PROGRAM_LIMIT_DEFAULT_MS;
    }
    return static_cast<int>(llMs);
}

int64_t CProgramLimits::m_llStopEnd(int64_t llNowMs)
{
    if (m_pbStop == nullptr || !m_pbStop->load()) {
        m_llStopEndMs = -1;  // a new run of the worker starts afresh
    } else if (m_llStopEndMs < 0) {
        m_llStopEndMs = llNowMs + PROGRAM_STOP_GRACE_MS;
    }
    return m_llStopEndMs;
}

bool CProgramLimits::m_bMayStart(CAlarmEnv& oEnv)
{
    const int64_t llNowMs = oEnv.llMonoMs();
    const int64_t llStopEndMs = m_llStopEnd(llNowMs);
    return llStopEndMs < 0 || llNowMs < llStopEndMs;
}

EProgramEnd CProgramLimits::m_eWait(CAlarmEnv& oEnv, pid_t iPid, int& iStatus)
{
    const int64_t llLimitEndMs = oEnv.llMonoMs() + m_iRunLimitMs;
    for (;;) {
        const int64_t llNowMs = oEnv.llMonoMs();
        const int64_t llStopEndMs = m_llStopEnd(llNowMs);
        const bool bStopFirst = llStopEndMs >= 0 && llStopEndMs < llLimitEndMs;
        const int64_t llEndMs = bStopFirst ? llStopEndMs : llLimitEndMs;
        if (llNowMs >= llEndMs) {
            oEnv.vKillProgram(iPid);
            return bStopFirst ? EProgramStopped : EProgramTimedOut;
        }
        int64_t llSliceMs = llEndMs - llNowMs;
        if (m_pbStop != nullptr && llStopEndMs < 0 && llSliceMs > PROGRAM_STOP_CHECK_MS) {
            llSliceMs = PROGRAM_STOP_CHECK_MS;
        }
        int iWait = oEnv.iWaitProgram(iPid, static_cast<int>(llSliceMs), iStatus);
        if (iWait > 0) {
            return EProgramEnded;
        }
        if (iWait < 0) {
            return EProgramWaitFailed;
        }
    }
}

void vFinishProgram(CAlarmEnv& oEnv, CProgramLimits& oLimits, pid_t iPid, const char* pcWhat, const char* pcPath,
                    const char* pcName, const char* pcDone, const std::string& strTo)
{
    int iStatus = 0;
    switch (oLimits.m_eWait(oEnv, iPid, iStatus)) {
    case EProgramTimedOut:
        AM_LOG_ERROR("alarm event(%s) %s %s for %s still running after %d ms, process group killed \n", pcName, pcWhat,
                     pcPath, strTo.c_str(), oLimits.m_iLimitMs());
        return;
    case EProgramStopped:
        AM_LOG_ERROR("alarm event(%s) %s %s for %s still running %d ms after the stop, process group killed \n",
                     pcName, pcWhat, pcPath, strTo.c_str(), PROGRAM_STOP_GRACE_MS);
        return;
    case EProgramWaitFailed:
        AM_LOG_ERROR("alarm event(%s) %s %s for %s cannot be waited for : %s \n", pcName, pcWhat, pcPath,
                     strTo.c_str(), strerror(iStatus));
        return;
    case EProgramEnded:
        break;
    }
    if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) {
        AM_LOG_INFO("alarm event(%s) %s %s \n", pcName, pcDone, strTo.c_str());
    } else if (WIFEXITED(iStatus)) {
        AM_LOG_ERROR("alarm event(%s) %s for %s exited with status %d \n", pcName, pcWhat, strTo.c_str(),
                     WEXITSTATUS(iStatus));
    } else if (WIFSIGNALED(iStatus)) {
        AM_LOG_ERROR("alarm event(%s) %s for %s killed by signal %d \n", pcName, pcWhat, strTo.c_str(),
                     WTERMSIG(iStatus));
    }
}

bool bMayStartProgram(CAlarmEnv& oEnv, CProgramLimits& oLimits, const char* pcWhat, const char* pcName,
                      const std::string& strTo)
{
    if (oLimits.m_bMayStart(oEnv)) {
        return true;
    }
    AM_LOG_ERROR("alarm event(%s) %s for %s not started: stopping \n", pcName, pcWhat, strTo.c_str());
    return false;
}

}  // namespace alarm_manager
}  // namespace velmora
