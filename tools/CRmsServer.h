// The register service's event loop: 65536 registers, any number of client
// connections served from one thread with poll(). Every socket is
// non-blocking; a client that stops reading only stalls itself (its
// requests wait until its replies are gone) and its buffers stay bounded by
// one request and one reply. The number of clients is capped, and a client
// whose request stays incomplete too long is dropped. Writes also come from
// the Modbus pollers (an inbox) and the Modbus TCP server, through the same
// write path as a client's WRITE.
#ifndef CRMSSERVER_H
#define CRMSSERVER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "RefusalEpisode.h"
#include "rms_protocol.h"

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
    uint16_t* pusTable() { return m_vecRegisters.data(); }
    // Stores the values and tells the subscribers of those that changed,
    // all of them together.
    void vApplyWrite(const std::vector<velmora::rms::_SRmsRegPair>& vecPairs);

private:
    void m_vAccept(int64_t llNowMs);
    void m_vAcceptFailed(int iErrno, int64_t llNowMs);
    void m_vTakeInbox();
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
    std::vector<uint16_t> m_vecRegisters;
    std::vector<std::unique_ptr<_SRmsPeer>> m_vecPeers;
};

#endif
