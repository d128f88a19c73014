/*
 * Drives the service's single-threaded poll loop. Each pass lets every participant do its due
 * work, gathers their descriptors while remembering how many each one added, waits with a timeout
 * derived from their deadlines, and then hands each participant back its own slice of the poll
 * array.
 */
#include "CPollLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "rmsd_log.h"

namespace {

// The longest single wait, even when nothing is timed sooner.
const int64_t kMaxWaitMs = 60000;

}  // namespace

CPollLoop::CPollLoop(FnClock fnNowMs, FnPoll fnPoll) : m_fnNowMs(std::move(fnNowMs)), m_fnPoll(std::move(fnPoll)) {}

void CPollLoop::vAdd(CPollParticipant* poParticipant)
{
    m_vecParticipants.push_back(poParticipant);
}

void CPollLoop::vStop(int iResult)
{
    m_bStop = true;
    m_iResult = iResult;
}

int CPollLoop::iTimeoutMs(int64_t llNowMs) const
{
    int64_t llNext = -1;
    for (const CPollParticipant* poParticipant : m_vecParticipants) {
        const int64_t llDue = poParticipant->llNextDeadlineMs(llNowMs);
        if (llDue >= 0 && (llNext < 0 || llDue < llNext)) {
            llNext = llDue;
        }
    }
    if (llNext < 0) {
        return -1;  // nothing to time: sleep until something happens
    }
    // Example: the earliest deadline is 1500 and now is 1000, so the wait is 500; a past deadline
    // gives 0, and one 90000 ahead is capped at 60000.
    return static_cast<int>(std::min(std::max<int64_t>(llNext - llNowMs, 0), kMaxWaitMs));
}

int CPollLoop::iRun()
{
    std::vector<struct pollfd> vecPoll;
    std::vector<size_t> vecCounts(m_vecParticipants.size(), 0);
    while (!m_bStop) {
        const int64_t llNow = m_fnNowMs();
        for (CPollParticipant* poParticipant : m_vecParticipants) {
            poParticipant->vExpire(llNow);
        }
        // vExpire can call vStop, as a stop signal may, so this is checked before waiting.
        if (m_bStop) {
            break;
        }
        vecPoll.clear();
        for (size_t i = 0; i < m_vecParticipants.size(); ++i) {
            const size_t uBefore = vecPoll.size();
            m_vecParticipants[i]->vAddPollFds(vecPoll, llNow);
            // The counts let m_vHandle give each participant exactly the entries it added.
            vecCounts[i] = vecPoll.size() - uBefore;
        }
        if (m_fnPoll(vecPoll.data(), vecPoll.size(), iTimeoutMs(llNow)) < 0) {
            if (errno == EINTR) {
                // An interrupted wait restarts the whole pass, so deadlines are expired again with
                // a fresh clock.
                continue;
            }
            vRmsdError("poll failed: %s", strerror(errno));
            return -1;
        }
        m_vHandle(vecPoll, vecCounts);
    }
    return m_iResult;
}

// Each participant gets its own entries, the clock read just before.
void CPollLoop::m_vHandle(const std::vector<struct pollfd>& vecPoll, const std::vector<size_t>& vecCounts)
{
    size_t uAt = 0;
    // A vStop during handling skips the participants after the one that stopped.
    for (size_t i = 0; i < m_vecParticipants.size() && !m_bStop; ++i) {
        m_vecParticipants[i]->vHandle(vecPoll.data() + uAt, vecCounts[i], m_fnNowMs());
        uAt += vecCounts[i];
    }
}
