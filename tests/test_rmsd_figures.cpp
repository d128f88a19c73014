// rmsd's per-source figures: the SOURCES request on the wire, and rmsctl
// sources (table, JSON, metrics checked by promtool) against a real rmsd
// polling a simulated device (pymodbus) and a port where nothing answers.
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>

#include "rms_protocol.h"
#include "test_modbus_rig.h"

namespace ammodbus {
namespace {

using namespace velmora::rms;

// The request is one byte of type 5; a reply carries every field and comes
// back as it went; a malformed reply is refused.
TEST(SourceFigures, WireFormat)
{
    EXPECT_EQ(vecSourcesRequest(), (std::vector<uint8_t>{1, 0, 0, 0, ERmsSources}));
    const std::vector<uint8_t> vecRequest = vecSourcesRequest();
    EXPECT_TRUE(bParseSourcesRequest(vecRequest.data() + kFrameHeaderSize, 1));
    const uint8_t aucLonger[] = {ERmsSources, 0};
    EXPECT_FALSE(bParseSourcesRequest(aucLonger, sizeof(aucLonger)));

    std::vector<_SRmsSourceFigures> vecSent(2);
    vecSent[0].strName = "tcp://10.0.0.5:502";
    vecSent[0].ucState = 1;
    vecSent[0].ullPolls = 5000000000ULL;
    vecSent[0].ullFailures = 7;
    vecSent[0].ullLastAnswerS = 4296880800ULL;
    vecSent[1].strName = std::string(300, 'n');  // cut to the limit
    vecSent[1].ucState = 2;
    std::vector<uint8_t> vecFrame = vecSourceFiguresReply(vecSent);
    std::vector<_SRmsSourceFigures> vecGot;
    ASSERT_TRUE(bParseSourceFiguresReply(vecFrame.data() + kFrameHeaderSize, vecFrame.size() - kFrameHeaderSize, vecGot));
    ASSERT_EQ(vecGot.size(), 2u);
    EXPECT_EQ(vecGot[0].strName, vecSent[0].strName);
    EXPECT_EQ(vecGot[0].ucState, 1);
    EXPECT_EQ(vecGot[0].ullPolls, 5000000000ULL);
    EXPECT_EQ(vecGot[0].ullFailures, 7u);
    EXPECT_EQ(vecGot[0].ullLastAnswerS, 4296880800ULL);
    EXPECT_EQ(vecGot[1].strName, std::string(kMaxSourceName, 'n'));
    EXPECT_EQ(vecGot[1].ucState, 2);

    const std::vector<uint8_t> vecBody(vecFrame.begin() + kFrameHeaderSize, vecFrame.end());
    std::vector<uint8_t> vecTrailing = vecBody;
    vecTrailing.push_back(0);
    std::vector<uint8_t> vecLongName = vecBody;
    const uint16_t usTooLong = kMaxSourceName + 1;
    memcpy(&vecLongName[1 + 4 + 1 + 24], &usTooLong, sizeof(usTooLong));
    for (const std::vector<uint8_t>& vecBad :
         {std::vector<uint8_t>(vecBody.begin(), vecBody.end() - 1), vecTrailing, vecLongName}) {
        EXPECT_FALSE(bParseSourceFiguresReply(vecBad.data(), vecBad.size(), vecGot));
    }
}

struct SourceRow {
    std::string strState;
    unsigned long long ullPolls = 0;
    unsigned long long ullFailures = 0;
    std::string strLastAnswer;  // digits or "null"
};

class FiguresRig : public ModbusRig {
protected:
    struct Result {
        int iExit;
        std::string strOut;
        std::string strErr;
    };

    Result stSources(const std::vector<std::string>& vecArgs)
    {
        std::vector<std::string> vecArgv{amtest::sBinPath("rmsctl"), "sources"};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        int iStatus = amtest::iRunProgram(vecArgv, {"RMS_SOCKET=" + sSocket()}, m_oDir.sFile("src.out"),
                                          m_oDir.sFile("src.err"));
        return Result{WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, amtest::sReadFile(m_oDir.sFile("src.out")),
                      amtest::sReadFile(m_oDir.sFile("src.err"))};
    }

    // The source's entry in rmsctl sources --json; false when it has none.
    bool bRow(const std::string& strName, SourceRow& stRow)
    {
        Result stJson = stSources({"--json"});
        std::smatch oMatch;
        const std::regex oEntry("\\{\"name\":\"" + std::regex_replace(strName, std::regex("[.]"), "\\.") +
                                "\",\"state\":\"([a-z_]+)\",\"polls\":([0-9]+),\"failures\":([0-9]+),"
                                "\"last_answer\":(null|[0-9]+)\\}");
        if (stJson.iExit != 0 || stJson.strOut.compare(0, 24, "{\"version\":1,\"sources\":[") != 0 ||
            !std::regex_search(stJson.strOut, oMatch, oEntry)) {
            return false;
        }
        stRow.strState = oMatch[1];
        stRow.ullPolls = std::stoull(oMatch[2]);
        stRow.ullFailures = std::stoull(oMatch[3]);
        stRow.strLastAnswer = oMatch[4];
        return true;
    }

    // Asks until fnDone holds for the source's row (at most 20 s).
    bool bWaitRow(const std::string& strName, const std::function<bool(const SourceRow&)>& fnDone, SourceRow& stRow)
    {
        return amtest::bWaitUntil([&] { return bRow(strName, stRow) && fnDone(stRow); }, 20000);
    }
};

// Polls count up while the device answers, with no failure and a last
// answer; a port where nothing listens fails every poll and is declared
// not answering; when the device stops, its failures count and its last
// answer stays. The table and the metrics say the same.
TEST_F(FiguresRig, FiguresFollowThePolls)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const std::string strLive = "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort());
    amtest::PortHold oDeadPort;  // held: no device of a test beside takes it
    ASSERT_TRUE(oDeadPort.bHold());
    const std::string strDead = "tcp://127.0.0.1:" + std::to_string(oDeadPort.iPort());
    ASSERT_TRUE(m_oDevice.bSet("input", 10, {42}));
    const unsigned long long ullBefore = amtest::ullNow();
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap(strLive + " 1 input 10 1 30011 50 65000\n" + strDead + " 1 holding 0 1 40001 50 65001\n"));
    ASSERT_TRUE(bWaitRegister(30011, 42)) << sServiceLog();

    SourceRow stFirst;
    ASSERT_TRUE(bWaitRow(strLive, [](const SourceRow& st) { return st.strState == "answering"; }, stFirst))
        << stSources({"--json"}).strOut;
    EXPECT_GE(stFirst.ullPolls, 1u);
    EXPECT_EQ(stFirst.ullFailures, 0u);
    ASSERT_NE(stFirst.strLastAnswer, "null");
    EXPECT_GE(std::stoull(stFirst.strLastAnswer), ullBefore);
    SourceRow stLater;
    EXPECT_TRUE(bWaitRow(strLive, [&](const SourceRow& st) { return st.ullPolls > stFirst.ullPolls; }, stLater));
    EXPECT_EQ(stLater.ullFailures, 0u);

    SourceRow stDead;
    ASSERT_TRUE(bWaitRow(strDead, [](const SourceRow& st) { return st.strState == "not_answering"; }, stDead))
        << stSources({"--json"}).strOut << sServiceLog();
    EXPECT_GE(stDead.ullFailures, 3u);
    EXPECT_EQ(stDead.ullPolls, stDead.ullFailures);
    EXPECT_EQ(stDead.strLastAnswer, "null");

    m_oDevice.vStop();
    SourceRow stStopped;
    ASSERT_TRUE(bWaitRow(strLive, [](const SourceRow& st) { return st.strState == "not_answering"; }, stStopped))
        << sServiceLog();
    EXPECT_GE(stStopped.ullFailures, 3u);
    EXPECT_GE(stStopped.ullPolls, stLater.ullPolls + stStopped.ullFailures);
    EXPECT_GE(std::stoull(stStopped.strLastAnswer), std::stoull(stLater.strLastAnswer));

    Result stTable = stSources({});
    EXPECT_EQ(stTable.iExit, 0) << stTable.strErr;
    std::vector<std::string> vecLines = amtest::vecLines(stTable.strOut);
    ASSERT_EQ(vecLines.size(), 3u) << stTable.strOut;
    EXPECT_EQ(vecLines[0].compare(0, 6, "SOURCE"), 0) << vecLines[0];
    EXPECT_EQ(vecLines[1].compare(0, strLive.size() + 2, strLive + "  "), 0) << vecLines[1];
    EXPECT_NE(vecLines[1].find(" not answering "), std::string::npos) << vecLines[1];
    EXPECT_NE(vecLines[2].find(" not answering "), std::string::npos) << vecLines[2];
    EXPECT_NE(vecLines[2].find(" never"), std::string::npos) << vecLines[2];

    Result stProm = stSources({"--prometheus"});
    EXPECT_EQ(stProm.iExit, 0) << stProm.strErr;
    std::string strWhy;
    EXPECT_TRUE(amtest::bPromtoolAccepts(stProm.strOut, m_oDir.sPath(), strWhy)) << strWhy << stProm.strOut;
    vecLines = amtest::vecLines(stProm.strOut);
    for (const std::string& strLine :
         {std::string("rmsd_sources 2"), std::string("# TYPE rmsd_source_polls_total counter"),
          "rmsd_source_state{source=\"" + strLive + "\"} 2", "rmsd_source_state{source=\"" + strDead + "\"} 2",
          "rmsd_source_last_answer_timestamp_seconds{source=\"" + strDead + "\"} 0"}) {
        EXPECT_NE(std::find(vecLines.begin(), vecLines.end(), strLine), vecLines.end())
            << "lacks " << strLine << "\n" << stProm.strOut;
    }
    EXPECT_NE(stProm.strOut.find("rmsd_source_failures_total{source=\"" + strLive + "\"} "), std::string::npos);
}

// Each kind of connection has its own back-off cap: a TCP device that
// refuses and a serial line that cannot be opened, both polled every 10 ms,
// one with a cap of 10 ms and the other of an hour, then the caps the other
// way round. The source with the short cap fails poll after poll; the other
// waits twice as long after each failure, so it cannot reach 20 failures
// in under 10 ms * 2^20 (three hours): whichever reaches 20 first has the
// short cap. Caps given to the wrong kind fail one of the two runs.
TEST_F(FiguresRig, EachKindOfConnectionHasItsOwnBackOffCap)
{
    amtest::PortHold oDeadPort;  // held: no device of a test beside takes it
    ASSERT_TRUE(oDeadPort.bHold());
    const std::string strTcp = "tcp://127.0.0.1:" + std::to_string(oDeadPort.iPort());
    const std::string strSerial = "rtu:" + m_oDir.sFile("no-such-tty") + ":9600:8N1";
    const std::string strMap = strTcp + " 1 holding 0 1 40001 10\n" + strSerial + " 1 holding 0 1 40002 10\n";
    const unsigned long long ullFailures = 20;
    struct Case {
        const char* pcName;
        std::string strTcpCap, strSerialCap;
        std::string strFast, strSlow;  // the source that fails again and again, the one that backs off
    };
    for (const Case& stCase : {Case{"TCP short, serial long", "10", "3600000", strTcp, strSerial},
                               Case{"TCP long, serial short", "3600000", "10", strSerial, strTcp}}) {
        SCOPED_TRACE(stCase.pcName);
        ASSERT_NO_FATAL_FAILURE(vStartWithMap(strMap, {"RMSD_MODBUS_TCP_BACKOFF_MS=" + stCase.strTcpCap,
                                                       "RMSD_MODBUS_BACKOFF_MS=" + stCase.strSerialCap}));
        SourceRow stFast, stSlow;
        EXPECT_TRUE(bWaitRow(stCase.strFast, [&](const SourceRow& st) { return st.ullFailures >= ullFailures; },
                             stFast))
            << stSources({"--json"}).strOut << sServiceLog();
        ASSERT_TRUE(bWaitRow(stCase.strSlow, [](const SourceRow& st) { return st.strState == "not_answering"; },
                             stSlow))
            << stSources({"--json"}).strOut;
        EXPECT_LT(stSlow.ullFailures, ullFailures) << stSources({"--json"}).strOut;
        ASSERT_NO_FATAL_FAILURE(vKillService());
    }
}

// A service without sources answers with none; bad usage and a service
// that is not there are told apart by the exit status.
TEST_F(FiguresRig, NoSourcesUsageAndNoService)
{
    Result stGone = stSources({});
    EXPECT_EQ(stGone.iExit, 1);
    EXPECT_NE(stGone.strErr.find("cannot reach the register service"), std::string::npos) << stGone.strErr;
    ASSERT_NO_FATAL_FAILURE(vStartService());
    Result stJson = stSources({"--json"});
    EXPECT_EQ(stJson.iExit, 0) << stJson.strErr;
    EXPECT_EQ(stJson.strOut, "{\"version\":1,\"sources\":[]}\n");
    Result stProm = stSources({"--prometheus"});
    std::string strWhy;
    EXPECT_TRUE(amtest::bPromtoolAccepts(stProm.strOut, m_oDir.sPath(), strWhy)) << strWhy << stProm.strOut;
    for (const std::vector<std::string>& vecBad : {std::vector<std::string>{"--xml"},
                                                   std::vector<std::string>{"--json", "--prometheus"}}) {
        Result stBad = stSources(vecBad);
        EXPECT_EQ(stBad.iExit, 2) << vecBad[0];
        EXPECT_NE(stBad.strErr.find("usage:"), std::string::npos) << stBad.strErr;
    }
}

}  // namespace
}  // namespace ammodbus
