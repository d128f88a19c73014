// Register writes handed from other threads (the field sources' pollers)
// to the service's loop, where the inbox is a participant: when batches
// wait, it hands them all, oldest first, to the function given to vServe.
// Each batch is applied as one write, so subscribers see the changes of
// one poll together. A batch also tells which source it comes from and
// whether that source has settled: answered a poll, or been declared not
// answering.
#ifndef CRMSINBOX_H
#define CRMSINBOX_H

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "CPollParticipant.h"
#include "rms_protocol.h"

struct _SRmsBatch {
    size_t uSource = 0;
    bool bSettled = false;
    std::vector<velmora::rms::_SRmsRegPair> vecPairs;
};

class CRmsInbox : public CPollParticipant {
public:
    typedef std::function<void(const std::vector<_SRmsBatch>&)> FnBatches;

    CRmsInbox() = default;
    ~CRmsInbox() override;
    CRmsInbox(const CRmsInbox&) = delete;
    CRmsInbox& operator=(const CRmsInbox&) = delete;

    // Creates the descriptor that becomes readable when batches wait.
    bool bOpen();
    int iFd() const { return m_iFd; }

    // Where the loop hands the batches.
    void vServe(FnBatches fnBatches);

    void vPush(_SRmsBatch&& stBatch);
    // The waiting batches, oldest first.
    std::vector<_SRmsBatch> vecTake();

    void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs) override;
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs) override;

private:
    int m_iFd = -1;
    FnBatches m_fnBatches;
    std::mutex m_oMutex;
    std::vector<_SRmsBatch> m_vecBatches;
};

#endif
