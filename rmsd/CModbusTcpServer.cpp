/*
 * Serves the register table over Modbus TCP from inside the service's poll loop. bListen creates a
 * libmodbus context and a non-blocking listening socket, and vServe must supply the table before
 * any frame arrives, because m_bHandleFrame reads through m_poTable. Each pass, vAddPollFds lists
 * the listener first and then each peer, and vHandle reads the peers before accepting new ones, so
 * the poll entries still line up with m_vecPeers. m_vRead cuts whole MBAP frames out of each
 * peer's buffer and m_bHandleFrame answers them; writes first go through m_bWrite into the table.
 * Closed peers are only marked bDropped and are removed from the vector at the end of vHandle or
 * vExpire.
 */
#include "CModbusTcpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "rmsd_log.h"

using velmora::rms::_SRmsRegPair;

namespace {

const size_t kHeaderSize = 7;  // MBAP: transaction, protocol, length, unit
// Bounds both a single frame and a peer's receive buffer; a header whose length would exceed it
// closes the connection.
const size_t kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;
const int kBacklog = 16;

// Reads a big-endian 16-bit field, as Modbus sends them: bytes 0x01 0x02 give 258.
uint16_t usWord(const uint8_t* pucAt)
{
    return static_cast<uint16_t>(pucAt[0] << 8 | pucAt[1]);
}

bool bSetNonBlocking(int iFd)
{
    // Non-blocking matters because m_vAccept keeps accepting until accept4 fails with EAGAIN;
    // without it the loop would block in the last call.
    int iFlags = fcntl(iFd, F_GETFL);
    return iFlags >= 0 && fcntl(iFd, F_SETFL, iFlags | O_NONBLOCK) == 0 && fcntl(iFd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

// One client connection. A dropped peer keeps its slot until the next erase pass so that poll
// indices stay valid; vecIn holds received bytes that do not yet form a complete frame.
struct _SModbusPeer {
    int iFd = -1;
    bool bDropped = false;
    int64_t llLastMs = 0;  // connected or last complete request
    std::string strAddr;  // for log lines
    std::vector<uint8_t> vecIn;
};

CModbusTcpServer::CModbusTcpServer(uint32_t uMaxClients, uint32_t uIdleMs, _SModbusAccess stAccess)
    : m_uMaxClients(uMaxClients), m_uIdleMs(uIdleMs), m_stAccess(std::move(stAccess))
{
}

CModbusTcpServer::~CModbusTcpServer()
{
    // Dropped peers were already closed in m_vDrop, so only the open ones are closed here.
    for (auto& poPeer : m_vecPeers) {
        if (!poPeer->bDropped) {
            close(poPeer->iFd);
        }
    }
    if (m_iListenFd >= 0) {
        close(m_iListenFd);
    }
    if (m_poCtx != nullptr) {
        modbus_free(m_poCtx);
    }
}

bool CModbusTcpServer::bListen(const std::string& strAddress)
{
    std::string strHost;
    std::string strPort;
    if (!bSplitHostPort(strAddress, strHost, strPort)) {
        vRmsdError("RMSD_MODBUS_LISTEN='%s' is not ADDR:PORT", strAddress.c_str());
        return false;
    }
    m_poCtx = modbus_new_tcp_pi(strHost.c_str(), strPort.c_str());
    if (m_poCtx == nullptr) {
        vRmsdError("cannot set up the Modbus TCP server: %s", strerror(errno));
        return false;
    }
    // No SO_REUSEPORT: a second service on the same address fails here.
    m_iListenFd = modbus_tcp_pi_listen(m_poCtx, kBacklog);
    // modbus_tcp_pi_listen returns the listening descriptor or a negative value on failure.
    if (m_iListenFd < 0 || !bSetNonBlocking(m_iListenFd)) {
        vRmsdError("cannot serve Modbus TCP on %s: %s", strAddress.c_str(), modbus_strerror(errno));
        return false;
    }
    vRmsdLog("serving Modbus TCP on %s", strAddress.c_str());
    return true;
}

void CModbusTcpServer::vServe(CRegisterTable& oTable)
{
    m_poTable = &oTable;
}

void CModbusTcpServer::vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs)
{
    (void)llNowMs;
    vecPoll.push_back({m_iListenFd, POLLIN, 0});
    for (const auto& poPeer : m_vecPeers) {
        vecPoll.push_back({poPeer->iFd, POLLIN, 0});
    }
}

void CModbusTcpServer::vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs)
{
    // Peers accepted below were not polled; index by the polled count.
    for (size_t i = 1; i < uCount; ++i) {
        // Entry 0 is the listener and entry i is peer i-1. Dropped peers are not erased until the
        // end of this call, so the mapping holds even when a peer is dropped mid-loop.
        _SModbusPeer& stPeer = *m_vecPeers[i - 1];
        if (pstPoll[i].revents != 0 && !stPeer.bDropped) {
            m_vRead(stPeer, llNowMs);
        }
    }
    // Accepting only after the reads keeps new peers, which had no poll entry, out of the loop
    // above.
    if (uCount > 0 && pstPoll[0].revents != 0) {
        m_vAccept(llNowMs);
    }
    m_vecPeers.erase(std::remove_if(m_vecPeers.begin(), m_vecPeers.end(),
                                    [](const std::unique_ptr<_SModbusPeer>& po) { return po->bDropped; }),
                     m_vecPeers.end());
}

int64_t CModbusTcpServer::llNextDeadlineMs(int64_t llNowMs) const
{
    (void)llNowMs;
    int64_t llNext = -1;
    auto vEarliest = [&llNext](int64_t llDue) {
        // Negative values mean "nothing timed" and are ignored, so an episode that is not running
        // does not pull the deadline to -1.
        if (llDue >= 0 && (llNext < 0 || llDue < llNext)) {
            llNext = llDue;
        }
    };
    for (const auto& poPeer : m_vecPeers) {
        // A peer is due to close once the idle time has passed since it connected or last sent a
        // complete request.
        vEarliest(poPeer->llLastMs + m_uIdleMs);
    }
    vEarliest(m_oDenied.llQuietEndMs(m_uIdleMs));
    vEarliest(m_oClosed.llQuietEndMs(m_uIdleMs));
    return llNext;
}

void CModbusTcpServer::vExpire(int64_t llNowMs)
{
    for (auto& poPeer : m_vecPeers) {
        // The "idle" reason counts the close in the m_oClosed episode, unlike a close by the peer
        // itself.
        if (!poPeer->bDropped && poPeer->llLastMs + m_uIdleMs <= llNowMs) {
            m_vDrop(*poPeer, "idle", llNowMs);
        }
    }
    m_vEndQuietEpisodes(llNowMs);
    m_vecPeers.erase(std::remove_if(m_vecPeers.begin(), m_vecPeers.end(),
                                    [](const std::unique_ptr<_SModbusPeer>& po) { return po->bDropped; }),
                     m_vecPeers.end());
}

void CModbusTcpServer::m_vAccept(int64_t llNowMs)
{
    // Several connections may be waiting behind one readiness event, so this loop runs until
    // accept4 reports nothing left.
    for (;;) {
        struct sockaddr_storage stPeer;
        socklen_t uPeerLen = sizeof(stPeer);
        int iFd = accept4(m_iListenFd, reinterpret_cast<struct sockaddr*>(&stPeer), &uPeerLen,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (iFd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // EAGAIN, or out of descriptors: the next pass tries again
        }
        const struct sockaddr* pstPeer = reinterpret_cast<const struct sockaddr*>(&stPeer);
        // A denied address is closed before anything is read from it, and only the first refusal
        // of an episode is logged.
        if (!bAddressAllowed(m_stAccess.vecAllow, pstPeer)) {
            close(iFd);
            if (m_oDenied.bRefused(llNowMs)) {
                vRmsdLog("Modbus TCP: connection from %s refused: not in RMSD_MODBUS_ALLOW (more are counted)",
                         sAddressText(pstPeer).c_str());
            }
            continue;
        }
        // At the cap the new descriptor is closed at once, so the client sees its connection end.
        if (m_vecPeers.size() >= m_uMaxClients) {
            close(iFd);
            if (m_oRefusals.bRefused()) {
                vRmsdLog("Modbus TCP: %u connections open; refusing new ones", m_uMaxClients);
            }
            continue;
        }
        // A nonzero count from uTaken means connections were refused at the cap before this one;
        // it goes into the log line.
        if (const unsigned uRefused = m_oRefusals.uTaken()) {
            vRmsdLog("Modbus TCP: accepting connections again (%u refused)", uRefused);
        }
        auto poPeer = std::make_unique<_SModbusPeer>();
        poPeer->iFd = iFd;
        poPeer->llLastMs = llNowMs;
        poPeer->strAddr = sAddressText(pstPeer);
        m_vecPeers.push_back(std::move(poPeer));
    }
}

void CModbusTcpServer::m_vRead(_SModbusPeer& stPeer, int64_t llNowMs)
{
    uint8_t aucChunk[kMaxFrame];
    // After the frame loop below, the buffer holds less than one complete frame, so this asks for
    // at most the rest of a maximal frame and never for zero bytes.
    ssize_t iRead = recv(stPeer.iFd, aucChunk, kMaxFrame - stPeer.vecIn.size(), 0);
    if (iRead < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    // Zero bytes means the peer closed its end. The close carries no reason, so it is neither
    // counted nor logged.
    if (iRead <= 0) {
        m_vDrop(stPeer, nullptr, llNowMs);
        return;
    }
    stPeer.vecIn.insert(stPeer.vecIn.end(), aucChunk, aucChunk + iRead);
    while (!stPeer.bDropped && stPeer.vecIn.size() >= kHeaderSize) {
        const uint8_t* pucIn = stPeer.vecIn.data();
        size_t uLength = usWord(pucIn + 4);  // unit id and PDU
        // Bytes 2-3 are the protocol id and must be 0. The length field counts the unit id and
        // PDU, so it is at least 2 (unit and function code). The whole frame is 6 plus that
        // length: a register read has length 6 and is 12 bytes.
        if (usWord(pucIn + 2) != 0 || uLength < 2 || 6 + uLength > kMaxFrame) {
            m_vDrop(stPeer, "not a Modbus TCP frame", llNowMs);
            return;
        }
        if (stPeer.vecIn.size() < 6 + uLength) {
            return;  // the rest is on its way (or the idle limit ends it)
        }
        // Only a complete frame refreshes the idle timer, so a peer trickling partial frames still
        // expires.
        stPeer.llLastMs = llNowMs;
        if (!m_bHandleFrame(stPeer, pucIn, 6 + uLength)) {
            m_vDrop(stPeer, "reply could not be sent", llNowMs);
            return;
        }
        // Several frames can arrive in one recv; each handled frame is removed and the loop looks
        // at the next.
        stPeer.vecIn.erase(stPeer.vecIn.begin(), stPeer.vecIn.begin() + static_cast<std::ptrdiff_t>(6 + uLength));
    }
}

// Answers one request frame; false when the reply could not be sent.
bool CModbusTcpServer::m_bHandleFrame(_SModbusPeer& stPeer, const uint8_t* pucFrame, size_t uLen)
{
    // Points libmodbus at this peer's socket so that the reply goes to the peer that asked.
    modbus_set_socket(m_poCtx, stPeer.iFd);
    int iException = 0;
    switch (pucFrame[kHeaderSize]) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        // A read is function code, start and quantity after the 7-byte header, 12 bytes in all;
        // any other size is refused. libmodbus checks the address range in modbus_reply.
        iException = uLen == kHeaderSize + 5 ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        // Only the exception code from m_bWrite is used here; a refused write never reaches
        // modbus_reply.
        m_bWrite(pucFrame, uLen, iException);
        break;
    default:
        iException = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        break;
    }
    if (iException != 0) {
        return modbus_reply_exception(m_poCtx, pucFrame, static_cast<unsigned>(iException)) >= 0;
    }
    // The table itself is the mapping: reads come from it, and a write
    // (already applied above) stores the same values again.
    modbus_mapping_t stMapping;
    memset(&stMapping, 0, sizeof(stMapping));
    // Both register kinds map to the same array, so protocol address N reads register N whichever
    // function asked.
    stMapping.nb_registers = static_cast<int>(velmora::rms::kRegisterCount);
    stMapping.nb_input_registers = static_cast<int>(velmora::rms::kRegisterCount);
    stMapping.tab_registers = m_poTable->pusValues();
    stMapping.tab_input_registers = m_poTable->pusValues();
    return modbus_reply(m_poCtx, pucFrame, static_cast<int>(uLen), &stMapping) >= 0;
}

// Checks a write request and applies it through the service's write path;
// iException gets the code of a request that is refused.
bool CModbusTcpServer::m_bWrite(const uint8_t* pucFrame, size_t uLen, int& iException)
{
    const uint8_t* pucPdu = pucFrame + kHeaderSize;
    std::vector<_SRmsRegPair> vecPairs;
    if (pucPdu[0] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        // A single write is function code, address and value: 12 bytes with the header.
        if (uLen != kHeaderSize + 5) {
            iException = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            return false;
        }
        vecPairs.push_back({usWord(pucPdu + 1), usWord(pucPdu + 3)});
    } else {
        // The length test keeps the quantity from being read past a frame too short to hold it. A
        // zero quantity then fails the check below before the byte count is read.
        size_t uQty = uLen >= kHeaderSize + 6 ? usWord(pucPdu + 3) : 0;
        // The byte count must be twice the quantity and the frame must end right after the values:
        // writing 2 registers needs count 4 and 7+6+4 = 17 bytes.
        if (uQty < 1 || uQty > MODBUS_MAX_WRITE_REGISTERS || pucPdu[5] != uQty * 2 || uLen != kHeaderSize + 6 + uQty * 2) {
            iException = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            return false;
        }
        uint32_t uAddr = usWord(pucPdu + 1);
        // The sum is taken in 32 bits, so a start near 65535 cannot wrap around: with 0xFFFF and 2
        // it is 65537.
        if (uAddr + uQty > velmora::rms::kRegisterCount) {
            iException = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            return false;
        }
        for (size_t i = 0; i < uQty; ++i) {
            vecPairs.push_back({static_cast<uint16_t>(uAddr + i), usWord(pucPdu + 6 + 2 * i)});
        }
    }
    // Every address is checked before anything is written, so a request that names one closed
    // register writes none of them.
    for (const _SRmsRegPair& stPair : vecPairs) {
        if (!m_stAccess.vecWritable[stPair.usAddr]) {
            iException = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            return false;
        }
    }
    uint16_t usRefused = 0;
    velmora::rms::ERmsRefusal eWhy = velmora::rms::ERefusedPolled;
    // The table may still refuse polled or status registers; that is answered the same way as a
    // closed address.
    if (!m_poTable->bClientWrite(vecPairs, EOriginModbusClient, usRefused, eWhy)) {
        iException = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        return false;
    }
    return true;
}

void CModbusTcpServer::m_vDrop(_SModbusPeer& stPeer, const char* pcReason, int64_t llNowMs)
{
    // Dropping twice would close a descriptor number that may already be in use again.
    if (stPeer.bDropped) {
        return;
    }
    // Only closes the peer caused are counted; the first of an episode is logged, and the rest are
    // summed at its end.
    if (pcReason != nullptr && m_oClosed.bRefused(llNowMs)) {
        vRmsdLog("Modbus TCP connection from %s closed: %s (more are counted)", stPeer.strAddr.c_str(), pcReason);
    }
    close(stPeer.iFd);
    stPeer.bDropped = true;
    // Swapping with an empty vector frees the buffer now rather than when the peer is erased.
    std::vector<uint8_t>().swap(stPeer.vecIn);
}

void CModbusTcpServer::m_vEndQuietEpisodes(int64_t llNowMs)
{
    const struct {
        CRefusalEpisode* poEpisode;
        const char* pcWhat;
    } aEpisodes[] = {
        {&m_oDenied, "refused (not in RMSD_MODBUS_ALLOW)"},
        {&m_oClosed, "closed (bad frame, idle or reply not sent)"},
    };
    for (const auto& stEpisode : aEpisodes) {
        const int64_t llEnd = stEpisode.poEpisode->llQuietEndMs(m_uIdleMs);
        // An episode whose quiet time ran out gets one summary line with the count that uTaken
        // gives.
        if (llEnd >= 0 && llEnd <= llNowMs) {
            vRmsdLog("Modbus TCP: %u connections %s in this episode", stEpisode.poEpisode->uTaken(), stEpisode.pcWhat);
        }
    }
}
