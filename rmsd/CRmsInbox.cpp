/*
 * Poller threads append batches under the mutex and bump an eventfd counter; the loop polls that
 * descriptor and, once readable, drains the counter and swaps out every waiting batch for the
 * function given to vServe. bOpen must succeed before any push or poll.
 */
#include "CRmsInbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

CRmsInbox::~CRmsInbox()
{
    if (m_iFd >= 0) {
        close(m_iFd);
    }
}

bool CRmsInbox::bOpen()
{
    // Non-blocking, so reading an empty counter returns at once instead of stalling the loop.
    m_iFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_iFd >= 0;
}

void CRmsInbox::vPush(_SRmsBatch&& stBatch)
{
    {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        m_vecBatches.push_back(std::move(stBatch));
    }
    uint64_t ullOne = 1;
    // Only fails when the counter is full, and then it is readable anyway.
    ssize_t iWritten = write(m_iFd, &ullOne, sizeof(ullOne));
    (void)iWritten;
}

std::vector<_SRmsBatch> CRmsInbox::vecTake()
{
    uint64_t ullCount = 0;
    // The counter is cleared before the batches are swapped out, so a batch pushed in between is
    // either taken now or leaves the descriptor readable.
    ssize_t iRead = read(m_iFd, &ullCount, sizeof(ullCount));
    (void)iRead;
    std::lock_guard<std::mutex> oLock(m_oMutex);
    std::vector<_SRmsBatch> vecOut;
    vecOut.swap(m_vecBatches);
    return vecOut;
}

void CRmsInbox::vServe(FnBatches fnBatches)
{
    m_fnBatches = std::move(fnBatches);
}

void CRmsInbox::vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs)
{
    (void)llNowMs;
    vecPoll.push_back({m_iFd, POLLIN, 0});
}

void CRmsInbox::vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs)
{
    (void)llNowMs;
    if (uCount > 0 && pstPoll[0].revents != 0) {
        m_fnBatches(vecTake());
    }
}
