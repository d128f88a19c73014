// A channel's program run, its two logged steps: whether it may start, and
// how it ended, waited for within its limits. Both channels (the SMS sender
// and the mail program) run their programs through them.
//
// These lines were written by the worker's dispatch before they had a unit
// of their own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadDispatch.cpp"

#include "ProgramRun.h"

#include <sys/wait.h>

#include <cstring>

#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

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
