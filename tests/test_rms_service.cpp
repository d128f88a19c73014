// The register service rmsd and its CLI rmsctl as processes: socket life
// cycle, reads and writes, refused input, robustness against bad clients.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <map>
#include <memory>

#include "test_rms_fixture.h"

namespace {

using namespace velmora::rms;
using rmstest::RmsService;

// Each test gets its own temporary directory and socket path, and no service runs until the test
// calls bStartService, so a test can stop and restart it freely. m_oService is built from m_oDir,
// and members are initialized in declaration order, so m_oDir must stay declared first.
class RmsServiceTest : public testing::Test {
protected:
    std::string sSocket() const { return m_oDir.sFile("rms.sock"); }
    // rmsctl's output goes to fixed file names in the temporary directory, so each call overwrites
    // what the previous call wrote.
    rmstest::RunResult stCtl(const std::vector<std::string>& vecArgs)
    {
        return rmstest::stRmsctl(m_oDir, sSocket(), vecArgs);
    }
    // The log always goes to rmsd.err, so after a restart sServiceLog reads whatever the restarted
    // service left in the same file.
    bool bStartService() { return m_oService.bStart(m_oDir.sFile("rmsd.err")); }
    // Runs a further rmsd on the same socket, expected to refuse and end.
    rmstest::RunResult stRunRmsd()
    {
        rmstest::RunResult stResult;
        int iStatus = amtest::iRunProgram({amtest::sBinPath("rmsd")}, {"RMS_SOCKET=" + sSocket()},
                                          m_oDir.sFile("extra.out"), m_oDir.sFile("extra.err"), 10000);
        // The exit code is used only when the process ended normally. A negative status from
        // iRunProgram or a death by signal gives -1, which no test expects, so both show up as
        // failures.
        stResult.iExit = (iStatus >= 0 && WIFEXITED(iStatus)) ? WEXITSTATUS(iStatus) : -1;
        stResult.strErr = amtest::sReadFile(m_oDir.sFile("extra.err"));
        return stResult;
    }
    std::string sServiceLog() { return amtest::sReadFile(m_oDir.sFile("rmsd.err")); }

    amtest::TempDir m_oDir;
    RmsService m_oService{m_oDir.sFile("rms.sock")};
};

// Waits until the service closes the connection (true), or gives up.
bool bClosedByPeer(int iFd, int iTimeoutMs)
{
    // Polls in 100 ms slices so the deadline is checked at least that often. Data that is still
    // readable, such as replies sent before the drop, is read and thrown away. Only recv returning
    // 0 (an orderly close) or a real error counts as closed; EAGAIN and EINTR mean keep waiting.
    // With a limit of 5000 this makes about 50 polls.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
        struct pollfd stPoll = {iFd, POLLIN, 0};
        if (poll(&stPoll, 1, 100) > 0) {
            char acBuf[4096];
            ssize_t iRead = recv(iFd, acBuf, sizeof(acBuf), MSG_DONTWAIT);
            if (iRead == 0 || (iRead < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
    }
}

// Bypasses CRmsConnection so a test can send arbitrary bytes. The path is copied into at most
// sizeof(sun_path) - 1 bytes, so the memset zero stays as its terminator. Returns -1 when connect
// fails.
int iRawConnect(const std::string& strPath)
{
    int iFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    strncpy(stAddr.sun_path, strPath.c_str(), sizeof(stAddr.sun_path) - 1);
    if (connect(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

// The value is copied in host byte order, like the length prefix vecFrame writes; on a
// little-endian host 3 becomes {3, 0, 0, 0}.
std::vector<uint8_t> vecU32(uint32_t ui)
{
    std::vector<uint8_t> vecOut(4);
    memcpy(vecOut.data(), &ui, 4);
    return vecOut;
}

// The prefix holds the body size only, not its own four bytes. For example, body {0x7F} becomes
// {1, 0, 0, 0, 0x7F} on a little-endian host.
std::vector<uint8_t> vecFrame(const std::vector<uint8_t>& vecBody)
{
    uint32_t uiLen = static_cast<uint32_t>(vecBody.size());
    std::vector<uint8_t> vecOut(4 + vecBody.size());
    memcpy(vecOut.data(), &uiLen, 4);
    std::copy(vecBody.begin(), vecBody.end(), vecOut.begin() + 4);
    return vecOut;
}

// Concatenates the parts in order, so a body can be built as type byte, then counts, then payload.
std::vector<uint8_t> vecJoin(std::vector<std::vector<uint8_t>> vecParts)
{
    std::vector<uint8_t> vecOut;
    for (auto& vecPart : vecParts) {
        vecOut.insert(vecOut.end(), vecPart.begin(), vecPart.end());
    }
    return vecOut;
}

// Each signal gets a fresh service. The socket file must be a socket with mode exactly 0600; the
// 07777 mask keeps the setuid, setgid and sticky bits, so any of them would fail the check. After
// the stop the file must be gone and the log must name the signal.
TEST_F(RmsServiceTest, OwnerOnlySocketRemovedOnStopSignal)
{
    for (int iSignal : {SIGTERM, SIGINT}) {
        ASSERT_TRUE(bStartService()) << sServiceLog();
        struct stat stInfo;
        ASSERT_EQ(lstat(sSocket().c_str(), &stInfo), 0);
        EXPECT_TRUE(S_ISSOCK(stInfo.st_mode));
        EXPECT_EQ(stInfo.st_mode & 07777, 0600u);
        ASSERT_TRUE(m_oService.bStop(iSignal)) << iSignal;
        EXPECT_NE(lstat(sSocket().c_str(), &stInfo), 0) << "socket left behind after signal " << iSignal;
        EXPECT_NE(sServiceLog().find("stopped on signal " + std::to_string(iSignal)), std::string::npos)
            << sServiceLog();
    }
}

TEST_F(RmsServiceTest, SecondInstanceRefusedWhileFirstServes)
{
    ASSERT_TRUE(bStartService());
    ASSERT_EQ(stCtl({"set", "7=70"}).iExit, 0);
    // The second rmsd must end with exit 1 while the first still serves. The later get of register
    // 7 shows the first kept both its socket and its state.
    rmstest::RunResult stSecond = stRunRmsd();
    EXPECT_EQ(stSecond.iExit, 1);
    EXPECT_NE(stSecond.strErr.find("another register service"), std::string::npos) << stSecond.strErr;
    // The first one keeps its socket and its registers.
    rmstest::RunResult stGet = stCtl({"get", "7"});
    EXPECT_EQ(stGet.iExit, 0);
    EXPECT_EQ(stGet.strOut, "7=70\n");
    EXPECT_TRUE(m_oService.bStop());
}

TEST_F(RmsServiceTest, StaleSocketReplacedOtherFileKept)
{
    // A socket file that nobody listens on any more.
    int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    strncpy(stAddr.sun_path, sSocket().c_str(), sizeof(stAddr.sun_path) - 1);
    ASSERT_EQ(bind(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    close(iFd);
    ASSERT_TRUE(bStartService()) << sServiceLog();
    EXPECT_EQ(stCtl({"get", "1"}).strOut, "1=0\n");
    ASSERT_TRUE(m_oService.bStop());

    // A regular file at the path must make rmsd exit 1 and leave the file's content untouched.
    amtest::vWriteFile(sSocket(), "not a socket");
    rmstest::RunResult stOther = stRunRmsd();
    EXPECT_EQ(stOther.iExit, 1);
    EXPECT_EQ(amtest::sReadFile(sSocket()), "not a socket");
    EXPECT_NE(stOther.strErr.find("is not a socket"), std::string::npos) << stOther.strErr;
}

TEST_F(RmsServiceTest, SetAndGetRoundTrip)
{
    ASSERT_TRUE(bStartService());
    // Both 0 and 65535 are used as addresses and values. 12 is written twice in one command and
    // the later value wins, so the get below gives 12=4.
    rmstest::RunResult stSet = stCtl({"set", "0=1", "65535=65535", "40001=517", "12=3", "12=4"});
    EXPECT_EQ(stSet.iExit, 0) << stSet.strErr;
    EXPECT_EQ(stSet.strOut, "");
    // The reply follows the request order and repeats duplicates (40001 appears twice). Register 5
    // was never set and reads 0.
    rmstest::RunResult stGet = stCtl({"get", "40001", "0", "65535", "12", "5", "40001"});
    EXPECT_EQ(stGet.iExit, 0) << stGet.strErr;
    EXPECT_EQ(stGet.strOut, "40001=517\n0=1\n65535=65535\n12=4\n5=0\n40001=517\n");
    EXPECT_EQ(stCtl({"set", "40001=0"}).iExit, 0);
    EXPECT_EQ(stCtl({"get", "40001"}).strOut, "40001=0\n");
}

// What a restarted service holds before anyone sets it is told apart from
// a value that was set, also a 0: a READ_KNOWN reply says which is which,
// and which instance answers; WATCH counts a register nobody set as
// unchanged. The plain READ of older clients is still served.
TEST_F(RmsServiceTest, ReadKnownTellsSetValuesAndTheInstance)
{
    ASSERT_TRUE(bStartService());
    CRmsConnection oConn;
    std::string strError;
    ASSERT_TRUE(oConn.bConnect(sSocket(), strError)) << strError;
    ASSERT_TRUE(rmstest::bWrite(oConn, {{5, 7}, {6, 0}}));
    auto vReadKnown = [&](const std::vector<uint16_t>& vecAddr, uint64_t& ullInstance,
                          std::vector<_SRmsKnownValue>& vecValues) {
        std::vector<uint8_t> vecReply;
        ASSERT_TRUE(oConn.bRoundTrip(vecReadKnownRequest(vecAddr.data(), vecAddr.size()), vecReply,
                                     llNowMs() + 5000));
        ASSERT_TRUE(bParseKnownValuesReply(vecReply.data(), vecReply.size(), ullInstance, vecValues));
    };
    uint64_t ullInstance = 0;
    std::vector<_SRmsKnownValue> vecKnown;
    ASSERT_NO_FATAL_FAILURE(vReadKnown({5, 6, 7}, ullInstance, vecKnown));
    ASSERT_EQ(vecKnown.size(), 3u);
    EXPECT_NE(ullInstance, 0u);
    // The results are positional. Register 5 was set to 7 and gives (7, known). Register 6 was set
    // to 0 and gives (0, known). Register 7 was never set and gives (0, not known).
    const std::vector<std::pair<uint16_t, bool>> vecExpected = {{7, true}, {0, true}, {0, false}};
    for (size_t i = 0; i < vecExpected.size(); ++i) {
        EXPECT_EQ(vecKnown[i].usValue, vecExpected[i].first) << i;
        EXPECT_EQ(vecKnown[i].bKnown, vecExpected[i].second) << i;
    }
    uint64_t ullAgain = 0;
    // An empty address list still returns the instance, and it must match the first reply.
    ASSERT_NO_FATAL_FAILURE(vReadKnown({}, ullAgain, vecKnown));
    EXPECT_TRUE(vecKnown.empty());
    EXPECT_EQ(ullAgain, ullInstance);

    std::vector<uint8_t> vecReply;
    const uint16_t ausAddr[] = {5, 6, 7};
    ASSERT_TRUE(oConn.bRoundTrip(vecReadRequest(ausAddr, 3), vecReply, llNowMs() + 5000));
    std::vector<uint16_t> vecPlain;
    ASSERT_TRUE(bParseValuesReply(vecReply.data(), vecReply.size(), vecPlain));
    // The plain READ cannot tell the set 0 of register 6 from the never-set register 7; both read
    // 0.
    EXPECT_EQ(vecPlain, (std::vector<uint16_t>{7, 0, 0}));

    // Known as 9 and 3 by the client: 5 differs, 7 was never set.
    ASSERT_TRUE(oConn.bRoundTrip(vecWatchRequest({{5, 9, true}, {7, 3, true}}), vecReply, llNowMs() + 5000));
    ASSERT_TRUE(bParseOkReply(vecReply.data(), vecReply.size()));
    std::vector<_SRmsRegPair> vecPairs;
    // Register 5 already differs from the 9 the client reported, so the delivery comes back
    // without any further write. Register 7 is left out even though the client reported 3, because
    // a register nobody set counts as unchanged.
    ASSERT_TRUE(oConn.bRoundTrip(vecSubscribeRequest(10, 0), vecReply, llNowMs() + 5000));
    ASSERT_TRUE(bParseDeliveryReply(vecReply.data(), vecReply.size(), vecPairs));
    ASSERT_EQ(vecPairs.size(), 1u);
    EXPECT_EQ(vecPairs[0].usAddr, 5);

    oConn.vClose();
    ASSERT_TRUE(m_oService.bStop());
    ASSERT_TRUE(bStartService());
    ASSERT_TRUE(oConn.bConnect(sSocket(), strError)) << strError;
    ASSERT_NO_FATAL_FAILURE(vReadKnown({5}, ullAgain, vecKnown));
    // After a restart the instance number changes and register 5 is no longer known, even though
    // it was set before.
    EXPECT_NE(ullAgain, ullInstance) << "a restarted service is another instance";
    EXPECT_FALSE(vecKnown.at(0).bKnown);
}

TEST_F(RmsServiceTest, BadInputRefusedAndNothingWritten)
{
    ASSERT_TRUE(bStartService());
    const std::vector<std::vector<std::string>> vecCases = {
        {},
        {"put", "1=2"},
        {"set"},
        {"get"},
        {"set", "1"},
        {"set", "=5"},
        {"set", "1="},
        {"set", "-1=5"},
        {"set", "+1=5"},
        {"set", "1=-5"},
        {"set", "65536=1"},
        {"set", "1=65536"},
        {"set", "99999999999999999999=1"},
        {"set", "1=abc"},
        {"set", "0x10=1"},
        {"set", " 1=2"},
        {"set", "1=2 "},
        {"set", "1=2=3"},
        {"set", ""},
        {"set", "1=5", "2=x"},
        {"set", "1=5", "2"},
        {"get", "1", "70000"},
        {"get", "x"},
        {"get", "-1"},
        {"get", ""},
        {"get", "1=2"},
    };
    // Every case must exit with 2, put "rmsctl: " on stderr and print nothing. This includes cases
    // where a valid pair comes before the bad one, such as "1=5" followed by "2=x".
    for (const auto& vecArgs : vecCases) {
        std::string strCase;
        for (const std::string& str : vecArgs) {
            strCase += "[" + str + "]";
        }
        rmstest::RunResult stResult = stCtl(vecArgs);
        EXPECT_EQ(stResult.iExit, 2) << strCase;
        EXPECT_NE(stResult.strErr.find("rmsctl: "), std::string::npos) << strCase;
        EXPECT_EQ(stResult.strOut, "") << strCase;
    }
    // Registers 1 and 2 still read 0, so no command in the cases above wrote even its valid pairs.
    EXPECT_EQ(stCtl({"get", "1", "2", "16"}).strOut, "1=0\n2=0\n16=0\n");
}

TEST_F(RmsServiceTest, UnreachableServiceReported)
{
    // The two paths cover a file that does not exist and a path that exists but is a directory.
    // For both, get and set must exit 1 and name the path in the message.
    for (const std::string& strSocket : {m_oDir.sFile("absent.sock"), m_oDir.sPath()}) {
        for (const std::vector<std::string>& vecArgs :
             {std::vector<std::string>{"get", "1"}, std::vector<std::string>{"set", "1=1"}}) {
            rmstest::RunResult stResult = rmstest::stRmsctl(m_oDir, strSocket, vecArgs);
            EXPECT_EQ(stResult.iExit, 1) << strSocket;
            EXPECT_NE(stResult.strErr.find("cannot reach the register service at " + strSocket), std::string::npos)
                << stResult.strErr;
        }
    }
}

TEST_F(RmsServiceTest, MalformedClientsDroppedServiceGoesOn)
{
    ASSERT_TRUE(bStartService());
    const uint16_t usAddr = 5;
    struct Case {
        const char* pcName;
        std::vector<uint8_t> vecBytes;
    } aCases[] = {
        {"empty body", vecU32(0)},
        {"oversized length", vecU32(0xFFFFFFFFu)},
        {"just over the limit", vecU32(kMaxBodySize + 1)},
        {"unknown type", vecFrame({0x7F})},
        {"reply type sent as request", vecFrame({ERmsOk})},
        {"read count beyond body", vecFrame(vecJoin({{ERmsRead}, vecU32(3), {1, 0}}))},
        {"read count beyond register space", vecFrame(vecJoin({{ERmsRead}, vecU32(0xFFFFFFF0u)}))},
        {"read missing count", vecFrame({ERmsRead, 1})},
        {"write with odd tail", vecFrame(vecJoin({{ERmsWrite}, vecU32(1), {1, 0, 2, 0, 9}}))},
        {"watch with bad flag", vecFrame(vecJoin({{ERmsWatch}, vecU32(1), {1, 0, 0, 0, 7}}))},
        {"subscribe for zero registers", vecFrame(vecJoin({{ERmsSubscribe}, vecU32(0), vecU32(100)}))},
        {"subscribe too short", vecFrame(vecJoin({{ERmsSubscribe}, vecU32(1)}))},
        {"request during a subscription wait",
         vecJoin({vecWatchRequest({{usAddr, 0, true}}), vecSubscribeRequest(1, 60000), vecReadRequest(&usAddr, 1)})},
    };
    // Each case uses a fresh connection. The service must close that connection within 5000 ms and
    // keep running for the next case.
    for (const Case& c : aCases) {
        int iFd = iRawConnect(sSocket());
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(send(iFd, c.vecBytes.data(), c.vecBytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.vecBytes.size()));
        EXPECT_TRUE(bClosedByPeer(iFd, 5000)) << c.pcName;
        close(iFd);
        EXPECT_TRUE(m_oService.bRunning()) << c.pcName;
    }
    // A client that leaves in the middle of a frame is simply gone.
    int iFd = iRawConnect(sSocket());
    std::vector<uint8_t> vecPart = vecReadRequest(&usAddr, 1);
    // Only 6 bytes of the read frame are sent before the close. The set and get that follow show
    // the service still serves, and the log checks show that three different drop reasons were
    // recorded.
    ASSERT_EQ(send(iFd, vecPart.data(), 6, MSG_NOSIGNAL), 6);
    close(iFd);

    EXPECT_EQ(stCtl({"set", "5=55"}).iExit, 0);
    EXPECT_EQ(stCtl({"get", "5"}).strOut, "5=55\n");
    EXPECT_NE(sServiceLog().find("dropped: malformed request"), std::string::npos) << sServiceLog();
    EXPECT_NE(sServiceLog().find("dropped: invalid frame length"), std::string::npos);
    EXPECT_NE(sServiceLog().find("dropped: request sent during a subscription wait"), std::string::npos);
    EXPECT_TRUE(m_oService.bStop());
}

// A client that sends large requests and never reads the replies stalls
// only itself.
TEST_F(RmsServiceTest, ClientThatNeverReadsBlocksNobody)
{
    ASSERT_TRUE(bStartService());
    int iSlow = iRawConnect(sSocket());
    ASSERT_GE(iSlow, 0);
    // A read of every register makes each reply as large as it can be. Sending up to 64 such
    // requests without blocking, until a send is short or fails, fills the socket buffers in both
    // directions.
    std::vector<uint16_t> vecAll(kRegisterCount);
    for (uint32_t i = 0; i < kRegisterCount; ++i) {
        vecAll[i] = static_cast<uint16_t>(i);
    }
    std::vector<uint8_t> vecRequest = vecReadRequest(vecAll.data(), vecAll.size());
    // Fill both directions of the slow connection until its sends would block.
    size_t uSentTotal = 0;
    for (int i = 0; i < 64; ++i) {
        ssize_t iSent = send(iSlow, vecRequest.data(), vecRequest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (iSent <= 0) {
            break;
        }
        uSentTotal += static_cast<size_t>(iSent);
        if (static_cast<size_t>(iSent) < vecRequest.size()) {
            break;
        }
    }
    // The slow client must have got more than one whole request in.
    EXPECT_GT(uSentTotal, vecRequest.size());

    EXPECT_EQ(stCtl({"set", "9=99"}).iExit, 0);
    EXPECT_EQ(stCtl({"get", "9"}).strOut, "9=99\n");

    // A subscriber on another connection is still served promptly.
    CRmsConnection oWatcher;
    std::string strError;
    ASSERT_TRUE(oWatcher.bConnect(sSocket(), strError));
    std::vector<uint8_t> vecReply;
    // The watcher reports 9 as 99, which is the current value, so nothing is pending. Only the
    // rmsctl write of 100 in the thread can wake the subscription.
    ASSERT_TRUE(oWatcher.bRoundTrip(vecWatchRequest({{9, 99, true}}), vecReply, llNowMs() + 5000));
    rmstest::JoiningThread oWriter([&] { rmstest::stRmsctl(m_oDir, sSocket(), {"set", "9=100"}); });
    std::vector<_SRmsRegPair> vecPairs;
    // The 25000 deadline is above the subscription's 20000 wait, so a timeout reply still arrives
    // before the round trip gives up and fails the parse instead.
    ASSERT_TRUE(oWatcher.bRoundTrip(vecSubscribeRequest(4, 20000), vecReply, llNowMs() + 25000));
    oWriter.vJoin();
    ASSERT_TRUE(bParseDeliveryReply(vecReply.data(), vecReply.size(), vecPairs));
    ASSERT_EQ(vecPairs.size(), 1u);
    EXPECT_EQ(vecPairs[0].usAddr, 9);
    EXPECT_EQ(vecPairs[0].usValue, 100);
    close(iSlow);
    EXPECT_TRUE(m_oService.bStop());
}

// Many connections wait at once; one write reaches every one of them, each
// with exactly its watched registers, all values of the write together.
TEST_F(RmsServiceTest, OneWriteReachesEveryWaitingClient)
{
    ASSERT_TRUE(bStartService());
    const int kClients = 24;
    std::vector<std::unique_ptr<CRmsConnection>> vecConns;
    std::vector<uint8_t> vecReply;
    for (int i = 0; i < kClients; ++i) {
        vecConns.push_back(std::make_unique<CRmsConnection>());
        std::string strError;
        ASSERT_TRUE(vecConns.back()->bConnect(sSocket(), strError));
        // Client i watches 1000+i and the shared registers 1, 2, 3.
        std::vector<_SRmsWatchEntry> vecWatch = {{1, 0, true}, {2, 0, true}, {3, 0, true},
                                                 {static_cast<uint16_t>(1000 + i), 0, true}};
        ASSERT_TRUE(vecConns.back()->bRoundTrip(vecWatchRequest(vecWatch), vecReply, llNowMs() + 5000));
        ASSERT_TRUE(bParseOkReply(vecReply.data(), vecReply.size()));
        // The subscription is sent without waiting for its reply, so all 24 clients wait at the
        // same time before the write.
        ASSERT_TRUE(vecConns.back()->bSend(vecSubscribeRequest(10, 30000), llNowMs() + 5000));
    }
    // A single rmsctl command writes the shared registers 1, 2 and 3, the unwatched register 500,
    // and 1000+i for each even i.
    std::vector<std::string> vecArgs = {"set", "1=11", "2=22", "3=33", "500=5"};
    for (int i = 0; i < kClients; i += 2) {
        vecArgs.push_back(std::to_string(1000 + i) + "=" + std::to_string(i + 1));
    }
    ASSERT_EQ(stCtl(vecArgs).iExit, 0);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(vecConns[i]->bReceive(vecReply, llNowMs() + 25000)) << i;
        std::vector<_SRmsRegPair> vecPairs;
        ASSERT_TRUE(bParseDeliveryReply(vecReply.data(), vecReply.size(), vecPairs));
        std::map<uint16_t, uint16_t> mapGot;
        for (const _SRmsRegPair& st : vecPairs) {
            mapGot[st.usAddr] = st.usValue;
        }
        std::map<uint16_t, uint16_t> mapWant = {{1, 11}, {2, 22}, {3, 33}};
        // Odd clients had no write to their own register and expect only the three shared ones.
        if (i % 2 == 0) {
            mapWant[static_cast<uint16_t>(1000 + i)] = static_cast<uint16_t>(i + 1);
        }
        EXPECT_EQ(mapGot, mapWant) << "client " << i;
        // The size check catches a register delivered twice, which the map alone would hide.
        EXPECT_EQ(vecPairs.size(), mapWant.size());
    }
    EXPECT_TRUE(m_oService.bStop());
}

}  // namespace
