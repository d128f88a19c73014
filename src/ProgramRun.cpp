/*
 * Reads the run limit of the child programs from the environment and applies it, together with one
 * stop grace shared by every program, while a child is waited for. m_eWait loops: it pings the
 * watchdog, takes whichever ends first of the run limit and the stop's grace, kills the program
 * once that end has passed, and otherwise waits one slice through the seam. m_llStopEnd keeps the
 * grace's end between calls, so the grace starts when the stop is first seen and later programs of
 * the same stop get only what is left of it.
 */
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
    // The lower bound is 1, so "0" and anything that is not a whole number up to
    // PROGRAM_LIMIT_MAX_MS give the default and an error line.
    if (!number::bParseWholeNumber(pcValue, number::ENumberDigits, 1, PROGRAM_LIMIT_MAX_MS, llMs)) {
        AM_LOG_ERROR("invalid %s(%s), using %d ms \n", PROGRAM_LIMIT_ENV, pcValue, PROGRAM_LIMIT_DEFAULT_MS);
        return PROGRAM_LIMIT_DEFAULT_MS;
    }
    return static_cast<int>(llMs);
}

int64_t CProgramLimits::m_llStopEnd(int64_t llNowMs)
{
    if (m_pbStop == nullptr || !m_pbStop->load()) {
        // A cleared or absent stop flag forgets any grace that was already set.
        m_llStopEndMs = -1;  // a new run of the worker starts afresh
    } else if (m_llStopEndMs < 0) {
        // Set only once per stop: a stop seen at 1000 ms gives 6000, and every later call keeps
        // 6000.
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
    // The limit counts from this call, not from the program's start.
    const int64_t llLimitEndMs = oEnv.llMonoMs() + m_iRunLimitMs;
    for (;;) {
        const int64_t llNowMs = oEnv.llMonoMs();
        if (m_poWatchdog != nullptr) {
            m_poWatchdog->vPing(llNowMs);
        }
        const int64_t llStopEndMs = m_llStopEnd(llNowMs);
        // On a tie the limit wins and the result is EProgramTimedOut; a limit end of 30000 with a
        // grace end of 6000 kills the program at 6000 as EProgramStopped.
        const bool bStopFirst = llStopEndMs >= 0 && llStopEndMs < llLimitEndMs;
        const int64_t llEndMs = bStopFirst ? llStopEndMs : llLimitEndMs;
        if (llNowMs >= llEndMs) {
            oEnv.vKillProgram(iPid);
            return bStopFirst ? EProgramStopped : EProgramTimedOut;
        }
        int64_t llSliceMs = llEndMs - llNowMs;
        // While a stop may still come, waits last at most 50 ms, so 30000 ms left become 50 ms
        // slices; once the grace is set, one wait runs to its end.
        if (m_pbStop != nullptr && llStopEndMs < 0 && llSliceMs > PROGRAM_STOP_CHECK_MS) {
            llSliceMs = PROGRAM_STOP_CHECK_MS;
        }
        // Zero means the slice ran out with the program still running, so the loop goes round
        // again.
        int iWait = oEnv.iWaitProgram(iPid, static_cast<int>(llSliceMs), iStatus);
        if (iWait > 0) {
            return EProgramEnded;
        }
        if (iWait < 0) {
            return EProgramWaitFailed;
        }
    }
}

}  // namespace alarm_manager
}  // namespace velmora
