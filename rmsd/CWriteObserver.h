// What sees every accepted change of the register table (CRegisterTable):
// a register whose value changed, or a polled register that became known
// with its first value. A write that is refused changes nothing and is
// not seen. The changes of one write come in one call, after all of them
// are stored, in the order the write named them.
#ifndef CWRITEOBSERVER_H
#define CWRITEOBSERVER_H

#include <cstdint>
#include <vector>

// Where a change comes from.
enum ERegOrigin {
    EOriginUnixClient,  // a client of the Unix socket
    EOriginModbusClient,  // a client of the Modbus TCP server
    EOriginPoll,  // a field source's poll
    EOriginStatus,  // a field source's status register
};

struct _SRegChange {
    uint16_t usAddr = 0;
    uint16_t usValue = 0;
    ERegOrigin eOrigin = EOriginUnixClient;
};

class CWriteObserver {
public:
    virtual ~CWriteObserver() = default;
    virtual void vOnChanges(const std::vector<_SRegChange>& vecChanges) = 0;
};

#endif
