// The register service's map of Modbus field devices (RMSD_MAP): which
// blocks of which device are polled into which local registers.
//
// One block per line, fields separated by blanks, "#" starts a comment:
//   SOURCE UNIT TABLE FIRST COUNT LOCAL PERIOD_MS [STATUS]
// SOURCE    tcp://HOST:PORT, or rtu:DEVICE:BAUD:FORMAT with FORMAT data bits,
//           parity (N, E or O) and stop bits, e.g. rtu:/dev/ttyUSB0:19200:8E1
// UNIT      unit id, 0 to 255 over TCP, 1 to 247 on a serial line
// TABLE     holding, input, coils or discrete
// FIRST     first protocol address of the block (0 to 65535)
// COUNT     number of registers or bits (first + count <= 65536)
// LOCAL     local register that receives the first one (local + count <= 65536)
// PERIOD_MS poll period, 10 to 86400000
// STATUS    optional local register: 0 before the source's first poll
//           ended, 1 while it answers, 2 after three failed polls in a row
#ifndef MODBUS_MAP_H
#define MODBUS_MAP_H

#include <cstdint>
#include <string>
#include <vector>

enum EModbusTable { ETableHolding, ETableInput, ETableCoils, ETableDiscrete };

struct _SModbusSource {
    bool bRtu = false;
    std::string strHost;  // tcp
    std::string strPort;
    std::string strDevice;  // rtu
    int iBaud = 0;
    char cParity = 'N';
    int iDataBits = 8;
    int iStopBits = 1;
    std::string strText;  // as written in the map
};

struct _SModbusBlock {
    int iLine = 0;
    _SModbusSource stSource;
    int iUnit = 0;
    EModbusTable eTable = ETableHolding;
    uint32_t uFirst = 0;
    uint32_t uCount = 0;
    uint32_t uLocal = 0;
    uint32_t uPeriodMs = 0;
    bool bHasStatus = false;
    uint16_t usStatus = 0;
};

struct _SModbusMap {
    std::vector<_SModbusBlock> vecBlocks;
    // One entry per rejected line: "line N: reason".
    std::vector<std::string> vecErrors;
};

// Reads one line. False with strReason for a bad line; bBlank tells a line
// that holds nothing but blanks and a comment (then the result is true).
bool bParseMapLine(const std::string& strLine, _SModbusBlock& stBlock, bool& bBlank, std::string& strReason);

// Reads a whole map. Lines that conflict with an earlier line (their local
// registers or status register overlap another block's local registers)
// are rejected as well; every other line is kept.
_SModbusMap stParseMap(const std::string& strText);

const char* pcTableName(EModbusTable eTable);
bool bIsBitTable(EModbusTable eTable);

#endif
