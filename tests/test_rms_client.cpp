// The register service client library (rmsapi.h) against a real rmsd:
// reads, subscriptions that lose no change, time-outs, a service that is
// down or restarts.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>

#include "rmsapi.h"
#include "test_rms_fixture.h"

namespace {

using namespace velmora::rms;
using rmstest::llElapsedMs;
using Clock = std::chrono::steady_clock;

const int kFailure = 20014;

typedef std::map<uint16_t, uint16_t> RegMap;

class RmsClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("RMS_SOCKET", sSocket().c_str(), 1);
        unsetenv("RMS_WAIT_MS");
        ASSERT_TRUE(m_oService.bStart(m_oDir.sFile("rmsd.err")));
        std::string strError;
        ASSERT_TRUE(m_oWriter.bConnect(sSocket(), strError));
    }
    void TearDown() override
    {
        m_oWriter.vClose();
        if (m_oService.bRunning()) {
            EXPECT_TRUE(m_oService.bStop());
        }
    }
    std::string sSocket() const { return m_oDir.sFile("rms.sock"); }

    // Writes through a connection of the test's own.
    void vSet(const RegMap& mapValues)
    {
        std::vector<_SRmsRegPair> vecPairs;
        for (const auto& kv : mapValues) {
            vecPairs.push_back({kv.first, kv.second});
        }
        if (!m_oWriter.bIsOpen()) {
            std::string strError;
            ASSERT_TRUE(m_oWriter.bConnect(sSocket(), strError));
        }
        ASSERT_TRUE(rmstest::bWrite(m_oWriter, vecPairs));
    }

    static int iRead(std::vector<uint16_t> vecAddr, std::vector<uint16_t>& vecValues)
    {
        std::vector<unsigned char> vecBuf(2 * vecAddr.size(), 0xEE);
        int iRc = iGetValueWithReg(vecAddr.data(), static_cast<unsigned short>(vecAddr.size()), vecBuf.data(),
                                   static_cast<unsigned short>(vecAddr.size()));
        vecValues.assign(vecAddr.size(), 0);
        for (size_t i = 0; i < vecAddr.size(); ++i) {
            memcpy(&vecValues[i], &vecBuf[2 * i], 2);
        }
        return iRc;
    }

    // One cycle as the daemon runs it: create, subscribe, close. The
    // buffers hold the full list on entry; capacity defaults to its length.
    static int iCycle(const std::vector<uint16_t>& vecList, int iWaitMs, std::vector<_SRmsRegPair>& vecGot,
                      unsigned short usCapacity = 0)
    {
        std::vector<unsigned short> vecAddr(vecList.begin(), vecList.end());
        unsigned short usNum = static_cast<unsigned short>(vecList.size());
        unsigned short usMax = usCapacity != 0 ? usCapacity : usNum;
        vecAddr.resize(std::max<size_t>(vecAddr.size(), usMax));
        std::vector<unsigned char> vecValues(2 * vecAddr.size(), 0);
        int iHandle = iCreatSubHandleWithReg(vecAddr.data(), usNum);
        int iRc = iSubscribeWithReg(iHandle, vecAddr.data(), &usNum, vecValues.data(), &usMax, iWaitMs);
        vCloseSubHandle(iHandle);
        vecGot.clear();
        if (iRc == 0) {
            for (unsigned short i = 0; i < usNum; ++i) {
                uint16_t usValue = 0;
                memcpy(&usValue, &vecValues[2 * i], 2);
                vecGot.push_back({vecAddr[i], usValue});
            }
        }
        return iRc;
    }

    static RegMap mapOf(const std::vector<_SRmsRegPair>& vecPairs)
    {
        RegMap mapOut;
        for (const _SRmsRegPair& st : vecPairs) {
            mapOut[st.usAddr] = st.usValue;
        }
        return mapOut;
    }

    amtest::TempDir m_oDir;
    rmstest::RmsService m_oService{m_oDir.sFile("rms.sock")};
    CRmsConnection m_oWriter;
};

TEST_F(RmsClientTest, ReadGivesCurrentValuesInHostOrder)
{
    ASSERT_NO_FATAL_FAILURE(vSet({{10, 517}, {20, 65535}, {40001, 0x1234}}));
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead({40001, 10, 20, 30, 10}, vecValues), 0);
    EXPECT_EQ(vecValues, (std::vector<uint16_t>{0x1234, 517, 65535, 0, 517}));
    // Two bytes per register, as a native 16-bit integer.
    unsigned short usAddr = 40001;
    unsigned char aucBuf[2] = {0, 0};
    ASSERT_EQ(iGetValueWithReg(&usAddr, 1, aucBuf, 1), 0);
    uint16_t usNative = 0x1234;
    EXPECT_EQ(memcmp(aucBuf, &usNative, 2), 0);
}

TEST_F(RmsClientTest, ReadRejectsBadArguments)
{
    unsigned short ausAddr[2] = {1, 2};
    unsigned char aucBuf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(iGetValueWithReg(nullptr, 1, aucBuf, 1), kFailure);
    EXPECT_EQ(iGetValueWithReg(ausAddr, 1, nullptr, 1), kFailure);
    EXPECT_EQ(iGetValueWithReg(ausAddr, 0, aucBuf, 2), kFailure);
    EXPECT_EQ(iGetValueWithReg(ausAddr, 2, aucBuf, 1), kFailure);  // more than the buffer holds
    EXPECT_EQ(aucBuf[0], 0xEE);
    EXPECT_EQ(iCreatSubHandleWithReg(nullptr, 1), -1);
    EXPECT_EQ(iCreatSubHandleWithReg(ausAddr, 0), -1);
}

TEST_F(RmsClientTest, SubscriptionDeliversOnlyChangedRegisters)
{
    const std::vector<uint16_t> vecList = {10, 20, 30, 40};
    ASSERT_NO_FATAL_FAILURE(vSet({{10, 1}, {20, 2}, {30, 0}, {40, 0}}));
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    // Changes between the first read and the first subscription count.
    ASSERT_NO_FATAL_FAILURE(vSet({{20, 7}, {30, 0}, {99, 5}}));
    std::vector<_SRmsRegPair> vecGot;
    ASSERT_EQ(iCycle(vecList, 20000, vecGot), 0);
    EXPECT_EQ(mapOf(vecGot), (RegMap{{20, 7}}));
    EXPECT_EQ(vecGot.size(), 1u);

    // A change while the subscription waits wakes it. The service shows
    // nobody when a subscription starts waiting, so this pause stays: it
    // lets the change come during the wait (one that came first would be
    // delivered at once, and the check would still hold).
    rmstest::JoiningThread oLater([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_NO_FATAL_FAILURE(vSet({{40, 4}, {10, 11}}));
    });
    ASSERT_EQ(iCycle(vecList, 20000, vecGot), 0);
    oLater.vJoin();
    EXPECT_EQ(mapOf(vecGot), (RegMap{{10, 11}, {40, 4}}));
    EXPECT_EQ(vecGot.size(), 2u);
}

TEST_F(RmsClientTest, NothingChangedTimesOut)
{
    const std::vector<uint16_t> vecList = {10, 20};
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    ASSERT_NO_FATAL_FAILURE(vSet({{21, 1}}));  // not watched
    std::vector<_SRmsRegPair> vecGot;
    auto tStart = Clock::now();
    EXPECT_NE(iCycle(vecList, 300, vecGot), 0);
    EXPECT_GE(llElapsedMs(tStart), 250);
}

// The daemon closes its handle each cycle and may be busy for a long time
// before it creates the next one: nothing changed in between is lost, and
// it comes at once.
TEST_F(RmsClientTest, ChangesBetweenSubscriptionsAreDeliveredAtOnce)
{
    const std::vector<uint16_t> vecList = {1, 2, 3};
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    std::vector<_SRmsRegPair> vecGot;
    EXPECT_NE(iCycle(vecList, 50, vecGot), 0);

    // Busy period: many changes, some undone, no handle open.
    for (int i = 1; i <= 300; ++i) {
        ASSERT_NO_FATAL_FAILURE(vSet({{1, static_cast<uint16_t>(i)}, {2, static_cast<uint16_t>(i % 2)}}));
    }
    ASSERT_NO_FATAL_FAILURE(vSet({{3, 9}}));
    ASSERT_NO_FATAL_FAILURE(vSet({{3, 0}}));  // back to what was last seen
    auto tStart = Clock::now();
    ASSERT_EQ(iCycle(vecList, 60000, vecGot), 0);
    EXPECT_LT(llElapsedMs(tStart), 30000) << "the change waited for the wait limit";
    RegMap mapGot = mapOf(vecGot);
    EXPECT_EQ(mapGot[1], 300);
    EXPECT_EQ(mapGot.count(2) ? mapGot[2] : 0, 0);
    EXPECT_EQ(mapGot.count(3) ? mapGot[3] : 0, 0);
    EXPECT_EQ(vecGot.size(), mapGot.size()) << "a register delivered twice";

    // All delivered: the next cycle has nothing.
    EXPECT_NE(iCycle(vecList, 100, vecGot), 0);
}

TEST_F(RmsClientTest, DeliveryKeepsToCapacityRestFollows)
{
    const std::vector<uint16_t> vecList = {1, 2, 3, 4, 5};
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    ASSERT_NO_FATAL_FAILURE(vSet({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}));
    RegMap mapAll;
    std::vector<size_t> vecSizes;
    std::vector<_SRmsRegPair> vecGot;
    while (iCycle(vecList, 200, vecGot, 2) == 0) {
        vecSizes.push_back(vecGot.size());
        for (const _SRmsRegPair& st : vecGot) {
            EXPECT_EQ(mapAll.count(st.usAddr), 0u) << "delivered twice: " << st.usAddr;
            mapAll[st.usAddr] = st.usValue;
        }
        ASSERT_LT(vecSizes.size(), 10u);
    }
    EXPECT_EQ(vecSizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(mapAll, (RegMap{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}));
}

TEST_F(RmsClientTest, RepeatedAddressesInListDeliveredOnce)
{
    const std::vector<uint16_t> vecList = {7, 7, 8, 7};
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    ASSERT_NO_FATAL_FAILURE(vSet({{7, 70}, {8, 80}}));
    std::vector<_SRmsRegPair> vecGot;
    ASSERT_EQ(iCycle(vecList, 20000, vecGot), 0);
    EXPECT_EQ(mapOf(vecGot), (RegMap{{7, 70}, {8, 80}}));
    EXPECT_EQ(vecGot.size(), 2u);
}

TEST_F(RmsClientTest, ClosedOrUnknownHandleFailsAfterItsWait)
{
    unsigned short ausAddr[1] = {3};
    unsigned char aucValues[2] = {0, 0};
    unsigned short usNum = 1;
    unsigned short usMax = 1;
    int iHandle = iCreatSubHandleWithReg(ausAddr, 1);
    ASSERT_GT(iHandle, 0);
    vCloseSubHandle(iHandle);
    ASSERT_NO_FATAL_FAILURE(vSet({{3, 33}}));
    for (int iBad : {iHandle, -1, 123456}) {
        auto tStart = Clock::now();
        EXPECT_EQ(iSubscribeWithReg(iBad, ausAddr, &usNum, aucValues, &usMax, 100), kFailure) << iBad;
        EXPECT_GE(llElapsedMs(tStart), 75) << iBad;
    }
    // The change is still there for a valid handle.
    std::vector<_SRmsRegPair> vecGot;
    ASSERT_EQ(iCycle({3}, 20000, vecGot), 0);
    EXPECT_EQ(mapOf(vecGot), (RegMap{{3, 33}}));
}

// RMS_WAIT_MS is the worker's (its idle wait), not the client's: a
// subscription waits the caller's limit whatever the variable says.
TEST_F(RmsClientTest, WaitIsTheCallersLimitWhateverTheEnvironment)
{
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead({5}, vecValues), 0);
    setenv("RMS_WAIT_MS", "5", 1);
    std::vector<_SRmsRegPair> vecGot;
    auto tStart = Clock::now();
    EXPECT_NE(iCycle({5}, 300, vecGot), 0);
    int64_t llMs = llElapsedMs(tStart);
    unsetenv("RMS_WAIT_MS");
    EXPECT_GE(llMs, 250);
    EXPECT_LT(llMs, 60000);
}

TEST_F(RmsClientTest, ServiceDownEveryCallFailsSubscriptionStillWaits)
{
    const std::vector<uint16_t> vecList = {1, 2};
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    unsigned short ausAddr[2] = {1, 2};
    int iHandle = iCreatSubHandleWithReg(ausAddr, 2);
    ASSERT_GT(iHandle, 0);
    ASSERT_TRUE(m_oService.bStop());

    EXPECT_EQ(iRead(vecList, vecValues), kFailure);
    EXPECT_EQ(iCreatSubHandleWithReg(ausAddr, 2), -1);
    unsigned short usNum = 2;
    unsigned short usMax = 2;
    unsigned char aucValues[4];
    for (int iUse : {iHandle, -1}) {
        auto tStart = Clock::now();
        EXPECT_EQ(iSubscribeWithReg(iUse, ausAddr, &usNum, aucValues, &usMax, 250), kFailure);
        EXPECT_GE(llElapsedMs(tStart), 200) << "returned at once with the service down";
    }
    vCloseSubHandle(iHandle);
}

// The state letter of one of this process's threads ('R', 'S', ...), from
// /proc; '?' when it cannot be read.
char cThreadState(pid_t iTid)
{
    std::string strStat = amtest::sReadFile("/proc/self/task/" + std::to_string(iTid) + "/stat");
    size_t uEnd = strStat.rfind(')');
    return uEnd != std::string::npos && uEnd + 2 < strStat.size() ? strStat[uEnd + 2] : '?';
}

// An interrupt ends one subscription, the one under way or else the next,
// whatever it is waiting for; the changes it did not deliver come with the
// next subscription, and the one after that waits again.
TEST_F(RmsClientTest, InterruptEndsOneSubscriptionLosingNoChange)
{
    enum EWhen { EBeforeItStarts, EWhileItWaits, EWhileServiceDown };
    for (EWhen eWhen : {EBeforeItStarts, EWhileItWaits, EWhileServiceDown}) {
        SCOPED_TRACE(eWhen);
        const std::vector<uint16_t> vecList = {5, 6};
        std::vector<uint16_t> vecValues;
        ASSERT_EQ(iRead(vecList, vecValues), 0);
        std::vector<_SRmsRegPair> vecGot;
        if (eWhen == EBeforeItStarts) {
            vRmsInterrupt();
        }
        if (eWhen == EWhileServiceDown) {
            ASSERT_TRUE(m_oService.bStop());
        }
        std::atomic<pid_t> iTid{0};
        std::string strFailure;
        auto oCycle = std::async(std::launch::async, [&] {
            iTid = static_cast<pid_t>(syscall(SYS_gettid));
            int iRc = iCycle(vecList, 60000, vecGot);
            strFailure = pcRmsLastFailure();
            return iRc;
        });
        if (eWhen != EBeforeItStarts) {
            ASSERT_TRUE(amtest::bWaitUntil([&] { return iTid != 0 && cThreadState(iTid) == 'S'; }, 10000));
            vRmsInterrupt();
        }
        ASSERT_EQ(std::future_status::ready, oCycle.wait_for(std::chrono::seconds(30))) << "not interrupted";
        EXPECT_EQ(kFailure, oCycle.get());
        EXPECT_EQ("interrupted", strFailure);

        if (eWhen == EWhileServiceDown) {
            ASSERT_TRUE(m_oService.bStart(m_oDir.sFile("rmsd.err")));
            m_oWriter.vClose();
        }
        ASSERT_NO_FATAL_FAILURE(vSet({{5, static_cast<uint16_t>(100 + eWhen)}}));
        ASSERT_EQ(0, iCycle(vecList, 60000, vecGot));
        EXPECT_EQ(RegMap({{5, 100 + eWhen}}), mapOf(vecGot));
        EXPECT_NE(0, iCycle(vecList, 100, vecGot)) << "an interrupt was left over";
        EXPECT_EQ("", std::string(pcRmsLastFailure()));
    }
}

// The client comes back by itself after a restart of the service; values
// that the restart reset to 0 count as changes.
TEST_F(RmsClientTest, ReconnectsAfterServiceRestart)
{
    const std::vector<uint16_t> vecList = {1, 2};
    ASSERT_NO_FATAL_FAILURE(vSet({{1, 5}}));
    std::vector<uint16_t> vecValues;
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    ASSERT_EQ(vecValues[0], 5);
    const unsigned long long ullFirst = ullRmsServiceInstance();
    EXPECT_NE(ullFirst, 0u);
    std::vector<_SRmsRegPair> vecGot;
    EXPECT_NE(iCycle(vecList, 50, vecGot), 0);

    // The restarted service holds 0 for register 1, which nobody has set
    // since: that is no change, and a read gives the value last seen. The
    // write of register 2 is delivered alone.
    ASSERT_TRUE(m_oService.bStop());
    m_oWriter.vClose();
    ASSERT_TRUE(m_oService.bStart(m_oDir.sFile("rmsd2.err")));
    ASSERT_NO_FATAL_FAILURE(vSet({{2, 9}}));
    ASSERT_EQ(iCycle(vecList, 20000, vecGot), 0);
    EXPECT_EQ(mapOf(vecGot), (RegMap{{2, 9}}));
    const unsigned long long ullSecond = ullRmsServiceInstance();
    EXPECT_NE(ullSecond, 0u);
    EXPECT_NE(ullSecond, ullFirst);
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    EXPECT_EQ(vecValues, (std::vector<uint16_t>{5, 9}));
    // Set again, it is delivered, whatever its value: the service cannot
    // know what the client saw before it.
    ASSERT_NO_FATAL_FAILURE(vSet({{1, 5}}));
    ASSERT_EQ(iCycle(vecList, 20000, vecGot), 0);
    EXPECT_EQ(mapOf(vecGot), (RegMap{{1, 5}}));

    // A subscription that is waiting when the service goes away picks up
    // the new one within its wait.
    unsigned short ausAddr[2] = {1, 2};
    int iHandle = iCreatSubHandleWithReg(ausAddr, 2);
    ASSERT_GT(iHandle, 0);
    int iRc = -1;
    unsigned short usNum = 2;
    unsigned short usMax = 2;
    unsigned char aucValues[4] = {0, 0, 0, 0};
    rmstest::JoiningThread oWaiter(
        [&] { iRc = iSubscribeWithReg(iHandle, ausAddr, &usNum, aucValues, &usMax, 30000); });
    // These two pauses stay: nothing outside shows that the subscription
    // waits (the service logs no subscription) nor that the client has met
    // the closed connection and waits to reconnect (it logs nothing). They
    // let the stop come during the wait and the new service after the loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(m_oService.bStop());
    m_oWriter.vClose();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_oService.bStart(m_oDir.sFile("rmsd3.err")));
    ASSERT_NO_FATAL_FAILURE(vSet({{2, 22}}));
    oWaiter.vJoin();
    vCloseSubHandle(iHandle);
    ASSERT_EQ(iRc, 0);
    ASSERT_EQ(usNum, 1);
    EXPECT_EQ(ausAddr[0], 2);
    uint16_t usValue = 0;
    memcpy(&usValue, aucValues, 2);
    EXPECT_EQ(usValue, 22);
    ASSERT_EQ(iRead(vecList, vecValues), 0);
    EXPECT_EQ(vecValues, (std::vector<uint16_t>{5, 22}));
}

}  // namespace
