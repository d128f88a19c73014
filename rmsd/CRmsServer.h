// The register service's event loop: 65536 registers, any number of client
// connections served from one thread with poll(). Every socket is
// non-blocking; a client that stops reading only stalls itself (its
// requests wait until its replies are gone) and its buffers stay bounded by
// one request and one reply. The number of clients is capped, and a client
// whose request stays incomplete too long is dropped. Writes also come from
// the Modbus pollers (an inbox) and the Modbus TCP server.
//
// Registers that the pollers fill mirror their device: a client's write
// (over the socket or Modbus TCP) that names one of them or a source's
// status register is refused whole. A polled register is not yet known
// until its source first reads it: it is not delivered, and a READ that
// names it is held until it is known, its source has settled, or the hold
// limit passes (see rms_protocol.h).
#ifndef CRMSSERVER_H
#define CRMSSERVER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "RefusalEpisode.h"
#include "rms_protocol.h"
#include "zero_table.h"

class CModbusTcpServer;
class CRmsInbox;
struct _SRmsPeer;

struct _SRmsLimits {
    uint32_t uMaxClients = 64;
    uint32_t uFrameTimeoutMs = 5000;
};

class CRmsServer {
public:
    // Takes over both descriptors: the listening socket and a signalfd
    // that reports the stop signals.
    CRmsServer(int iListenFd, int iSignalFd, const _SRmsLimits& stLimits);
    ~CRmsServer();
    CRmsServer(const CRmsServer&) = delete;
    CRmsServer& operator=(const CRmsServer&) = delete;

    // Serves until a stop signal comes; returns its number, or -1 when the
    // loop cannot go on.
    int m_iRun();

    // Further sources of writes, polled by the same loop (either may be null).
    void vAttach(CRmsInbox* poInbox, CModbusTcpServer* poModbus);
    // Registers of a polled source (uSource: the index its batches carry),
    // declared before the loop runs.
    void vAddPolled(size_t uSource, uint32_t uFirst, uint32_t uCount);
    void vAddStatus(size_t uSource, uint16_t usReg);
    uint16_t* pusTable() { return m_vecRegisters.data(); }
    // A client's write: refused whole (false, with the first register that
    // cannot be written and why) when it names a polled or status register;
    // else stored, and the subscribers of the registers that changed are
    // told, all of them together.
    bool bClientWrite(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs, uint16_t& usRefused,
                      velmora::rms::ERmsRefusal& eWhy);

private:
    void m_vAccept(int64_t llNowMs);
    void m_vAcceptFailed(int iErrno, int64_t llNowMs);
    void m_vTakeInbox();
    void m_vApply(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs);
    bool m_bKnownOrSettled(uint16_t usAddr) const;
    void m_vAnswerRead(_SRmsPeer& stPeer);
    void m_vReleaseReads(int64_t llNowMs);
    void m_vExpireFrames(int64_t llNowMs);
    void m_vOnEvents(_SRmsPeer& stPeer, short sRevents);
    void m_vRead(_SRmsPeer& stPeer);
    void m_vProcessInput(_SRmsPeer& stPeer);
    bool m_bHandleFrame(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen);
    bool m_bHandleRead(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen);
    bool m_bHandleWrite(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen);
    bool m_bHandleWatch(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen);
    bool m_bHandleSubscribe(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen);
    void m_vMarkChanged(const std::vector<uint16_t>& vecChanged);
    void m_vDeliver(_SRmsPeer& stPeer);
    void m_vQueue(_SRmsPeer& stPeer, const std::vector<uint8_t>& vecFrame);
    void m_vFlush(_SRmsPeer& stPeer);
    void m_vDrop(_SRmsPeer& stPeer, const char* pcReason);
    void m_vExpireWaits(int64_t llNowMs);
    int m_iPollTimeout(int64_t llNowMs) const;
    int m_iReadSignal();

    int m_iListenFd;
    int m_iSignalFd;
    _SRmsLimits m_stLimits;
    CRmsInbox* m_poInbox = nullptr;
    CModbusTcpServer* m_poModbus = nullptr;
    int64_t m_llAcceptPausedUntilMs = 0;
    bool m_bAcceptFailing = false;  // an episode of failed accepts is on
    CRefusalEpisode m_oRefusals;  // clients refused at the cap
    unsigned m_uNextPeerId = 1;
    ZeroTable<uint16_t> m_vecRegisters;
    // Per register: 0, or 1 + the index of the source that polls it.
    ZeroTable<uint32_t> m_vecSource;
    std::vector<uint64_t> m_vecUnknown;  // polled registers not yet read (bit set)
    std::vector<uint64_t> m_vecStatus;  // status registers (bit set)
    std::vector<bool> m_vecSettled;  // per source
    std::vector<std::unique_ptr<_SRmsPeer>> m_vecPeers;
};

#endif
