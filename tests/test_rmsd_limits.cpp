// The register service holds: one service per socket and per Modbus TCP
// address, a cap on clients, clients with incomplete requests dropped,
// failing accepts logged once per episode, closed standard streams and
// vanished clients survived. Each case runs the real rmsd the same way:
// start (with its settings, perhaps through a launcher), a scenario, the
// expected log lines, then the service must still serve and stop cleanly.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "test_modbus_rig.h"
#include "test_raw_tcp.h"
#include "test_rms_fixture.h"

namespace {

using namespace velmora::rms;
using rawtcp::bClosedByPeer;
using rawtcp::bModbusServes;
using rawtcp::iTcpConnect;
using rawtcp::vecReceive;

// Opens a stream connection to the service's Unix socket at strPath and returns its descriptor, or
// -1 when socket() or connect() fails; a failed connect closes the descriptor first, so callers
// never get a half-made socket.
int iUnixConnect(const std::string& strPath)
{
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un stAddr = {};
    stAddr.sun_family = AF_UNIX;
    // The address is zero-filled and strncpy copies at most sizeof(sun_path) - 1 bytes, so the
    // last byte stays zero and the path is always terminated; a longer path is cut short.
    strncpy(stAddr.sun_path, strPath.c_str(), sizeof(stAddr.sun_path) - 1);
    // connect is only tried when socket succeeded; otherwise iFd is already -1 and is returned as
    // it is.
    if (iFd >= 0 && connect(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

// One READ round trip on a raw connection: the service answers it.
bool bServes(int iFd)
{
    // Asks for register 1, the smallest READ there is, so any live client slot can answer it
    // quickly.
    uint16_t usAddr = 1;
    std::vector<uint8_t> vecReq = vecReadRequest(&usAddr, 1);
    // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising
    // SIGPIPE in the test process.
    if (send(iFd, vecReq.data(), vecReq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(vecReq.size())) {
        return false;
    }
    bool bClosed = false;
    // Waits up to 10 s for exactly 4 + 1 + 4 + 2 = 11 bytes; a closed or silent connection yields
    // fewer, which counts as not served.
    return vecReceive(iFd, 4 + 1 + 4 + 2, 10000, bClosed).size() == 11;
}

// Declared ahead because HoldCase's scenario takes a Holds&, while Holds itself needs HoldCase
// complete as its test parameter.
class Holds;

// One row of the parameterized suite: bStartService applies its settings and launcher, then
// ServiceHolds runs the scenario and counts its log lines.
struct HoldCase {
    const char* pcName;
    std::vector<std::string> vecEnv;  // "{port}" stands for the case's Modbus TCP port
    std::vector<std::string> vecLauncher;  // runs rmsd as "$0"
    std::function<void(Holds&)> fnScenario;
    // Each count is compared exactly, so a count of 0 means the text must not appear anywhere in
    // the log.
    std::vector<std::pair<const char*, size_t>> vecLog;  // lines and how often they appear
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const HoldCase& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

// Each test instance gets its own temporary directory, socket path, log file and Modbus TCP port;
// the scenario functions reach all of them through the public members.
class Holds : public testing::TestWithParam<HoldCase> {
public:
    std::string sSocket() const { return m_oDir.sFile("rms.sock"); }
    std::string sLog() const { return amtest::sReadFile(m_oDir.sFile("rmsd.err")); }
    std::string sEnv(const std::string& strEntry) const
    {
        std::string strOut = strEntry;
        size_t uAt = strOut.find("{port}");
        if (uAt != std::string::npos) {
            strOut.replace(uAt, 6, std::to_string(m_iPort));
        }
        return strOut;
    }
    bool bWaitLog(const std::string& strText, int iTimeoutMs = 20000) const
    {
        // Rereads the whole log on each try, so text written at any time before the timeout is
        // found.
        return amtest::bWaitUntil([&] { return sLog().find(strText) != std::string::npos; }, iTimeoutMs);
    }
    rmstest::RunResult stCtl(const std::vector<std::string>& vecArgs)
    {
        return rmstest::stRmsctl(m_oDir, sSocket(), vecArgs);
    }
    bool bStartService()
    {
        // The launcher words come first and the rmsd path is appended last, so a "/bin/sh -c '...
        // exec \"$0\"'" launcher receives rmsd as $0.
        std::vector<std::string> vecArgv = GetParam().vecLauncher;
        vecArgv.push_back(amtest::sBinPath("rmsd"));
        std::vector<std::string> vecEnv{"RMS_SOCKET=" + sSocket()};
        for (const std::string& strEntry : GetParam().vecEnv) {
            vecEnv.push_back(sEnv(strEntry));
        }
        if (!m_oService.bStart(vecArgv, vecEnv, m_oDir.sFile("rmsd.out"), m_oDir.sFile("rmsd.err"))) {
            return false;
        }
        // Ready means a "get 0" through rmsctl succeeded; the wait also ends early if the service
        // exits, and the final bRunning turns that early exit into a failure.
        return amtest::bWaitUntil([&] { return !m_oService.bRunning() || stCtl({"get", "0"}).iExit == 0; }, 20000) &&
               m_oService.bRunning();
    }
    // A further rmsd with its own socket and the given settings, run to its end.
    rmstest::RunResult stOtherRmsd(const std::string& strSocket, const std::vector<std::string>& vecEnv)
    {
        // Only strSocket is given, never the fixture's socket, so the extra service cannot reach
        // the running one's socket path; other.out and other.err are overwritten on each call.
        std::vector<std::string> vecAll{"RMS_SOCKET=" + strSocket};
        vecAll.insert(vecAll.end(), vecEnv.begin(), vecEnv.end());
        rmstest::RunResult stResult;
        int iStatus = amtest::iRunProgram({amtest::sBinPath("rmsd")}, vecAll, m_oDir.sFile("other.out"),
                                          m_oDir.sFile("other.err"), 10000);
        // A negative status from iRunProgram, or a death by signal, is reported as exit -1.
        stResult.iExit = iStatus >= 0 && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        stResult.strErr = amtest::sReadFile(m_oDir.sFile("other.err"));
        return stResult;
    }
    pid_t iPid() const { return m_oService.iPid(); }
    int iPort() const { return m_iPort; }
    const amtest::TempDir& oDir() const { return m_oDir; }

private:
    amtest::TempDir m_oDir;
    amtest::ChildProcess m_oService;
    // The port is picked once when the fixture is built, so sEnv, the service settings and every
    // scenario see the same number.
    int m_iPort = ammodbus::iFreePort();
};

TEST_P(Holds, ServiceHolds)
{
    // The scenario runs under ASSERT_NO_FATAL_FAILURE, so a failed ASSERT inside it ends the test
    // before the log counts are checked.
    const HoldCase& c = GetParam();
    ASSERT_TRUE(bStartService()) << sLog();
    ASSERT_NO_FATAL_FAILURE(c.fnScenario(*this));
    for (const auto& stLine : c.vecLog) {
        EXPECT_EQ(amtest::uCount(sLog(), stLine.first), stLine.second) << stLine.first << "\n" << sLog();
    }
    // Whatever the scenario did, a set and get of register 9 must still succeed afterwards.
    EXPECT_EQ(stCtl({"set", "9=99"}).iExit, 0);
    EXPECT_EQ(stCtl({"get", "9"}).strOut, "9=99\n");
}

// Runs with RMSD_MAX_CLIENTS=3: three connections are each served, and a fourth is closed by the
// service.
void vClientCap(Holds& oRig)
{
    std::vector<int> vecFds;
    for (int i = 0; i < 3; ++i) {
        vecFds.push_back(iUnixConnect(oRig.sSocket()));
        ASSERT_TRUE(bServes(vecFds.back())) << i;
    }
    int iRefused = iUnixConnect(oRig.sSocket());
    EXPECT_TRUE(bClosedByPeer(iRefused));
    close(iRefused);
    // Closing one client frees a place, but the service may not have noticed yet, so the new
    // connection is retried below.
    close(vecFds.back());
    vecFds.pop_back();
    // The case expects the refusal line once and "taking new clients again (" once, even across
    // the retries that follow.
    ASSERT_TRUE(oRig.bWaitLog("refusing new clients"));
    // The closed one's place is free again (once the service has seen it go).
    int iNext = -1;
    // Every try that is not served is closed at once, so failed tries never hold a place
    // themselves; at most 100 tries are made.
    for (int iTry = 0; iTry < 100 && iNext < 0; ++iTry) {
        iNext = iUnixConnect(oRig.sSocket());
        if (!bServes(iNext)) {
            close(iNext);
            iNext = -1;
        }
    }
    EXPECT_GE(iNext, 0);
    vecFds.push_back(iNext);
    for (int iFd : vecFds) {
        close(iFd);
    }
}

void vIncompleteRequest(Holds& oRig)
{
    uint16_t usAddr = 3;
    // The request is built whole, but only its first 6 bytes are sent, leaving it incomplete.
    std::vector<uint8_t> vecReq = vecReadRequest(&usAddr, 1);
    int iSlow = iUnixConnect(oRig.sSocket());
    ASSERT_EQ(send(iSlow, vecReq.data(), 6, MSG_NOSIGNAL), 6);
    // A client that keeps sending whole requests meanwhile stays.
    int iBusy = iUnixConnect(oRig.sSocket());
    // With RMSD_FRAME_TIMEOUT_MS=150 the slow client is dropped, while the busy client is served
    // both before and after, which shows the timeout is kept per client.
    ASSERT_TRUE(bServes(iBusy));
    EXPECT_TRUE(bClosedByPeer(iSlow));
    EXPECT_TRUE(bServes(iBusy));
    close(iSlow);
    close(iBusy);
}

// Out of descriptors (RLIMIT_NOFILE 16): accepting fails for a while.
void vAcceptFailures(Holds& oRig)
{
    // The subscriber connects and starts watching register 1 before the flood, so it already holds
    // its descriptor when accept begins to fail.
    CRmsConnection oSubscriber;
    std::string strError;
    ASSERT_TRUE(oSubscriber.bConnect(oRig.sSocket(), strError));
    std::vector<uint8_t> vecReply;
    ASSERT_TRUE(oSubscriber.bRoundTrip(vecWatchRequest({{1, 0, true}}), vecReply, llNowMs() + 10000));
    std::vector<int> vecFds;
    // Under the 16-descriptor limit the service cannot accept all 30; any connect that fails here
    // returns -1 and is skipped when closing.
    for (int i = 0; i < 30; ++i) {
        vecFds.push_back(iUnixConnect(oRig.sSocket()));
    }
    ASSERT_TRUE(oRig.bWaitLog("accept failed: Too many open files"));
    // A subscription wait of 400 ms, timed by the service: about four
    // retries of accept pass meanwhile.
    ASSERT_TRUE(oSubscriber.bRoundTrip(vecSubscribeRequest(1, 400), vecReply, llNowMs() + 20000));
    for (int iFd : vecFds) {
        if (iFd >= 0) {
            close(iFd);
        }
    }
    // Closing the flood frees descriptors, and the service must log its recovery once.
    EXPECT_TRUE(oRig.bWaitLog("accepting clients again"));
}

void vClosedStreams(Holds& oRig)
{
    // The launcher closes descriptors 0, 1 and 2; the service must have them pointing at
    // /dev/null, as read from its /proc entries.
    for (int iFd = 0; iFd <= 2; ++iFd) {
        char acTarget[PATH_MAX] = {};
        std::string strLink = "/proc/" + std::to_string(oRig.iPid()) + "/fd/" + std::to_string(iFd);
        // readlink writes no terminator, so the buffer is zero-filled and one byte is kept back
        // for it.
        ASSERT_GT(readlink(strLink.c_str(), acTarget, sizeof(acTarget) - 1), 0) << strLink;
        EXPECT_STREQ(acTarget, "/dev/null") << iFd;
    }
}

// A client that asks for every register and leaves before the reply.
void vClientGone(Holds& oRig)
{
    // A READ of every address from 0 to kRegisterCount - 1 asks for the largest possible reply.
    std::vector<uint16_t> vecAddr(kRegisterCount);
    for (size_t i = 0; i < vecAddr.size(); ++i) {
        vecAddr[i] = static_cast<uint16_t>(i);
    }
    std::vector<uint8_t> vecReq = vecReadRequest(vecAddr.data(), vecAddr.size());
    // Each of five clients sends the whole request and closes at once; the case then requires that
    // "dropped" appears zero times in the log.
    for (int i = 0; i < 5; ++i) {
        int iFd = iUnixConnect(oRig.sSocket());
        ASSERT_EQ(send(iFd, vecReq.data(), vecReq.size(), MSG_NOSIGNAL), static_cast<ssize_t>(vecReq.size()));
        close(iFd);
    }
}

// Two more services started at the same moment on one socket of their own:
// exactly one serves, the other says why it does not.
void vTwoAtOnce(Holds& oRig)
{
    for (int iRound = 0; iRound < 5; ++iRound) {
        // Each of the five rounds uses a fresh socket path, so no lock or socket from an earlier
        // round can decide the race.
        const std::string strSocket = oRig.oDir().sFile("race" + std::to_string(iRound) + ".sock");
        amtest::ChildProcess aoChild[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(aoChild[i].bStart({amtest::sBinPath("rmsd")}, {"RMS_SOCKET=" + strSocket},
                                          oRig.oDir().sFile("race.out"),
                                          oRig.oDir().sFile("race" + std::to_string(iRound) + "_" +
                                                            std::to_string(i) + ".err")));
        }
        // The loser ends by itself; the winner serves until stopped.
        int iLoser = -1;
        // The wait's result is not used; the ASSERT after it reports a timeout, and the loop keeps
        // the first child found stopped.
        amtest::bWaitUntil(
            [&] {
                for (int i = 0; i < 2 && iLoser < 0; ++i) {
                    if (!aoChild[i].bRunning()) {
                        iLoser = i;
                    }
                }
                return iLoser >= 0;
            },
            10000);
        ASSERT_GE(iLoser, 0) << "both still running";
        // There are exactly two children, so whichever did not stop is 1 - iLoser.
        const int iWinner = 1 - iLoser;
        CRmsConnection oConn;
        std::string strError;
        // The winner may still be starting, so connecting is retried for up to 10 s.
        const bool bConnected = amtest::bWaitUntil([&] { return oConn.bConnect(strSocket, strError); }, 10000);
        EXPECT_TRUE(bConnected) << strError;
        EXPECT_TRUE(aoChild[iWinner].bRunning());
        std::string strLoserLog = amtest::sReadFile(oRig.oDir().sFile("race" + std::to_string(iRound) + "_" +
                                                                      std::to_string(iLoser) + ".err"));
        // The loser's own log must name the lock file, which is the socket path with ".lock"
        // appended.
        EXPECT_NE(strLoserLog.find("another register service holds " + strSocket + ".lock"), std::string::npos)
            << strLoserLog;
        // Only the winner is still running, so it is stopped before the next round starts.
        aoChild[iWinner].vTerminate();
    }
}

void vModbusPortTaken(Holds& oRig)
{
    // The fixture's service already listens on this address; a second rmsd with its own socket but
    // the same address must end by itself.
    rmstest::RunResult stOther =
        oRig.stOtherRmsd(oRig.oDir().sFile("other.sock"), {oRig.sEnv("RMSD_MODBUS_LISTEN=127.0.0.1:{port}")});
    EXPECT_EQ(stOther.iExit, 1);
    EXPECT_NE(stOther.strErr.find("cannot serve Modbus TCP on 127.0.0.1:" + std::to_string(oRig.iPort())),
              std::string::npos)
        << stOther.strErr;
    struct stat stInfo;
    // A nonzero lstat means nothing was left at the second service's socket path when it gave up.
    EXPECT_NE(lstat(oRig.oDir().sFile("other.sock").c_str(), &stInfo), 0) << "socket left behind";
    int iFd = iTcpConnect(oRig.iPort());
    // The first service must still answer Modbus TCP on the contested port.
    EXPECT_TRUE(bModbusServes(iFd));
    close(iFd);
}

void vModbusCap(Holds& oRig)
{
    // Runs with RMSD_MODBUS_MAX_CLIENTS=2: two connections are served and a third is closed by the
    // server.
    int aiFd[2];
    for (int& iFd : aiFd) {
        iFd = iTcpConnect(oRig.iPort());
        ASSERT_TRUE(bModbusServes(iFd));
    }
    int iRefused = iTcpConnect(oRig.iPort());
    EXPECT_TRUE(bClosedByPeer(iRefused));
    close(iRefused);
    close(aiFd[0]);
    // The server sees the closed connection on its next loop; until then a
    // new one is still refused.
    int iNext = -1;
    // Each try that is refused is closed before the next one, so it never takes a place; retries
    // go on for up to 10 s.
    EXPECT_TRUE(amtest::bWaitUntil(
        [&] {
            iNext = iTcpConnect(oRig.iPort());
            if (bModbusServes(iNext)) {
                return true;
            }
            close(iNext);
            iNext = -1;
            return false;
        },
        10000));
    close(iNext);
    close(aiFd[1]);
}

void vModbusIdle(Holds& oRig)
{
    int iFd = iTcpConnect(oRig.iPort());
    ASSERT_TRUE(bModbusServes(iFd));
    // A Modbus TCP header (transaction 1, protocol 0, length 6, unit 1) with no PDU after it; with
    // RMSD_MODBUS_IDLE_MS=150 the server must close the connection.
    const uint8_t aucPart[] = {0, 1, 0, 0, 0, 6, 1};
    ASSERT_EQ(send(iFd, aucPart, sizeof(aucPart), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(aucPart)));
    EXPECT_TRUE(bClosedByPeer(iFd));
    close(iFd);
}

// Shared by the three Modbus cases; sEnv fills in {port} when the service starts.
const std::string kModbusListen = "RMSD_MODBUS_LISTEN=127.0.0.1:{port}";

// Test names come from pcName, so a case appears as Rmsd/Holds.ServiceHolds/ClientCap.
INSTANTIATE_TEST_SUITE_P(
    Rmsd, Holds,
    testing::Values(
        HoldCase{"ClientCap", {"RMSD_MAX_CLIENTS=3"}, {}, vClientCap,
                 {{"3 clients connected (RMSD_MAX_CLIENTS); refusing new clients", 1},
                  {"taking new clients again (", 1}}},
        HoldCase{"IncompleteRequestDropped", {"RMSD_FRAME_TIMEOUT_MS=150"}, {}, vIncompleteRequest,
                 {{"dropped: request incomplete for too long", 1}}},
        HoldCase{"AcceptFailuresLoggedOncePerEpisode",
                 {"RMSD_MAX_CLIENTS=1000"},
                 {"/bin/sh", "-c", "ulimit -n 16 && exec \"$0\""},
                 vAcceptFailures,
                 {{"accept failed", 1}, {"accepting clients again", 1}}},
        HoldCase{"ClosedStandardStreams", {}, {"/bin/sh", "-c", "exec \"$0\" 0<&- 1>&- 2>&-"}, vClosedStreams, {}},
        HoldCase{"ClientGoneBeforeReply", {}, {}, vClientGone, {{"dropped", 0}}},
        HoldCase{"TwoStartedAtOnceOneServes", {}, {}, vTwoAtOnce, {}},
        HoldCase{"ModbusAddressTaken", {kModbusListen}, {}, vModbusPortTaken, {{"serving Modbus TCP on", 1}}},
        HoldCase{"ModbusConnectionCap", {kModbusListen, "RMSD_MODBUS_MAX_CLIENTS=2"}, {}, vModbusCap,
                 {{"Modbus TCP: 2 connections open; refusing new ones", 1},
                  {"Modbus TCP: accepting connections again (", 1}}},
        HoldCase{"ModbusIdleConnectionClosed", {kModbusListen, "RMSD_MODBUS_IDLE_MS=150"}, {}, vModbusIdle,
                 {{"Modbus TCP connection from 127.0.0.1 closed: idle", 1}}}),
    [](const testing::TestParamInfo<HoldCase>& stInfo) { return std::string(stInfo.param.pcName); });

// Modbus TCP requests on a raw connection each: answers byte for byte, an
// exception for what is not served, the connection closed for what is not
// Modbus TCP (logged once for the episode). Nothing is written by a
// refused request.
TEST(ModbusTcpFrames, AnsweredOrDropped)
{
    amtest::TempDir oDir;
    const int iPort = ammodbus::iFreePort();
    rmstest::RmsService oService(oDir.sFile("rms.sock"));
    amtest::ChildProcess oChild;
    // Every write case targets registers from this list, so the exceptions they get come from the
    // frame itself.
    ASSERT_TRUE(oChild.bStart({amtest::sBinPath("rmsd")},
                              {"RMS_SOCKET=" + oDir.sFile("rms.sock"),
                               "RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort),
                               "RMSD_MODBUS_WRITE=7,20-21,30,40,65535"},
                              oDir.sFile("rmsd.out"), oDir.sFile("rmsd.err")));
    // Waits for the startup line, which shows the service is ready to take requests.
    ASSERT_TRUE(amtest::bWaitForText(oDir.sFile("rmsd.err"), "serving 65536 registers", 20000));
    // Registers 0, 1 and 65535 get known values: reading 2 holding registers at 0 returns 0,5,0,6,
    // and reading input 0xFFFF for unit 9 returns 0,9 with the unit echoed.
    ASSERT_EQ(rmstest::stRmsctl(oDir, oDir.sFile("rms.sock"), {"set", "0=5", "1=6", "65535=9"}).iExit, 0);
    struct Case {
        const char* pcName;
        std::vector<uint8_t> vecRequest;
        // Exceptions carry the function code plus 0x80 and one code byte: read coils (1) gives
        // 0x81,1; 126 registers gives 0x83,3; 0xFFFF plus 2 runs past 65535 and gives 0x83,2.
        std::vector<uint8_t> vecReply;  // empty: the connection is closed
    } aCases[] = {
        {"read holding", {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}, {0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 5, 0, 6}},
        {"read input, unit 9", {0, 2, 0, 0, 0, 6, 9, 4, 0xFF, 0xFF, 0, 1}, {0, 2, 0, 0, 0, 5, 9, 4, 2, 0, 9}},
        {"read coils: not served", {0, 3, 0, 0, 0, 6, 1, 1, 0, 0, 0, 1}, {0, 3, 0, 0, 0, 3, 1, 0x81, 1}},
        {"read 126 registers", {0, 4, 0, 0, 0, 6, 1, 3, 0, 0, 0, 126}, {0, 4, 0, 0, 0, 3, 1, 0x83, 3}},
        {"read past the end", {0, 5, 0, 0, 0, 6, 1, 3, 0xFF, 0xFF, 0, 2}, {0, 5, 0, 0, 0, 3, 1, 0x83, 2}},
        {"read with a short body", {0, 6, 0, 0, 0, 5, 1, 3, 0, 0, 0}, {0, 6, 0, 0, 0, 3, 1, 0x83, 3}},
        {"write single", {0, 7, 0, 0, 0, 6, 1, 6, 0, 7, 0x12, 0x34}, {0, 7, 0, 0, 0, 6, 1, 6, 0, 7, 0x12, 0x34}},
        {"write multiple", {0, 8, 0, 0, 0, 11, 1, 0x10, 0, 20, 0, 2, 4, 0, 1, 0, 2}, {0, 8, 0, 0, 0, 6, 1, 0x10, 0, 20, 0, 2}},
        {"write multiple, byte count wrong", {0, 9, 0, 0, 0, 9, 1, 0x10, 0, 30, 0, 2, 3, 0, 1, 0},
         {0, 9, 0, 0, 0, 3, 1, 0x90, 3}},
        {"write multiple past the end", {0, 10, 0, 0, 0, 11, 1, 0x10, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2},
         {0, 10, 0, 0, 0, 3, 1, 0x90, 2}},
        {"mask write: not served", {0, 11, 0, 0, 0, 8, 1, 0x16, 0, 40, 0, 0, 0xFF, 0xFF},
         {0, 11, 0, 0, 0, 3, 1, 0x96, 1}},
        {"protocol id not 0", {0, 12, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, {}},
        {"length below 2", {0, 13, 0, 0, 0, 1, 1}, {}},
        {"length beyond a frame", {0, 14, 0, 0, 1, 0, 1, 3}, {}},
    };
    for (const Case& c : aCases) {
        int iFd = iTcpConnect(iPort);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(send(iFd, c.vecRequest.data(), c.vecRequest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.vecRequest.size()));
        bool bClosed = false;
        // When a close is expected, bytes are read until the peer closes or 10 s pass; otherwise
        // exactly the reply's length is read.
        std::vector<uint8_t> vecGot = vecReceive(iFd, c.vecReply.empty() ? SIZE_MAX : c.vecReply.size(), 10000, bClosed);
        EXPECT_EQ(vecGot, c.vecReply) << c.pcName;
        EXPECT_EQ(bClosed, c.vecReply.empty()) << c.pcName;
        close(iFd);
    }
    rmstest::RunResult stGet = rmstest::stRmsctl(oDir, oDir.sFile("rms.sock"), {"get", "7", "20", "21", "30", "40"});
    // Register 7 holds 0x1234 = 4660 from the single write and 20 and 21 hold 1 and 2, while 30
    // and 40 stay 0 because their requests were refused.
    EXPECT_EQ(stGet.strOut, "7=4660\n20=1\n21=2\n30=0\n40=0\n");
    // Three framing cases close their connections, yet the message is logged only once for the
    // episode.
    EXPECT_EQ(amtest::uCount(amtest::sReadFile(oDir.sFile("rmsd.err")), "not a Modbus TCP frame"), 1u);
    oChild.vTerminate();
}

// A map path that names no regular file is refused with its error line
// before anything is read: the service serves its clients and stops on
// SIGTERM (a FIFO once held it in open() for good).
TEST(RmsdMap, NotARegularFileRefused)
{
    struct Case {
        const char* pcName;
        // Each case puts a FIFO or a directory where the map file should be.
        std::function<bool(const std::string&)> fnMake;
    } aCases[] = {
        {"fifo", [](const std::string& strPath) { return mkfifo(strPath.c_str(), 0600) == 0; }},
        {"directory", [](const std::string& strPath) { return mkdir(strPath.c_str(), 0700) == 0; }},
    };
    for (const Case& stCase : aCases) {
        // A fresh rig for each case gives it its own directory, log and service.
        amtest::DaemonRig oRig;
        const std::string strMap = oRig.m_oDir.sFile("rmsd.map");
        ASSERT_TRUE(stCase.fnMake(strMap)) << stCase.pcName;
        std::string strWhy;
        // The service must start and take clients even though its map cannot be read.
        ASSERT_TRUE(oRig.bStartService({"RMSD_MAP=" + strMap}, strWhy)) << stCase.pcName << ": " << strWhy;
        EXPECT_EQ(rmstest::stRmsctl(oRig.m_oDir, oRig.sSocket(), {"set", "7=70"}).iExit, 0) << stCase.pcName;
        EXPECT_EQ(rmstest::stRmsctl(oRig.m_oDir, oRig.sSocket(), {"get", "7"}).strOut, "7=70\n") << stCase.pcName;
        ASSERT_TRUE(oRig.m_poService->bSignal(SIGTERM));
        int iStatus = -1;
        // After SIGTERM, the service must end on its own within 10 s and exit with status 0.
        ASSERT_TRUE(oRig.m_poService->bWait(10000, iStatus)) << stCase.pcName;
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << stCase.pcName << ": " << iStatus;
        oRig.m_poService.reset();
        const std::string strLog = amtest::sReadFile(oRig.m_oDir.sFile("rmsd.err"));
        // The log must hold exactly one error line from rmsd.cpp, and exactly one line naming the
        // map path and saying it polls nothing.
        EXPECT_EQ(amtest::uCount(strLog, "[EError] RMSD rmsd.cpp"), 1u) << stCase.pcName << ": " << strLog;
        EXPECT_EQ(amtest::uCount(strLog, "cannot read the Modbus map " + strMap + ": not a regular file; polling nothing"),
                  1u)
            << stCase.pcName << ": " << strLog;
    }
}

}  // namespace
