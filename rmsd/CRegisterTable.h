// The register service's table: 65536 registers, all 0 at start. Registers
// that the field sources fill mirror their device: a client's write (over
// the socket or Modbus TCP) that names one of them or a source's status
// register is refused whole. A polled or status register is not yet known
// until its source first delivers it; a source has settled once it
// answered a poll or was declared not answering. Any other register is not
// known until a client first writes it: its 0 before then is no value
// anybody set. Every accepted change goes to the write observers
// (CWriteObserver.h).
#ifndef CREGISTERTABLE_H
#define CREGISTERTABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CRmsInbox.h"
#include "CWriteObserver.h"
#include "rms_protocol.h"
#include "zero_table.h"

class CRegisterTable {
public:
    CRegisterTable();
    CRegisterTable(const CRegisterTable&) = delete;
    CRegisterTable& operator=(const CRegisterTable&) = delete;

    // Registers of a field source (uSource: the index its batches carry),
    // declared before it first polls.
    void vAddPolled(size_t uSource, uint32_t uFirst, uint32_t uCount);
    void vAddStatus(size_t uSource, uint16_t usReg);
    // Not owned; told in the order added.
    void vAddObserver(CWriteObserver* poObserver);

    uint16_t usValue(uint16_t usAddr) const { return m_vecRegisters[usAddr]; }
    // The whole table, for the Modbus TCP server's replies.
    uint16_t* pusValues() { return m_vecRegisters.data(); }
    bool bKnown(uint16_t usAddr) const;
    // Known, or never to be waited for: its source has settled, or no
    // source fills it.
    bool bKnownOrSettled(uint16_t usAddr) const;

    // A client's write (eOrigin: which kind of client): refused whole
    // (false, with the first register that cannot be written and why) when
    // it names a polled or status register; else stored.
    bool bClientWrite(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs, ERegOrigin eOrigin,
                      uint16_t& usRefused, velmora::rms::ERmsRefusal& eWhy);
    // One poll of a field source, stored as one write.
    void vApplyBatch(const _SRmsBatch& stBatch);

private:
    void m_vApply(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs, ERegOrigin eOrigin);

    ZeroTable<uint16_t> m_vecRegisters;
    // Per register: 0, or 1 + the index of the source that polls it.
    ZeroTable<uint32_t> m_vecSource;
    std::vector<uint64_t> m_vecUnknown;  // registers not yet set by their source or a client (bit set)
    std::vector<uint64_t> m_vecStatus;  // status registers (bit set)
    std::vector<bool> m_vecSettled;  // per source
    std::vector<CWriteObserver*> m_vecObservers;
};

#endif
