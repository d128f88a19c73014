// Standard streams that are closed or whose reader is gone: the daemon and
// the register service still talk over their socket only, the daemon keeps
// sending and ends cleanly.
#include <signal.h>
#include <sys/wait.h>

#include <ostream>

#include "test_faults_rig.h"

namespace amfault {
namespace {

using S = amtest::ChildProcess;

struct StreamCase {
    const char* pcName;
    std::vector<S::EStream> vecStreams;  // for descriptors 0, 1 and 2
};

void PrintTo(const StreamCase& oCase, std::ostream* poOut)
{
    *poOut << oCase.pcName;
}

class StreamFault : public FaultRig, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamFault, DaemonAndServiceCarryOn)
{
    m_vecStreams = GetParam().vecStreams;  // both processes run with them
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;0;1;Hot {$1};5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));  // true at start: sent by the first read
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({}, false));
    ASSERT_TRUE(bWaitSent(1));
    // The store counts the send once the sender has returned; only then can
    // a count back at 0 show that the episode has ended.
    ASSERT_TRUE(bWaitStore([](const std::vector<StoreRecord>& vecStore) {
        return vecStore.size() == 1 && vecStore[0].uiSentTimes == 1;
    }));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=0"}));
    // The daemon's log may be gone: the store shows when it has seen the
    // episode end (a later value alone would keep the episode going).
    ASSERT_TRUE(bWaitStore([](const std::vector<StoreRecord>& vecStore) {
        return vecStore.size() == 1 && vecStore[0].uiSentTimes == 0;
    }));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=70"}));  // a new episode, delivered by a subscription
    ASSERT_TRUE(bWaitSent(2)) << sLog() << "\n--- register service:\n" << amtest::sReadFile(m_oDir.sFile("rmsd.err"));
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(30000, iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot 60", "AT+ALARMSMS 5550001 Hot 70"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamFault,
                         testing::Values(StreamCase{"AllClosed", {S::EClosed, S::EClosed, S::EClosed}},
                                         StreamCase{"ErrorClosed", {S::ECaptured, S::ECaptured, S::EClosed}},
                                         StreamCase{"OutputReaderGone", {S::ECaptured, S::EBrokenPipe, S::ECaptured}}),
                         [](const testing::TestParamInfo<StreamCase>& oInfo) { return std::string(oInfo.param.pcName); });

}  // namespace
}  // namespace amfault
