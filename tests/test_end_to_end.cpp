// The whole job on the host platform: the register service, its CLI, the
// daemon and a recording sender, all on private paths.
#include <algorithm>
#include <string>
#include <vector>

#include "test_faults_rig.h"

namespace {

class EndToEnd : public amfault::FaultRig {};

TEST_F(EndToEnd, CompoundAndChangeAlarms)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    // Hot's interval is long enough that only changes send it here.
    vWriteConfig({"Hot;1;temperature;{$1}>50;60;2;Hot {$1};5550001;0",
                  "Door;1;door contact;{$2};0;0;Door {$2};5550002;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60", "2=1"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    // Already true at start: sent in the first cycle; the change alarm is not.
    ASSERT_TRUE(bWaitSent(1));
    ASSERT_NO_FATAL_FAILURE(vSet({"2=0"}));
    ASSERT_TRUE(bWaitSent(2));
    ASSERT_NO_FATAL_FAILURE(vSet({"2=5"}));
    ASSERT_TRUE(bWaitSent(3));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=70"}));  // still true, second of two sends
    ASSERT_TRUE(bWaitSent(4));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=80"}));  // limit reached: nothing
    ASSERT_NO_FATAL_FAILURE(vSet({"2=7"}));
    ASSERT_TRUE(bWaitSent(5));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=10", "2=8"}));  // false: the episode ends
    ASSERT_TRUE(bWaitSent(6));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=55"}));
    ASSERT_TRUE(bWaitSent(7));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{
                             "AT+ALARMSMS 5550001 Hot 60", "AT+ALARMSMS 5550002 Door 0", "AT+ALARMSMS 5550002 Door 5",
                             "AT+ALARMSMS 5550001 Hot 70", "AT+ALARMSMS 5550002 Door 7", "AT+ALARMSMS 5550002 Door 8",
                             "AT+ALARMSMS 5550001 Hot 55"}));
}

TEST_F(EndToEnd, RepeatsFollowLimitAndInterval)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    // Tick repeats as Hot does, three times longer, and comes after it in
    // each pass: its sixth send marks three passes after Hot's last.
    vWriteConfig({"Hot;1;t;{$1}>50;0;3;Hot;5550001;0", "Cold;1;t;{$1}<10;1;3;Cold;5550002;0",
                  "Tick;1;t;{$1}>50;0;6;Tick;5550009;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    // Interval 0: the second and third sends come with the next waits that
    // run out; then the limit of 3 holds over the waits that follow.
    ASSERT_TRUE(bWaitSentLine("AT+ALARMSMS 5550009 Tick", 6)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    std::vector<std::string> vecSent = this->vecSent();
    EXPECT_EQ(std::count(vecSent.begin(), vecSent.end(), "AT+ALARMSMS 5550009 Tick"), 6);
    vecSent.erase(std::remove(vecSent.begin(), vecSent.end(), "AT+ALARMSMS 5550009 Tick"), vecSent.end());
    EXPECT_EQ(vecSent, (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot", "AT+ALARMSMS 5550001 Hot",
                                                 "AT+ALARMSMS 5550001 Hot"}));
}

TEST_F(EndToEnd, RestartContinuesFromTriggerStore)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;60;2;Hot;5550001;0", "Door;1;t;{$2};60;1;Door;5550002;0"});
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(1));
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitSent(2));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    // Restored Hot count 1 of 2: true again at start, one more send. Door has
    // used its single send, also after the restart.
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitSent(3));
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"2=2"}));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    std::string strErr = amtest::sReadFile(sErr());
    EXPECT_NE(strErr.find("Alarm Share memory exist\n"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("Load Exist alarm trigger Hot : {$1}>50, 1\n"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("Load Exist alarm trigger Door : {$2}, 1\n"), std::string::npos) << strErr;

    ASSERT_NO_FATAL_FAILURE(vStartDaemon());  // Hot has used both sends now: its first cycle sends nothing
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS 5550001 Hot", "AT+ALARMSMS 5550002 Door",
                                                   "AT+ALARMSMS 5550001 Hot"}));
}

TEST_F(EndToEnd, ServiceDownAtStartComingUpLater)
{
    vWriteConfig({"Hot;1;t;{$1}>50;1;1;Hot {$1};5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitLog("register service unreachable: ")) << sLog();
    EXPECT_TRUE(m_poDaemon->bRunning());
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=99"}));
    ASSERT_TRUE(bWaitSent(1, 15000)) << amtest::sReadFile(sErr());
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550001 Hot 99"});
}

TEST_F(EndToEnd, StopDuringSubscriptionWait)
{
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;1;1;Hot;5550001;0"});
    // The worker's first read is done: it now waits for changes.
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"RMS_WAIT_MS=500"}));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_TRUE(vecSent().empty());
}

}  // namespace
