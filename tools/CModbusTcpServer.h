// The register service's Modbus TCP server: the whole register table as
// holding and input registers (protocol address = register address). Reads
// of holding and input registers, writes of single and multiple registers;
// every other function is answered "illegal function". Writes go to the
// service's write path, so subscribers see them at once; a write that the
// service refuses (it names a register polled from a device or a status
// register) is answered "illegal data address" and nothing of it is written. At most a set
// number of connections; one without a complete request for the idle time
// is closed; a frame that is not Modbus TCP closes its connection.
// Driven by the service's poll() loop: no thread of its own.
#ifndef CMODBUSTCPSERVER_H
#define CMODBUSTCPSERVER_H

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RefusalEpisode.h"
#include "rms_protocol.h"

typedef struct _modbus modbus_t;
struct _SModbusPeer;

class CModbusTcpServer {
public:
    // Applies a write; false when the service refuses it whole.
    typedef std::function<bool(const std::vector<velmora::rms::_SRmsRegPair>&)> FnWrite;

    CModbusTcpServer(uint32_t uMaxClients, uint32_t uIdleMs);
    ~CModbusTcpServer();
    CModbusTcpServer(const CModbusTcpServer&) = delete;
    CModbusTcpServer& operator=(const CModbusTcpServer&) = delete;

    // Listens on "HOST:PORT" ("[v6]:PORT" for an IPv6 address). False,
    // with a log line, when the address is bad or taken.
    bool bListen(const std::string& strAddress);
    // The table served and the write path.
    void vServe(uint16_t* pusTable, FnWrite fnWrite);

    // Appends the descriptors to poll; vHandle gets the same entries back.
    void vAddPollFds(std::vector<struct pollfd>& vecPoll) const;
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs);
    // When the next idle connection is due to close, or -1.
    int64_t llNextDeadlineMs() const;
    void vExpire(int64_t llNowMs);

private:
    void m_vAccept(int64_t llNowMs);
    void m_vRead(_SModbusPeer& stPeer, int64_t llNowMs);
    bool m_bHandleFrame(_SModbusPeer& stPeer, const uint8_t* pucFrame, size_t uLen);
    bool m_bWrite(const uint8_t* pucFrame, size_t uLen, int& iException);
    void m_vDrop(_SModbusPeer& stPeer, const char* pcReason);

    uint32_t m_uMaxClients;
    uint32_t m_uIdleMs;
    int m_iListenFd = -1;
    modbus_t* m_poCtx = nullptr;
    uint16_t* m_pusTable = nullptr;
    FnWrite m_fnWrite;
    CRefusalEpisode m_oRefusals;
    std::vector<std::unique_ptr<_SModbusPeer>> m_vecPeers;
};

#endif
