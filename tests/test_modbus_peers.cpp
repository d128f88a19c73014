// rmsd against peers nobody here wrote: a field device simulated with
// pymodbus (over TCP, and over a serial line made of a socat
// pseudo-terminal pair) polled into the registers and driving the daemon
// to a queued SMS; the device stopped and restarted, dead from the start,
// behind a gateway that cannot reach it; exception answers; the requests
// of one poll; rmsd restarted under a running daemon; writes over polled
// and status registers refused; mbpoll writing and reading over rmsd's
// Modbus TCP server.
#include <sys/stat.h>

#include <dirent.h>


#include "rms_protocol.h"
#include "test_modbus_rig.h"
#include "test_rms_fixture.h"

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
    ASSERT_NO_FATAL_FAILURE(vStartWithMap("# tank sensor\n" + strSource + " 7 holding 0 2 40001 50 65000\n" +
                                          strSource + " 7 holding 0 2 40001 50 65000 extra\n"));
    ASSERT_TRUE(bWaitRegister(65000, 1)) << sServiceLog();
    EXPECT_NE(sServiceLog().find("rmsd.map line 3: expected 7 or 8 fields"), std::string::npos) << sServiceLog();

    const std::string strSpool = m_oDir.sFile("outgoing");
    ASSERT_EQ(mkdir(strSpool.c_str(), 0700), 0);
    vWriteConfig({"Tank high;1;t;{$40001}>900;0;1;Tank level {$40001};5550100;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon(
        {"ALARM_MANAGER_SENDER=" + amtest::sSourcePath("scripts/sendalarm.sh"), "SMS_SPOOL_DIR=" + strSpool}));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {950, 3}));
    amtest::bWaitUntil([&] { return !vecSpool(strSpool).empty(); }, 20000);
    EXPECT_EQ(vecSpool(strSpool), std::vector<std::string>{"To: 5550100\n\nTank level 950"}) << sLog();
    EXPECT_EQ(lGet(40002), 3);
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
}

INSTANTIATE_TEST_SUITE_P(Peers, FieldDevice, testing::Values("tcp", "rtu"));

// A dead source is an alarm: its status register reads 2 after three
// failed polls, its registers keep their last values, one log line when
// it drops and one when it returns; back again, the status reads 1.
TEST_F(ModbusRig, DeviceStoppedAndRestarted)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const int iPort = m_oDevice.iPort();
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(iPort);
    ASSERT_TRUE(m_oDevice.bSet("input", 10, {42}));
    ASSERT_NO_FATAL_FAILURE(vStartWithMap(strSource + " 1 input 10 1 30011 50 65000\n"));
    ASSERT_TRUE(bWaitRegister(30011, 42)) << sServiceLog();
    ASSERT_EQ(lGet(65000), 1);
    vWriteConfig({"Meter down;1;t;{$65000}==2;0;1;Meter not answering;5550002;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());

    m_oDevice.vStop();
    ASSERT_TRUE(bWaitSent(1)) << sServiceLog() << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 Meter not answering"});
    EXPECT_EQ(lGet(65000), 2);
    EXPECT_EQ(lGet(30011), 42);  // the last value stays

    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, iPort));
    ASSERT_TRUE(m_oDevice.bSet("input", 10, {43}));
    ASSERT_TRUE(bWaitRegister(30011, 43)) << sServiceLog();
    EXPECT_EQ(lGet(65000), 1);
    std::string strLog = sServiceLog();
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is down: "), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is up again"), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is up\n"), 1u) << strLog;
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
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
    ASSERT_NO_FATAL_FAILURE(vStartWithMap(strSource + " 1 holding 90 10 100 20\n" + strSource +
                                          " 1 holding 100 5 200 20\n" + strSource + " 1 input 500 2 300 20\n"));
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
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap(strSource + "1 holding 0 10 1000 3600000\n" + strSource + "1 holding 12 5 1010 3600000\n" +
                      strSource + "1 holding 20 30 1020 3600000\n" + strSource + "1 holding 60 10 1050 3600000\n" +
                      strSource + "1 holding 300 250 1100 3600000\n" + strSource + "1 input 0 5 1400 3600000\n" +
                      strSource + "1 input 10 5 1405 3600000\n" + strSource + "1 coils 0 8 1500 3600000\n" + strSource +
                      "1 coils 16 8 1508 3600000\n" + strSource + "2 holding 0 4 1600 3600000 1700\n"));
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
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap(strSource + " 1 holding 0 3 500 20\n" + strSource + " 1 coils 0 1 503 20 510\n"));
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
    // The holding block and the coil are polled apart, in either order: the
    // delivery that brings the first of the three registers brings all three.
    std::vector<_SRmsRegPair> vecPairs;
    for (int iDelivery = 0; iDelivery < 2 && vecPairs.empty(); ++iDelivery) {
        ASSERT_TRUE(oConn.bRoundTrip(velmora::rms::vecSubscribeRequest(10, 10000), vecReply,
                                     velmora::rms::llNowMs() + 15000));
        std::vector<_SRmsRegPair> vecDelivered;
        ASSERT_TRUE(velmora::rms::bParseDeliveryReply(vecReply.data(), vecReply.size(), vecDelivered));
        for (const _SRmsRegPair& stPair : vecDelivered) {
            if (stPair.usAddr != 503) {
                vecPairs.push_back(stPair);
            }
        }
    }
    ASSERT_EQ(vecPairs.size(), 3u);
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
    ASSERT_NO_FATAL_FAILURE(
        vStartService({"RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort), "RMSD_MODBUS_WRITE=100-102,40001"}));
    vWriteConfig({"Tank high;1;t;{$40001}>900;0;1;Tank {$40001};5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    std::string strOut;
    ASSERT_EQ(iMbpoll(iPort, {"-r", "40001", "127.0.0.1", "950"}, strOut), 0) << strOut;
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Tank 950"});

    ASSERT_EQ(iMbpoll(iPort, {"-r", "100", "127.0.0.1", "1", "2", "65535"}, strOut), 0) << strOut;
    EXPECT_EQ(lGet(102), 65535);
    ASSERT_NO_FATAL_FAILURE(vSet({"103=77"}));
    for (const char* pcTable : {"4", "3"}) {  // holding, input registers
        ASSERT_EQ(iMbpoll(iPort, {"-t", pcTable, "-r", "100", "-c", "4", "127.0.0.1"}, strOut), 0) << strOut;
        EXPECT_NE(strOut.find("[100]: \t1\n[101]: \t2\n[102]: \t65535 (-1)\n[103]: \t77\n"), std::string::npos) << strOut;
    }
    // Coils are not served: the device answers with an exception.
    EXPECT_NE(iMbpoll(iPort, {"-t", "0", "-r", "1", "127.0.0.1"}, strOut), 0) << strOut;
    EXPECT_NE(strOut.find("Illegal"), std::string::npos) << strOut;
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
}

// A source dead from the start: its status reads 0 until it is declared
// not answering, then 2, so that the daemon's "==2" alarm holds at its
// first read and is sent in its first cycle. A read of the source's
// registers is answered once the source has settled. When the device
// appears, the status reads 1 and its values come.
TEST_F(ModbusRig, DeadFromStartRaisesItsAlarm)
{
    amtest::PortHold oHold;  // nobody answers there until the device starts
    ASSERT_TRUE(oHold.bHold());
    const int iPort = oHold.iPort();
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(iPort);
    ASSERT_NO_FATAL_FAILURE(vStartWithMap(strSource + " 1 holding 0 1 40001 50 65000\n"));
    ASSERT_TRUE(bWaitRegister(65000, 2)) << sServiceLog();
    EXPECT_EQ(lGet(40001), 0);
    vWriteConfig({"Meter down;1;t;{$65000}==2;0;1;Meter not answering;5550002;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(1)) << sServiceLog() << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 Meter not answering"});

    oHold.vRelease();
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, iPort));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {321}));
    ASSERT_TRUE(bWaitRegister(40001, 321)) << sServiceLog();
    EXPECT_EQ(lGet(65000), 1);
    const std::string strLog = sServiceLog();
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is down: cannot connect"), 1u) << strLog;
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is up\n"), 1u) << strLog;
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent().size(), 1u);
}

// A gateway that answers exception 11 (its device does not respond) for one
// unit: that source's polls fail, its status drops to 2 and the unit's
// registers keep their values, while another unit behind the same gateway
// is still read; the unit answering again brings the status back to 1.
TEST_F(ModbusRig, GatewayTargetFailureCountsAsFailedPoll)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort());
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {4}));
    ASSERT_TRUE(m_oDevice.bSet("holding", 5, {9}));
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap(strSource + " 7 holding 0 1 100 50 65000\n" + strSource + " 1 holding 5 1 101 50\n"));
    ASSERT_TRUE(bWaitRegister(65000, 1)) << sServiceLog();
    ASSERT_EQ(lGet(100), 4);

    ASSERT_TRUE(m_oDevice.bCommand("unreachable 7"));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {5}));
    ASSERT_TRUE(bWaitRegister(65000, 2)) << sServiceLog();
    ASSERT_TRUE(m_oDevice.bSet("holding", 5, {10}));
    EXPECT_TRUE(bWaitRegister(101, 10)) << sServiceLog();
    EXPECT_EQ(lGet(100), 4);  // unit 7 is not read: its last value stays

    ASSERT_TRUE(m_oDevice.bCommand("reachable 7"));
    ASSERT_TRUE(bWaitRegister(65000, 1)) << sServiceLog();
    EXPECT_TRUE(bWaitRegister(100, 5)) << sServiceLog();
    const std::string strLog = sServiceLog();
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is down: unit 7 holding 0..0 (line 1) answered exception 11 ("),
              1u)
        << strLog;
    EXPECT_EQ(amtest::uCount(strLog, strSource + " is up again"), 1u) << strLog;
}

// The register service restarted under a running daemon sends nothing by
// itself: the registers it polls are not delivered before the device has
// answered, and then carry the values the daemon already knows; registers
// that a local program writes (30001, 30002) are not delivered before it
// writes them again, and a message shows their last values meanwhile. A
// value that changed while the service was away is sent, and only that.
// The device answers the restarted service's first poll late, so that the
// daemon is back on the service before the values are.
TEST_F(ModbusRig, ServiceRestartSendsOnlyRealChanges)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    const std::string strMap =
        "tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort()) + " 1 holding 0 2 40001 50 65000\n";
    const std::vector<velmora::rms::_SRmsRegPair> vecLocal = {{30001, 1}, {30002, 3}};
    auto vRestart = [&] {
        ASSERT_TRUE(m_oDevice.bCommand("delay 1000"));
        ASSERT_NO_FATAL_FAILURE(vStartWithMap(strMap, {"RMSD_MODBUS_TIMEOUT_MS=5000"}));
        ASSERT_TRUE(bWaitServiceLog(" is up")) << sServiceLog();
        ASSERT_TRUE(m_oDevice.bCommand("delay 0"));
    };
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {50, 1}));
    ASSERT_NO_FATAL_FAILURE(vStartWithMap(strMap));
    ASSERT_TRUE(bWaitRegister(65000, 1)) << sServiceLog();
    ASSERT_TRUE(bWriteRegisters(vecLocal));
    vWriteConfig({"Tank low;1;t;{$40001}<10;0;1;tank low {$40001} input {$30001};5550001;0",
                  "Door;1;t;{$40002};0;0;door now {$40002};5550002;0",
                  "Meter down;1;t;{$65000}==2;0;1;meter status {$65000};5550003;0",
                  "Link;1;t;{$65000};0;0;link {$65000};5550004;0",
                  "Input off;1;t;{$30001}==0;0;1;input off {$30001};5550005;0",
                  "Modem;1;t;{$30002};0;0;modem {$30002};5550006;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());

    // The same values (and the same status) again, from the device and
    // from the local program: nothing is sent. The door then opening is
    // the first and only SMS, and shows that the daemon has handled
    // everything the restarted service delivered before it.
    ASSERT_NO_FATAL_FAILURE(vKillService());
    vRestart();
    ASSERT_TRUE(bWriteRegisters(vecLocal));
    ASSERT_TRUE(m_oDevice.bSet("holding", 1, {0}));
    ASSERT_TRUE(bWaitSent(1)) << sServiceLog() << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 door now 0"});

    // The tank runs low while the service is away, and the local program
    // has not written its registers again: that SMS, with the input's last
    // value, and no other.
    ASSERT_NO_FATAL_FAILURE(vKillService());
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {5}));
    vRestart();
    ASSERT_TRUE(bWaitSent(2)) << sServiceLog() << sLog();
    ASSERT_TRUE(m_oDevice.bSet("holding", 1, {1}));
    ASSERT_TRUE(bWaitSent(3)) << sServiceLog() << sLog();
    // The modem's register then changes for real: exactly its SMS.
    ASSERT_TRUE(bWriteRegisters({{30002, 4}}));
    ASSERT_TRUE(bWaitSent(4)) << sServiceLog() << sLog();
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550002 door now 0",
                                                   "AT+ALARMSMS 5550001 tank low 5 input 1",
                                                   "AT+ALARMSMS 5550002 door now 1", "AT+ALARMSMS 5550006 modem 4"}));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(amtest::uCount(sLog(), "register service restarted: registers it has not had since keep their last values"),
              2u)
        << sLog();
}

// A daemon started together with a fresh service reads the device's
// values, not the 0s the table holds before the first poll: the device
// answers its first poll late, and the daemon's first read waits for it.
TEST_F(ModbusRig, DaemonStartedWithFreshServiceReadsPolledValues)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {50, 1}));
    ASSERT_TRUE(m_oDevice.bCommand("delay 1500"));
    vWriteConfig({"Tank low;1;t;{$40001}<10;0;1;tank low {$40001};5550001;0",
                  "Door;1;t;{$40002};0;0;door now {$40002};5550002;0"});
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap("tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort()) + " 1 holding 0 2 40001 50\n",
                      {"RMSD_MODBUS_TIMEOUT_MS=5000"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    EXPECT_NE(sServiceLog().find(" is up"), std::string::npos) << "the daemon read before the first poll";
    ASSERT_TRUE(m_oDevice.bCommand("delay 0"));
    ASSERT_TRUE(m_oDevice.bSet("holding", 1, {0}));
    ASSERT_TRUE(bWaitSent(1)) << sServiceLog() << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 door now 0"});
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
}

// A read of a polled register waits for its source's first poll no longer
// than the hold limit, which lies within a client's request deadline: with
// the device's first answer later than that deadline, rmsctl still gets
// the table's values (the source not polled yet: status 0).
TEST_F(ModbusRig, HeldReadAnsweredWithinTheClientsDeadline)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {50}));
    ASSERT_TRUE(m_oDevice.bCommand("delay 6000"));
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap("tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort()) + " 1 holding 0 1 40001 50 65000\n",
                      {"RMSD_MODBUS_TIMEOUT_MS=20000"}));
    rmstest::RunResult stGet = rmstest::stRmsctl(m_oDir, sSocket(), {"get", "40001", "65000"});
    EXPECT_EQ(stGet.iExit, 0) << stGet.strErr;
    EXPECT_EQ(stGet.strOut, "40001=0\n65000=0\n");
    ASSERT_TRUE(m_oDevice.bCommand("delay 0"));
    EXPECT_TRUE(bWaitRegister(40001, 50)) << sServiceLog();
}

// The table mirrors the device: a client's write that names a polled
// register or a status register is refused whole, over the socket (rmsctl
// names the register and fails) and over Modbus TCP (exception 02, from
// mbpoll, although RMSD_MODBUS_WRITE lists them); a free register is
// written either way.
TEST_F(ModbusRig, WritesOverPolledOrStatusRegistersRefused)
{
    ASSERT_TRUE(m_oDevice.bStartTcp(m_oDir, 0));
    ASSERT_TRUE(m_oDevice.bSet("holding", 0, {11, 12}));
    const int iPort = iFreePort();
    ASSERT_NO_FATAL_FAILURE(
        vStartWithMap("tcp://127.0.0.1:" + std::to_string(m_oDevice.iPort()) + " 1 holding 0 2 500 50 510\n",
                      {"RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort), "RMSD_MODBUS_WRITE=500-510,700-701"}));
    ASSERT_TRUE(bWaitRegister(510, 1)) << sServiceLog();
    ASSERT_TRUE(bWaitRegister(501, 12)) << sServiceLog();
    struct Case {
        const char* pcName;
        bool bModbus;
        std::vector<std::string> vecArgs;  // rmsctl set, or mbpoll's
        bool bDone;
        const char* pcMessage;  // in the client's output
        std::vector<std::pair<int, long>> vecAfter;  // registers and their values afterwards
    };
    const std::vector<Case> vecCases = {
        {"rmsctl, polled", false, {"500=7"}, false, "rmsctl: register 500 is polled from a Modbus device; nothing written",
         {{500, 11}}},
        {"rmsctl, free and status", false, {"600=1", "510=5"}, false,
         "rmsctl: register 510 is the status register of a polled Modbus source; nothing written",
         {{600, 0}, {510, 1}}},
        {"rmsctl, free", false, {"600=3"}, true, "", {{600, 3}}},
        {"mbpoll, polled", true, {"-r", "501", "127.0.0.1", "9"}, false, "Illegal data address", {{501, 12}}},
        {"mbpoll, free and status", true, {"-r", "509", "127.0.0.1", "4", "6"}, false, "Illegal data address",
         {{509, 0}, {510, 1}}},
        {"mbpoll, free", true, {"-r", "700", "127.0.0.1", "8", "9"}, true, "", {{700, 8}, {701, 9}}},
    };
    for (const Case& stCase : vecCases) {
        int iExit = -1;
        std::string strOut;
        if (stCase.bModbus) {
            iExit = iMbpoll(iPort, stCase.vecArgs, strOut);
        } else {
            std::vector<std::string> vecArgs{"set"};
            vecArgs.insert(vecArgs.end(), stCase.vecArgs.begin(), stCase.vecArgs.end());
            rmstest::RunResult stRun = rmstest::stRmsctl(m_oDir, sSocket(), vecArgs);
            iExit = stRun.iExit;
            strOut = stRun.strOut + stRun.strErr;
        }
        EXPECT_EQ(iExit == 0, stCase.bDone) << stCase.pcName << ": " << strOut;
        EXPECT_NE(strOut.find(stCase.pcMessage), std::string::npos) << stCase.pcName << ": " << strOut;
        for (const auto& stAfter : stCase.vecAfter) {
            EXPECT_EQ(lGet(stAfter.first), stAfter.second) << stCase.pcName << ": register " << stAfter.first;
        }
    }
}

}  // namespace
}  // namespace ammodbus
