#include "CRmsServer.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rmsd_log.h"

using namespace velmora::rms;

namespace {

const size_t kBitWords = kRegisterCount / 64;
const size_t kReadChunk = 65536;
// Accepting stops for this long when the process is out of descriptors.
const int kAcceptPauseMs = 100;

bool bTestBit(const std::vector<uint64_t>& vecBits, uint16_t usAddr)
{
    return !vecBits.empty() && (vecBits[usAddr / 64] >> (usAddr % 64) & 1u) != 0;
}

void vSetBit(std::vector<uint64_t>& vecBits, uint16_t usAddr)
{
    vecBits[usAddr / 64] |= uint64_t(1) << (usAddr % 64);
}

void vClearBit(std::vector<uint64_t>& vecBits, uint16_t usAddr)
{
    vecBits[usAddr / 64] &= ~(uint64_t(1) << (usAddr % 64));
}

// This service's instance: drawn at random, never 0, so that a client
// tells a restarted service from the one it knew.
uint64_t ullDrawInstance()
{
    uint64_t ullInstance = 0;
    if (getrandom(&ullInstance, sizeof(ullInstance), GRND_NONBLOCK) != sizeof(ullInstance)) {
        ullInstance = static_cast<uint64_t>(llNowMs()) << 20 ^ static_cast<uint64_t>(getpid());
    }
    return ullInstance != 0 ? ullInstance : 1;
}

}  // namespace

// One client connection.
struct _SRmsPeer {
    int iFd = -1;
    unsigned uId = 0;
    bool bDropped = false;
    std::vector<uint8_t> vecIn;  // received bytes not yet handled
    std::vector<uint8_t> vecOut;  // reply bytes not yet sent, from uOutPos on
    size_t uOutPos = 0;
    // Watched registers and the ones that changed since their last
    // delivery (bit sets, empty until the first WATCH); dqPending holds the
    // changed ones in the order they changed.
    std::vector<uint64_t> vecWatched;
    std::vector<uint64_t> vecPending;
    std::deque<uint16_t> dqPending;
    // Since when vecIn holds the start of a request, or 0.
    int64_t llPartialSinceMs = 0;
    // An unanswered SUBSCRIBE.
    bool bWaiting = false;
    uint32_t uWaitMax = 0;
    int64_t llDeadlineMs = 0;
    // A READ (or READ_KNOWN, bReadKnown) held for registers not yet known,
    // answered by llHeldUntilMs.
    bool bReadHeld = false;
    bool bReadKnown = false;
    std::vector<uint16_t> vecHeldAddr;
    int64_t llHeldUntilMs = 0;

    bool bOutPending() const { return uOutPos < vecOut.size(); }
};

CRmsServer::CRmsServer(int iListenFd, CRegisterTable& oTable, const _SRmsLimits& stLimits)
    : m_iListenFd(iListenFd), m_oTable(oTable), m_stLimits(stLimits), m_ullInstance(ullDrawInstance())
{
    m_oTable.vAddObserver(this);
}

CRmsServer::~CRmsServer()
{
    for (auto& poPeer : m_vecPeers) {
        if (!poPeer->bDropped) {
            close(poPeer->iFd);
        }
    }
    close(m_iListenFd);
}

void CRmsServer::vExpire(int64_t llNowMs)
{
    m_vExpireWaits(llNowMs);
    m_vReleaseReads(llNowMs);
    m_vExpireFrames(llNowMs);
    // After failures, accept is tried once the pause is over even when
    // nobody waits: the attempt that finds the queue empty ends the episode.
    if (m_bAcceptFailing && llNowMs >= m_llAcceptPausedUntilMs) {
        m_vAccept(llNowMs);
    }
}

void CRmsServer::vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs)
{
    vecPoll.push_back({m_iListenFd, static_cast<short>(llNowMs >= m_llAcceptPausedUntilMs ? POLLIN : 0), 0});
    for (auto& poPeer : m_vecPeers) {
        // While a reply is unsent, no further request is taken; while a
        // READ is held, only a hang-up is noticed.
        short sEvents = poPeer->bOutPending() ? POLLOUT : poPeer->bReadHeld ? 0 : POLLIN;
        vecPoll.push_back({poPeer->iFd, sEvents, 0});
    }
}

void CRmsServer::vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs)
{
    (void)llNowMs;  // each step reads the clock when it needs it
    // Peers accepted below are not polled yet; index by the polled count.
    for (size_t i = 1; i < uCount; ++i) {
        if (pstPoll[i].revents != 0 && !m_vecPeers[i - 1]->bDropped) {
            m_vOnEvents(*m_vecPeers[i - 1], pstPoll[i].revents);
        }
    }
    if (uCount > 0 && pstPoll[0].revents != 0) {
        m_vAccept(velmora::rms::llNowMs());
    }
    m_vecPeers.erase(std::remove_if(m_vecPeers.begin(), m_vecPeers.end(),
                                    [](const std::unique_ptr<_SRmsPeer>& po) { return po->bDropped; }),
                     m_vecPeers.end());
}

void CRmsServer::vApplyBatches(const std::vector<_SRmsBatch>& vecBatches)
{
    for (const _SRmsBatch& stBatch : vecBatches) {
        m_oTable.vApplyBatch(stBatch);
    }
    m_vReleaseReads(llNowMs());
}

// Answers the held READs whose registers are all known or settled, and
// those whose hold has run out (with the values the table holds).
void CRmsServer::m_vReleaseReads(int64_t llNowMs)
{
    for (auto& poPeer : m_vecPeers) {
        _SRmsPeer& stPeer = *poPeer;
        if (stPeer.bDropped || !stPeer.bReadHeld) {
            continue;
        }
        if (stPeer.llHeldUntilMs > llNowMs &&
            !std::all_of(stPeer.vecHeldAddr.begin(), stPeer.vecHeldAddr.end(),
                         [this](uint16_t usAddr) { return m_oTable.bKnownOrSettled(usAddr); })) {
            continue;
        }
        m_vAnswerRead(stPeer);
        if (!stPeer.bDropped && !stPeer.bOutPending()) {
            m_vProcessInput(stPeer);
        }
    }
}

void CRmsServer::m_vAnswerRead(_SRmsPeer& stPeer)
{
    std::vector<uint8_t> vecReply;
    if (stPeer.bReadKnown) {
        std::vector<_SRmsKnownValue> vecValues(stPeer.vecHeldAddr.size());
        for (size_t i = 0; i < stPeer.vecHeldAddr.size(); ++i) {
            vecValues[i] = {m_oTable.usValue(stPeer.vecHeldAddr[i]), m_oTable.bKnown(stPeer.vecHeldAddr[i])};
        }
        vecReply = vecKnownValuesReply(m_ullInstance, vecValues);
    } else {
        std::vector<uint16_t> vecValues(stPeer.vecHeldAddr.size());
        for (size_t i = 0; i < stPeer.vecHeldAddr.size(); ++i) {
            vecValues[i] = m_oTable.usValue(stPeer.vecHeldAddr[i]);
        }
        vecReply = vecValuesReply(vecValues);
    }
    stPeer.bReadHeld = false;
    std::vector<uint16_t>().swap(stPeer.vecHeldAddr);
    m_vQueue(stPeer, vecReply);
}

int64_t CRmsServer::llNextDeadlineMs(int64_t llNowMs) const
{
    int64_t llNext = -1;
    if (llNowMs < m_llAcceptPausedUntilMs) {
        llNext = m_llAcceptPausedUntilMs;
    }
    auto vEarliest = [&llNext](int64_t llDue) {
        if (llNext < 0 || llDue < llNext) {
            llNext = llDue;
        }
    };
    for (const auto& poPeer : m_vecPeers) {
        if (poPeer->bWaiting) {
            vEarliest(poPeer->llDeadlineMs);
        }
        if (poPeer->bReadHeld) {
            vEarliest(poPeer->llHeldUntilMs);
        }
        if (poPeer->llPartialSinceMs != 0) {
            vEarliest(poPeer->llPartialSinceMs + m_stLimits.uFrameTimeoutMs);
        }
    }
    return llNext;
}

void CRmsServer::m_vExpireWaits(int64_t llNowMs)
{
    for (auto& poPeer : m_vecPeers) {
        if (!poPeer->bDropped && poPeer->bWaiting && poPeer->llDeadlineMs <= llNowMs) {
            m_vDeliver(*poPeer);  // nothing pending: an empty delivery
        }
    }
}

// A client whose request stays incomplete for the frame time limit is
// dropped: idle clients holding partial requests cannot pile up memory.
void CRmsServer::m_vExpireFrames(int64_t llNowMs)
{
    for (auto& poPeer : m_vecPeers) {
        if (!poPeer->bDropped && poPeer->llPartialSinceMs != 0 &&
            poPeer->llPartialSinceMs + m_stLimits.uFrameTimeoutMs <= llNowMs) {
            m_vDrop(*poPeer, "request incomplete for too long");
        }
    }
}

void CRmsServer::m_vAccept(int64_t llNowMs)
{
    for (int iCount = 0; iCount < 64; ++iCount) {
        int iFd = accept4(m_iListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (iFd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_vAcceptFailed(errno, llNowMs);
            } else if (m_bAcceptFailing) {
                // Every waiting client taken: the episode is over.
                vRmsdLog("accepting clients again");
                m_bAcceptFailing = false;
            }
            return;
        }
        if (m_vecPeers.size() >= m_stLimits.uMaxClients) {
            close(iFd);
            if (m_oRefusals.bRefused()) {
                vRmsdLog("%u clients connected (RMSD_MAX_CLIENTS); refusing new clients", m_stLimits.uMaxClients);
            }
            continue;
        }
        if (const unsigned uRefused = m_oRefusals.uTaken()) {
            vRmsdLog("taking new clients again (%u refused)", uRefused);
        }
        auto poPeer = std::make_unique<_SRmsPeer>();
        poPeer->iFd = iFd;
        poPeer->uId = m_uNextPeerId++;
        m_vecPeers.push_back(std::move(poPeer));
    }
}

// Out of descriptors, say: accepting pauses briefly, and the episode is
// logged once, not at every retry.
void CRmsServer::m_vAcceptFailed(int iErrno, int64_t llNowMs)
{
    if (!m_bAcceptFailing) {
        vRmsdError("accept failed: %s; retrying every %d ms", strerror(iErrno), kAcceptPauseMs);
        m_bAcceptFailing = true;
    }
    m_llAcceptPausedUntilMs = llNowMs + kAcceptPauseMs;
}

void CRmsServer::m_vOnEvents(_SRmsPeer& stPeer, short sRevents)
{
    if (sRevents & POLLOUT) {
        m_vFlush(stPeer);
        if (!stPeer.bDropped && !stPeer.bOutPending()) {
            m_vProcessInput(stPeer);
        }
    } else if (sRevents & POLLIN) {
        m_vRead(stPeer);
    } else if (sRevents & (POLLHUP | POLLERR | POLLNVAL)) {
        m_vDrop(stPeer, nullptr);
    }
}

void CRmsServer::m_vRead(_SRmsPeer& stPeer)
{
    static uint8_t s_aucChunk[kReadChunk];
    ssize_t iRead = recv(stPeer.iFd, s_aucChunk, sizeof(s_aucChunk), 0);
    if (iRead < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (iRead <= 0) {
        m_vDrop(stPeer, nullptr);  // closed by the client
        return;
    }
    if (stPeer.bWaiting) {
        m_vDrop(stPeer, "request sent during a subscription wait");
        return;
    }
    stPeer.vecIn.insert(stPeer.vecIn.end(), s_aucChunk, s_aucChunk + iRead);
    m_vProcessInput(stPeer);
}

// Handles the complete requests received so far, one at a time: the next
// only once the reply of the previous one has left.
void CRmsServer::m_vProcessInput(_SRmsPeer& stPeer)
{
    size_t uPos = 0;
    bool bIncomplete = false;
    while (!stPeer.bDropped && !stPeer.bWaiting && !stPeer.bReadHeld && !stPeer.bOutPending()) {
        size_t uFrameLen = 0;
        EFrameState eState = eNextFrame(stPeer.vecIn.data() + uPos, stPeer.vecIn.size() - uPos, uFrameLen);
        if (eState == EFrameInvalid) {
            m_vDrop(stPeer, "invalid frame length");
            return;
        }
        if (eState == EFrameIncomplete) {
            bIncomplete = uPos < stPeer.vecIn.size();
            break;
        }
        const uint8_t* pucBody = stPeer.vecIn.data() + uPos + kFrameHeaderSize;
        if (!m_bHandleFrame(stPeer, pucBody, uFrameLen - kFrameHeaderSize)) {
            m_vDrop(stPeer, "malformed request");
            return;
        }
        uPos += uFrameLen;
    }
    if (stPeer.bDropped) {
        return;
    }
    stPeer.vecIn.erase(stPeer.vecIn.begin(), stPeer.vecIn.begin() + static_cast<std::ptrdiff_t>(uPos));
    // The clock of an incomplete request starts with its first byte.
    if (!bIncomplete) {
        stPeer.llPartialSinceMs = 0;
    } else if (uPos > 0 || stPeer.llPartialSinceMs == 0) {
        stPeer.llPartialSinceMs = llNowMs();
    }
    if (stPeer.bWaiting && !stPeer.vecIn.empty()) {
        m_vDrop(stPeer, "request sent during a subscription wait");
    }
}

bool CRmsServer::m_bHandleFrame(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen)
{
    switch (pucBody[0]) {
    case ERmsRead:
    case ERmsReadKnown:
        return m_bHandleRead(stPeer, pucBody, uLen);
    case ERmsWrite:
        return m_bHandleWrite(stPeer, pucBody, uLen);
    case ERmsWatch:
        return m_bHandleWatch(stPeer, pucBody, uLen);
    case ERmsSubscribe:
        return m_bHandleSubscribe(stPeer, pucBody, uLen);
    case ERmsSources:
        return m_bHandleSources(stPeer, pucBody, uLen);
    default:
        return false;
    }
}

bool CRmsServer::m_bHandleSources(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen)
{
    if (!bParseSourcesRequest(pucBody, uLen)) {
        return false;
    }
    m_vQueue(stPeer, vecSourceFiguresReply(m_fnSourceFigures ? m_fnSourceFigures()
                                                             : std::vector<velmora::rms::_SRmsSourceFigures>()));
    return true;
}

bool CRmsServer::m_bHandleRead(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen)
{
    std::vector<uint16_t> vecAddr;
    const bool bReadKnown = pucBody[0] == ERmsReadKnown;
    if (!(bReadKnown ? bParseReadKnownRequest(pucBody, uLen, vecAddr) : bParseReadRequest(pucBody, uLen, vecAddr))) {
        return false;
    }
    stPeer.vecHeldAddr.swap(vecAddr);
    stPeer.bReadHeld = true;
    stPeer.bReadKnown = bReadKnown;
    stPeer.llHeldUntilMs = llNowMs() + kReadHoldMs;
    // Answered at once unless a register waits for its source's first poll.
    if (std::all_of(stPeer.vecHeldAddr.begin(), stPeer.vecHeldAddr.end(),
                    [this](uint16_t usAddr) { return m_oTable.bKnownOrSettled(usAddr); })) {
        m_vAnswerRead(stPeer);
    }
    return true;
}

bool CRmsServer::m_bHandleWrite(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen)
{
    std::vector<_SRmsRegPair> vecPairs;
    if (!bParseWriteRequest(pucBody, uLen, vecPairs)) {
        return false;
    }
    uint16_t usRefused = 0;
    ERmsRefusal eWhy = ERefusedPolled;
    const bool bDone = m_oTable.bClientWrite(vecPairs, EOriginUnixClient, usRefused, eWhy);
    m_vQueue(stPeer, bDone ? vecOkReply() : vecRefusedReply(usRefused, eWhy));
    return true;
}

// Marks the changed registers for their watchers; a waiting subscriber
// gets all the changes of one write together.
void CRmsServer::vOnChanges(const std::vector<_SRegChange>& vecChanges)
{
    for (auto& poPeer : m_vecPeers) {
        _SRmsPeer& stPeer = *poPeer;
        if (stPeer.bDropped || stPeer.vecWatched.empty()) {
            continue;
        }
        for (const _SRegChange& stChange : vecChanges) {
            const uint16_t usAddr = stChange.usAddr;
            if (bTestBit(stPeer.vecWatched, usAddr) && !bTestBit(stPeer.vecPending, usAddr)) {
                vSetBit(stPeer.vecPending, usAddr);
                stPeer.dqPending.push_back(usAddr);
            }
        }
        if (stPeer.bWaiting && !stPeer.dqPending.empty()) {
            m_vDeliver(stPeer);
        }
    }
}

bool CRmsServer::m_bHandleWatch(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen)
{
    std::vector<_SRmsWatchEntry> vecEntries;
    if (!bParseWatchRequest(pucBody, uLen, vecEntries)) {
        return false;
    }
    std::vector<uint64_t> vecWatched(kBitWords, 0);
    for (const _SRmsWatchEntry& stEntry : vecEntries) {
        vSetBit(vecWatched, stEntry.usAddr);
    }
    // Changes still held for registers that stay watched are kept; a
    // register whose value is not the one the client knows is changed.
    std::vector<uint64_t> vecPending(kBitWords, 0);
    std::deque<uint16_t> dqPending;
    for (uint16_t usAddr : stPeer.dqPending) {
        if (bTestBit(vecWatched, usAddr)) {
            vSetBit(vecPending, usAddr);
            dqPending.push_back(usAddr);
        }
    }
    for (const _SRmsWatchEntry& stEntry : vecEntries) {
        // A register not yet known becomes changed when it is known.
        bool bChanged = m_oTable.bKnown(stEntry.usAddr) &&
                        (!stEntry.bKnown || m_oTable.usValue(stEntry.usAddr) != stEntry.usKnownValue);
        if (bChanged && !bTestBit(vecPending, stEntry.usAddr)) {
            vSetBit(vecPending, stEntry.usAddr);
            dqPending.push_back(stEntry.usAddr);
        }
    }
    stPeer.vecWatched.swap(vecWatched);
    stPeer.vecPending.swap(vecPending);
    stPeer.dqPending.swap(dqPending);
    m_vQueue(stPeer, vecOkReply());
    return true;
}

bool CRmsServer::m_bHandleSubscribe(_SRmsPeer& stPeer, const uint8_t* pucBody, size_t uLen)
{
    uint32_t uMax = 0;
    uint32_t uWaitMs = 0;
    if (!bParseSubscribeRequest(pucBody, uLen, uMax, uWaitMs)) {
        return false;
    }
    stPeer.bWaiting = true;
    stPeer.uWaitMax = uMax;
    stPeer.llDeadlineMs = llNowMs() + uWaitMs;
    if (!stPeer.dqPending.empty() || uWaitMs == 0) {
        m_vDeliver(stPeer);
    }
    return true;
}

// Answers the peer's SUBSCRIBE with up to uWaitMax changed registers, the
// oldest changes first, each with its current value.
void CRmsServer::m_vDeliver(_SRmsPeer& stPeer)
{
    size_t uCount = std::min<size_t>(stPeer.uWaitMax, stPeer.dqPending.size());
    std::vector<_SRmsRegPair> vecPairs;
    vecPairs.reserve(uCount);
    for (size_t i = 0; i < uCount; ++i) {
        uint16_t usAddr = stPeer.dqPending.front();
        stPeer.dqPending.pop_front();
        vClearBit(stPeer.vecPending, usAddr);
        vecPairs.push_back({usAddr, m_oTable.usValue(usAddr)});
    }
    stPeer.bWaiting = false;
    vAppendDeliveryReply(vecPairs, stPeer.vecOut);
    m_vFlush(stPeer);
}

void CRmsServer::m_vQueue(_SRmsPeer& stPeer, const std::vector<uint8_t>& vecFrame)
{
    stPeer.vecOut.insert(stPeer.vecOut.end(), vecFrame.begin(), vecFrame.end());
    m_vFlush(stPeer);
}

void CRmsServer::m_vFlush(_SRmsPeer& stPeer)
{
    while (!stPeer.bDropped && stPeer.bOutPending()) {
        ssize_t iSent = send(stPeer.iFd, stPeer.vecOut.data() + stPeer.uOutPos, stPeer.vecOut.size() - stPeer.uOutPos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        if (iSent > 0) {
            stPeer.uOutPos += static_cast<size_t>(iSent);
        } else if (iSent < 0 && errno == EINTR) {
            continue;
        } else if (iSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;  // the rest goes when the socket can take it
        } else {
            m_vDrop(stPeer, nullptr);
            return;
        }
    }
    stPeer.vecOut.clear();
    stPeer.uOutPos = 0;
}

// Closes the connection; the peer is removed at the end of the loop pass.
void CRmsServer::m_vDrop(_SRmsPeer& stPeer, const char* pcReason)
{
    if (stPeer.bDropped) {
        return;
    }
    if (pcReason != nullptr) {
        vRmsdLog("client %u dropped: %s", stPeer.uId, pcReason);
    }
    close(stPeer.iFd);
    stPeer.bDropped = true;
    stPeer.bWaiting = false;
    stPeer.bReadHeld = false;
    std::vector<uint8_t>().swap(stPeer.vecIn);
    std::vector<uint8_t>().swap(stPeer.vecOut);
    stPeer.uOutPos = 0;
}
