// One polled Modbus source (a TCP device or a serial line) on a thread of
// its own, so that a slow or dead device never delays another. Blocks with
// the same poll period are read together, in as few requests as the
// protocol allows; changed values (and the status registers) of one poll go
// to the service's loop as one batch.
//
// A poll fails when the connection breaks, the device does not answer in
// time, or a gateway answers that the device behind it cannot be reached
// (exception 10 or 11). A failure that is not a gateway's closes the
// connection; the next attempt waits the poll period, doubling with every
// further failure up to the back-off limit, which is short for TCP (a
// device that comes back is seen soon) and long for a serial line (a dead
// line is not hammered). After three failed polls in a row the source is
// declared not answering: its status registers read 2 (1 while it answers,
// 0 before its first poll ended either way), an error line says why; its
// return is one info line; single misses are logged at debug level.
#ifndef CMODBUSSOURCE_H
#define CMODBUSSOURCE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CFieldSource.h"
#include "CRmsInbox.h"
#include "modbus_map.h"
#include "modbus_plan.h"

typedef struct _modbus modbus_t;

struct _SModbusTiming {
    uint32_t uTimeoutMs = 500;
    uint32_t uBackoffMaxMs = 30000;  // serial lines
    uint32_t uTcpBackoffMaxMs = 2000;
};

class CModbusSource : public CFieldSource {
public:
    // vecBlocks: every block of this source; uIndex names it in its batches.
    CModbusSource(size_t uIndex, std::vector<_SModbusBlock> vecBlocks, const _SModbusTiming& stTiming,
                  CRmsInbox& oInbox);
    ~CModbusSource() override;  // stops the thread
    CModbusSource(const CModbusSource&) = delete;
    CModbusSource& operator=(const CModbusSource&) = delete;

    void vDeclare(CRegisterTable& oTable) const override;
    void vStart() override;
    void vStop() override;
    const std::string& sName() const override { return m_strName; }
    EFieldState eState() const override { return m_eState; }
    _SFieldFigures stFigures() const override;

private:
    struct _SGroup {
        uint32_t uPeriodMs = 0;
        std::vector<_SModbusRequest> vecRequests;
        std::vector<int> vecException;  // per request: exception code last logged, 0 none
        int64_t llDueMs = 0;
    };

    void m_vPlan();
    void m_vRun();
    int64_t m_llNextWakeMs() const;
    void m_vPollDue(int64_t llNowMs, std::vector<velmora::rms::_SRmsRegPair>& vecBatch);
    // -1 the source failed (connection closed), 1 a gateway could not reach
    // the device (the other requests were read), 0 done (perhaps with
    // other exceptions).
    int m_iPollGroup(_SGroup& stGroup, std::vector<velmora::rms::_SRmsRegPair>& vecBatch, std::string& strReason);
    int m_iRead(const _SModbusRequest& stReq, std::vector<uint16_t>& vecValues);
    bool m_bException(_SGroup& stGroup, size_t uReq, int iCode);
    void m_vStore(const _SModbusRequest& stReq, const std::vector<uint16_t>& vecValues,
                  std::vector<velmora::rms::_SRmsRegPair>& vecBatch);
    bool m_bConnect(std::string& strReason);
    void m_vDisconnect();
    void m_vAnswered(std::vector<velmora::rms::_SRmsRegPair>& vecBatch);
    // bClosed: the connection is closed and the next attempt waits the back-off.
    void m_vFailed(int64_t llNowMs, const std::string& strReason, bool bClosed,
                   std::vector<velmora::rms::_SRmsRegPair>& vecBatch);
    void m_vSetState(EFieldState eState, std::vector<velmora::rms::_SRmsRegPair>& vecBatch);
    std::string m_sRequestText(const _SModbusRequest& stReq) const;

    std::vector<_SModbusBlock> m_vecBlocks;
    // Last value stored per block register; m_vecKnown tells which are set.
    std::vector<std::vector<uint16_t>> m_vecLast;
    std::vector<std::vector<bool>> m_vecKnown;
    std::vector<_SGroup> m_vecGroups;
    std::vector<uint16_t> m_vecStatusRegs;
    _SModbusTiming m_stTiming;
    CRmsInbox& m_oInbox;
    std::string m_strName;

    size_t m_uIndex;
    modbus_t* m_poCtx = nullptr;
    std::atomic<EFieldState> m_eState{EFieldNotPolled};  // written by the thread only
    bool m_bAnswered = false;  // answered a poll since the start
    bool m_bSettledSent = false;  // the service was told that the source settled
    unsigned m_uFailures = 0;  // failed polls in a row
    int64_t m_llRetryMs = 0;

    mutable std::mutex m_oFiguresMutex;
    _SFieldFigures m_stFigures;  // under m_oFiguresMutex; its state is m_eState

    std::thread m_oThread;
    std::mutex m_oMutex;
    std::condition_variable m_oWake;
    bool m_bStop = false;
};

#endif
