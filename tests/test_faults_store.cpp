// The trigger store under faults: a segment full of garbage, segments of
// the wrong size under the key, and the daemon killed with SIGKILL and
// started again.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "test_faults_rig.h"

namespace amfault {
namespace {

const size_t kSegmentSize = 43204;
const char* const kHot = "Hot;1;t;{$1}>50;0;2;Hot;5550001;0";
// Repeats only after a minute: within a test every send is a change.
const char* const kDoor = "Door;1;t;{$2};1;2;Door {$2};5550002;0";

std::vector<unsigned char> vecGarbage(size_t uSize, unsigned int uiSeed)
{
    std::mt19937 oRandom(uiSeed);
    std::vector<unsigned char> vecBytes(uSize);
    for (unsigned char& uc : vecBytes) {
        uc = static_cast<unsigned char>(oRandom());
    }
    return vecBytes;
}

class CorruptStore : public FaultRig, public testing::WithParamInterface<uint32_t> {};

// Random bytes everywhere, a header that says GetParam() records, one
// record that is the history of the configured "Hot" (slot 5) and one for
// "Door" whose condition field has no terminator (slot 2).
TEST_P(CorruptStore, LoadsWhatIsValidAndRewrites)
{
    std::vector<unsigned char> vecImage = vecGarbage(kSegmentSize, GetParam());
    vPutCount(vecImage, GetParam());
    vPutRecord(vecImage, 5, "Hot", "{$1}>50", 1700000000, 1);
    vPutRecord(vecImage, 2, "Door", "{$2}", 1700000000, 2);
    memset(vecImage.data() + 4 + 216 * 2 + 96 + 4, 'x', 96);
    ASSERT_NO_FATAL_FAILURE(vCreateSegment(kSegmentSize, vecImage));

    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({kHot, kDoor});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    uint64_t ullBefore = ullNow();
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    // Hot comes back with one of its two sends used: one more. Door starts
    // from zero: two changes, two sends.
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"2=2"}));
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    vObserveFewWaits();  // Hot repeats no more
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot", "AT+ALARMSMS 5550002 Door 1",
                                                   "AT+ALARMSMS 5550002 Door 2"}));
    EXPECT_NE(sLog().find("Load Exist alarm trigger Hot : {$1}>50, 1\n"), std::string::npos) << sLog();

    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 2u);
    EXPECT_EQ(vecStore[0].strName, "Hot");
    EXPECT_EQ(vecStore[0].uiSentTimes, 2u);
    EXPECT_GE(vecStore[0].ullLastSendTime, ullBefore);
    EXPECT_EQ(vecStore[1].strName, "Door");
    EXPECT_EQ(vecStore[1].uiSentTimes, 2u);
    // Slots from 2 on are left as they were.
    std::vector<unsigned char> vecAfter = vecSegmentBytes();
    ASSERT_EQ(vecAfter.size(), kSegmentSize);
    size_t uFrom = 4 + 216 * 2;
    EXPECT_TRUE(std::equal(vecAfter.begin() + uFrom, vecAfter.end(), vecImage.begin() + uFrom));
}

INSTANTIATE_TEST_SUITE_P(Faults, CorruptStore, testing::Values(0xFFFFFFFFu, 200u, 7u));

class WrongSizeStore : public FaultRig, public testing::WithParamInterface<size_t> {};

// A segment of another size under the key, smaller or larger: the daemon
// names it in one error line (key, its size, the store's) at each start,
// runs without a store and leaves its bytes as they are. Without a store the
// event starts from zero after a restart and is sent again, which the line
// tells the operator.
TEST_P(WrongSizeStore, DaemonWorksAndLeavesForeignBytes)
{
    const size_t uSize = GetParam();
    std::vector<unsigned char> vecImage(uSize, 0xA5);
    vPutCount(vecImage, 0);
    ASSERT_NO_FATAL_FAILURE(vCreateSegment(uSize, vecImage));
    char szLine[128];
    snprintf(szLine, sizeof(szLine), "alarm trigger share memory 0x%08x has %zu bytes, not the %zu of the store",
             static_cast<unsigned int>(m_iShmKey), uSize, kSegmentSize);

    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;0;1;Hot;5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    for (size_t uStart = 1; uStart <= 2; ++uStart) {
        SCOPED_TRACE(uStart);
        ASSERT_NO_FATAL_FAILURE(vStartDaemon());
        ASSERT_TRUE(bWaitSent(uStart)) << sLog();
        ASSERT_NO_FATAL_FAILURE(vStopDaemon());
        const std::string strLog = sLog();
        EXPECT_EQ(amtest::uCount(strLog, "[EError]"), 1u) << strLog;
        EXPECT_EQ(amtest::uCount(strLog, szLine), 1u) << strLog;
        EXPECT_EQ(strLog.find("Load Exist Alarm Share memory"), std::string::npos);
    }
    EXPECT_EQ(vecSent().size(), 2u);
    EXPECT_EQ(vecSegmentBytes(), vecImage);
}

INSTANTIATE_TEST_SUITE_P(Faults, WrongSizeStore, testing::Values(size_t(1000), size_t(50000)),
                         [](const testing::TestParamInfo<size_t>& oInfo) {
                             return oInfo.param < 43204 ? std::string("Smaller") : std::string("Larger");
                         });

class CrashStore : public FaultRig {};

TEST_F(CrashStore, KillNineThenRestartKeepsCountsAndTimes)
{
    // Hot repeats only after a minute, so every send below is a new episode.
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;1;2;Hot;5550001;0", kDoor});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"2=2"}));
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    ASSERT_TRUE(bWaitLog("alarm event(Door) has sent times(2/2)")) << sLog();
    std::vector<StoreRecord> vecBefore = vecStore();
    ASSERT_EQ(vecBefore.size(), 2u);
    EXPECT_EQ(vecBefore[0].uiSentTimes, 1u);
    EXPECT_EQ(vecBefore[1].uiSentTimes, 2u);
    EXPECT_NE(vecBefore[0].ullLastSendTime, 0u);
    EXPECT_NE(vecBefore[1].ullLastSendTime, 0u);

    ASSERT_TRUE(m_poDaemon->bSignal(SIGKILL));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(10000, iStatus));
    ASSERT_TRUE(WIFSIGNALED(iStatus));
    // Hot is false when the daemon comes back, with its register at 0, so
    // the first read does not evaluate it and its restored count stands.
    ASSERT_NO_FATAL_FAILURE(vSet({"1=0"}));

    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitLog("Load Exist alarm trigger Door : {$2}, 2")) << sLog();
    ASSERT_TRUE(bWaitLog("Load Exist alarm trigger Hot : {$1}>50, 1")) << sLog();
    // Rewritten at set-up with exactly the histories it had.
    std::vector<StoreRecord> vecAfter = vecStore();
    ASSERT_EQ(vecAfter.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(vecAfter[i].strName, vecBefore[i].strName);
        EXPECT_EQ(vecAfter[i].uiSentTimes, vecBefore[i].uiSentTimes);
        EXPECT_EQ(vecAfter[i].ullLastSendTime, vecBefore[i].ullLastSendTime);
    }
    // Door used both its sends before the crash: a change sends nothing.
    // No daemon saw Hot end, so its next true goes on with the restored
    // episode: its second send of two.
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"2=3"}));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=70"}));
    ASSERT_TRUE(bWaitSent(4)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"2=4"}));  // Door still sends nothing; Hot's change is handled
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"2=5"}));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot", "AT+ALARMSMS 5550002 Door 1",
                                                   "AT+ALARMSMS 5550002 Door 2", "AT+ALARMSMS 5550001 Hot"}));
    std::vector<StoreRecord> vecEnd = vecStore();
    ASSERT_EQ(vecEnd.size(), 2u);
    EXPECT_EQ(vecEnd[0].uiSentTimes, 2u);
    EXPECT_GE(vecEnd[0].ullLastSendTime, vecBefore[0].ullLastSendTime);
    EXPECT_EQ(vecEnd[1].uiSentTimes, 2u);
    EXPECT_EQ(vecEnd[1].ullLastSendTime, vecBefore[1].ullLastSendTime);
}

// An episode that ends is ended in the store too: after a restart the next
// true starts a new episode (its registers read 0 at start, so nothing
// evaluates it before), instead of finding the old one's spent limit.
TEST_F(CrashStore, EndedEpisodeStaysEndedAcrossRestart)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Tank;1;t;{$1}>50;0;2;Tank {$1};5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(2)) << sLog();  // the change pass, then the repeat: the limit
    ASSERT_TRUE(bWaitLog("alarm event(Tank) has sent times(2/2)")) << sLog();
    const uint64_t ullLastSend = vecStore().at(0).ullLastSendTime;
    ASSERT_NO_FATAL_FAILURE(vSet({"1=0"}));
    ASSERT_TRUE(bWaitStore([](const std::vector<StoreRecord>& vecRecords) {
        return vecRecords.size() == 1 && vecRecords[0].uiSentTimes == 0;
    })) << sLog();
    EXPECT_EQ(vecStore().at(0).ullLastSendTime, ullLastSend);  // the last send time stays
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=70"}));
    ASSERT_TRUE(bWaitSent(4)) << sLog();
    ASSERT_TRUE(bWaitLog("alarm event(Tank) has sent times(2/2)")) << sLog();  // this run's log
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Tank 60", "AT+ALARMSMS 5550001 Tank 60",
                                                   "AT+ALARMSMS 5550001 Tank 70", "AT+ALARMSMS 5550001 Tank 70"}));
}

}  // namespace
}  // namespace amfault
