/*
 * Polls one Modbus source, a serial RTU line or a TCP peer, on a thread of its own, and sends
 * changed register values and state changes to the service's inbox. The constructor groups the
 * blocks by poll period and plans each group's requests once. The thread's loop (m_vRun) calls
 * m_vPollDue, which connects when needed, reads every due group through m_iPollGroup and m_vStore,
 * then updates the state through m_vAnswered or m_vFailed; these also push the status register
 * values into the same batch. stFigures copies the counters under m_oFiguresMutex, and the stop
 * flag is guarded by m_oMutex. Call vDeclare before vStart; vStop joins the thread.
 */
#include "CModbusSource.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "CRegisterTable.h"
#include "rmsd_log.h"

using velmora::rms::_SRmsRegPair;
using velmora::rms::llNowMs;

namespace {

// Polls in a row that fail before the source is declared not answering.
const unsigned kFailuresForDown = 3;

// True for libmodbus errnos MODBUS_ENOBASE+1 through EMBXGTAR, which stand for an exception
// response. Other libmodbus codes, such as EMBBADDATA, and system errnos fall outside this range.
bool bIsException(int iErrno)
{
    return iErrno > MODBUS_ENOBASE && iErrno <= EMBXGTAR;
}

// A gateway's answer that the device behind it cannot be reached.
bool bIsGatewayFailure(int iCode)
{
    return iCode == MODBUS_EXCEPTION_GATEWAY_PATH || iCode == MODBUS_EXCEPTION_GATEWAY_TARGET;
}

std::string sLines(const std::vector<_SModbusBlock>& vecBlocks, const std::vector<size_t>& vecIndices)
{
    std::set<int> setLines;
    for (size_t uIndex : vecIndices) {
        setLines.insert(vecBlocks[uIndex].iLine);
    }
    std::string strOut;
    for (int iLine : setLines) {
        strOut += (strOut.empty() ? "" : ",") + std::to_string(iLine);
    }
    return (setLines.size() > 1 ? "lines " : "line ") + strOut;
}

}  // namespace

CModbusSource::CModbusSource(size_t uIndex, std::vector<_SModbusBlock> vecBlocks, const _SModbusTiming& stTiming,
                             CRmsInbox& oInbox)
    : m_vecBlocks(std::move(vecBlocks)), m_stTiming(stTiming), m_oInbox(oInbox), m_uIndex(uIndex)
{
    // front() requires vecBlocks to be non-empty. Every block is taken to share the first block's
    // source.
    m_strName = m_vecBlocks.front().stSource.strText;
    for (const _SModbusBlock& stBlock : m_vecBlocks) {
        // One value and one seen-flag per register, parallel to m_vecBlocks, so the first read of
        // every register is sent even when it is 0.
        m_vecLast.emplace_back(stBlock.uCount, 0);
        m_vecKnown.emplace_back(stBlock.uCount, false);
        // Duplicates are removed so that a status register shared by several blocks gets one pair
        // per state change.
        if (stBlock.bHasStatus && std::find(m_vecStatusRegs.begin(), m_vecStatusRegs.end(), stBlock.usStatus) ==
                                      m_vecStatusRegs.end()) {
            m_vecStatusRegs.push_back(stBlock.usStatus);
        }
    }
    m_vPlan();
}

CModbusSource::~CModbusSource()
{
    // The thread is joined before the context is freed, because the thread uses m_poCtx.
    vStop();
    m_vDisconnect();
}

// One group per poll period, its requests planned once.
void CModbusSource::m_vPlan()
{
    // std::map orders the groups by ascending period, so m_vecGroups.front() is the shortest
    // period; m_vFailed relies on that for its retry delay.
    std::map<uint32_t, std::vector<size_t>> mapByPeriod;
    for (size_t i = 0; i < m_vecBlocks.size(); ++i) {
        mapByPeriod[m_vecBlocks[i].uPeriodMs].push_back(i);
    }
    for (const auto& stEntry : mapByPeriod) {
        _SGroup stGroup;
        stGroup.uPeriodMs = stEntry.first;
        stGroup.vecRequests = vecPlanRequests(m_vecBlocks, stEntry.second);
        // vecException runs parallel to vecRequests; 0 means that no exception has been logged for
        // that request.
        stGroup.vecException.assign(stGroup.vecRequests.size(), 0);
        vRmsdLog("polling %s: %zu block(s) (%s) in %zu request(s) every %u ms", m_strName.c_str(), stEntry.second.size(),
                 sLines(m_vecBlocks, stEntry.second).c_str(), stGroup.vecRequests.size(), stGroup.uPeriodMs);
        m_vecGroups.push_back(stGroup);
    }
}

// Map order: each block's registers, then its status register.
void CModbusSource::vDeclare(CRegisterTable& oTable) const
{
    for (const _SModbusBlock& stBlock : m_vecBlocks) {
        oTable.vAddPolled(m_uIndex, stBlock.uLocal, stBlock.uCount);
        if (stBlock.bHasStatus) {
            oTable.vAddStatus(m_uIndex, stBlock.usStatus);
        }
    }
}

void CModbusSource::vStart()
{
    m_oThread = std::thread(&CModbusSource::m_vRun, this);
}

void CModbusSource::vStop()
{
    {
        // The flag is set under the mutex so that the waiter's predicate cannot miss it between
        // its check and its wait.
        std::lock_guard<std::mutex> oLock(m_oMutex);
        m_bStop = true;
    }
    m_oWake.notify_all();
    if (m_oThread.joinable()) {
        m_oThread.join();
    }
}

void CModbusSource::m_vRun()
{
    // Every group falls due at once, and the first connection attempt is immediate.
    int64_t llNow = llNowMs();
    for (_SGroup& stGroup : m_vecGroups) {
        stGroup.llDueMs = llNow;
    }
    m_llRetryMs = llNow;
    std::unique_lock<std::mutex> oLock(m_oMutex);
    while (!m_bStop) {
        // The lock is released while polling, so vStop never waits on a poll's timeouts to take
        // it; the stop is seen at the next check of the loop.
        oLock.unlock();
        _SRmsBatch stBatch;
        m_vPollDue(llNowMs(), stBatch.vecPairs);
        // Answered, or declared not answering: the source has settled.
        stBatch.bSettled = m_bAnswered || m_eState == EFieldNotAnswering;
        // A batch is pushed only when it holds values or when the settled flag is first true. Once
        // answered or down, the source stays settled, so one empty batch announces it.
        if (!stBatch.vecPairs.empty() || (stBatch.bSettled && !m_bSettledSent)) {
            stBatch.uSource = m_uIndex;
            m_bSettledSent = stBatch.bSettled;
            m_oInbox.vPush(std::move(stBatch));
        }
        // An overdue wake time gives a wait of 0, which polls again at once.
        int64_t llWait = std::max<int64_t>(m_llNextWakeMs() - llNowMs(), 0);
        oLock.lock();
        m_oWake.wait_for(oLock, std::chrono::milliseconds(llWait), [this] { return m_bStop; });
    }
}

int64_t CModbusSource::m_llNextWakeMs() const
{
    // While disconnected, the retry time is the only wake time.
    if (m_poCtx == nullptr) {
        return m_llRetryMs;
    }
    int64_t llNext = m_vecGroups.front().llDueMs;
    for (const _SGroup& stGroup : m_vecGroups) {
        llNext = std::min(llNext, stGroup.llDueMs);
    }
    return llNext;
}

void CModbusSource::m_vPollDue(int64_t llNow, std::vector<_SRmsRegPair>& vecBatch)
{
    std::string strReason;
    if (m_poCtx == nullptr) {
        if (llNow < m_llRetryMs) {
            return;
        }
        if (!m_bConnect(strReason)) {
            m_vFailed(llNow, strReason, true, vecBatch);
            return;
        }
    }
    bool bPolled = false;
    std::string strGateway;  // why a gateway could not reach the device, if it could not
    for (_SGroup& stGroup : m_vecGroups) {
        if (stGroup.llDueMs > llNow) {
            continue;
        }
        const int iResult = m_iPollGroup(stGroup, vecBatch, strReason);
        // A connection-level error closes the connection and skips the remaining groups. Their due
        // times stay unchanged, so they are overdue and polled after the reconnect; values already
        // read stay in vecBatch.
        if (iResult < 0) {
            // The retry delay is counted from now, after any timeouts the failed read spent.
            m_vFailed(llNowMs(), strReason, true, vecBatch);
            return;
        }
        if (iResult > 0 && strGateway.empty()) {
            strGateway = strReason;
        }
        bPolled = true;
        // The next poll keeps the period's rhythm; after a stall it starts anew.
        stGroup.llDueMs += stGroup.uPeriodMs;
        if (stGroup.llDueMs <= llNow) {
            stGroup.llDueMs = llNow + stGroup.uPeriodMs;
        }
    }
    // A gateway failure counts the poll as failed but keeps the connection; otherwise any polled
    // group counts the whole pass as one answered poll.
    if (!strGateway.empty()) {
        m_vFailed(llNowMs(), strGateway, false, vecBatch);
    } else if (bPolled) {
        m_vAnswered(vecBatch);
    }
}

int CModbusSource::m_iPollGroup(_SGroup& stGroup, std::vector<_SRmsRegPair>& vecBatch, std::string& strReason)
{
    std::vector<uint16_t> vecValues;
    int iResult = 0;
    // The index is advanced by hand: a split erases the request at uReq, so the next one moves
    // into its place and is read without an increment, and the appended per-block requests are
    // read later in this same pass.
    for (size_t uReq = 0; uReq < stGroup.vecRequests.size();) {
        int iErrno = m_iRead(stGroup.vecRequests[uReq], vecValues);
        if (iErrno == 0) {
            if (stGroup.vecException[uReq] != 0) {
                vRmsdLog("%s: %s answers again", m_strName.c_str(), m_sRequestText(stGroup.vecRequests[uReq]).c_str());
                stGroup.vecException[uReq] = 0;
            }
            m_vStore(stGroup.vecRequests[uReq], vecValues, vecBatch);
        } else if (bIsException(iErrno) && bIsGatewayFailure(iErrno - MODBUS_ENOBASE)) {
            // The gateway answers, the device behind it does not: the poll
            // fails, but the requests to other devices are still read.
            if (iResult == 0) {
                strReason = m_sRequestText(stGroup.vecRequests[uReq]) + " answered exception " +
                            std::to_string(iErrno - MODBUS_ENOBASE) + " (" + modbus_strerror(iErrno) + ")";
                iResult = 1;
            }
        } else if (bIsException(iErrno)) {
            if (m_bException(stGroup, uReq, iErrno - MODBUS_ENOBASE)) {
                continue;  // replaced by its blocks' requests, read next
            }
        } else {
            // Timeouts, connection errors and short answers end up here and fail the whole poll.
            strReason = modbus_strerror(iErrno);
            return -1;
        }
        ++uReq;
    }
    return iResult;
}

// Reads one request; 0 or the errno of libmodbus (an exception response is
// MODBUS_ENOBASE + its code).
int CModbusSource::m_iRead(const _SModbusRequest& stReq, std::vector<uint16_t>& vecValues)
{
    vecValues.assign(stReq.uCount, 0);
    // The unit is set for every request, since the blocks of one source may address several units.
    modbus_set_slave(m_poCtx, stReq.iUnit);
    int iAddr = static_cast<int>(stReq.uAddr);
    int iCount = static_cast<int>(stReq.uCount);
    int iRc = -1;
    // libmodbus gives one byte per bit, each 0 or 1; these bytes are widened to 16-bit values.
    if (bIsBitTable(stReq.eTable)) {
        std::vector<uint8_t> vecBits(stReq.uCount, 0);
        iRc = stReq.eTable == ETableCoils ? modbus_read_bits(m_poCtx, iAddr, iCount, vecBits.data())
                                          : modbus_read_input_bits(m_poCtx, iAddr, iCount, vecBits.data());
        std::copy(vecBits.begin(), vecBits.end(), vecValues.begin());
    } else {
        iRc = stReq.eTable == ETableHolding ? modbus_read_registers(m_poCtx, iAddr, iCount, vecValues.data())
                                            : modbus_read_input_registers(m_poCtx, iAddr, iCount, vecValues.data());
    }
    // Only a full count counts as success. A short count, or a failure that left errno at 0, is
    // reported as EMBBADDATA.
    if (iRc == iCount) {
        return 0;
    }
    return iRc < 0 && errno != 0 ? errno : EMBBADDATA;
}

// An exception answer: logged once per request and code. A request that
// serves several blocks and is refused as a whole is replaced by one
// request per block, so that the blocks the device does have are read
// (true: the request was replaced).
bool CModbusSource::m_bException(_SGroup& stGroup, size_t uReq, int iCode)
{
    // A copy, because vecRequests is changed below.
    _SModbusRequest stReq = stGroup.vecRequests[uReq];
    std::string strText = m_sRequestText(stReq);
    // vecPlanRequests may produce more than one request for a single block.
    if (stReq.vecBlocks.size() > 1 && iCode == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) {
        vRmsdLog("%s: %s answered exception %d (%s); reading these blocks one by one", m_strName.c_str(),
                 strText.c_str(), iCode, modbus_strerror(MODBUS_ENOBASE + iCode));
        std::vector<_SModbusRequest> vecSplit;
        for (size_t uBlock : stReq.vecBlocks) {
            std::vector<_SModbusRequest> vecOne = vecPlanRequests(m_vecBlocks, {uBlock});
            vecSplit.insert(vecSplit.end(), vecOne.begin(), vecOne.end());
        }
        // vecException is erased at the same index and padded with zeros, so it stays aligned with
        // vecRequests.
        stGroup.vecRequests.erase(stGroup.vecRequests.begin() + static_cast<std::ptrdiff_t>(uReq));
        stGroup.vecRequests.insert(stGroup.vecRequests.end(), vecSplit.begin(), vecSplit.end());
        stGroup.vecException.erase(stGroup.vecException.begin() + static_cast<std::ptrdiff_t>(uReq));
        stGroup.vecException.resize(stGroup.vecRequests.size(), 0);
        return true;
    }
    // Each exception is logged once per request and code: a repeat of the same code is silent,
    // while a different code logs again.
    if (stGroup.vecException[uReq] != iCode) {
        vRmsdError("%s: %s answered exception %d (%s); its registers keep their values", m_strName.c_str(),
                   strText.c_str(), iCode, modbus_strerror(MODBUS_ENOBASE + iCode));
        stGroup.vecException[uReq] = iCode;
    }
    return false;
}

void CModbusSource::m_vStore(const _SModbusRequest& stReq, const std::vector<uint16_t>& vecValues,
                             std::vector<_SRmsRegPair>& vecBatch)
{
    // Only the overlap of the request and the block is stored. Request 100..119 with a block
    // starting at 110 with 20 registers gives registers 110..119, which are block indices 0..9
    // taken from value offsets 10..19.
    const uint32_t uReqEnd = stReq.uAddr + stReq.uCount;
    for (size_t uBlock : stReq.vecBlocks) {
        const _SModbusBlock& stBlock = m_vecBlocks[uBlock];
        uint32_t uFrom = std::max(stReq.uAddr, stBlock.uFirst);
        uint32_t uTo = std::min(uReqEnd, stBlock.uFirst + stBlock.uCount);
        for (uint32_t uAddr = uFrom; uAddr < uTo; ++uAddr) {
            uint32_t uIndex = uAddr - stBlock.uFirst;
            uint16_t usValue = vecValues[uAddr - stReq.uAddr];
            // Only registers never seen before, or whose value has changed, enter the batch, each
            // under its local address uLocal plus its index.
            if (!m_vecKnown[uBlock][uIndex] || m_vecLast[uBlock][uIndex] != usValue) {
                m_vecKnown[uBlock][uIndex] = true;
                m_vecLast[uBlock][uIndex] = usValue;
                vecBatch.push_back({static_cast<uint16_t>(stBlock.uLocal + uIndex), usValue});
            }
        }
    }
}

bool CModbusSource::m_bConnect(std::string& strReason)
{
    const _SModbusSource& stSource = m_vecBlocks.front().stSource;
    m_poCtx = stSource.bRtu ? modbus_new_rtu(stSource.strDevice.c_str(), stSource.iBaud, stSource.cParity,
                                             stSource.iDataBits, stSource.iStopBits)
                            : modbus_new_tcp_pi(stSource.strHost.c_str(), stSource.strPort.c_str());
    if (m_poCtx == nullptr) {
        strReason = std::string("cannot set up: ") + strerror(errno);
        return false;
    }
    // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    modbus_set_response_timeout(m_poCtx, m_stTiming.uTimeoutMs / 1000, (m_stTiming.uTimeoutMs % 1000) * 1000);
    if (modbus_connect(m_poCtx) != 0) {
        strReason = std::string("cannot connect: ") + modbus_strerror(errno);
        // The context is freed so that a null m_poCtx always means disconnected, which makes
        // m_vPollDue retry later.
        m_vDisconnect();
        return false;
    }
    return true;
}

void CModbusSource::m_vDisconnect()
{
    if (m_poCtx != nullptr) {
        modbus_close(m_poCtx);
        modbus_free(m_poCtx);
        m_poCtx = nullptr;
    }
}

_SFieldFigures CModbusSource::stFigures() const
{
    std::lock_guard<std::mutex> oLock(m_oFiguresMutex);
    _SFieldFigures stFigures = m_stFigures;
    stFigures.eState = m_eState;
    return stFigures;
}

void CModbusSource::m_vAnswered(std::vector<_SRmsRegPair>& vecBatch)
{
    {
        std::lock_guard<std::mutex> oLock(m_oFiguresMutex);
        ++m_stFigures.ullPolls;
        const time_t tNow = time(nullptr);
        // A failed or pre-epoch time() is recorded as 0.
        m_stFigures.ullLastAnswerS = tNow > 0 ? static_cast<uint64_t>(tNow) : 0;
    }
    // "is up" is logged on each change into answering, with "again" once the source has answered
    // before.
    if (m_eState != EFieldAnswering) {
        vRmsdLog("%s is up%s", m_strName.c_str(), m_bAnswered ? " again" : "");
    } else if (m_uFailures > 0) {
        vRmsdDebug("%s answers again after %u failed poll(s)", m_strName.c_str(), m_uFailures);
    }
    m_bAnswered = true;
    m_uFailures = 0;
    m_vSetState(EFieldAnswering, vecBatch);
}

// Only the failure that declares the source not answering is an error;
// the misses before it, and the further ones, are traced at debug level.
void CModbusSource::m_vFailed(int64_t llNow, const std::string& strReason, bool bClosed,
                              std::vector<_SRmsRegPair>& vecBatch)
{
    {
        std::lock_guard<std::mutex> oLock(m_oFiguresMutex);
        ++m_stFigures.ullPolls;
        ++m_stFigures.ullFailures;
    }
    ++m_uFailures;
    // The error is logged only on the failure that reaches three in a row; later failures go to
    // debug.
    if (m_uFailures >= kFailuresForDown && m_eState != EFieldNotAnswering) {
        vRmsdError("%s is down: %s", m_strName.c_str(), strReason.c_str());
        m_vSetState(EFieldNotAnswering, vecBatch);
    } else {
        vRmsdDebug("%s: poll failed (%u in a row): %s", m_strName.c_str(), m_uFailures, strReason.c_str());
    }
    if (!bClosed) {
        return;  // the connection stays; the groups keep their periods
    }
    m_vDisconnect();
    const _SModbusSource& stSource = m_vecBlocks.front().stSource;
    // The backoff cap differs for RTU and TCP; the delay comes from the shortest period and the
    // count of failures in a row.
    const uint32_t uCap = stSource.bRtu ? m_stTiming.uBackoffMaxMs : m_stTiming.uTcpBackoffMaxMs;
    const uint32_t uPeriod = m_vecGroups.front().uPeriodMs;  // groups are sorted: the shortest
    m_llRetryMs = llNow + uRetryDelayMs(uPeriod, m_uFailures, uCap);
}

void CModbusSource::m_vSetState(EFieldState eState, std::vector<_SRmsRegPair>& vecBatch)
{
    // Status pairs are pushed only on an actual change of state.
    if (m_eState == eState) {
        return;
    }
    m_eState = eState;
    for (uint16_t usReg : m_vecStatusRegs) {
        vecBatch.push_back({usReg, static_cast<uint16_t>(eState)});
    }
}

std::string CModbusSource::m_sRequestText(const _SModbusRequest& stReq) const
{
    return "unit " + std::to_string(stReq.iUnit) + " " + pcTableName(stReq.eTable) + " " + std::to_string(stReq.uAddr) +
           ".." + std::to_string(stReq.uAddr + stReq.uCount - 1) + " (" + sLines(m_vecBlocks, stReq.vecBlocks) + ")";
}
