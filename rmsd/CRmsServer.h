// The register service's Unix socket server: any number of client
// connections to the register table, served as a participant of the
// service's poll loop. Every socket is non-blocking; a client that stops
// reading only stalls itself (its requests wait until its replies are
// gone) and its buffers stay bounded by one request and one reply. The
// number of clients is capped, and a client whose request stays incomplete
// too long is dropped. As a write observer of the table it marks every
// change, whoever made it, for the clients that watch the register.
//
// A client's write that the table refuses (it names a polled or status
// register) is answered with the refusal. A register is not yet known until
// its source first reads it, or, when no source fills it, until a client
// first writes it: it is not delivered, and a READ that names a polled one
// is held until it is known, its source has settled, or the hold limit
// passes (see rms_protocol.h). A READ_KNOWN reply says which values are
// known, and which instance of the service answers.
#ifndef CRMSSERVER_H
#define CRMSSERVER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "CPollParticipant.h"
#include "CRegisterTable.h"
#include "CRmsInbox.h"
#include "CWriteObserver.h"
#include "RefusalEpisode.h"
#include "rms_protocol.h"

struct _SRmsPeer;

struct _SRmsLimits {
    uint32_t uMaxClients = 64;
    uint32_t uFrameTimeoutMs = 5000;
};

class CRmsServer : public CPollParticipant, public CWriteObserver {
public:
    // Takes over the listening socket; registers itself as an observer of
    // the table, which must outlive it.
    CRmsServer(int iListenFd, CRegisterTable& oTable, const _SRmsLimits& stLimits);
    ~CRmsServer() override;
    CRmsServer(const CRmsServer&) = delete;
    CRmsServer& operator=(const CRmsServer&) = delete;

    // Where a SOURCES request finds the field sources' figures (none until
    // this is called).
    typedef std::function<std::vector<velmora::rms::_SRmsSourceFigures>()> FnSourceFigures;
    void vServeSourceFigures(FnSourceFigures fnFigures) { m_fnSourceFigures = std::move(fnFigures); }

    // The polls of the field sources (from the inbox), stored one by one;
    // then the held READs they settle are answered.
    void vApplyBatches(const std::vector<_SRmsBatch>& vecBatches);

    // Poll entries: the listening socket, then one per client.
    void vExpire(int64_t llNowMs) override;
    void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs) override;
    int64_t llNextDeadlineMs(int64_t llNowMs) const override;
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs) override;

    void vOnChanges(const std::vector<_SRegChange>& vecChanges) override;

private:
    void m_vAccept(int64_t llNowMs);
    void m_vAcceptFailed(int iErrno, int64_t llNowMs);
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
    bool m_bHandleSources(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen);
    void m_vDeliver(_SRmsPeer& stPeer);
    void m_vQueue(_SRmsPeer& stPeer, const std::vector<uint8_t>& vecFrame);
    void m_vFlush(_SRmsPeer& stPeer);
    void m_vDrop(_SRmsPeer& stPeer, const char* pcReason);
    void m_vExpireWaits(int64_t llNowMs);

    int m_iListenFd;
    CRegisterTable& m_oTable;
    _SRmsLimits m_stLimits;
    int64_t m_llAcceptPausedUntilMs = 0;
    bool m_bAcceptFailing = false;  // an episode of failed accepts is on
    CRefusalEpisode m_oRefusals;  // clients refused at the cap
    unsigned m_uNextPeerId = 1;
    std::vector<std::unique_ptr<_SRmsPeer>> m_vecPeers;
    FnSourceFigures m_fnSourceFigures;
    const uint64_t m_ullInstance;
};

#endif
