// Every way rmsd maps a field device's addresses to local registers, against
// the simulated device holding a different value at every address of every
// table: one block, blocks sharing a request, bit tables, blocks split at
// the protocol's read limit, the ends of both address spaces, and a shared
// request the device refuses. Each local register must hold its own device
// address's value, and no register outside the blocks may change.
#include <algorithm>
#include <map>
#include <set>

#include "test_modbus_rig.h"

namespace ammodbus {
namespace {

using velmora::rms::_SRmsRegPair;

// What neighbours of the blocks hold before the device answers; no device
// value equals it.
const uint16_t kUntouched = 0xffff;
// Registers around each block's local registers that are watched closely.
const uint32_t kNeighbourhood = 150;
// Device addresses around each block that hold values of their own too.
const uint32_t kDeviceMargin = 300;

const char* const kTables[] = {"holding", "input", "coils", "discrete"};

bool bIsBits(int iTable)
{
    return iTable >= 2;
}

// The device's value at an address of a unit in one of two rounds:
// registers differ from each other and from table to table and unit to unit
// (and are never 0, 1, 2 or kUntouched); bits follow a pattern that no
// shift reproduces, inverted in the second round so that every mapped bit
// is seen as 1 once.
uint16_t usDeviceValue(int iUnit, int iTable, uint32_t uAddr, int iRound)
{
    const uint32_t uKind = static_cast<uint32_t>(iUnit) * 4 + static_cast<uint32_t>(iTable);
    if (bIsBits(iTable)) {
        uint32_t uMix = (uAddr + 1) * 2654435761u ^ uKind * 40503u;
        return static_cast<uint16_t>(((uMix >> 13) ^ (uMix >> 21) ^ static_cast<uint32_t>(iRound)) & 1u);
    }
    return static_cast<uint16_t>((uAddr * 7 + uKind * 10007 + static_cast<uint32_t>(iRound) * 30011) % 65521 + 3);
}

struct Block {
    int iUnit;
    int iTable;  // index into kTables
    uint32_t uFirst;
    uint32_t uCount;
    uint32_t uLocal;
    int iStatus;  // -1: none
};

struct MapCase {
    const char* pcName;
    int iDeviceSize;  // addresses per table
    std::vector<Block> vecBlocks;
    int iRequests;  // the requests rmsd plans for one poll
};

std::ostream& operator<<(std::ostream& oOut, const MapCase& stCase)
{
    return oOut << stCase.pcName;
}

class MapPaths : public ModbusRig, public testing::WithParamInterface<MapCase> {
protected:
    bool bReadable(const Block& stBlock) const
    {
        return stBlock.uFirst + stBlock.uCount <= static_cast<uint32_t>(GetParam().iDeviceSize);
    }

    // Local register -> the value it must hold in a round; blocks the
    // device does not have keep 0.
    std::map<uint32_t, uint16_t> mapExpected(int iRound) const
    {
        std::map<uint32_t, uint16_t> mapOut;
        for (const Block& stBlock : GetParam().vecBlocks) {
            for (uint32_t i = 0; i < stBlock.uCount; ++i) {
                mapOut[stBlock.uLocal + i] =
                    bReadable(stBlock) ? usDeviceValue(stBlock.iUnit, stBlock.iTable, stBlock.uFirst + i, iRound) : 0;
            }
        }
        return mapOut;
    }

    std::set<uint32_t> setStatus() const
    {
        std::set<uint32_t> setOut;
        for (const Block& stBlock : GetParam().vecBlocks) {
            if (stBlock.iStatus >= 0) {
                setOut.insert(static_cast<uint32_t>(stBlock.iStatus));
            }
        }
        return setOut;
    }

    // The units of the map, each with tables of its own on the device.
    std::vector<int> vecUnits() const
    {
        std::set<int> setUnits;
        for (const Block& stBlock : GetParam().vecBlocks) {
            setUnits.insert(stBlock.iUnit);
        }
        return std::vector<int>(setUnits.begin(), setUnits.end());
    }

    // Every device address near a block gets its round's value, in each
    // table of each unit.
    void vFillDevice(int iRound)
    {
        const uint32_t uSize = static_cast<uint32_t>(GetParam().iDeviceSize);
        for (const Block& stBlock : GetParam().vecBlocks) {
            uint32_t uFrom = stBlock.uFirst > kDeviceMargin ? stBlock.uFirst - kDeviceMargin : 0;
            uint32_t uTo = std::min(uSize, stBlock.uFirst + stBlock.uCount + kDeviceMargin);
            for (int iUnit : vecUnits()) {
                for (int iTable = 0; iTable < 4; ++iTable) {
                    std::vector<int> vecValues;
                    for (uint32_t uAddr = uFrom; uAddr < uTo; ++uAddr) {
                        vecValues.push_back(usDeviceValue(iUnit, iTable, uAddr, iRound));
                    }
                    ASSERT_TRUE(m_oDevice.bSet(kTables[iTable], static_cast<int>(uFrom), vecValues, iUnit));
                }
            }
        }
    }

    // Waits until every block register holds its round's value; false with
    // the registers that do not.
    bool bWaitBlocks(int iRound, std::string& strWrong)
    {
        const std::map<uint32_t, uint16_t> mapWant = mapExpected(iRound);
        std::vector<uint16_t> vecAddr;
        for (const auto& stEntry : mapWant) {
            vecAddr.push_back(static_cast<uint16_t>(stEntry.first));
        }
        std::vector<uint16_t> vecValues;
        auto fnMatches = [&] {
            if (!bReadRegisters(vecAddr, vecValues)) {
                return false;
            }
            for (size_t i = 0; i < vecAddr.size(); ++i) {
                if (vecValues[i] != mapWant.at(vecAddr[i])) {
                    return false;
                }
            }
            return true;
        };
        if (amtest::bWaitUntil(fnMatches, 20000)) {
            return true;
        }
        strWrong.clear();
        for (size_t i = 0; i < vecValues.size() && strWrong.size() < 2000; ++i) {
            if (vecValues[i] != mapWant.at(vecAddr[i])) {
                strWrong += " " + std::to_string(vecAddr[i]) + "=" + std::to_string(vecValues[i]) + " (want " +
                            std::to_string(mapWant.at(vecAddr[i])) + ")";
            }
        }
        return false;
    }
};

TEST_P(MapPaths, EachLocalRegisterHoldsItsOwnAddressNothingElseChanges)
{
    const MapCase& stCase = GetParam();
    amtest::PortHold oHold;  // nobody answers there until the device starts
    ASSERT_TRUE(oHold.bHold());
    const int iPort = oHold.iPort();
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(iPort);
    std::string strMap;
    for (const Block& stBlock : stCase.vecBlocks) {
        strMap += strSource + " " + std::to_string(stBlock.iUnit) + " " + kTables[stBlock.iTable] + " " +
                  std::to_string(stBlock.uFirst) + " " + std::to_string(stBlock.uCount) + " " +
                  std::to_string(stBlock.uLocal) + " 20" +
                  (stBlock.iStatus >= 0 ? " " + std::to_string(stBlock.iStatus) : std::string()) + "\n";
    }
    // The device is not there yet: first the registers around the blocks
    // get a value that no poll brings.
    ASSERT_NO_FATAL_FAILURE(vStartWithMap(strMap));
    const std::map<uint32_t, uint16_t> mapBlocks = mapExpected(0);
    const std::set<uint32_t> setStatus = this->setStatus();
    std::vector<uint16_t> vecTable(velmora::rms::kRegisterCount, 0);
    std::vector<_SRmsRegPair> vecNeighbours;
    for (const Block& stBlock : stCase.vecBlocks) {
        uint32_t uFrom = stBlock.uLocal > kNeighbourhood ? stBlock.uLocal - kNeighbourhood : 0;
        uint32_t uTo = std::min(velmora::rms::kRegisterCount, stBlock.uLocal + stBlock.uCount + kNeighbourhood);
        for (uint32_t uReg = uFrom; uReg < uTo; ++uReg) {
            if (mapBlocks.count(uReg) == 0 && setStatus.count(uReg) == 0 && vecTable[uReg] != kUntouched) {
                vecTable[uReg] = kUntouched;
                vecNeighbours.push_back({static_cast<uint16_t>(uReg), kUntouched});
            }
        }
    }
    ASSERT_TRUE(bWriteRegisters(vecNeighbours)) << sServiceLog();

    oHold.vRelease();
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, iPort, stCase.iDeviceSize, vecUnits()));
    // The path taken: all blocks in the planned number of requests.
    const std::string strLog = sServiceLog();
    const std::string strPlan = "polling " + strSource + ": " + std::to_string(stCase.vecBlocks.size()) + " block(s) (";
    const size_t uPlan = strLog.find(strPlan);
    ASSERT_NE(uPlan, std::string::npos) << strLog;
    EXPECT_NE(strLog.substr(uPlan, strLog.find('\n', uPlan) - uPlan)
                  .find(") in " + std::to_string(stCase.iRequests) + " request(s) every 20 ms"),
              std::string::npos)
        << strLog;

    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE("round " + std::to_string(iRound));
        ASSERT_NO_FATAL_FAILURE(vFillDevice(iRound));
        std::string strWrong;
        ASSERT_TRUE(bWaitBlocks(iRound, strWrong)) << strWrong << "\n" << sServiceLog();

        // The whole table: block registers as waited for, status registers
        // with no value of the device's registers, everything else as it was.
        std::vector<uint16_t> vecAll(velmora::rms::kRegisterCount);
        for (uint32_t uReg = 0; uReg < velmora::rms::kRegisterCount; ++uReg) {
            vecAll[uReg] = static_cast<uint16_t>(uReg);
        }
        std::vector<uint16_t> vecValues;
        ASSERT_TRUE(bReadRegisters(vecAll, vecValues));
        const std::map<uint32_t, uint16_t> mapWant = mapExpected(iRound);
        std::set<uint16_t> setRegisterValues;
        for (const Block& stBlock : stCase.vecBlocks) {
            for (uint32_t i = 0; i < stBlock.uCount && !bIsBits(stBlock.iTable); ++i) {
                setRegisterValues.insert(mapWant.at(stBlock.uLocal + i));
            }
        }
        size_t uWrong = 0;
        for (uint32_t uReg = 0; uReg < velmora::rms::kRegisterCount && uWrong < 20; ++uReg) {
            if (setStatus.count(uReg) != 0) {
                EXPECT_EQ(setRegisterValues.count(vecValues[uReg]), 0u) << "status register " << uReg;
                continue;
            }
            auto itWant = mapWant.find(uReg);
            uint16_t usWant = itWant != mapWant.end() ? itWant->second : vecTable[uReg];
            if (vecValues[uReg] != usWant) {
                ++uWrong;
                ADD_FAILURE() << "register " << uReg << " holds " << vecValues[uReg] << ", expected " << usWant;
            }
        }
    }
}

// Status registers and other blocks sit right next to block ends, so that a
// register written one too far lands on something that is checked.
const MapCase kCases[] = {
    {"OneBlock", 1000, {{1, 0, 100, 10, 5000, 5010}}, 1},
    // Holding blocks with small gaps and overlapping device ranges, mapped
    // out of device order, and an input pair: one request each.
    {"BlocksShareOneRequest",
     1000,
     {{1, 0, 0, 10, 1000, 1300},
      {1, 0, 12, 5, 1010, -1},
      {1, 0, 20, 5, 900, -1},
      {1, 0, 40, 20, 1100, -1},
      {1, 0, 50, 10, 2000, -1},
      {1, 1, 0, 5, 1020, -1},
      {1, 1, 10, 5, 1030, 1300}},
     2},
    // The same device addresses in every table, to adjacent local registers.
    {"EveryTable",
     1000,
     {{1, 0, 10, 16, 3000, 2999}, {1, 1, 10, 16, 3016, -1}, {1, 2, 10, 16, 3032, -1}, {1, 3, 10, 16, 3048, 3064}},
     4},
    // Coil blocks 8 bits apart share a request, 276 apart do not; discrete
    // blocks 192 bits apart do.
    {"BitBlocks",
     1000,
     {{1, 2, 0, 8, 400, 399},
      {1, 2, 16, 8, 408, -1},
      {1, 2, 300, 20, 416, -1},
      {1, 3, 5, 3, 436, -1},
      {1, 3, 200, 10, 439, -1}},
     3},
    // 300 holding registers from address 10 in 125 + 125 + 50 (the last
    // shared with a block that overlaps its end), 126 input registers in
    // 125 + 1, 125 in one.
    {"SplitAbove125Registers",
     1000,
     {{1, 0, 10, 300, 20000, 21500},
      {1, 0, 300, 20, 20400, -1},
      {1, 1, 0, 126, 21000, -1},
      {1, 1, 500, 125, 21200, -1}},
     6},
    {"SplitAbove2000Bits", 3000, {{1, 2, 0, 2001, 30000, 29999}, {1, 3, 100, 2100, 33000, -1}}, 4},
    // Blocks ending at the last device address and the last local register,
    // and one starting at local register 0.
    {"EndsOfAddressSpaces",
     65536,
     {{1, 0, 65400, 136, 65400, 65399}, {1, 2, 65535, 1, 0, -1}, {1, 1, 65500, 36, 100, -1}},
     4},
    // The same addresses of three units (and the coils of one), each unit
    // with tables of its own.
    {"UnitsApart",
     1000,
     {{1, 0, 0, 10, 600, 610}, {2, 0, 0, 10, 611, -1}, {247, 0, 0, 10, 621, -1}, {2, 2, 0, 8, 631, -1}},
     4},
    // The device has addresses 0..99: the shared request over 90..104 is
    // refused and read block by block; the block the device lacks keeps 0.
    {"RefusedSharedRequestReadBlockByBlock",
     100,
     {{1, 0, 90, 10, 100, 99}, {1, 0, 100, 5, 200, -1}, {1, 1, 95, 5, 300, -1}},
     2},
};

INSTANTIATE_TEST_SUITE_P(Modbus, MapPaths, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MapCase>& stInfo) {
                             return std::string(stInfo.param.pcName);
                         });

}  // namespace
}  // namespace ammodbus
