// Register writes handed from other threads (the Modbus pollers) to the
// service's loop. Each batch is applied as one write, so subscribers see
// the changes of one poll together.
#ifndef CRMSINBOX_H
#define CRMSINBOX_H

#include <mutex>
#include <vector>

#include "rms_protocol.h"

class CRmsInbox {
public:
    CRmsInbox() = default;
    ~CRmsInbox();
    CRmsInbox(const CRmsInbox&) = delete;
    CRmsInbox& operator=(const CRmsInbox&) = delete;

    // Creates the descriptor that becomes readable when batches wait.
    bool bOpen();
    int iFd() const { return m_iFd; }

    void vPush(std::vector<velmora::rms::_SRmsRegPair>&& vecBatch);
    // The waiting batches, oldest first.
    std::vector<std::vector<velmora::rms::_SRmsRegPair>> vecTake();

private:
    int m_iFd = -1;
    std::mutex m_oMutex;
    std::vector<std::vector<velmora::rms::_SRmsRegPair>> m_vecBatches;
};

#endif
