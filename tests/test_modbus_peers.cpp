// rmsd against peers nobody here wrote: a field device simulated with
// pymodbus (over TCP, and over a serial line made of a socat
// pseudo-terminal pair) polled into the registers and driving the daemon
// to a queued SMS; the device stopped and restarted; exception answers;
// the requests of one poll; mbpoll writing and reading over rmsd's Modbus
// TCP server.
#include <sys/stat.h>

#include <dirent.h>


#include "rms_protocol.h"
#include "test_modbus_rig.h"

namespace ammodbus {
namespace {

using velmora::rms::_SRmsRegPair;

std::vector<std::string> vecSpool(const std::string& strDir)
{
    std::vector<std::string> vecOut;
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return vecOut;
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') {
            vecOut.push_back(amtest::sReadFile(strDir + "/" + pEntry->d_name));
        }
    }
    closedir(pDir);
    return vecOut;
}

// The field device over TCP and over a serial line: its change reaches the
// registers and ends as an SMS queued by the host sender.
class FieldDevice : public ModbusRig, public testing::WithParamInterface<const char*> {};

TEST_P(FieldDevice, ChangeEndsAsQueuedSms)
{
    const bool bRtu = std::string(GetParam()) == "rtu";
    PtyPair oPty;
    std::string strSource;
    if (bRtu) {
        ASSERT_TRUE(oPty.bStart(m_oDir));
        ASSERT_TRUE(m_oDevice.bStartRtu(m_oDir, oPty.sSim(), 38400));
        strSource = "rtu:" + oPty.sDevice() + ":38400:8N1";
    } else {
        ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
        strSource = "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort());
    }
    vStartWithMap("# tank sensor\n" + strSource + " 7 holding 0 2 40001 50 65000\n" + strSource +
                  " 7 holding 0 2 40001 50 65000 extra\n");
    ASSERT_TRUE(bWaitRegister(65000, 1)) << sServiceLog();
    EXPECT_NE(sServiceLog().find("rmsd.map line 3: expected 7 or 8 fields"), std::string::npos) << sServiceLog();

    const std::string strSpool = m_oDir.sFile("outgoing");
    ASSERT_EQ(mkdir(strSpool.c_str(), 0700), 0);
    vWriteConfig({"Tank high;1;t;{$40001}>900;0;1;Tank level {$40001};5550100;0"});
    vStartDaemon({"ALARM_MANAGER_SENDER=" + amtest::sSourcePath("scripts/sendalarm.sh"), "SMS_SPOOL_DIR=" + strSpool});
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {950, 3}));
    amtest::bWaitUntil([&] { return !vecSpool(strSpool).empty(); }, 20000);
    EXPECT_EQ(vecSpool(strSpool), std::vector<std::string>{"To: 5550100\n\nTank level 950"}) << sLog();
    EXPECT_EQ(lGet(40002), 3);
    vStopDaemon();
}

INSTANTIATE_TEST_SUITE_P(Peers, FieldDevice, testing::Values("tcp", "rtu"));

// A dead source is an alarm: its status register reads 0 after three
// failed polls, its registers keep their last values, one log line per
// change of state; back again, the status reads 1.
TEST_F(ModbusRig, DeviceStoppedAndRestarted)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const int iPort = m_oDevice.iPort();
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(iPort);
    ASSERT_TRUE(m_oDevice.bSet("input", 10, {42}));
    vStartWithMap(strSource + " 1 input 10 1 30011 50 65000\n");
    ASSERT_TRUE(bWaitRegister(30011, 42)) << sServiceLog();
    ASSERT_EQ(lGet(65000), 1);
    vWriteConfig({"Meter down;1;t;{$65000}==0;0;1;Meter not answering;5550002;0"});
    vStartDaemon();

    m_oDevice.vStop();
    ASSERT_TRUE(bWaitSent(1)) << sServiceLog() << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 Meter not answering"});
    EXPECT_EQ(lGet(65000), 0);
    EXPECT_EQ(lGet(30011), 42);  // the last value stays

    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, iPort));
    ASSERT_TRUE(m_oDevice.bSet("input", 10, {43}));
    ASSERT_TRUE(bWaitRegister(30011, 43)) << sServiceLog();
    EXPECT_EQ(lGet(65000), 1);
    std::string strLog = sServiceLog();
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is down: "), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is up again"), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is up\n"), 1u) << strLog;
    vStopDaemon();
    EXPECT_EQ(vecSent().size(), 1u);
}

// Exception answers are logged once, with the block they concern; a request
// shared by several blocks that the device refuses is split so that the
// blocks it has are still read.
TEST_F(ModbusRig, ExceptionAnswersLoggedOnceOtherBlocksRead)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0, 100));
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort());
    ASSERT_TRUE(m_oDevice.bSet("holding", 90, {7}));
    vStartWithMap(strSource + " 1 holding 90 10 100 20\n" + strSource + " 1 holding 100 5 200 20\n" + strSource +
                  " 1 input 500 2 300 20\n");
    ASSERT_TRUE(bWaitRegister(100, 7)) << sServiceLog();
    // Many polls later, each problem still has its one line.
    long lReads = m_oDevice.lReads();
    ASSERT_TRUE(amtest::bWaitUntil([&] { return m_oDevice.lReads() >= lReads + 10; }, 20000)) << sServiceLog();
    ASSERT_TRUE(m_oDevice.bSet("holding", 91, {8}));
    ASSERT_TRUE(bWaitRegister(101, 8)) << sServiceLog();
    std::string strLog = sServiceLog();
    EXPECT_EQ(amtest::uCount(strLog, "unit 1 holding 90..104 (lines 1,2) answered exception 2 (Illegal data address); "
                                     "reading these blocks one by one"),
              1u)
        << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "unit 1 holding 100..104 (line 2) answered exception 2 (Illegal data address); "
                                     "its registers keep their values"),
              1u)
        << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "unit 1 input 500..501 (line 3) answered exception 2"), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "is down"), 0u) << strLog;
    EXPECT_EQ(lGet(200), 0);
}

// Several nearby blocks of one device: one poll sends the fewest requests
// the protocol allows, counted by the device.
TEST_F(ModbusRig, OnePollSendsTheFewestRequests)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort()) + " ";
    // holding 0..69 and 300..549 (1 + 2 requests), input 0..14 (1), coils
    // 0..23 (1), unit 2 holding 0..3 (1): 6 requests. A period of an hour:
    // exactly one poll happens during the test.
    vStartWithMap(strSource + "1 holding 0 10 1000 3600000\n" + strSource + "1 holding 12 5 1010 3600000\n" +
                  strSource + "1 holding 20 30 1020 3600000\n" + strSource + "1 holding 60 10 1050 3600000\n" +
                  strSource + "1 holding 300 250 1100 3600000\n" + strSource + "1 input 0 5 1400 3600000\n" +
                  strSource + "1 input 10 5 1405 3600000\n" + strSource + "1 coils 0 8 1500 3600000\n" +
                  strSource + "1 coils 16 8 1508 3600000\n" + strSource + "2 holding 0 4 1600 3600000 1700\n");
    ASSERT_TRUE(bWaitRegister(1700, 1)) << sServiceLog();
    EXPECT_EQ(m_oDevice.lReads(), 6);
    EXPECT_NE(sServiceLog().find("10 block(s) (lines 1,2,3,4,5,6,7,8,9,10) in 6 request(s)"), std::string::npos)
        << sServiceLog();
}

// The changes of one poll reach a subscriber in one delivery.
TEST_F(ModbusRig, OnePollOneDelivery)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort());
    vStartWithMap(strSource + " 1 holding 0 3 500 20\n" + strSource + " 1 coils 0 1 503 20 510\n");
    ASSERT_TRUE(bWaitRegister(510, 1)) << sServiceLog();
    velmora::rms::CRmsConnection oConn;
    std::string strError;
    ASSERT_TRUE(oConn.bConnect(sSocket(), strError)) << strError;
    std::vector<uint8_t> vecReply;
    ASSERT_TRUE(oConn.bRoundTrip(velmora::rms::vecWatchRequest({{500, 0, true}, {501, 0, true}, {502, 0, true},
                                                                {503, 0, true}}),
                                 vecReply, velmora::rms::llNowMs() + 5000));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {11, 12, 13}));
    ASSERT_TRUE(m_oDevice.bSet("coils", 0, {1}));
    // The coil is set after the registers: the first delivery holds the
    // three registers at least, all from one poll.
    ASSERT_TRUE(oConn.bRoundTrip(velmora::rms::vecSubscribeRequest(10, 10000), vecReply,
                                 velmora::rms::llNowMs() + 15000));
    std::vector<_SRmsRegPair> vecPairs;
    ASSERT_TRUE(velmora::rms::bParseDeliveryReply(vecReply.data(), vecReply.size(), vecPairs));
    ASSERT_GE(vecPairs.size(), 3u);
    EXPECT_EQ(vecPairs[0].usAddr, 500);
    EXPECT_EQ(vecPairs[0].usValue, 11);
    EXPECT_EQ(vecPairs[1].usValue, 12);
    EXPECT_EQ(vecPairs[2].usValue, 13);
}

// mbpoll, a Modbus master nobody here wrote, against rmsd's Modbus TCP
// server: writes reach the registers and the daemon, reads give them back.
TEST_F(ModbusRig, MbpollWritesAndReadsBackAlarmFires)
{
    const int iPort = iFreePort();
    vStartService({"RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort)});
    vWriteConfig({"Tank high;1;t;{$40001}>900;0;1;Tank {$40001};5550001;0"});
    vStartDaemon();
    std::string strOut;
    ASSERT_EQ(iMbpoll(iPort, {"-r", "40001", "127.0.0.1", "950"}, strOut), 0) << strOut;
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Tank 950"});

    ASSERT_EQ(iMbpoll(iPort, {"-r", "100", "127.0.0.1", "1", "2", "65535"}, strOut), 0) << strOut;
    EXPECT_EQ(lGet(102), 65535);
    vSet({"103=77"});
    for (const char* pcTable : {"4", "3"}) {  // holding, input registers
        ASSERT_EQ(iMbpoll(iPort, {"-t", pcTable, "-r", "100", "-c", "4", "127.0.0.1"}, strOut), 0) << strOut;
        EXPECT_NE(strOut.find("[100]: \t1\n[101]: \t2\n[102]: \t65535 (-1)\n[103]: \t77\n"), std::string::npos) << strOut;
    }
    // Coils are not served: the device answers with an exception.
    EXPECT_NE(iMbpoll(iPort, {"-t", "0", "-r", "1", "127.0.0.1"}, strOut), 0) << strOut;
    EXPECT_NE(strOut.find("Illegal"), std::string::npos) << strOut;
    vStopDaemon();
}

}  // namespace
}  // namespace ammodbus
