// Who may use rmsd's Modbus TCP server and what they may write, on the real
// service: writes only to the registers of RMSD_MODBUS_WRITE (none by
// default; never the polled or status registers, see test_modbus_peers),
// connections only from RMSD_MODBUS_ALLOW (loopback by default), bad
// settings and a listening address beyond loopback without an allow list
// refused at start, and a flood of refused or bad connections logged once
// per episode. Any of 127.0.0.0/8 serves as a second client host.
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "test_modbus_rig.h"
#include "test_raw_tcp.h"
#include "test_rms_fixture.h"

namespace ammodbus {
namespace {

struct WriteCase {
    const char* pcRequest;  // to the pymodbus master
    const char* pcAnswer;
    std::vector<std::pair<int, long>> vecAfter;  // registers and their values afterwards
};

const int kFirstWatched = 40000;
const int kLastWatched = 40201;
const long kBefore = 7;  // every watched register holds this before the cases

class ModbusAccessRig : public ModbusRig {
protected:
    // Starts rmsd serving Modbus TCP with these settings and runs the cases
    // one after another on one connection of a pymodbus master; every case
    // starts from the registers written by the service's socket.
    void vRunWrites(const std::vector<std::string>& vecEnv, const std::vector<WriteCase>& vecCases)
    {
        const int iPort = iFreePort();
        ASSERT_GT(iPort, 0);
        std::vector<std::string> vecAll{"RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort)};
        vecAll.insert(vecAll.end(), vecEnv.begin(), vecEnv.end());
        ASSERT_NO_FATAL_FAILURE(vStartService(vecAll));
        Client oClient;
        ASSERT_TRUE(oClient.bStart(m_oDir, iPort)) << amtest::sReadFile(m_oDir.sFile("client.out.err"));
        std::vector<velmora::rms::_SRmsRegPair> vecReset;
        for (int iReg = kFirstWatched; iReg <= kLastWatched; ++iReg) {
            vecReset.push_back({static_cast<uint16_t>(iReg), static_cast<uint16_t>(kBefore)});
        }
        for (int iReg : {0, 1, 100, 65535}) {
            vecReset.push_back({static_cast<uint16_t>(iReg), static_cast<uint16_t>(kBefore)});
        }
        for (const WriteCase& stCase : vecCases) {
            ASSERT_TRUE(bWriteRegisters(vecReset)) << stCase.pcRequest;
            EXPECT_EQ(oClient.sRequest(stCase.pcRequest), stCase.pcAnswer) << stCase.pcRequest;
            for (const auto& stAfter : stCase.vecAfter) {
                EXPECT_EQ(lGet(stAfter.first), stAfter.second) << stCase.pcRequest << ": register " << stAfter.first;
            }
        }
    }
};

TEST_F(ModbusAccessRig, WritesOnlyToListedRegisters)
{
    ASSERT_NO_FATAL_FAILURE(vRunWrites({"RMSD_MODBUS_WRITE=40001-40100,40200"},
               {
                   {"write 6 40001 11", "ok", {{40001, 11}}},
                   {"write 6 40100 12", "ok", {{40100, 12}}},
                   {"write 6 40200 13", "ok", {{40200, 13}}},
                   {"write 6 40000 14", "exception 2", {{40000, kBefore}}},
                   {"write 6 40101 15", "exception 2", {{40101, kBefore}}},
                   {"write 6 40199 16", "exception 2", {{40199, kBefore}}},
                   {"write 6 40201 17", "exception 2", {{40201, kBefore}}},
                   {"write 16 40098 21 22 23", "ok", {{40098, 21}, {40099, 22}, {40100, 23}}},
                   {"write 16 40099 31 32 33", "exception 2", {{40099, kBefore}, {40100, kBefore}, {40101, kBefore}}},
                   {"write 16 40000 41 42", "exception 2", {{40000, kBefore}, {40001, kBefore}}},
                   {"write 16 40199 51 52", "exception 2", {{40199, kBefore}, {40200, kBefore}}},
                   {"read 3 40101 1", "ok 7", {}},
               }));
}

TEST_F(ModbusAccessRig, ReadOnlyByDefault)
{
    ASSERT_NO_FATAL_FAILURE(vRunWrites({}, {
                       {"write 6 100 1", "exception 2", {{100, kBefore}}},
                       {"write 6 65535 2", "exception 2", {{65535, kBefore}}},
                       {"write 16 0 3 4", "exception 2", {{0, kBefore}, {1, kBefore}}},
                       {"write 16 40001 5", "exception 2", {{40001, kBefore}}},
                       {"read 3 100 1", "ok 7", {}},
                       {"read 4 0 2", "ok 7 7", {}},
                   }));
}

// A service of its own on private paths, run until the test ends.
class AccessService {
public:
    bool bStart(const std::vector<std::string>& vecEnv)
    {
        std::vector<std::string> vecAll{"RMS_SOCKET=" + sSocket()};
        vecAll.insert(vecAll.end(), vecEnv.begin(), vecEnv.end());
        return m_oChild.bStart({amtest::sBinPath("rmsd")}, vecAll, m_oDir.sFile("rmsd.out"), sLogPath()) &&
               amtest::bWaitForText(sLogPath(), "serving 65536 registers", 20000);
    }
    ~AccessService() { m_oChild.vTerminate(); }
    std::string sSocket() const { return m_oDir.sFile("rms.sock"); }
    std::string sLogPath() const { return m_oDir.sFile("rmsd.err"); }
    std::string sLog() const { return amtest::sReadFile(sLogPath()); }
    std::string sGet(const std::string& strReg) const
    {
        return rmstest::stRmsctl(m_oDir, sSocket(), {"get", strReg}).strOut;
    }

private:
    amtest::TempDir m_oDir;
    amtest::ChildProcess m_oChild;
};

// Sends a request (perhaps to a connection already closed) and collects
// what comes back until the connection closes or the reply is whole.
std::vector<uint8_t> vecExchange(int iFd, const std::vector<uint8_t>& vecRequest, size_t uReply, bool& bClosed)
{
    send(iFd, vecRequest.data(), vecRequest.size(), MSG_NOSIGNAL);
    return rawtcp::vecReceive(iFd, uReply == 0 ? SIZE_MAX : uReply, 10000, bClosed);
}

bool bHasIpv6Loopback()
{
    int iFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 stAddr = {};
    stAddr.sin6_family = AF_INET6;
    stAddr.sin6_addr = in6addr_loopback;
    const bool bOk = iFd >= 0 && bind(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    if (iFd >= 0) {
        close(iFd);
    }
    return bOk;
}

// Listening on every address is fine with an allow list; a client from
// elsewhere is closed before anything is read, even one that sends
// nothing, and its write is never applied. On IPv6 ("[::]", which takes
// IPv4 clients too) an IPv4 client is judged by its IPv4 address.
TEST(RmsdModbusAccess, ClientsOutsideTheAllowListClosed)
{
    struct Setup {
        const char* pcListen;
        const char* pcAllow;
        const char* pcRefusedLine;
        bool bIpv6;
    } aSetups[] = {
        {"0.0.0.0", "10.0.0.0/8,127.0.0.2", "connection from 127.0.0.1 refused: not in RMSD_MODBUS_ALLOW", false},
        {"[::]", "::1,127.0.0.2", "connection from ::ffff:127.0.0.1 refused: not in RMSD_MODBUS_ALLOW", true},
    };
    const std::vector<uint8_t> vecWrite99{0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 0, 99};
    const std::vector<uint8_t> vecWrite42{0, 2, 0, 0, 0, 6, 1, 6, 0, 5, 0, 42};
    const std::vector<uint8_t> vecWrite43{0, 3, 0, 0, 0, 6, 1, 6, 0, 5, 0, 43};
    struct Case {
        const char* pcName;
        const char* pcFrom;
        std::vector<uint8_t> vecRequest;  // empty: sends nothing
        std::vector<uint8_t> vecReply;  // empty: closed without an answer
        const char* pcReg5;  // afterwards
        bool bIpv6Only;
    } aCases[] = {
        {"silent, not allowed", "127.0.0.1", {}, {}, "5=0\n", false},
        {"write, not allowed", "127.0.0.1", vecWrite99, {}, "5=0\n", false},
        {"write, allowed", "127.0.0.2", vecWrite42, vecWrite42, "5=42\n", false},
        {"write again, not allowed", "127.0.0.1", vecWrite99, {}, "5=42\n", false},
        {"write over IPv6, allowed", "::1", vecWrite43, vecWrite43, "5=43\n", true},
    };
    for (const Setup& stSetup : aSetups) {
        if (stSetup.bIpv6 && !bHasIpv6Loopback()) {
            std::cout << "no IPv6 loopback here: " << stSetup.pcListen << " not tried\n";
            continue;
        }
        const int iPort = iFreePort();
        ASSERT_GT(iPort, 0);
        AccessService oService;
        ASSERT_TRUE(oService.bStart({std::string("RMSD_MODBUS_LISTEN=") + stSetup.pcListen + ":" + std::to_string(iPort),
                                     std::string("RMSD_MODBUS_ALLOW=") + stSetup.pcAllow, "RMSD_MODBUS_WRITE=5"}))
            << oService.sLog();
        for (const Case& c : aCases) {
            if (c.bIpv6Only && !stSetup.bIpv6) {
                continue;
            }
            SCOPED_TRACE(std::string(stSetup.pcListen) + ": " + c.pcName);
            int iFd = rawtcp::iTcpConnect(iPort, c.pcFrom);
            ASSERT_GE(iFd, 0);
            bool bClosed = false;
            std::vector<uint8_t> vecGot = c.vecRequest.empty()
                                              ? rawtcp::vecReceive(iFd, SIZE_MAX, 10000, bClosed)
                                              : vecExchange(iFd, c.vecRequest, c.vecReply.size(), bClosed);
            EXPECT_EQ(vecGot, c.vecReply);
            EXPECT_EQ(bClosed, c.vecReply.empty());
            close(iFd);
            EXPECT_EQ(oService.sGet("5"), c.pcReg5);
        }
        const std::string strLog = oService.sLog();
        EXPECT_EQ(amtest::uCount(strLog, stSetup.pcRefusedLine), 1u) << strLog;
    }
}

// Settings that must not serve: rmsd ends with status 1 and one error line
// that names the setting and what is wrong, before its socket exists.
TEST(RmsdModbusAccess, BadSettingsRefusedAtStart)
{
    const std::string strPort = std::to_string(iFreePort());
    const std::string strLoopback = "RMSD_MODBUS_LISTEN=127.0.0.1:" + strPort;
    struct Case {
        std::vector<std::string> vecEnv;
        std::string strLine;
    } aCases[] = {
        {{"RMSD_MODBUS_LISTEN=0.0.0.0:" + strPort},
         "RMSD_MODBUS_LISTEN=0.0.0.0:" + strPort +
             " is not a loopback address: name the clients to serve in RMSD_MODBUS_ALLOW; not starting"},
        {{"RMSD_MODBUS_LISTEN=[::]:" + strPort}, "RMSD_MODBUS_LISTEN=[::]:" + strPort + " is not a loopback address"},
        {{strLoopback, "RMSD_MODBUS_WRITE=40001-x,5"},
         "RMSD_MODBUS_WRITE='40001-x,5': '40001-x' is not a register (0 to 65535) or a range FIRST-LAST of them; "
         "not starting"},
        {{strLoopback, "RMSD_MODBUS_WRITE=40100-40001"}, "RMSD_MODBUS_WRITE='40100-40001': '40100-40001' is not"},
        {{strLoopback, "RMSD_MODBUS_WRITE=65536"}, "RMSD_MODBUS_WRITE='65536': '65536' is not"},
        {{strLoopback, "RMSD_MODBUS_WRITE=1,,2"}, "RMSD_MODBUS_WRITE='1,,2': an empty item is not"},
        {{strLoopback, "RMSD_MODBUS_ALLOW=10.0.0.0/33"},
         "RMSD_MODBUS_ALLOW='10.0.0.0/33': '10.0.0.0/33' is not an address or a network ADDR/PREFIX; not starting"},
        {{strLoopback, "RMSD_MODBUS_ALLOW=10.0.0.1,gateway"}, "RMSD_MODBUS_ALLOW='10.0.0.1,gateway': 'gateway' is not"},
    };
    for (const Case& c : aCases) {
        amtest::TempDir oDir;
        std::vector<std::string> vecEnv{"RMS_SOCKET=" + oDir.sFile("rms.sock")};
        vecEnv.insert(vecEnv.end(), c.vecEnv.begin(), c.vecEnv.end());
        int iStatus = amtest::iRunProgram({amtest::sBinPath("rmsd")}, vecEnv, oDir.sFile("rmsd.out"),
                                          oDir.sFile("rmsd.err"), 10000);
        const std::string strLog = amtest::sReadFile(oDir.sFile("rmsd.err"));
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) << c.strLine << ": " << iStatus;
        const std::vector<std::string> vecLines = amtest::vecLines(strLog);
        ASSERT_EQ(vecLines.size(), 1u) << strLog;
        EXPECT_NE(vecLines[0].find("[EError] RMSD"), std::string::npos) << vecLines[0];
        EXPECT_NE(vecLines[0].find(c.strLine), std::string::npos) << vecLines[0];
        struct stat stInfo;
        EXPECT_NE(lstat(oDir.sFile("rms.sock").c_str(), &stInfo), 0) << c.strLine << ": socket created";
    }
}

// 200 connections with frames that are not Modbus TCP and 200 from an
// address not served: one line when each episode opens and, after the
// quiet time (RMSD_MODBUS_IDLE_MS) without any, one with the count. A
// request served meanwhile does not end an episode.
TEST(RmsdModbusAccess, FloodLoggedOncePerEpisode)
{
    const int iPort = iFreePort();
    ASSERT_GT(iPort, 0);
    AccessService oService;
    ASSERT_TRUE(oService.bStart({"RMSD_MODBUS_LISTEN=127.0.0.1:" + std::to_string(iPort),
                                 "RMSD_MODBUS_ALLOW=127.0.0.2", "RMSD_MODBUS_IDLE_MS=5000"}))
        << oService.sLog();
    const std::vector<std::vector<uint8_t>> vecGarbage = {
        {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'},
        {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1},  // protocol id 1
        {0, 1, 0, 0, 0, 1, 1},  // length below 2
        {0, 1, 0, 0, 0x10, 0, 1, 3},  // length beyond a frame
    };
    for (int i = 0; i < 200; ++i) {
        int iFd = rawtcp::iTcpConnect(iPort, "127.0.0.2");
        ASSERT_GE(iFd, 0) << i;
        bool bClosed = false;
        EXPECT_TRUE(vecExchange(iFd, vecGarbage[static_cast<size_t>(i) % vecGarbage.size()], 0, bClosed).empty()) << i;
        ASSERT_TRUE(bClosed) << i;
        close(iFd);
        if (i % 50 == 0) {
            iFd = rawtcp::iTcpConnect(iPort, "127.0.0.2");
            EXPECT_TRUE(rawtcp::bModbusServes(iFd)) << i;
            close(iFd);
        }
    }
    for (int i = 0; i < 200; ++i) {
        int iFd = rawtcp::iTcpConnect(iPort, "127.0.0.1");
        ASSERT_GE(iFd, 0) << i;
        ASSERT_TRUE(rawtcp::bClosedByPeer(iFd)) << i;
        close(iFd);
    }
    const std::string strClosed = "Modbus TCP: 200 connections closed (bad frame, idle or reply not sent) in this episode";
    const std::string strRefused = "Modbus TCP: 200 connections refused (not in RMSD_MODBUS_ALLOW) in this episode";
    EXPECT_TRUE(amtest::bWaitForText(oService.sLogPath(), strClosed, 30000)) << oService.sLog();
    EXPECT_TRUE(amtest::bWaitForText(oService.sLogPath(), strRefused, 30000)) << oService.sLog();
    const std::string strLog = oService.sLog();
    EXPECT_EQ(amtest::uCount(strLog, "Modbus TCP connection from 127.0.0.2 closed: not a Modbus TCP frame"), 1u)
        << strLog;
    EXPECT_EQ(amtest::uCount(strLog, "Modbus TCP: connection from 127.0.0.1 refused: not in RMSD_MODBUS_ALLOW"), 1u)
        << strLog;
    // Those four and the service's two start lines: nothing else.
    EXPECT_EQ(amtest::vecLines(strLog).size(), 6u) << strLog;
}

}  // namespace
}  // namespace ammodbus
