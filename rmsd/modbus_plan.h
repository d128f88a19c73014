// Requests that read a set of map blocks of one source: blocks of one unit
// and table that touch, overlap or lie near each other share requests, each
// as large as the protocol allows (125 registers or 2000 bits).
#ifndef MODBUS_PLAN_H
#define MODBUS_PLAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus_map.h"

// Blocks whose gap is at most this many registers (bits: eight times as
// many) are read by one request; the gap's values are read and dropped.
const uint32_t kNearGapRegisters = 32;

struct _SModbusRequest {
    int iUnit = 0;
    EModbusTable eTable = ETableHolding;
    uint32_t uAddr = 0;
    uint32_t uCount = 0;
    std::vector<size_t> vecBlocks;  // indices into the block list that the request serves
};

// Wait before the next attempt after uFailures (1 or more) failed polls in
// a row: the poll period, doubled with each further failure, at most
// uCapMs, but never shorter than the period itself.
uint32_t uRetryDelayMs(uint32_t uPeriodMs, unsigned uFailures, uint32_t uCapMs);

// The largest read of one request in a table.
uint32_t uRequestLimit(EModbusTable eTable);

// Requests for vecBlocks[i] for every i in vecIndices (all of one source).
std::vector<_SModbusRequest> vecPlanRequests(const std::vector<_SModbusBlock>& vecBlocks,
                                             const std::vector<size_t>& vecIndices);

#endif
