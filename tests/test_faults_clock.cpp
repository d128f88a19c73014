// The daemon on a wall clock past the end of 32-bit time (a preloaded shim
// moves it; on a 32-bit target the daemon reads it through glibc's 64-bit
// entry points, libraries built for 32-bit time through the plain ones).
// It sends, keeps the send time in the store and dates the message by that
// clock. (Repeat intervals run on the monotonic clock, which the shim leaves
// alone.)
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

#include "test_faults_rig.h"

namespace amfault {
namespace {

// The daemon's local time: UTC+2 without daylight saving, so that the
// message shows local time, not UTC.
const char* const kZone = "TZ=ALM-2";
const int64_t kZoneOffset = 2 * 3600;

struct FarClockCase {
    const char* pcName;
    int64_t llTarget;  // the daemon's wall clock at its start, seconds since the epoch
};

void PrintTo(const FarClockCase& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

// The instant of a message's "YYYY/MM/DD HH:MM:SS" (local time as above),
// or -1 when the text is not one.
int64_t llMessageInstant(const std::string& strDateTime)
{
    struct tm stTime = {};
    if (sscanf(strDateTime.c_str(), "%d/%d/%d %d:%d:%d", &stTime.tm_year, &stTime.tm_mon, &stTime.tm_mday,
               &stTime.tm_hour, &stTime.tm_min, &stTime.tm_sec) != 6) {
        return -1;
    }
    stTime.tm_year -= 1900;
    stTime.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&stTime)) - kZoneOffset;
}

class FarWallClock : public FaultRig, public testing::WithParamInterface<FarClockCase> {};

TEST_P(FarWallClock, SendsStoresAndDates)
{
    static_assert(sizeof(time_t) == 8, "the test reads 64-bit seconds");
    const FarClockCase& stCase = GetParam();
    const std::string strPrefix = "AT+ALARMSMS 5550001 Hot at ";
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;1;2;Hot at {Date} {Time};5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    const int64_t llBefore = static_cast<int64_t>(ullNow());
    const int64_t llOffset = stCase.llTarget - llBefore;
    std::vector<std::string> vecEnv = amtest::vecPreloadEnv(AM_WALLCLOCK_STEP_LIB);
    vecEnv.insert(vecEnv.end(), {"WALLCLOCK_OFFSET_SECONDS=" + std::to_string(llOffset), kZone});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon(vecEnv));

    // The first send: dated by the far clock and stored with its 64-bit time.
    ASSERT_TRUE(bWaitStore([](const std::vector<StoreRecord>& v) { return v.size() == 1 && v[0].uiSentTimes == 1; }))
        << sLog();
    const int64_t llAfter = static_cast<int64_t>(ullNow());
    std::vector<std::string> vecSent = this->vecSent();
    ASSERT_EQ(vecSent.size(), 1u) << "repeated before the interval";
    ASSERT_EQ(vecSent[0].compare(0, strPrefix.size(), strPrefix), 0) << vecSent[0];
    const int64_t llFirst = llMessageInstant(vecSent[0].substr(strPrefix.size()));
    EXPECT_GE(llFirst, llBefore + llOffset) << vecSent[0];
    EXPECT_LE(llFirst, llAfter + llOffset) << vecSent[0];
    const uint64_t ullStored = vecStore()[0].ullLastSendTime;
    EXPECT_GE(static_cast<int64_t>(ullStored), llFirst);
    EXPECT_LE(static_cast<int64_t>(ullStored), llAfter + llOffset);

    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
}

INSTANTIATE_TEST_SUITE_P(Faults, FarWallClock,
                         testing::Values(
                             // past the signed 32-bit end (2038-01-19)
                             FarClockCase{"Year2039", 2191744800LL},  // 2039-06-15 10:00:00 UTC
                             // past the unsigned 32-bit end (2106-02-07)
                             FarClockCase{"Year2106", 4296880800LL}),  // 2106-03-01 10:00:00 UTC
                         [](const testing::TestParamInfo<FarClockCase>& oInfo) { return oInfo.param.pcName; });

}  // namespace
}  // namespace amfault
