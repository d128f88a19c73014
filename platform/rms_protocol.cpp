/*
 * Encodes and decodes the frames of the register service's protocol, and carries them over one
 * Unix stream socket. Each frame is a header whose first four bytes hold the body's length, then a
 * body that starts with a one-byte message type. CFrameBuilder writes one frame's fields in the
 * host's byte order and fills in the length last. CBodyReader reads them back, and each parser
 * accepts a body only when its type, counts and size all match exactly. CRmsConnection sends a
 * frame and reads replies into m_vecIn. eNextFrame cuts whole frames from that buffer, and a wake
 * descriptor can end a wait early.
 */
#include "rms_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velmora {
namespace rms {

namespace {

// Builds one frame: the length is filled in by vecFinish().
class CFrameBuilder {
public:
    // The frame starts at the vector's current end, not at zero, so several frames can be appended
    // to one buffer. The header bytes are reserved here and stay unset until vFinish.
    explicit CFrameBuilder(std::vector<uint8_t>& vecOut, ERmsMessageType eType) : m_vecOut(vecOut)
    {
        m_uStart = m_vecOut.size();
        m_vecOut.resize(m_uStart + kFrameHeaderSize);
        m_vecOut.push_back(eType);
    }
    void vPutU8(uint8_t uc) { m_vecOut.push_back(uc); }
    void vPutU16(uint16_t us) { vPut(&us, sizeof(us)); }
    void vPutU32(uint32_t ui) { vPut(&ui, sizeof(ui)); }
    void vPutU64(uint64_t ull) { vPut(&ull, sizeof(ull)); }
    void vPutBytes(const std::string& str) { vPut(str.data(), str.size()); }
    // Must be called after the last field. Without it the header keeps its zeroed length, and
    // eNextFrame rejects any frame whose length is 0.
    void vFinish()
    {
        // The counted body includes the type byte. An OK frame therefore has a body length of 1.
        uint32_t uiBody = static_cast<uint32_t>(m_vecOut.size() - m_uStart - kFrameHeaderSize);
        memcpy(&m_vecOut[m_uStart], &uiBody, sizeof(uiBody));
    }

private:
    // Copies the integer's bytes as they lie in memory. Both ends must share one byte order, which
    // they do on one host over AF_UNIX.
    void vPut(const void* p, size_t uLen)
    {
        const uint8_t* puc = static_cast<const uint8_t*>(p);
        m_vecOut.insert(m_vecOut.end(), puc, puc + uLen);
    }
    std::vector<uint8_t>& m_vecOut;
    size_t m_uStart = 0;
};

// Reads the fields of one body, never past its end.
class CBodyReader {
public:
    CBodyReader(const uint8_t* pucBody, size_t uLen) : m_pucBody(pucBody), m_uLen(uLen) {}
    bool bGetU8(uint8_t& uc) { return bGet(&uc, sizeof(uc)); }
    bool bGetU16(uint16_t& us) { return bGet(&us, sizeof(us)); }
    bool bGetU32(uint32_t& ui) { return bGet(&ui, sizeof(ui)); }
    bool bGetU64(uint64_t& ull) { return bGet(&ull, sizeof(ull)); }
    // With uLen 0 the string is emptied and nothing is read. This is true even when the body has
    // no bytes left.
    bool bGetBytes(std::string& str, size_t uLen)
    {
        str.assign(uLen, '\0');
        return uLen == 0 || bGet(&str[0], uLen);
    }
    size_t uLeft() const { return m_uLen - m_uPos; }

private:
    // A short read fails without moving m_uPos or writing to p. A parser can therefore stop at the
    // first field that does not fit.
    bool bGet(void* p, size_t uSize)
    {
        if (uLeft() < uSize) {
            return false;
        }
        memcpy(p, m_pucBody + m_uPos, uSize);
        m_uPos += uSize;
        return true;
    }
    const uint8_t* m_pucBody;
    size_t m_uLen;
    size_t m_uPos = 0;
};

// Opens a body of the given type and reads its count, which must not exceed
// kRegisterCount and must leave exactly uCount * uItemSize bytes.
bool bOpenCounted(CBodyReader& oReader, ERmsMessageType eType, size_t uItemSize, uint32_t& uCount)
{
    uint8_t ucType = 0;
    if (!oReader.bGetU8(ucType) || ucType != eType || !oReader.bGetU32(uCount)) {
        return false;
    }
    // The count times the item size must equal the rest of the body exactly. For example, a
    // delivery of 3 pairs must have a body of 1 + 4 + 3 * 4 = 17 bytes; 16 or 18 bytes are
    // refused.
    return uCount <= kRegisterCount && oReader.uLeft() == static_cast<size_t>(uCount) * uItemSize;
}

bool bParsePairs(const uint8_t* pucBody, size_t uLen, ERmsMessageType eType, std::vector<_SRmsRegPair>& vecPairs)
{
    CBodyReader oReader(pucBody, uLen);
    uint32_t uCount = 0;
    if (!bOpenCounted(oReader, eType, 4, uCount)) {
        return false;
    }
    // The exact size was checked in bOpenCounted, so none of the following reads can run short.
    // Their results are not tested for that reason.
    vecPairs.resize(uCount);
    for (_SRmsRegPair& stPair : vecPairs) {
        oReader.bGetU16(stPair.usAddr);
        oReader.bGetU16(stPair.usValue);
    }
    return true;
}

bool bParseShorts(const uint8_t* pucBody, size_t uLen, ERmsMessageType eType, std::vector<uint16_t>& vecOut)
{
    CBodyReader oReader(pucBody, uLen);
    uint32_t uCount = 0;
    if (!bOpenCounted(oReader, eType, 2, uCount)) {
        return false;
    }
    vecOut.resize(uCount);
    for (uint16_t& us : vecOut) {
        oReader.bGetU16(us);
    }
    return true;
}

// With uCount 0 the address pointer is never dereferenced. A request for no registers may pass
// nullptr, as the client's READ_KNOWN probe does.
std::vector<uint8_t> vecAddressRequest(ERmsMessageType eType, const uint16_t* pusAddr, size_t uCount)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, eType);
    oFrame.vPutU32(static_cast<uint32_t>(uCount));
    for (size_t i = 0; i < uCount; ++i) {
        oFrame.vPutU16(pusAddr[i]);
    }
    oFrame.vFinish();
    return vecOut;
}

void vPutPairs(std::vector<uint8_t>& vecOut, ERmsMessageType eType, const std::vector<_SRmsRegPair>& vecPairs)
{
    CFrameBuilder oFrame(vecOut, eType);
    oFrame.vPutU32(static_cast<uint32_t>(vecPairs.size()));
    for (const _SRmsRegPair& stPair : vecPairs) {
        oFrame.vPutU16(stPair.usAddr);
        oFrame.vPutU16(stPair.usValue);
    }
    oFrame.vFinish();
}

}  // namespace

// An unset or empty RMS_SOCKET both select kDefaultSocketPath.
std::string sSocketPath()
{
    const char* pcPath = getenv("RMS_SOCKET");
    return (pcPath != nullptr && *pcPath != '\0') ? pcPath : kDefaultSocketPath;
}

// Uses the steady clock, so deadlines built on it do not move when the wall clock is set.
int64_t llNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<uint8_t> vecReadRequest(const uint16_t* pusAddr, size_t uCount)
{
    return vecAddressRequest(ERmsRead, pusAddr, uCount);
}

std::vector<uint8_t> vecReadKnownRequest(const uint16_t* pusAddr, size_t uCount)
{
    return vecAddressRequest(ERmsReadKnown, pusAddr, uCount);
}

// Layout is the 8-byte instance, a 4-byte count, then 3 bytes per register: the value and a 0/1
// known flag.
std::vector<uint8_t> vecKnownValuesReply(uint64_t ullInstance, const std::vector<_SRmsKnownValue>& vecValues)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsKnownValues);
    oFrame.vPutU64(ullInstance);
    oFrame.vPutU32(static_cast<uint32_t>(vecValues.size()));
    for (const _SRmsKnownValue& stValue : vecValues) {
        oFrame.vPutU16(stValue.usValue);
        oFrame.vPutU8(stValue.bKnown ? 1 : 0);
    }
    oFrame.vFinish();
    return vecOut;
}

std::vector<uint8_t> vecValuesReply(const std::vector<uint16_t>& vecValues)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsValues);
    oFrame.vPutU32(static_cast<uint32_t>(vecValues.size()));
    for (uint16_t usValue : vecValues) {
        oFrame.vPutU16(usValue);
    }
    oFrame.vFinish();
    return vecOut;
}

std::vector<uint8_t> vecWriteRequest(const std::vector<_SRmsRegPair>& vecPairs)
{
    std::vector<uint8_t> vecOut;
    vPutPairs(vecOut, ERmsWrite, vecPairs);
    return vecOut;
}

// Each entry takes 5 bytes: the address, the value last handed to the caller, and whether there is
// such a value.
std::vector<uint8_t> vecWatchRequest(const std::vector<_SRmsWatchEntry>& vecEntries)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsWatch);
    oFrame.vPutU32(static_cast<uint32_t>(vecEntries.size()));
    for (const _SRmsWatchEntry& stEntry : vecEntries) {
        oFrame.vPutU16(stEntry.usAddr);
        oFrame.vPutU16(stEntry.usKnownValue);
        oFrame.vPutU8(stEntry.bKnown ? 1 : 0);
    }
    oFrame.vFinish();
    return vecOut;
}

// The body is always 9 bytes: the type, the maximum number of pairs per delivery, and the wait in
// milliseconds.
std::vector<uint8_t> vecSubscribeRequest(uint32_t uMax, uint32_t uWaitMs)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsSubscribe);
    oFrame.vPutU32(uMax);
    oFrame.vPutU32(uWaitMs);
    oFrame.vFinish();
    return vecOut;
}

std::vector<uint8_t> vecOkReply()
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsOk);
    oFrame.vFinish();
    return vecOut;
}

std::vector<uint8_t> vecRefusedReply(uint16_t usAddr, ERmsRefusal eWhy)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsRefused);
    oFrame.vPutU16(usAddr);
    oFrame.vPutU8(eWhy);
    oFrame.vFinish();
    return vecOut;
}

// Appends to what vecOut already holds. Several deliveries can therefore queue in one output
// buffer.
void vAppendDeliveryReply(const std::vector<_SRmsRegPair>& vecPairs, std::vector<uint8_t>& vecOut)
{
    vPutPairs(vecOut, ERmsDelivery, vecPairs);
}

bool bParseReadRequest(const uint8_t* pucBody, size_t uLen, std::vector<uint16_t>& vecAddr)
{
    return bParseShorts(pucBody, uLen, ERmsRead, vecAddr);
}

bool bParseValuesReply(const uint8_t* pucBody, size_t uLen, std::vector<uint16_t>& vecValues)
{
    return bParseShorts(pucBody, uLen, ERmsValues, vecValues);
}

bool bParseReadKnownRequest(const uint8_t* pucBody, size_t uLen, std::vector<uint16_t>& vecAddr)
{
    return bParseShorts(pucBody, uLen, ERmsReadKnown, vecAddr);
}

bool bParseKnownValuesReply(const uint8_t* pucBody, size_t uLen, uint64_t& ullInstance,
                            std::vector<_SRmsKnownValue>& vecValues)
{
    CBodyReader oReader(pucBody, uLen);
    uint8_t ucType = 0;
    uint32_t uCount = 0;
    // The instance precedes the count, so the item check is done here rather than in bOpenCounted.
    // For example, 2 values need exactly 6 bytes after the count.
    if (!oReader.bGetU8(ucType) || ucType != ERmsKnownValues || !oReader.bGetU64(ullInstance) ||
        !oReader.bGetU32(uCount) || uCount > kRegisterCount || oReader.uLeft() != static_cast<size_t>(uCount) * 3) {
        return false;
    }
    // A flag other than 0 or 1 fails the whole reply. On false, vecValues may already be resized
    // and partly filled.
    vecValues.resize(uCount);
    for (_SRmsKnownValue& stValue : vecValues) {
        uint8_t ucKnown = 0;
        oReader.bGetU16(stValue.usValue);
        oReader.bGetU8(ucKnown);
        if (ucKnown > 1) {
            return false;
        }
        stValue.bKnown = ucKnown == 1;
    }
    return true;
}

bool bParseWriteRequest(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsRegPair>& vecPairs)
{
    return bParsePairs(pucBody, uLen, ERmsWrite, vecPairs);
}

bool bParseWatchRequest(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsWatchEntry>& vecEntries)
{
    CBodyReader oReader(pucBody, uLen);
    uint32_t uCount = 0;
    if (!bOpenCounted(oReader, ERmsWatch, 5, uCount)) {
        return false;
    }
    vecEntries.resize(uCount);
    for (_SRmsWatchEntry& stEntry : vecEntries) {
        uint8_t ucKnown = 0;
        oReader.bGetU16(stEntry.usAddr);
        oReader.bGetU16(stEntry.usKnownValue);
        oReader.bGetU8(ucKnown);
        if (ucKnown > 1) {
            return false;
        }
        stEntry.bKnown = ucKnown == 1;
    }
    return true;
}

bool bParseSubscribeRequest(const uint8_t* pucBody, size_t uLen, uint32_t& uMax, uint32_t& uWaitMs)
{
    CBodyReader oReader(pucBody, uLen);
    uint8_t ucType = 0;
    if (!oReader.bGetU8(ucType) || ucType != ERmsSubscribe || !oReader.bGetU32(uMax) || !oReader.bGetU32(uWaitMs)) {
        return false;
    }
    // The body must end after the wait. A maximum of 0 is refused, while a wait of 0 is accepted.
    return oReader.uLeft() == 0 && uMax >= 1;
}

// An OK body is just its type byte. Any extra byte makes it a different message.
bool bParseOkReply(const uint8_t* pucBody, size_t uLen)
{
    return uLen == 1 && pucBody[0] == ERmsOk;
}

std::vector<uint8_t> vecSourcesRequest()
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsSources);
    oFrame.vFinish();
    return vecOut;
}

std::vector<uint8_t> vecSourceFiguresReply(const std::vector<_SRmsSourceFigures>& vecSources)
{
    std::vector<uint8_t> vecOut;
    CFrameBuilder oFrame(vecOut, ERmsSourceFigures);
    // Sources beyond kMaxSources are dropped, and names are cut to kMaxSourceName bytes. The
    // parser rejects any larger count or name, so the writer must keep within both limits.
    const size_t uCount = std::min<size_t>(vecSources.size(), kMaxSources);
    oFrame.vPutU32(static_cast<uint32_t>(uCount));
    for (size_t i = 0; i < uCount; ++i) {
        const _SRmsSourceFigures& stSource = vecSources[i];
        const std::string strName = stSource.strName.substr(0, kMaxSourceName);
        oFrame.vPutU8(stSource.ucState);
        oFrame.vPutU64(stSource.ullPolls);
        oFrame.vPutU64(stSource.ullFailures);
        oFrame.vPutU64(stSource.ullLastAnswerS);
        oFrame.vPutU16(static_cast<uint16_t>(strName.size()));
        oFrame.vPutBytes(strName);
    }
    oFrame.vFinish();
    return vecOut;
}

bool bParseSourcesRequest(const uint8_t* pucBody, size_t uLen)
{
    return uLen == 1 && pucBody[0] == ERmsSources;
}

bool bParseSourceFiguresReply(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsSourceFigures>& vecSources)
{
    CBodyReader oReader(pucBody, uLen);
    uint8_t ucType = 0;
    uint32_t uCount = 0;
    // Items vary in length with their names, so the size cannot be checked in advance. Every field
    // is checked as it is read, and the body must be used up at the end.
    if (!oReader.bGetU8(ucType) || ucType != ERmsSourceFigures || !oReader.bGetU32(uCount) || uCount > kMaxSources) {
        return false;
    }
    vecSources.assign(uCount, _SRmsSourceFigures());
    for (_SRmsSourceFigures& stSource : vecSources) {
        uint16_t usNameLen = 0;
        if (!oReader.bGetU8(stSource.ucState) || !oReader.bGetU64(stSource.ullPolls) ||
            !oReader.bGetU64(stSource.ullFailures) || !oReader.bGetU64(stSource.ullLastAnswerS) ||
            !oReader.bGetU16(usNameLen) || usNameLen > kMaxSourceName ||
            !oReader.bGetBytes(stSource.strName, usNameLen)) {
            return false;
        }
    }
    return oReader.uLeft() == 0;
}

bool bParseRefusedReply(const uint8_t* pucBody, size_t uLen, uint16_t& usAddr, ERmsRefusal& eWhy)
{
    CBodyReader oReader(pucBody, uLen);
    uint8_t ucType = 0;
    uint8_t ucWhy = 0;
    // The body is exactly 4 bytes: the type, the address and a reason. The reason must be
    // ERefusedPolled or ERefusedStatus.
    if (!oReader.bGetU8(ucType) || ucType != ERmsRefused || !oReader.bGetU16(usAddr) || !oReader.bGetU8(ucWhy) ||
        oReader.uLeft() != 0 || (ucWhy != ERefusedPolled && ucWhy != ERefusedStatus)) {
        return false;
    }
    eWhy = static_cast<ERmsRefusal>(ucWhy);
    return true;
}

bool bParseDeliveryReply(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsRegPair>& vecPairs)
{
    return bParsePairs(pucBody, uLen, ERmsDelivery, vecPairs);
}

EFrameState eNextFrame(const uint8_t* pucData, size_t uLen, size_t& uFrameLen)
{
    if (uLen < kFrameHeaderSize) {
        return EFrameIncomplete;
    }
    uint32_t uiBody = 0;
    memcpy(&uiBody, pucData, sizeof(uiBody));
    // Every body holds at least its type byte, so a length of 0 marks a broken stream. uFrameLen
    // is set only when the length is valid.
    if (uiBody == 0 || uiBody > kMaxBodySize) {
        return EFrameInvalid;
    }
    uFrameLen = kFrameHeaderSize + uiBody;
    return uLen >= uFrameLen ? EFrameComplete : EFrameIncomplete;
}

CRmsConnection::~CRmsConnection()
{
    vClose();
}

bool CRmsConnection::bConnect(const std::string& strPath, std::string& strError)
{
    // Drops any earlier connection, together with its unread bytes, before trying the new path.
    vClose();
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the memcpy below copies with it.
    if (strPath.empty() || strPath.size() >= sizeof(stAddr.sun_path)) {
        strError = "socket path is empty or too long";
        return false;
    }
    memcpy(stAddr.sun_path, strPath.c_str(), strPath.size() + 1);
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (iFd < 0) {
        strError = strerror(errno);
        return false;
    }
    // A Unix socket connects at once or fails (EAGAIN when the service's
    // backlog is full); it never stays in progress.
    int iRc;
    do {
        iRc = connect(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr));
    } while (iRc != 0 && errno == EINTR);
    if (iRc != 0) {
        strError = strerror(errno);
        close(iFd);
        return false;
    }
    m_iFd = iFd;
    // Bytes left from an earlier connection must never be parsed as a reply on this one.
    m_vecIn.clear();
    return true;
}

void CRmsConnection::vClose()
{
    if (m_iFd >= 0) {
        close(m_iFd);
        m_iFd = -1;
    }
    // Clearing the buffer even when no descriptor is open keeps m_vecIn empty on every closed
    // connection.
    m_vecIn.clear();
}

bool CRmsConnection::m_bWaitFor(short sEvents, int64_t llDeadlineMs)
{
    for (;;) {
        int64_t llLeft = llDeadlineMs - llNowMs();
        if (llLeft <= 0) {
            return false;
        }
        // When no wake descriptor is set, only the first entry is polled. The second entry's
        // revents then stays 0.
        struct pollfd astPoll[2] = {{m_iFd, sEvents, 0}, {m_iWakeFd, POLLIN, 0}};
        // Each poll waits at most 60 s. The loop then recomputes the time left, so a long deadline
        // is kept without overflowing the poll timeout.
        int iRc = poll(astPoll, m_iWakeFd >= 0 ? 2 : 1, static_cast<int>(llLeft > 60000 ? 60000 : llLeft));
        // A readable wake descriptor is checked before socket readiness, so an interrupt wins even
        // when a reply is waiting. The wake count is not read here; the caller takes it.
        if (iRc > 0 && astPoll[1].revents != 0 && m_iWakeFd >= 0) {
            m_bWoken = true;
            return false;
        }
        if (iRc > 0) {
            return true;
        }
        if (iRc < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool CRmsConnection::bSend(const std::vector<uint8_t>& vecFrame, int64_t llDeadlineMs)
{
    size_t uDone = 0;
    while (m_iFd >= 0 && uDone < vecFrame.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error result instead of SIGPIPE. A
        // send returning 0 falls through to failure.
        ssize_t iSent = send(m_iFd, vecFrame.data() + uDone, vecFrame.size() - uDone, MSG_NOSIGNAL);
        if (iSent > 0) {
            uDone += static_cast<size_t>(iSent);
        } else if (iSent < 0 && errno == EINTR) {
            continue;
        } else if (iSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_bWaitFor(POLLOUT, llDeadlineMs)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return m_iFd >= 0;
}

bool CRmsConnection::bReceive(std::vector<uint8_t>& vecBody, int64_t llDeadlineMs)
{
    uint8_t aucChunk[16384];
    while (m_iFd >= 0) {
        size_t uFrameLen = 0;
        // Frames already buffered are served before any new recv. A second frame that arrived with
        // the first needs no further read.
        EFrameState eState = eNextFrame(m_vecIn.data(), m_vecIn.size(), uFrameLen);
        if (eState == EFrameInvalid) {
            return false;
        }
        if (eState == EFrameComplete) {
            // The returned body excludes the header but starts with the type byte, as every parser
            // expects.
            vecBody.assign(m_vecIn.begin() + kFrameHeaderSize, m_vecIn.begin() + uFrameLen);
            m_vecIn.erase(m_vecIn.begin(), m_vecIn.begin() + uFrameLen);
            return true;
        }
        ssize_t iRead = recv(m_iFd, aucChunk, sizeof(aucChunk), 0);
        if (iRead > 0) {
            m_vecIn.insert(m_vecIn.end(), aucChunk, aucChunk + iRead);
        } else if (iRead < 0 && errno == EINTR) {
            continue;
        } else if (iRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_bWaitFor(POLLIN, llDeadlineMs)) {
                return false;
            }
        } else {
            // A recv of 0 means the service closed the stream. Any leftover partial frame stays in
            // m_vecIn until vClose or bConnect clears it.
            return false;  // end of stream or error
        }
    }
    return false;
}

bool CRmsConnection::bRoundTrip(const std::vector<uint8_t>& vecFrame, std::vector<uint8_t>& vecBody,
                                int64_t llDeadlineMs)
{
    // Resetting the flag here means bWoken reports only an interrupt during this round trip. The
    // send and the receive share one deadline.
    m_bWoken = false;
    return bSend(vecFrame, llDeadlineMs) && bReceive(vecBody, llDeadlineMs);
}

}  // namespace rms
}  // namespace velmora
