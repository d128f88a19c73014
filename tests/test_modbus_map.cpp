// The Modbus map reader (lines, their errors, conflicts between lines), the
// request planner (blocks merged into as few requests as the protocol
// allows) and the wait between attempts on a failing source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_map.h"
#include "modbus_plan.h"

namespace {

// A line holds source, unit, table, first address, count, local register and poll period, plus an
// optional status register; text after '#' is ignored and \v, \f, \r and \n separate fields too.
TEST(ModbusMapLine, GoodLinesRead)
{
    struct Case {
        const char* pcLine;
        bool bRtu;
        const char* pcWhere;  // host:port or device
        int iUnit;
        EModbusTable eTable;
        uint32_t uFirst, uCount, uLocal, uPeriod;
        int iStatus;  // -1: none
    } aCases[] = {
        {"tcp://10.0.0.5:502 1 holding 0 10 40001 1000", false, "10.0.0.5:502", 1, ETableHolding, 0, 10, 40001, 1000, -1},
        {"  tcp://meter.local:1502\t255 input 9 1 30010 10 65000 # comment", false, "meter.local:1502", 255,
         ETableInput, 9, 1, 30010, 10, 65000},
        {"tcp://[::1]:5020 0 coils 65535 1 0 86400000 1", false, "::1:5020", 0, ETableCoils, 65535, 1, 0, 86400000, 1},
        {"rtu:/dev/ttyUSB0:19200:8E1 247 discrete 0 2000 100 500", true, "/dev/ttyUSB0", 247, ETableDiscrete, 0, 2000,
         100, 500, -1},
        {"rtu:/dev/serial/by-path/pci-0:1:9600:7O2 3 holding 100 65436 100 20", true, "/dev/serial/by-path/pci-0:1", 3,
         ETableHolding, 100, 65436, 100, 20, -1},
        {"\ttcp://h:502\v2\fholding\r0  7\n8 900\r\n", false, "h:502", 2, ETableHolding, 0, 7, 8, 900, -1},
    };
    for (const Case& c : aCases) {
        _SModbusBlock stBlock;
        // Starts true so that the check below sees the parser clear it for a line with content.
        bool bBlank = true;
        std::string strReason;
        ASSERT_TRUE(bParseMapLine(c.pcLine, stBlock, bBlank, strReason)) << c.pcLine << ": " << strReason;
        EXPECT_FALSE(bBlank) << c.pcLine;
        EXPECT_EQ(stBlock.stSource.bRtu, c.bRtu) << c.pcLine;
        // A bracketed IPv6 host comes back without brackets, so "[::1]:5020" compares as
        // "::1:5020"; an RTU device path may contain ':' itself, and only the last two
        // ':'-separated parts are taken as baud and format.
        std::string strWhere =
            c.bRtu ? stBlock.stSource.strDevice : stBlock.stSource.strHost + ":" + stBlock.stSource.strPort;
        EXPECT_EQ(strWhere, c.pcWhere) << c.pcLine;
        EXPECT_EQ(stBlock.iUnit, c.iUnit) << c.pcLine;
        EXPECT_EQ(stBlock.eTable, c.eTable) << c.pcLine;
        EXPECT_EQ(stBlock.uFirst, c.uFirst) << c.pcLine;
        EXPECT_EQ(stBlock.uCount, c.uCount) << c.pcLine;
        EXPECT_EQ(stBlock.uLocal, c.uLocal) << c.pcLine;
        EXPECT_EQ(stBlock.uPeriodMs, c.uPeriod) << c.pcLine;
        // -1 in the case stands for a line without the eighth field.
        EXPECT_EQ(stBlock.bHasStatus, c.iStatus >= 0) << c.pcLine;
        if (c.iStatus >= 0) {
            EXPECT_EQ(stBlock.usStatus, c.iStatus) << c.pcLine;
        }
    }
    // The format "7O2" gives 7 data bits, odd parity and 2 stop bits.
    _SModbusBlock stSerial;
    bool bBlank = false;
    std::string strReason;
    ASSERT_TRUE(bParseMapLine("rtu:/dev/ttyS1:9600:7O2 1 holding 0 1 0 100", stSerial, bBlank, strReason));
    EXPECT_EQ(stSerial.stSource.iBaud, 9600);
    EXPECT_EQ(stSerial.stSource.iDataBits, 7);
    EXPECT_EQ(stSerial.stSource.cParity, 'O');
    EXPECT_EQ(stSerial.stSource.iStopBits, 2);
}

// Each bad line must fail with a reason containing the given fragment; the unit range differs by
// source (RTU 1 to 247, TCP 0 to 255), and a count passing the top of the address space, 65530 + 7
// = 65537 > 65536, is a count error.
TEST(ModbusMapLine, BadLinesRejectedWithReason)
{
    struct Case {
        const char* pcLine;
        const char* pcReason;  // part of the reason
    } aCases[] = {
        {"tcp://h:502 1 holding 0 10", "expected 7 or 8 fields"},
        {"tcp://h:502 1 holding 0 10 0 100 1 2", "expected 7 or 8 fields"},
        {"udp://h:502 1 holding 0 10 0 100", "unknown source"},
        {"tcp://h 1 holding 0 10 0 100", "needs a port"},
        {"tcp://h:0 1 holding 0 10 0 100", "needs a port"},
        {"tcp://h:65536 1 holding 0 10 0 100", "needs a port"},
        {"tcp://:502 1 holding 0 10 0 100", "no valid host"},
        {"rtu:/dev/ttyS0:9600 1 holding 0 10 0 100", "rtu:DEVICE:BAUD:FORMAT"},
        {"rtu:/dev/ttyS0:fast:8N1 1 holding 0 10 0 100", "bad baud rate"},
        {"rtu:/dev/ttyS0:9600:8X1 1 holding 0 10 0 100", "bad serial format"},
        {"rtu:/dev/ttyS0:9600:9N1 1 holding 0 10 0 100", "bad serial format"},
        {"rtu:/dev/ttyS0:9600:8N1 0 holding 0 10 0 100", "1 to 247"},
        {"rtu:/dev/ttyS0:9600:8N1 248 holding 0 10 0 100", "1 to 247"},
        {"tcp://h:502 256 holding 0 10 0 100", "0 to 255"},
        {"tcp://h:502 -1 holding 0 10 0 100", "0 to 255"},
        {"tcp://h:502 1 registers 0 10 0 100", "unknown table"},
        {"tcp://h:502 1 holding 40001 10 0 100 x", "status register"},
        {"tcp://h:502 1 holding 65536 1 0 100", "first address"},
        {"tcp://h:502 1 holding 0 0 0 100", "count must be"},
        {"tcp://h:502 1 holding 65530 7 0 100", "count must be"},
        {"tcp://h:502 1 holding 0 10 65530 100", "local register"},
        {"tcp://h:502 1 holding 0 10 +5 100", "local register"},
        {"tcp://h:502 1 holding 0 10 0 9", "poll period"},
        {"tcp://h:502 1 holding 0 10 0 86400001", "poll period"},
        {"tcp://h:502 1 holding 0 10 0 99999999999", "poll period"},
        {"tcp://h:502 1 holding 0 10 0 100 65536", "status register"},
    };
    for (const Case& c : aCases) {
        _SModbusBlock stBlock;
        bool bBlank = true;
        std::string strReason;
        EXPECT_FALSE(bParseMapLine(c.pcLine, stBlock, bBlank, strReason)) << c.pcLine;
        // Only a fragment of the reason is matched, so its wording around the fragment may change.
        EXPECT_NE(strReason.find(c.pcReason), std::string::npos) << c.pcLine << " -> " << strReason;
    }
}

TEST(ModbusMap, BadAndConflictingLinesNamedOthersKept)
{
    _SModbusMap stMap = stParseMap(
        "# comment line\n"
        "\n"
        "tcp://a:502 1 holding 0 10 100 1000 900\n"        // 3 kept
        "tcp://a:502 1 holding 20 5 105 1000\n"            // 4 overlaps line 3
        "tcp://a:502 1 holding 20 5 110 1000 900\n"        // 5 kept: same source, same status
        "tcp://b:502 1 holding 0 1 120 1000 900\n"         // 6 status of another source
        "tcp://b:502 1 holding 0 1 121 1000 105\n"         // 7 status in line 3's registers
        "tcp://b:502 1 holding 0 3 899 1000\n"             // 8 holds line 3's status
        "tcp://b:502 1 holding 0 3 130 1000 131\n"         // 9 status in its own registers
        "tcp://b:502 1 banana 0 3 130 1000\n"              // 10 bad table
        "rtu:/dev/ttyS0:9600:8N1 2 input 0 4 140 250 901\n");  // 11 kept
    ASSERT_EQ(stMap.vecBlocks.size(), 3u);
    EXPECT_EQ(stMap.vecBlocks[0].iLine, 3);
    EXPECT_EQ(stMap.vecBlocks[1].iLine, 5);
    EXPECT_EQ(stMap.vecBlocks[2].iLine, 11);
    std::vector<std::string> vecExpected{
        "line 4: local registers overlap those of line 3",
        "line 6: status register is already that of another source on line 3",
        "line 7: status register lies in the local registers of line 3",
        "line 8: local registers hold the status register of line 3",
        "line 9: status register lies in the block's own local registers",
        "line 10: unknown table 'banana' (holding, input, coils or discrete)",
    };
    EXPECT_EQ(stMap.vecErrors, vecExpected);
}

// Lines end at '\n' only (a last one without it counts), and fields are
// split at the "C" locale's blanks alone: a carriage return is one, a
// no-break space (0xA0) or a NUL byte is part of a field.
TEST(ModbusMap, LinesAndBlanks)
{
    struct Case {
        std::string strText;
        std::vector<int> vecKept;  // the lines of the blocks read
        std::vector<std::string> vecErrors;
    } aCases[] = {
        {"", {}, {}},
        {"tcp://a:502 1 holding 0 1 100 1000\r\n\r\ntcp://a:502 1 holding 0 1 101 1000", {1, 3}, {}},
        {"\n\n\ntcp://a:502 1 holding 0 1 100 1000\n\n", {4}, {}},
        {"# c\ntcp://a:502 1 holding 0 1 100 1000\xa0\n", {}, {"line 2: poll period"}},
        {std::string("tcp://a:502 1 holding 0 1 100\0 1000\n", 36), {}, {"line 1: "}},
    };
    for (const Case& c : aCases) {
        _SModbusMap stMap = stParseMap(c.strText);
        std::vector<int> vecKept;
        for (const _SModbusBlock& stBlock : stMap.vecBlocks) {
            vecKept.push_back(stBlock.iLine);
        }
        EXPECT_EQ(vecKept, c.vecKept) << c.strText;
        ASSERT_EQ(stMap.vecErrors.size(), c.vecErrors.size()) << c.strText;
        for (size_t i = 0; i < c.vecErrors.size(); ++i) {
            // rfind at position 0 is a prefix test: each expected error only gives how the real
            // message starts.
            EXPECT_EQ(stMap.vecErrors[i].rfind(c.vecErrors[i], 0), 0u) << stMap.vecErrors[i];
        }
    }
}

// Each case holds map lines without their source, which the test adds, and the requests expected
// in order.
struct PlanCase {
    const char* pcName;
    std::vector<std::string> vecLines;
    // Expected requests, each "unit table addr+count".
    std::vector<std::string> vecRequests;
};

// For example unit 1, holding, address 0, count 10 becomes "1 holding 0+10".
std::string sRequest(const _SModbusRequest& stReq)
{
    return std::to_string(stReq.iUnit) + " " + pcTableName(stReq.eTable) + " " + std::to_string(stReq.uAddr) + "+" +
           std::to_string(stReq.uCount);
}

// The cases show the limits: a gap of 32 registers is read along (0 to 9 with 42 to 49) and a gap
// of 33 splits; register requests hold at most 125 and bit requests 2000, so a span of 210 becomes
// 125 and 85; bit gaps of 200 are bridged; order is unit, then holding, input, coils, discrete.
TEST(ModbusPlan, FewestRequestsTheProtocolAllows)
{
    // One source for every line, so the planner's grouping by unit and table is what the cases
    // vary.
    const std::string kSrc = "tcp://d:502 ";
    PlanCase aCases[] = {
        {"one block", {"1 holding 0 10 0 100"}, {"1 holding 0+10"}},
        {"touching blocks", {"1 holding 0 10 0 100", "1 holding 10 10 10 100"}, {"1 holding 0+20"}},
        {"near blocks share, gap read along",
         {"1 holding 0 10 0 100", "1 holding 42 8 10 100", "1 holding 60 5 20 100"},
         {"1 holding 0+65"}},
        {"a gap beyond the limit splits", {"1 holding 0 10 0 100", "1 holding 43 1 10 100"},
         {"1 holding 0+10", "1 holding 43+1"}},
        {"overlapping blocks read once", {"1 holding 0 50 0 100", "1 holding 20 10 50 100"}, {"1 holding 0+50"}},
        {"a long block in 125-register requests", {"1 input 0 300 0 100"},
         {"1 input 0+125", "1 input 125+125", "1 input 250+50"}},
        {"near blocks across the request limit", {"1 holding 0 100 0 100", "1 holding 110 100 100 100"},
         {"1 holding 0+125", "1 holding 125+85"}},
        {"bits by 2000, near within 256 bits", {"1 coils 0 1500 0 100", "1 coils 1700 600 1500 100"},
         {"1 coils 0+2000", "1 coils 2000+300"}},
        {"tables and units apart, sorted",
         {"2 holding 0 1 0 100", "1 discrete 0 1 1 100", "1 holding 0 1 2 100", "1 coils 0 1 3 100",
          "1 input 0 1 4 100"},
         {"1 holding 0+1", "1 input 0+1", "1 coils 0+1", "1 discrete 0+1", "2 holding 0+1"}},
        {"top of the address space", {"1 holding 65530 6 0 100", "1 holding 65500 10 6 100"},
         {"1 holding 65500+36"}},
    };
    for (const PlanCase& c : aCases) {
        std::vector<_SModbusBlock> vecBlocks;
        std::vector<size_t> vecIndices;
        for (const std::string& strLine : c.vecLines) {
            _SModbusBlock stBlock;
            bool bBlank = false;
            std::string strReason;
            ASSERT_TRUE(bParseMapLine(kSrc + strLine, stBlock, bBlank, strReason)) << c.pcName << ": " << strReason;
            // Every block, in the order given, is listed for planning.
            vecIndices.push_back(vecBlocks.size());
            vecBlocks.push_back(stBlock);
        }
        std::vector<std::string> vecGot;
        for (const _SModbusRequest& stReq : vecPlanRequests(vecBlocks, vecIndices)) {
            vecGot.push_back(sRequest(stReq));
            // Every block served by a request overlaps it.
            for (size_t uBlock : stReq.vecBlocks) {
                const _SModbusBlock& stBlock = vecBlocks[uBlock];
                // A half-open overlap test: the block's registers and the request's range share at
                // least one address.
                EXPECT_TRUE(stBlock.uFirst < stReq.uAddr + stReq.uCount && stReq.uAddr < stBlock.uFirst + stBlock.uCount)
                    << c.pcName;
            }
        }
        EXPECT_EQ(vecGot, c.vecRequests) << c.pcName;
    }
}

// The waits after 1, 2, ... failed polls in a row: the period doubling up
// to the cap, never below the period. With the defaults a TCP device is
// tried again at least every 2 s, a serial line every 30 s at the most.
TEST(ModbusRetry, WaitDoublesUpToTheCapNeverBelowThePeriod)
{
    // Each case lists the waits after 1, 2, ... failures; for the serial default 1000 doubles to
    // 16000, and the next doubling, 32000, is cut to the cap of 30000, while a period above the
    // cap is never shortened.
    struct Case {
        const char* pcName;
        uint32_t uPeriodMs, uCapMs;
        std::vector<uint32_t> vecWaits;  // after 1, 2, ... failures
    } aCases[] = {
        {"TCP default, 1 s period", 1000, 2000, {1000, 2000, 2000, 2000}},
        {"serial default, 1 s period", 1000, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {"TCP default, 50 ms period", 50, 2000, {50, 100, 200, 400, 800, 1600, 2000, 2000}},
        {"period above the cap", 5000, 2000, {5000, 5000, 5000}},
        {"longest period", 86400000, 30000, {86400000, 86400000}},
    };
    for (const Case& stCase : aCases) {
        std::vector<uint32_t> vecWaits;
        for (unsigned uFailures = 1; uFailures <= stCase.vecWaits.size(); ++uFailures) {
            vecWaits.push_back(uRetryDelayMs(stCase.uPeriodMs, uFailures, stCase.uCapMs));
        }
        EXPECT_EQ(vecWaits, stCase.vecWaits) << stCase.pcName;
    }
    // Many failures neither overflow nor pass the cap.
    EXPECT_EQ(uRetryDelayMs(10, 1000, 30000), 30000u);
}

}  // namespace
