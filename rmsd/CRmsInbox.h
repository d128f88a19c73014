// Register writes handed from other threads (the Modbus pollers) to the
// service's loop. Each batch is applied as one write, so subscribers see
// the changes of one poll together. A batch also tells which source it
// comes from and whether that source has settled: answered a poll, or been
// declared not answering.
#ifndef CRMSINBOX_H
#define CRMSINBOX_H

#include <cstddef>
#include <mutex>
#include <vector>

#include "rms_protocol.h"

struct _SRmsBatch {
    size_t uSource = 0;
    bool bSettled = false;
    std::vector<velmora::rms::_SRmsRegPair> vecPairs;
};

class CRmsInbox {
public:
    CRmsInbox() = default;
    ~CRmsInbox();
    CRmsInbox(const CRmsInbox&) = delete;
    CRmsInbox& operator=(const CRmsInbox&) = delete;

    // Creates the descriptor that becomes readable when batches wait.
    bool bOpen();
    int iFd() const { return m_iFd; }

    void vPush(_SRmsBatch&& stBatch);
    // The waiting batches, oldest first.
    std::vector<_SRmsBatch> vecTake();

private:
    int m_iFd = -1;
    std::mutex m_oMutex;
    std::vector<_SRmsBatch> m_vecBatches;
};

#endif
