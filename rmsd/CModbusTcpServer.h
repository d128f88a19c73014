// The register service's Modbus TCP server: the whole register table as
// holding and input registers (protocol address = register address). Reads
// of holding and input registers, writes of single and multiple registers;
// every other function is answered "illegal function". Writes go to the
// service's write path, so subscribers see them at once; a write that the
// service refuses (it names a register polled from a device or a status
// register), or that names a register the access rules do not open to
// writes, is answered "illegal data address" and nothing of it is written.
// A connection from an address the rules do not serve is closed before
// anything is read from it. At most a set number of connections; one
// without a complete request for the idle time is closed; a frame that is
// not Modbus TCP closes its connection. Refused and closed connections are
// logged once per episode, which ends after the idle time without any.
// A participant of the service's poll loop: no thread of its own.
#ifndef CMODBUSTCPSERVER_H
#define CMODBUSTCPSERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CPollParticipant.h"
#include "CRegisterTable.h"
#include "RefusalEpisode.h"
#include "modbus_access.h"
#include "rms_protocol.h"

typedef struct _modbus modbus_t;
struct _SModbusPeer;

class CModbusTcpServer : public CPollParticipant {
public:
    CModbusTcpServer(uint32_t uMaxClients, uint32_t uIdleMs, _SModbusAccess stAccess);
    ~CModbusTcpServer() override;
    CModbusTcpServer(const CModbusTcpServer&) = delete;
    CModbusTcpServer& operator=(const CModbusTcpServer&) = delete;

    // Listens on "HOST:PORT" ("[v6]:PORT" for an IPv6 address). False,
    // with a log line, when the address is bad or taken.
    bool bListen(const std::string& strAddress);
    // The table served, read from and written to; it must outlive the server.
    void vServe(CRegisterTable& oTable);

    // Poll entries: the listening socket, then one per connection.
    void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs) override;
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs) override;
    // When the next idle connection is due to close or an episode of
    // refusals to end, or -1.
    int64_t llNextDeadlineMs(int64_t llNowMs) const override;
    void vExpire(int64_t llNowMs) override;

private:
    void m_vAccept(int64_t llNowMs);
    void m_vRead(_SModbusPeer& stPeer, int64_t llNowMs);
    bool m_bHandleFrame(_SModbusPeer& stPeer, const uint8_t* pucFrame, size_t uLen);
    bool m_bWrite(const uint8_t* pucFrame, size_t uLen, int& iException);
    // Closes a connection; a reason (the peer's fault) counts it in an episode.
    void m_vDrop(_SModbusPeer& stPeer, const char* pcReason, int64_t llNowMs);
    void m_vEndQuietEpisodes(int64_t llNowMs);

    uint32_t m_uMaxClients;
    uint32_t m_uIdleMs;
    int m_iListenFd = -1;
    modbus_t* m_poCtx = nullptr;
    CRegisterTable* m_poTable = nullptr;
    _SModbusAccess m_stAccess;
    CRefusalEpisode m_oRefusals;  // at the connection cap
    CRefusalEpisode m_oDenied;  // addresses not served
    CRefusalEpisode m_oClosed;  // bad frames, idle, reply not sent
    std::vector<std::unique_ptr<_SModbusPeer>> m_vecPeers;
};

#endif
