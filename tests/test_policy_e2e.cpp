// All policies on the real processes: register service, daemon, a recording
// SMS sender that stamps each run with the time, and a recording mail
// program. The daemon's local time zone is set so that its quiet hours end a
// few seconds after the start.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "test_faults_rig.h"

namespace amfault {
namespace {

// A POSIX time zone in which local time is now + llAheadSeconds (mod a day).
std::string strZoneAhead(long long llAheadSeconds)
{
    long long llOffset = -(llAheadSeconds % 86400);  // local = UTC - offset
    if (llOffset < -43200) {
        llOffset += 86400;
    }
    char acZone[48];
    long long llAbs = llOffset < 0 ? -llOffset : llOffset;
    snprintf(acZone, sizeof(acZone), "AMT%s%lld:%02lld:%02lld", llOffset < 0 ? "-" : "+", llAbs / 3600,
             (llAbs / 60) % 60, llAbs % 60);
    return acZone;
}

struct StampedSend {
    double dTime;
    std::string strText;
};

class PolicyEndToEnd : public FaultRig {
protected:
    std::vector<StampedSend> vecStamped() const
    {
        std::vector<StampedSend> vecOut;
        for (const std::string& strLine : vecSent()) {
            size_t uBlank = strLine.find(' ');
            vecOut.push_back({atof(strLine.substr(0, uBlank).c_str()), strLine.substr(uBlank + 1)});
        }
        return vecOut;
    }
};

TEST_F(PolicyEndToEnd, EveryPolicyOnTheRealDaemon)
{
    const std::string strMailArgs = m_oDir.sFile("mail.args");
    const std::string strMailBody = m_oDir.sFile("mail.body");
    const std::string strMailer = m_oDir.sFile("sendmail");
    amtest::vWriteFile(strMailer, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + strMailArgs + "'\ncat >> '" +
                                      strMailBody + "'\n", 0755);
    vWriteSender("printf '%s %s\\n' \"$(date +%s.%N)\" \"$*\" >> '" + sSentLog() + "'");
    vWriteConfig({"Tank;1;tank;{$1}>850;0;2;Tank {$1};5550100;ops@example.com",
                  "Pump;1;pump;{$2}>0;0;1;Pump {$2};5550200;0"});
    std::string strConfig = amtest::sReadFile(sConfig());
    strConfig += "alarm1.hold=1\nalarm1.clear={$1}<800\nalarm1.recover=Tank ok {$1}\nalarm1.gap=1\n"
                 "alarm2.quiet=23:00-06:00\nalarm_email_sender=" + strMailer + "\n";
    amtest::vWriteFile(sConfig(), strConfig);

    // Local time of the daemon: 05:59:56 now, so its quiet hours end in 4 s.
    const time_t tStart = time(nullptr);
    const time_t tQuietEnd = tStart + 4;
    const long long llLocalNow = 5 * 3600 + 59 * 60 + 56;
    const long long llAhead = (llLocalNow - static_cast<long long>(tStart % 86400) + 86400) % 86400;
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"TZ=" + strZoneAhead(llAhead)}));
    ASSERT_TRUE(bWaitLog("alarm event(Tank) policies: hold 1 s, clear {$1}<800, recover set, gap 1 s, quiet -"))
        << sLog();
    ASSERT_TRUE(bWaitLog("alarm event(Pump) policies: hold 0 s, clear -, recover -, gap 0 s, quiet set")) << sLog();

    // Pump falls due inside the quiet hours; Tank is held for 1 s, changes
    // inside its gap, wobbles above its clear level and then ends.
    ASSERT_NO_FATAL_FAILURE(vSet({"2=5"}));
    struct timespec stSet;
    clock_gettime(CLOCK_REALTIME, &stSet);
    const double dSet = stSet.tv_sec + stSet.tv_nsec / 1e9;
    ASSERT_NO_FATAL_FAILURE(vSet({"1=900"}));
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSetAndWaitRead({"1=901"}));  // a true change inside the gap, read on its own
    ASSERT_NO_FATAL_FAILURE(vSet({"1=849"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"1=700"}));
    ASSERT_TRUE(bWaitSent(3)) << sLog();
    ASSERT_TRUE(bWaitSent(4)) << sLog();

    std::vector<StampedSend> vecTank;
    std::vector<StampedSend> vecPump;
    for (const StampedSend& stSend : vecStamped()) {
        (stSend.strText.find(" 5550200 ") != std::string::npos ? vecPump : vecTank).push_back(stSend);
    }
    ASSERT_EQ(vecTank.size(), 3u);
    EXPECT_EQ(vecTank[0].strText, "AT+ALARMSMS 5550100 Tank 900");
    EXPECT_GE(vecTank[0].dTime - dSet, 1.0);  // the hold
    EXPECT_EQ(vecTank[1].strText, "AT+ALARMSMS 5550100 Tank 849");  // the values when the gap ended
    EXPECT_GE(vecTank[1].dTime - vecTank[0].dTime, 1.0);
    EXPECT_EQ(vecTank[2].strText, "AT+ALARMSMS 5550100 Tank ok 700");  // one recovery
    EXPECT_GE(vecTank[2].dTime - vecTank[1].dTime, 1.0);
    // Pump fell due inside the quiet hours and went out at their end.
    ASSERT_LT(dSet, static_cast<double>(tQuietEnd)) << "the daemon took too long to start";
    ASSERT_EQ(vecPump.size(), 1u);
    EXPECT_EQ(vecPump[0].strText, "AT+ALARMSMS 5550200 Pump 5");
    EXPECT_GE(vecPump[0].dTime, static_cast<double>(tQuietEnd));
    EXPECT_EQ(amtest::uCount(sLog(), "alarm event(Tank) episode ended"), 1u) << sLog();

    // Each Tank send was mailed as well (the last mail may still be on its
    // way when the last SMS is out).
    ASSERT_TRUE(amtest::bWaitForText(strMailBody, "Tank ok 700\n", 20000)) << amtest::sReadFile(strMailBody);
    EXPECT_EQ(amtest::sReadFile(strMailArgs), "-t -i\n-t -i\n-t -i\n");
    const std::string strHead = "To: ops@example.com\nSubject: Tank\nContent-Type: text/plain; charset=UTF-8\n\n";
    EXPECT_EQ(amtest::sReadFile(strMailBody),
              strHead + "Tank 900\n" + strHead + "Tank 849\n" + strHead + "Tank ok 700\n");
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 2u);
    EXPECT_EQ(vecStore[0].uiSentTimes, 0u);  // the episode has ended
    EXPECT_EQ(vecStore[1].uiSentTimes, 1u);
}

}  // namespace
}  // namespace amfault
