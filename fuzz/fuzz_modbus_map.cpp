// The register service's Modbus map reader and request planner. The input
// is a map file. Every line that is not blank or a comment is either kept
// or named in an error; kept blocks lie in the address space and never
// share local registers; the requests planned for each source stay within
// the protocol's limits and read every register of every block.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "modbus_map.h"
#include "modbus_plan.h"

namespace {

// Counts the lines that still hold a non-whitespace character once everything from the first '#'
// is dropped; the parser must keep or report each of them. For example, "a # b\n#c\n \n" counts 1.
size_t uContentLines(const std::string& strText)
{
    size_t uCount = 0;
    size_t uPos = 0;
    while (uPos < strText.size()) {
        size_t uEnd = strText.find('\n', uPos);
        std::string strLine = strText.substr(uPos, uEnd == std::string::npos ? std::string::npos : uEnd - uPos);
        // Past the last newline uPos becomes the text's size, so a trailing newline adds no empty
        // line and a final line without one is still counted.
        uPos = uEnd == std::string::npos ? strText.size() : uEnd + 1;
        strLine = strLine.substr(0, strLine.find('#'));
        if (strLine.find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
            ++uCount;
        }
    }
    return uCount;
}

void vCheckBlocks(const std::vector<_SModbusBlock>& vecBlocks)
{
    for (size_t i = 0; i < vecBlocks.size(); ++i) {
        const _SModbusBlock& stA = vecBlocks[i];
        // Bounds are checked as sums, so a block may end exactly at the top: 16 registers from
        // 65520 pass, but 16 from 65521 do not.
        AM_FUZZ_CHECK(stA.uCount >= 1 && stA.uFirst + stA.uCount <= 65536 && stA.uLocal + stA.uCount <= 65536);
        AM_FUZZ_CHECK(stA.uPeriodMs >= 10 && stA.uPeriodMs <= 86400000);
        AM_FUZZ_CHECK(stA.iUnit >= 0 && stA.iUnit <= 255);
        for (size_t j = 0; j < i; ++j) {
            const _SModbusBlock& stB = vecBlocks[j];
            // Ranges are half-open, so locals 0 to 9 and a block starting at 10 only touch;
            // comparing with earlier blocks checks each pair once.
            AM_FUZZ_CHECK(stA.uLocal >= stB.uLocal + stB.uCount || stB.uLocal >= stA.uLocal + stA.uCount);
        }
    }
}

void vCheckPlan(const std::vector<_SModbusBlock>& vecBlocks, const std::vector<size_t>& vecIndices)
{
    std::vector<_SModbusRequest> vecRequests = vecPlanRequests(vecBlocks, vecIndices);
    // One flag per register of each block of this source, false until some request covers it.
    std::map<size_t, std::vector<bool>> mapRead;
    for (size_t uIndex : vecIndices) {
        mapRead[uIndex].assign(vecBlocks[uIndex].uCount, false);
    }
    for (const _SModbusRequest& stReq : vecRequests) {
        AM_FUZZ_CHECK(stReq.uCount >= 1 && stReq.uCount <= uRequestLimit(stReq.eTable));
        AM_FUZZ_CHECK(stReq.uAddr + stReq.uCount <= 65536);
        for (size_t uBlock : stReq.vecBlocks) {
            const _SModbusBlock& stBlock = vecBlocks[uBlock];
            AM_FUZZ_CHECK(stBlock.iUnit == stReq.iUnit && stBlock.eTable == stReq.eTable);
            // The counter is 32-bit, so it can reach 65536 when a request ends at the top of the
            // space.
            for (uint32_t uAddr = stReq.uAddr; uAddr < stReq.uAddr + stReq.uCount; ++uAddr) {
                // A request from 100 with count 10 and a block from 105 mark the block's offsets 0
                // to 4.
                if (uAddr >= stBlock.uFirst && uAddr < stBlock.uFirst + stBlock.uCount) {
                    mapRead[uBlock][uAddr - stBlock.uFirst] = true;
                }
            }
        }
    }
    for (const auto& stEntry : mapRead) {
        for (bool bRead : stEntry.second) {
            AM_FUZZ_CHECK(bRead);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    if (uSize > 4096) {
        return 0;
    }
    const std::string strText(reinterpret_cast<const char*>(pucData), uSize);
    _SModbusMap stMap = stParseMap(strText);
    // Each content line must give exactly one block or one error, never both or neither.
    AM_FUZZ_CHECK(stMap.vecBlocks.size() + stMap.vecErrors.size() == uContentLines(strText));
    for (const std::string& strError : stMap.vecErrors) {
        AM_FUZZ_CHECK(strError.compare(0, 5, "line ") == 0);
    }
    vCheckBlocks(stMap.vecBlocks);
    std::map<std::string, std::vector<size_t>> mapSources;
    for (size_t i = 0; i < stMap.vecBlocks.size(); ++i) {
        mapSources[stMap.vecBlocks[i].stSource.strText].push_back(i);
    }
    for (const auto& stEntry : mapSources) {
        vCheckPlan(stMap.vecBlocks, stEntry.second);
    }
    return 0;
}
