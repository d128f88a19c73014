// rmsd's Modbus TCP server at the end of its 65536 registers, driven by a
// pymodbus master: a read or write that ends at register 65535 is served
// (a write reads back the same, by Modbus and by the service's socket); one
// that crosses it answers "illegal data address" and writes nothing; coil
// writes are not served at all.
#include <sstream>

#include "test_modbus_rig.h"

namespace ammodbus {
namespace {

using velmora::rms::_SRmsRegPair;

// Registers watched by every case: the last 256 and, for a write that
// would wrap around, the first 256. Before each case register a holds
// usBefore(a).
const uint32_t kWatchFrom = 65280;
const uint32_t kWatchLow = 256;

uint16_t usBefore(uint32_t uReg)
{
    return static_cast<uint16_t>(uReg ^ 0x8000u);
}

struct EdgeCase {
    const char* pcName;
    bool bWrite;
    int iFunction;
    uint32_t uAddr;
    uint32_t uCount;
    int iException;  // 0: served
};

// The values a write case sends: 1, 2, ... (no watched register holds one
// before).
std::vector<uint16_t> vecWriteValues(uint32_t uCount)
{
    std::vector<uint16_t> vecOut;
    for (uint32_t i = 0; i < uCount; ++i) {
        vecOut.push_back(static_cast<uint16_t>(i + 1));
    }
    return vecOut;
}

std::string sJoin(const std::string& strHead, const std::vector<uint16_t>& vecValues)
{
    std::ostringstream oOut;
    oOut << strHead;
    for (uint16_t usValue : vecValues) {
        oOut << " " << usValue;
    }
    return oOut.str();
}

const EdgeCase kEdgeCases[] = {
    {"read holding, last register", false, 3, 65535, 1, 0},
    {"read holding, 125 ending at the last", false, 3, 65411, 125, 0},
    {"read holding, 2 from the last", false, 3, 65535, 2, 2},
    {"read holding, 125 one past the last", false, 3, 65412, 125, 2},
    {"read input, last register", false, 4, 65535, 1, 0},
    {"read input, 125 ending at the last", false, 4, 65411, 125, 0},
    {"read input, 2 from the last", false, 4, 65535, 2, 2},
    {"read input, 125 one past the last", false, 4, 65412, 125, 2},
    {"write single, last register", true, 6, 65535, 1, 0},
    {"write multiple, last register", true, 16, 65535, 1, 0},
    {"write multiple, 123 ending at the last", true, 16, 65413, 123, 0},
    {"write multiple, 2 from the last", true, 16, 65535, 2, 2},
    {"write multiple, 123 one past the last", true, 16, 65414, 123, 2},
    {"write single coil, last address", true, 5, 65535, 1, 1},
    {"write multiple coils, last address", true, 15, 65535, 1, 1},
};

TEST_F(ModbusRig, TcpServerRangeChecksAtTheLastRegister)
{
    const int iPort = iFreePort();
    ASSERT_GT(iPort, 0);
    ASSERT_NO_FATAL_FAILURE(vStartService(
        {"RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort), "RMSD_MODBUS_WRITE=0-255,65280-65535"}));
    Client oClient;
    ASSERT_TRUE(oClient.bStart(m_oDir, iPort)) << amtest::sReadFile(m_oDir.sFile("client.out.err"));

    std::vector<uint16_t> vecWatched;  // kWatchFrom .. 65535, then 0 .. kWatchLow - 1
    std::vector<uint16_t> vecBefore;
    std::vector<_SRmsRegPair> vecReset;
    for (uint32_t uReg = kWatchFrom; uReg < velmora::rms::kRegisterCount + kWatchLow; ++uReg) {
        uint16_t usReg = static_cast<uint16_t>(uReg);
        vecWatched.push_back(usReg);
        vecBefore.push_back(usBefore(usReg));
        vecReset.push_back({usReg, usBefore(usReg)});
    }
    for (const EdgeCase& stCase : kEdgeCases) {
        SCOPED_TRACE(stCase.pcName);
        ASSERT_TRUE(bWriteRegisters(vecReset));
        std::vector<uint16_t> vecWant(vecBefore);  // the watched registers afterwards
        if (stCase.bWrite) {
            const std::vector<uint16_t> vecValues = vecWriteValues(stCase.uCount);
            std::string strAnswer = oClient.sRequest(
                sJoin("write " + std::to_string(stCase.iFunction) + " " + std::to_string(stCase.uAddr), vecValues));
            if (stCase.iException == 0) {
                EXPECT_EQ(strAnswer, "ok");
                std::copy(vecValues.begin(), vecValues.end(), vecWant.begin() + (stCase.uAddr - kWatchFrom));
                // Read back by Modbus as well.
                EXPECT_EQ(
                    oClient.sRequest("read 3 " + std::to_string(stCase.uAddr) + " " + std::to_string(stCase.uCount)),
                    sJoin("ok", vecValues));
            } else {
                EXPECT_EQ(strAnswer, "exception " + std::to_string(stCase.iException));
            }
        } else {
            std::string strAnswer =
                oClient.sRequest("read " + std::to_string(stCase.iFunction) + " " + std::to_string(stCase.uAddr) + " " +
                                 std::to_string(stCase.uCount));
            if (stCase.iException == 0) {
                std::vector<uint16_t> vecRead(vecBefore.begin() + (stCase.uAddr - kWatchFrom),
                                              vecBefore.begin() + (stCase.uAddr - kWatchFrom + stCase.uCount));
                EXPECT_EQ(strAnswer, sJoin("ok", vecRead));
            } else {
                EXPECT_EQ(strAnswer, "exception " + std::to_string(stCase.iException));
            }
        }
        std::vector<uint16_t> vecValues;
        ASSERT_TRUE(bReadRegisters(vecWatched, vecValues));
        EXPECT_EQ(vecValues, vecWant);
    }
    // Still serving after every refusal.
    EXPECT_EQ(oClient.sRequest("read 3 65535 1"), "ok " + std::to_string(usBefore(65535)));
}

}  // namespace
}  // namespace ammodbus
