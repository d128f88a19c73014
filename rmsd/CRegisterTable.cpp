#include "CRegisterTable.h"

using namespace velmora::rms;

namespace {

const size_t kBitWords = kRegisterCount / 64;

bool bTestBit(const std::vector<uint64_t>& vecBits, uint16_t usAddr)
{
    return (vecBits[usAddr / 64] >> (usAddr % 64) & 1u) != 0;
}

void vSetBit(std::vector<uint64_t>& vecBits, uint16_t usAddr)
{
    vecBits[usAddr / 64] |= uint64_t(1) << (usAddr % 64);
}

void vClearBit(std::vector<uint64_t>& vecBits, uint16_t usAddr)
{
    vecBits[usAddr / 64] &= ~(uint64_t(1) << (usAddr % 64));
}

}  // namespace

CRegisterTable::CRegisterTable()
    : m_vecRegisters(kRegisterCount),
      m_vecSource(kRegisterCount),
      m_vecUnknown(kBitWords, ~uint64_t(0)),  // nothing is known before it is set
      m_vecStatus(kBitWords, 0)
{
}

void CRegisterTable::vAddPolled(size_t uSource, uint32_t uFirst, uint32_t uCount)
{
    if (m_vecSettled.size() <= uSource) {
        m_vecSettled.resize(uSource + 1, false);
    }
    for (uint32_t uAddr = uFirst; uAddr < uFirst + uCount && uAddr < kRegisterCount; ++uAddr) {
        m_vecSource[uAddr] = static_cast<uint32_t>(uSource) + 1;
        vSetBit(m_vecUnknown, static_cast<uint16_t>(uAddr));
    }
}

// A status register is not known either until its source has settled: a
// restarted service must not show "not yet polled" (0) to a daemon that
// last saw "answering" (1).
void CRegisterTable::vAddStatus(size_t uSource, uint16_t usReg)
{
    if (m_vecSettled.size() <= uSource) {
        m_vecSettled.resize(uSource + 1, false);
    }
    vSetBit(m_vecStatus, usReg);
    vSetBit(m_vecUnknown, usReg);
    if (m_vecSource[usReg] == 0) {
        m_vecSource[usReg] = static_cast<uint32_t>(uSource) + 1;
    }
}

void CRegisterTable::vAddObserver(CWriteObserver* poObserver)
{
    m_vecObservers.push_back(poObserver);
}

bool CRegisterTable::bKnown(uint16_t usAddr) const
{
    return !bTestBit(m_vecUnknown, usAddr);
}

// A register that no device fills is never waited for: only a client can
// set it, and none may ever do.
bool CRegisterTable::bKnownOrSettled(uint16_t usAddr) const
{
    return bKnown(usAddr) || m_vecSource[usAddr] == 0 || m_vecSettled[m_vecSource[usAddr] - 1];
}

bool CRegisterTable::bClientWrite(const std::vector<_SRmsRegPair>& vecPairs, ERegOrigin eOrigin, uint16_t& usRefused,
                                  ERmsRefusal& eWhy)
{
    for (const _SRmsRegPair& stPair : vecPairs) {
        if (m_vecSource[stPair.usAddr] != 0 || bTestBit(m_vecStatus, stPair.usAddr)) {
            usRefused = stPair.usAddr;
            eWhy = bTestBit(m_vecStatus, stPair.usAddr) ? ERefusedStatus : ERefusedPolled;
            return false;
        }
    }
    m_vApply(vecPairs, eOrigin);
    return true;
}

void CRegisterTable::vApplyBatch(const _SRmsBatch& stBatch)
{
    if (stBatch.bSettled && stBatch.uSource < m_vecSettled.size()) {
        m_vecSettled[stBatch.uSource] = true;
    }
    m_vApply(stBatch.vecPairs, EOriginPoll);
}

// Stores the values; a register becomes known with its first value (a
// polled one from its device, any other from a client) and is then changed
// whatever that value is. All values are stored before
// the observers are told, so that they see the registers of one write
// together.
void CRegisterTable::m_vApply(const std::vector<_SRmsRegPair>& vecPairs, ERegOrigin eOrigin)
{
    std::vector<_SRegChange> vecChanges;
    for (const _SRmsRegPair& stPair : vecPairs) {
        const bool bNewlyKnown = bTestBit(m_vecUnknown, stPair.usAddr);
        if (bNewlyKnown) {
            vClearBit(m_vecUnknown, stPair.usAddr);
        }
        if (m_vecRegisters[stPair.usAddr] != stPair.usValue || bNewlyKnown) {
            m_vecRegisters[stPair.usAddr] = stPair.usValue;
            const bool bStatus = eOrigin == EOriginPoll && bTestBit(m_vecStatus, stPair.usAddr);
            vecChanges.push_back({stPair.usAddr, stPair.usValue, bStatus ? EOriginStatus : eOrigin});
        }
    }
    if (vecChanges.empty()) {
        return;
    }
    for (CWriteObserver* poObserver : m_vecObservers) {
        poObserver->vOnChanges(vecChanges);
    }
}
