// Wire protocol of the host register service (rmsd) and the client side of a
// connection to it, shared by the service, its CLI and the client library.
//
// A connection is a Unix stream socket. Every message is a frame:
//   u32 body length (1 .. kMaxBodySize), then the body: u8 type, payload.
// All integers are in host byte order (both ends run on the same host).
// The client sends one request and reads its one reply before the next.
//
//   READ      u32 n, n x u16 addr                   -> VALUES  u32 n, n x u16 value
//   WRITE     u32 n, n x (u16 addr, u16 value)      -> OK, or REFUSED u16 addr, u8 why
//   WATCH     u32 n, n x (u16 addr, u16 known, u8 has_known)
//                                                   -> OK
//   SUBSCRIBE u32 max (>= 1), u32 wait_ms           -> DELIVERY u32 k, k x (u16 addr, u16 value)
//   SOURCES   (nothing)                             -> SOURCE_FIGURES u32 n, n x (u8 state, u64 polls,
//                                                      u64 failures, u64 last_answer_s, u16 name_len, name)
//   READ_KNOWN u32 n, n x u16 addr                  -> KNOWN_VALUES u64 instance, u32 n,
//                                                      n x (u16 value, u8 known)
//
// WRITE applies all pairs at once (later pairs win for a repeated address).
// Registers that mirror a field device are the service's own: a WRITE that
// names one is refused whole (nothing of it is applied) with REFUSED, which
// names the first such register and why: 1 it is polled from a device, 2 it
// is the status register of a polled source.
//
// Registers polled from a device are not yet known until the device's first
// answer for them, and a source's status register until the source has
// settled (all other registers are known from the start). A READ
// that names a register not yet known is answered once every register it
// names is known or the register's source has settled (answered a poll, or
// been declared not answering), and at the latest kReadHoldMs after it came,
// with the values the table then holds; kReadHoldMs is well inside a
// client's request deadline.
// A register that mirrors no device is not known either until a client
// first writes it after the service started: a restarted service cannot
// tell its 0 from a real one. A READ of such a register is answered at
// once (with 0).
// READ_KNOWN is READ with more said: the service's instance, a number
// other than 0 drawn at random when the service starts (a changed instance
// is a restarted service), and whether each value is known (1) or only what
// the table holds before anyone set it (0). n may be 0, to ask just the
// instance. The client library uses it; READ stays for older clients.
// WATCH replaces the connection's watched set. The service keeps, per
// connection, the watched registers that changed since they were last
// delivered; a WATCH entry whose known value differs from the register's
// current value (or that has no known value) starts out as changed, so a
// client that remembers what it last saw loses nothing across reconnects.
// A register not yet known is never delivered and its WATCH entry does not
// start out as changed; when it becomes known it is changed for every
// connection that watches it (whatever its value), so a restarted service
// tells nothing before its devices have answered.
// SOURCES asks for the figures of every field source, in the order the
// settings name them: its state (0 not yet polled, 1 answering, 2 not
// answering), the polls that ended since the service started and how many
// of them failed, the wall-clock time (unix seconds) of its last answered
// poll (0: none yet), and its name as the service's log lines give it (at
// most kMaxSourceName bytes).
// SUBSCRIBE answers at once when changes are pending, otherwise when the
// first change comes or wait_ms has passed (then with k = 0). A delivery
// holds at most max registers, oldest changes first, with their current
// values; the rest stay pending. A connection that sends anything while a
// SUBSCRIBE is unanswered, or a malformed frame, is dropped.
#ifndef RMS_PROTOCOL_H
#define RMS_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace rms {

const char* const kDefaultSocketPath = "/run/rmsd.sock";
const uint32_t kRegisterCount = 65536;
const size_t kFrameHeaderSize = 4;
// The largest body: a WATCH over every register.
const uint32_t kMaxBodySize = 1 + 4 + kRegisterCount * 5;
// The most field sources one SOURCE_FIGURES reply carries, and the longest
// source name in it.
const uint32_t kMaxSources = 1024;
const uint16_t kMaxSourceName = 255;
// Longest wait of a READ for registers not yet known.
const uint32_t kReadHoldMs = 3500;

enum ERmsMessageType : uint8_t {
    ERmsRead = 1,
    ERmsWrite = 2,
    ERmsWatch = 3,
    ERmsSubscribe = 4,
    ERmsSources = 5,
    ERmsReadKnown = 6,
    ERmsValues = 0x81,
    ERmsOk = 0x82,
    ERmsDelivery = 0x83,
    ERmsRefused = 0x84,
    ERmsSourceFigures = 0x85,
    ERmsKnownValues = 0x86,
};

// Why a WRITE was refused.
enum ERmsRefusal : uint8_t {
    ERefusedPolled = 1,
    ERefusedStatus = 2,
};

struct _SRmsRegPair {
    uint16_t usAddr;
    uint16_t usValue;
};

struct _SRmsWatchEntry {
    uint16_t usAddr;
    uint16_t usKnownValue;
    bool bKnown;
};

// One value of a KNOWN_VALUES reply.
struct _SRmsKnownValue {
    uint16_t usValue;
    bool bKnown;
};

// One field source's figures (SOURCES).
struct _SRmsSourceFigures {
    std::string strName;
    uint8_t ucState = 0;
    uint64_t ullPolls = 0;
    uint64_t ullFailures = 0;
    uint64_t ullLastAnswerS = 0;
};

// The service's socket: RMS_SOCKET when set and not empty, else the default.
std::string sSocketPath();

// Milliseconds of a monotonic clock.
int64_t llNowMs();

// Frames (header included) of each message.
std::vector<uint8_t> vecReadRequest(const uint16_t* pusAddr, size_t uCount);
std::vector<uint8_t> vecValuesReply(const std::vector<uint16_t>& vecValues);
std::vector<uint8_t> vecWriteRequest(const std::vector<_SRmsRegPair>& vecPairs);
std::vector<uint8_t> vecWatchRequest(const std::vector<_SRmsWatchEntry>& vecEntries);
std::vector<uint8_t> vecSubscribeRequest(uint32_t uMax, uint32_t uWaitMs);
std::vector<uint8_t> vecOkReply();
std::vector<uint8_t> vecRefusedReply(uint16_t usAddr, ERmsRefusal eWhy);
std::vector<uint8_t> vecSourcesRequest();
// Names longer than kMaxSourceName are cut; at most kMaxSources sources.
std::vector<uint8_t> vecSourceFiguresReply(const std::vector<_SRmsSourceFigures>& vecSources);
std::vector<uint8_t> vecReadKnownRequest(const uint16_t* pusAddr, size_t uCount);
std::vector<uint8_t> vecKnownValuesReply(uint64_t ullInstance, const std::vector<_SRmsKnownValue>& vecValues);
// Appends a delivery frame to vecOut.
void vAppendDeliveryReply(const std::vector<_SRmsRegPair>& vecPairs, std::vector<uint8_t>& vecOut);

// Parsers of a body (without header). Each checks the type, every count
// against its limit and that the body has exactly the expected length.
bool bParseReadRequest(const uint8_t* pucBody, size_t uLen, std::vector<uint16_t>& vecAddr);
bool bParseValuesReply(const uint8_t* pucBody, size_t uLen, std::vector<uint16_t>& vecValues);
bool bParseWriteRequest(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsRegPair>& vecPairs);
bool bParseWatchRequest(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsWatchEntry>& vecEntries);
bool bParseSubscribeRequest(const uint8_t* pucBody, size_t uLen, uint32_t& uMax, uint32_t& uWaitMs);
bool bParseOkReply(const uint8_t* pucBody, size_t uLen);
bool bParseRefusedReply(const uint8_t* pucBody, size_t uLen, uint16_t& usAddr, ERmsRefusal& eWhy);
bool bParseSourcesRequest(const uint8_t* pucBody, size_t uLen);
bool bParseSourceFiguresReply(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsSourceFigures>& vecSources);
bool bParseReadKnownRequest(const uint8_t* pucBody, size_t uLen, std::vector<uint16_t>& vecAddr);
bool bParseKnownValuesReply(const uint8_t* pucBody, size_t uLen, uint64_t& ullInstance,
                            std::vector<_SRmsKnownValue>& vecValues);
bool bParseDeliveryReply(const uint8_t* pucBody, size_t uLen, std::vector<_SRmsRegPair>& vecPairs);

enum EFrameState { EFrameIncomplete, EFrameComplete, EFrameInvalid };

// Looks at the start of a received byte stream. EFrameComplete: a whole
// frame of uFrameLen bytes (header included) is there. EFrameInvalid: the
// header announces an empty or oversized body.
EFrameState eNextFrame(const uint8_t* pucData, size_t uLen, size_t& uFrameLen);

// Client end of a connection: non-blocking, close-on-exec socket; every
// operation ends by a deadline (llNowMs() based) and survives EINTR.
class CRmsConnection {
public:
    CRmsConnection() = default;
    ~CRmsConnection();
    CRmsConnection(const CRmsConnection&) = delete;
    CRmsConnection& operator=(const CRmsConnection&) = delete;

    // Connects to the socket at strPath. On failure strError tells why.
    bool bConnect(const std::string& strPath, std::string& strError);
    void vClose();
    bool bIsOpen() const { return m_iFd >= 0; }

    bool bSend(const std::vector<uint8_t>& vecFrame, int64_t llDeadlineMs);
    // Receives one frame; vecBody gets its body. False on time-out, a
    // broken connection or a malformed frame.
    bool bReceive(std::vector<uint8_t>& vecBody, int64_t llDeadlineMs);
    // Sends a request and receives its reply.
    bool bRoundTrip(const std::vector<uint8_t>& vecFrame, std::vector<uint8_t>& vecBody, int64_t llDeadlineMs);

    // A descriptor watched beside the socket while an operation waits (-1:
    // none): when it becomes readable the operation fails at once and
    // bWoken() is true until the next round trip starts. The descriptor is
    // not read: its owner clears it.
    void vSetWakeFd(int iFd) { m_iWakeFd = iFd; }
    bool bWoken() const { return m_bWoken; }

private:
    bool m_bWaitFor(short sEvents, int64_t llDeadlineMs);

    int m_iFd = -1;
    int m_iWakeFd = -1;
    bool m_bWoken = false;
    std::vector<uint8_t> m_vecIn;
};

}  // namespace rms
}  // namespace velmora

#endif
