/*
 * Turns a list of map blocks into Modbus read requests. vecPlanRequests sorts the chosen block
 * indices by unit, table and address, then cuts the sorted run into clusters of one unit and table
 * whose gaps are at most the near gap. vCoverCluster lays requests of at most uRequestLimit items
 * over each cluster. Each request records the indices of the blocks it serves, so a block wider
 * than one request is listed in several. uRetryDelayMs stands apart and computes the doubling wait
 * after failed polls.
 */
#include "modbus_plan.h"

#include <algorithm>
#include <tuple>

#include <modbus/modbus.h>

namespace {

uint32_t uNearGap(EModbusTable eTable)
{
    // For bit tables the gap is counted in bits, eight per register, so 32 registers become 256
    // bits.
    return bIsBitTable(eTable) ? kNearGapRegisters * 8 : kNearGapRegisters;
}

// Covers the blocks vecSorted[uBegin, uEnd) (one unit and table, sorted by
// first address, each near the previous one) with requests of at most the
// protocol's size; each request starts at the first address not yet read.
void vCoverCluster(const std::vector<_SModbusBlock>& vecBlocks, const std::vector<size_t>& vecSorted, size_t uBegin,
                   size_t uEnd, std::vector<_SModbusRequest>& vecOut)
{
    const _SModbusBlock& stFirst = vecBlocks[vecSorted[uBegin]];
    const uint32_t uLimit = uRequestLimit(stFirst.eTable);
    uint32_t uNext = stFirst.uFirst;  // first address not yet covered
    size_t uScan = uBegin;
    while (uScan < uEnd) {
        const _SModbusBlock& stBlock = vecBlocks[vecSorted[uScan]];
        // Blocks wholly read by earlier requests are skipped. uNext only grows, so the loop ends.
        if (stBlock.uFirst + stBlock.uCount <= uNext) {
            ++uScan;
            continue;
        }
        _SModbusRequest stReq;
        stReq.iUnit = stFirst.iUnit;
        stReq.eTable = stFirst.eTable;
        // A block partly read by the previous request makes the next one start at uNext, not at
        // the block's own first address.
        stReq.uAddr = std::max(uNext, stBlock.uFirst);
        uint32_t uLast = stReq.uAddr;  // one past the last needed address so far
        for (size_t i = uScan; i < uEnd; ++i) {
            const _SModbusBlock& stOther = vecBlocks[vecSorted[i]];
            // The blocks are sorted by first address, so once one starts past this request's
            // window, no later one can fall inside it.
            if (stOther.uFirst >= stReq.uAddr + uLimit) {
                break;
            }
            uint32_t uOtherEnd = stOther.uFirst + stOther.uCount;
            if (uOtherEnd > stReq.uAddr) {
                // Example with registers (limit 125): blocks at 0 count 100 and at 90 count 50
                // give a first request 0 count 125 serving both. The next request starts at 125
                // with count 15 and serves only the second block.
                uLast = std::max(uLast, std::min(uOtherEnd, stReq.uAddr + uLimit));
                stReq.vecBlocks.push_back(vecSorted[i]);
            }
        }
        stReq.uCount = uLast - stReq.uAddr;
        uNext = uLast;
        vecOut.push_back(stReq);
    }
}

}  // namespace

uint32_t uRequestLimit(EModbusTable eTable)
{
    return bIsBitTable(eTable) ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
}

std::vector<_SModbusRequest> vecPlanRequests(const std::vector<_SModbusBlock>& vecBlocks,
                                             const std::vector<size_t>& vecIndices)
{
    std::vector<size_t> vecSorted(vecIndices);
    // Sorting by unit and table first makes each cluster a contiguous run, and the address order
    // is what vCoverCluster's scan relies on.
    std::sort(vecSorted.begin(), vecSorted.end(), [&](size_t a, size_t b) {
        const _SModbusBlock& stA = vecBlocks[a];
        const _SModbusBlock& stB = vecBlocks[b];
        return std::make_tuple(stA.iUnit, stA.eTable, stA.uFirst, stA.uCount) <
               std::make_tuple(stB.iUnit, stB.eTable, stB.uFirst, stB.uCount);
    });
    std::vector<_SModbusRequest> vecOut;
    size_t uBegin = 0;
    while (uBegin < vecSorted.size()) {
        // A cluster: blocks of one unit and table, each near the reach of those before.
        const _SModbusBlock& stFirst = vecBlocks[vecSorted[uBegin]];
        uint32_t uReach = stFirst.uFirst + stFirst.uCount;
        size_t uEnd = uBegin + 1;
        while (uEnd < vecSorted.size()) {
            const _SModbusBlock& stNext = vecBlocks[vecSorted[uEnd]];
            if (stNext.iUnit != stFirst.iUnit || stNext.eTable != stFirst.eTable ||
                stNext.uFirst > uReach + uNearGap(stFirst.eTable)) {
                break;
            }
            uReach = std::max(uReach, stNext.uFirst + stNext.uCount);
            ++uEnd;
        }
        vCoverCluster(vecBlocks, vecSorted, uBegin, uEnd, vecOut);
        uBegin = uEnd;
    }
    return vecOut;
}

uint32_t uRetryDelayMs(uint32_t uPeriodMs, unsigned uFailures, uint32_t uCapMs)
{
    // Example: period 1000 ms, cap 30000 ms. Failures 1, 2 and 3 give 1000, 2000 and 4000; at 6
    // failures the doubled 32000 is cut to 30000. Zero failures give the period. The shift count
    // stops at 32, so a 32-bit period shifted in 64 bits cannot overflow.
    const unsigned uDoublings = uFailures == 0 ? 0 : std::min(uFailures - 1, 32u);
    const uint64_t ullDelay = static_cast<uint64_t>(uPeriodMs) << uDoublings;
    // The outer max returns the period even when uCapMs is below it.
    return static_cast<uint32_t>(std::max<uint64_t>(uPeriodMs, std::min<uint64_t>(ullDelay, uCapMs)));
}
