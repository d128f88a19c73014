// Opt-in alarm policies on the fake clocks: hold time, clear condition,
// recovery message, minimum gap and quiet hours. Every time is exact: the
// fake monotonic clock of each sender run is checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AlarmPolicy.h"
#include "WorkerFixture.h"

using namespace velmora::alarm_manager;
using amtest::WorkerTest;
using fakerms::stDeliver;
using fakerms::stTimeout;

namespace {

typedef std::map<std::string, std::string> PolicyKeys;
typedef std::vector<std::pair<int64_t, std::string> > Sends;

const int64_t T0 = fakerms::kStartMonoMs;
const int64_t kDayStart = fakerms::kStartWallSeconds - fakerms::kStartWallSeconds % 86400;  // 00:00 UTC

class PolicyTest : public WorkerTest {
protected:
    void SetUp() override
    {
        WorkerTest::SetUp();
        const char* pcTz = getenv("TZ");
        m_strOldTz = pcTz ? pcTz : "";
        m_bHadTz = pcTz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void TearDown() override
    {
        if (m_bHadTz) {
            setenv("TZ", m_strOldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        WorkerTest::TearDown();
    }

    // Alarm 0 with its condition and the given policy keys (all must parse).
    _SExprInfo& stPolicyAlarm(const char* pcCondition, unsigned int uiInterval, unsigned int uiMaxRetry,
                              const PolicyKeys& mapKeys, const char* pcContent = "Level {$1}",
                              std::set<std::string> setPhones = {"5550100"})
    {
        _SExprInfo& stExpr = stAddAlarm(0, "Tank", pcCondition, uiInterval, uiMaxRetry, pcContent, setPhones);
        std::shared_ptr<SAlarmPolicy> poPolicy(new SAlarmPolicy);
        for (const auto& prKey : mapKeys) {
            std::string strReason;
            EXPECT_TRUE(bParsePolicyValue(prKey.first, prKey.second.c_str(), stExpr.m_vecExprToken.size() == 1,
                                          *poPolicy, strReason))
                << prKey.first << ": " << strReason;
        }
        if (poPolicy->bAny()) {
            m_poWorker->m_vAttachPolicy(0, poPolicy);
        }
        return stExpr;
    }

    void vNewWorker()
    {
        fakerms::vReset();
        unlink(m_strSentLog.c_str());
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
    }

    std::string m_strOldTz;
    bool m_bHadTz = false;
};

std::vector<int64_t> vecTimes(const Sends& vecSends)
{
    std::vector<int64_t> vecOut;
    for (const auto& prSend : vecSends) {
        vecOut.push_back(prSend.first);
    }
    return vecOut;
}

std::vector<std::string> vecTexts(const Sends& vecSends)
{
    std::vector<std::string> vecOut;
    for (const auto& prSend : vecSends) {
        vecOut.push_back(prSend.second);
    }
    return vecOut;
}

// Hold: the condition must stay true for the hold time; a false evaluation
// in between starts it again. The send comes exactly at the end of the hold,
// also when no register changes then (the wait is shortened to it).
TEST_F(PolicyTest, HoldSendsOnlyAfterAnUnbrokenTrueRun)
{
    struct Case {
        const char* pcName;
        std::vector<fakerms::Step> vecSteps;
        std::vector<int64_t> vecExpected;
    } aCases[] = {
        {"flap shorter than the hold", {stDeliver({{1, 9}}), stDeliver({{1, 1}}, 4000), stTimeout(), stTimeout()}, {}},
        {"true lasts", {stDeliver({{1, 9}}), stTimeout(), stTimeout()}, {T0 + 5000}},
        {"changes inside the hold keep it", {stDeliver({{1, 9}}), stDeliver({{1, 8}}, 2000), stTimeout(), stTimeout()},
         {T0 + 5000}},
        {"flap then a lasting true", {stDeliver({{1, 9}}), stDeliver({{1, 1}}, 3000), stDeliver({{1, 7}}, 1000),
                                      stTimeout(), stTimeout()},
         {T0 + 4000 + 5000}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        vNewWorker();
        stPolicyAlarm("{$1}>5", 0, 1, {{"hold", "5"}});
        vRun(c.vecSteps);
        EXPECT_EQ(vecTimes(fakerms::vecSends()), c.vecExpected);
        EXPECT_EQ(mapExpr()[0].m_uiSentTimes, c.vecExpected.size());
    }
}

// Clear: 850, 851, 849, 852 around a threshold of 850 with a clear below 800
// is one episode with one SMS; without the clear it is two. The episode ends
// at 790 only with the clear condition.
TEST_F(PolicyTest, ClearConditionMakesOneEpisodeOfAWobble)
{
    struct Case {
        const char* pcName;
        PolicyKeys mapKeys;
        std::vector<int64_t> vecExpected;
        unsigned int uiSentAfter;  // the count when the script is done
    } aCases[] = {
        {"no clear", {}, {T0 + 1000, T0 + 3000}, 0},
        {"clear below 800", {{"clear", "{$1}<800"}}, {T0 + 1000}, 0},
        {"clear on another register", {{"clear", "{$2}==1"}}, {T0 + 1000}, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        vNewWorker();
        _SExprInfo& stExpr = stPolicyAlarm("{$1}>850", 0, 1, c.mapKeys);
        if (c.mapKeys.count("clear") && c.mapKeys.at("clear") == "{$2}==1") {
            // The clear's register is watched for this alarm, and ends it.
            EXPECT_EQ(mapReg()[2].m_setExprIndex.count(0), 1u);
        }
        vRun({stDeliver({{1, 850}}), stDeliver({{1, 851}}, 1000), stDeliver({{1, 849}}, 1000),
              stDeliver({{1, 852}}, 1000), stDeliver({{1, 790}}, 1000)});
        EXPECT_EQ(vecTimes(fakerms::vecSends()), c.vecExpected);
        EXPECT_EQ(stExpr.m_uiSentTimes, c.uiSentAfter);
    }
    // With the clear on register 2, that register ending it:
    vNewWorker();
    _SExprInfo& stExpr = stPolicyAlarm("{$1}>850", 0, 1, {{"clear", "{$2}==1"}, {"recover", "over"}});
    vRun({stDeliver({{1, 851}}), stDeliver({{1, 700}}, 1000), stDeliver({{2, 1}}, 1000)});
    EXPECT_EQ(vecTexts(fakerms::vecSends()), (std::vector<std::string>{"AT+ALARMSMS 5550100 Level 851",
                                                                         "AT+ALARMSMS 5550100 over"}));
    EXPECT_EQ(vecTimes(fakerms::vecSends()), (std::vector<int64_t>{T0, T0 + 2000}));
    EXPECT_EQ(stExpr.m_uiSentTimes, 0u);
}

// A clear condition already true as an episode starts neither holds the
// episode back nor ends it at once: the first SMS goes out, and the next
// evaluation of the alarm (a change of a register of the condition or of
// the clear condition) ends it, with the recovery.
TEST_F(PolicyTest, ClearAlreadyTrueAsAnEpisodeStarts)
{
    struct Case {
        const char* pcName;
        fakerms::Step stNext;  // the change after the one that starts the episode
    } aCases[] = {
        {"the condition's register changes", stDeliver({{1, 852}}, 1000)},
        {"the clear's register changes", stDeliver({{2, 2}}, 1000)},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        vNewWorker();
        _SExprInfo& stExpr = stPolicyAlarm("{$1}>850", 0, 3, {{"clear", "{$2}>=1"}, {"recover", "over"}});
        vRun({stDeliver({{2, 1}}), stDeliver({{1, 851}}, 1000), c.stNext});
        EXPECT_EQ(vecTexts(fakerms::vecSends()), (std::vector<std::string>{"AT+ALARMSMS 5550100 Level 851",
                                                                             "AT+ALARMSMS 5550100 over"}));
        EXPECT_EQ(vecTimes(fakerms::vecSends()), (std::vector<int64_t>{T0 + 1000, T0 + 2000}));
        EXPECT_EQ(stExpr.m_uiSentTimes, 0u);
    }
}

// Recover: one message with the values at the end of an episode that sent,
// none for an episode that never sent (ended inside its hold).
TEST_F(PolicyTest, RecoveryOnlyAfterAnEpisodeThatSent)
{
    struct Case {
        const char* pcName;
        PolicyKeys mapKeys;
        std::vector<fakerms::Step> vecSteps;
        std::vector<std::string> vecExpected;
    } aCases[] = {
        {"episode that sent",
         {{"recover", "Tank ok at {$1}"}},
         {stDeliver({{1, 9}}), stDeliver({{1, 12}}, 1000), stDeliver({{1, 3}}, 1000), stTimeout()},
         {"AT+ALARMSMS 5550100 Level 9", "AT+ALARMSMS 5550100 Tank ok at 3"}},
        {"episode that never sent",
         {{"recover", "Tank ok at {$1}"}, {"hold", "10"}},
         {stDeliver({{1, 9}}), stDeliver({{1, 3}}, 1000), stTimeout(), stTimeout()},
         {}},
        {"two episodes, two recoveries",
         {{"recover", "ok"}},
         {stDeliver({{1, 9}}), stDeliver({{1, 3}}, 1000), stDeliver({{1, 9}}, 1000), stDeliver({{1, 2}}, 1000)},
         {"AT+ALARMSMS 5550100 Level 9", "AT+ALARMSMS 5550100 ok", "AT+ALARMSMS 5550100 Level 9",
          "AT+ALARMSMS 5550100 ok"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        vNewWorker();
        stPolicyAlarm("{$1}>5", 0, 1, c.mapKeys);
        testing::internal::CaptureStderr();
        vRun(c.vecSteps);
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vecTexts(fakerms::vecSends()), c.vecExpected);
        // The recovery is no send of the alarm: the count is not raised by it.
        EXPECT_EQ(amtest::uCount(strErr, "has sent times("), c.vecExpected.size() / 2) << strErr;
        EXPECT_EQ(amtest::uCount(strErr, "recovery message sent"), c.vecExpected.size() / 2) << strErr;
    }
}

// Gap: the second SMS of a change that comes 1 s after the first waits for
// the end of the 30 s gap, and the repeat after that too; nothing is lost.
TEST_F(PolicyTest, GapDelaysRepeatsToItsEnd)
{
    _SExprInfo& stExpr = stPolicyAlarm("{$1}>5", 0, 3, {{"gap", "30"}});
    std::vector<fakerms::Step> vecSteps = {stDeliver({{1, 6}}), stDeliver({{1, 7}}, 1000)};
    for (int i = 0; i < 8; ++i) {
        vecSteps.push_back(stTimeout());
    }
    vRun(vecSteps);
    EXPECT_EQ(vecTimes(fakerms::vecSends()), (std::vector<int64_t>{T0, T0 + 30000, T0 + 60000}));
    EXPECT_EQ(stExpr.m_uiSentTimes, 3u);
    // The waits were cut to the end of the gap, never longer than usual.
    for (int iWait : fakerms::vecWaitLimits()) {
        EXPECT_LE(iWait, SUBSCRIBE_WAIT_LIMIT);
        EXPECT_GE(iWait, 1);
    }
}

// A change alarm keeps its rule (every change), the gap only delays: three
// changes within the gap give one deferred SMS with the latest value.
TEST_F(PolicyTest, GapOnAChangeAlarmSendsTheLatestValueOnce)
{
    stPolicyAlarm("{$1}", 0, 0, {{"gap", "20"}}, "Door {$1}");
    vRun({stDeliver({{1, 1}}), stDeliver({{1, 2}}, 1000), stDeliver({{1, 3}}, 1000), stDeliver({{1, 4}}, 1000),
          stTimeout(), stTimeout(), stTimeout()});
    EXPECT_EQ(fakerms::vecSends(), (Sends{{T0, "AT+ALARMSMS 5550100 Door 1"}, {T0 + 20000, "AT+ALARMSMS 5550100 Door 4"}}));
}

// Quiet hours 23:00-06:00 cross midnight. What falls due inside goes out at
// 06:00 exactly, once per phone, with the values of then, if the episode is
// still on; nothing if it ended inside; at once outside the window.
TEST_F(PolicyTest, QuietHoursAcrossMidnight)
{
    struct Case {
        const char* pcName;
        int64_t llWallStart;  // local time of day when the script starts
        std::vector<fakerms::Step> vecSteps;
        Sends vecExpected;
    } aCases[] = {
        {"due at 05:59:30, sent at 06:00",
         5 * 3600 + 59 * 60 + 30,
         {stDeliver({{1, 9}}), stDeliver({{1, 12}}, 5000), stTimeout(), stTimeout(), stTimeout(), stTimeout()},
         {{T0 + 30000, "AT+ALARMSMS 5550100 Level 12"}, {T0 + 30000, "AT+ALARMSMS 5550111 Level 12"}}},
        {"ended inside the window",
         5 * 3600 + 59 * 60 + 30,
         {stDeliver({{1, 9}}), stDeliver({{1, 2}}, 5000), stTimeout(), stTimeout(), stTimeout(), stTimeout()},
         {}},
        {"due at 23:59:50, still quiet after midnight",
         23 * 3600 + 59 * 60 + 50,
         {stDeliver({{1, 9}}), stTimeout(), stTimeout(), stTimeout()},
         {}},
        {"outside the window",
         6 * 3600,
         {stDeliver({{1, 9}}), stTimeout()},
         {{T0, "AT+ALARMSMS 5550100 Level 9"}, {T0, "AT+ALARMSMS 5550111 Level 9"}}},
        {"just before the window",
         22 * 3600 + 59 * 60 + 59,
         {stDeliver({{1, 9}}), stTimeout()},
         {{T0, "AT+ALARMSMS 5550100 Level 9"}, {T0, "AT+ALARMSMS 5550111 Level 9"}}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        vNewWorker();
        fakerms::vStepWallSeconds(kDayStart + c.llWallStart);
        _SExprInfo& stExpr = stPolicyAlarm("{$1}>5", 0, 1, {{"quiet", "23:00-06:00"}}, "Level {$1}",
                                           {"5550100", "5550111"});
        vRun(c.vecSteps);
        EXPECT_EQ(fakerms::vecSends(), c.vecExpected);
        EXPECT_EQ(stExpr.m_uiSentTimes, c.vecExpected.empty() ? 0u : 1u);
    }
}

// After a restart: an episode the store's count says has sent goes on (the
// clear condition still ends it, with its recovery), and the gap runs from
// the stored last send time, taken at the end of its whole second: stored
// 10 s before the start's second, the send may have been only 9 s before
// the start, so the 30 s gap ends 21 s after it.
TEST_F(PolicyTest, RestartKeepsEpisodeAndGapFromTheStore)
{
    _SExprInfo& stExpr = stPolicyAlarm("{$1}>850", 0, 3, {{"clear", "{$1}<800"}, {"recover", "ok {$1}"}, {"gap", "30"}},
                                       "Tank {$1}");
    stExpr.m_uiSentTimes = 1;
    stExpr.m_ullLastSendTime = static_cast<unsigned long long>(fakerms::llWallSeconds() - 10);
    fakerms::vSetRegister(1, 900);
    vRun({stTimeout(), stTimeout(), stTimeout(), stDeliver({{1, 820}}), stDeliver({{1, 790}}), stTimeout(),
          stTimeout(), stTimeout()});
    EXPECT_EQ(fakerms::vecSends(), (Sends{{T0 + 21000, "AT+ALARMSMS 5550100 Tank 900"},
                                          {T0 + 51000, "AT+ALARMSMS 5550100 ok 790"}}));
    EXPECT_EQ(stExpr.m_uiSentTimes, 0u);
}

// Where a restored gap ends: a send stored as whole seconds is taken at the
// end of its second, so no gap is short after a restart; a stored time
// ahead of the wall clock (set back since, or not yet set after a boot)
// counts as a send at the start; one older than any gap leaves none. The
// alarm's condition is true at the first read, so it wants to send at once.
TEST_F(PolicyTest, RestoredGapIsNeverShort)
{
    struct Case {
        const char* pcWhat;
        int64_t llStartFractionMs;  // the wall clock's milliseconds into its second at the start
        int64_t llStoredAgoS;       // seconds before the start's whole second (< 0: ahead)
        int64_t llFirstSendMs;      // after the start
    } aCases[] = {
        {"59.5 s before the start as whole seconds", 500, 59, 1500},
        {"59 s before the start, at a whole second", 0, 59, 2000},
        {"ahead of the clock by an hour", 0, -3600, 60000},
        {"in the start's own second", 500, 0, 60000},
        {"a day ago", 0, 86400, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        vNewWorker();
        fakerms::vAdvanceMs(c.llStartFractionMs);
        const int64_t llStartMs = fakerms::llMonoMs();
        _SExprInfo& stExpr = stPolicyAlarm("{$1}>850", 0, 3, {{"gap", "60"}}, "Tank {$1}");
        stExpr.m_uiSentTimes = 1;
        stExpr.m_ullLastSendTime = static_cast<unsigned long long>(fakerms::llWallSeconds() - c.llStoredAgoS);
        fakerms::vSetRegister(1, 900);
        vRun({stTimeout(), stTimeout(), stTimeout(), stTimeout(), stTimeout(), stTimeout(), stTimeout()});
        const Sends vecSends = fakerms::vecSends();
        ASSERT_FALSE(vecSends.empty());
        EXPECT_EQ(vecSends[0].first - llStartMs, c.llFirstSendMs);
        for (size_t i = 1; i < vecSends.size(); ++i) {
            EXPECT_EQ(vecSends[i].first - vecSends[i - 1].first, 60000);  // the repeats keep the gap
        }
        EXPECT_EQ(stExpr.m_uiSentTimes, 1u + vecSends.size());
    }
}

// Policy values: accepted forms and the reasons for rejected ones.
TEST(PolicyValues, ParseAcceptsAndRejects)
{
    struct Case {
        const char* pcKey;
        const char* pcValue;
        bool bChangeAlarm;
        const char* pcReason;  // null: accepted
    } aCases[] = {
        {"hold", "1", false, nullptr},
        {"hold", "86400", false, nullptr},
        {"hold", "0", false, "seconds must be 1 to 86400"},
        {"hold", "86401", false, "seconds must be 1 to 86400"},
        {"hold", "5s", false, "not a whole number of seconds"},
        {"hold", "-5", false, "not a whole number of seconds"},
        {"hold", "", false, "empty value"},
        {"hold", "5", true, "a change alarm (a single register) has no episodes"},
        {"gap", "60", true, nullptr},
        {"gap", " 60", false, "not a whole number of seconds"},
        {"clear", "{$1}<800", false, nullptr},
        {"clear", "{$1}<", false, "the condition does not compile"},
        {"clear", "{$1}<800", true, "a change alarm (a single register) has no episodes"},
        {"recover", "ok {Date} {Time} {$3}", false, nullptr},
        {"recover", "ok {Nope}", false, "the message cannot be composed"},
        {"recover", " ", false, "message empty or longer than 479 characters"},
        {"quiet", "22:00-06:30", false, nullptr},
        {"quiet", "08:00-17:00", true, nullptr},
        {"quiet", "24:00-06:00", false, "not a window HH:MM-HH:MM"},
        {"quiet", "8:00-17:00", false, "not a window HH:MM-HH:MM"},
        {"quiet", "08:00-08:00", false, "the window is empty (start equals end)"},
        {"quiet", "08:60-09:00", false, "not a window HH:MM-HH:MM"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pcKey) + "=" + c.pcValue);
        SAlarmPolicy stPolicy;
        std::string strReason;
        bool bOk = bParsePolicyValue(c.pcKey, c.pcValue, c.bChangeAlarm, stPolicy, strReason);
        EXPECT_EQ(bOk, c.pcReason == nullptr);
        EXPECT_EQ(strReason, c.pcReason ? c.pcReason : "");
        EXPECT_EQ(stPolicy.bAny(), bOk);
    }
    std::string strLong(480, 'x');
    SAlarmPolicy stPolicy;
    std::string strReason;
    EXPECT_FALSE(bParsePolicyValue("recover", strLong.c_str(), false, stPolicy, strReason));
    EXPECT_TRUE(bParsePolicyValue("recover", strLong.substr(1).c_str(), false, stPolicy, strReason));
}

TEST(PolicyValues, QuietWindowEdges)
{
    SAlarmPolicy stPolicy;
    std::string strReason;
    ASSERT_TRUE(bParsePolicyValue("quiet", "23:00-06:00", false, stPolicy, strReason));
    EXPECT_FALSE(bInQuietWindow(stPolicy, 22 * 60 + 59));
    EXPECT_TRUE(bInQuietWindow(stPolicy, 23 * 60));
    EXPECT_TRUE(bInQuietWindow(stPolicy, 0));
    EXPECT_TRUE(bInQuietWindow(stPolicy, 5 * 60 + 59));
    EXPECT_FALSE(bInQuietWindow(stPolicy, 6 * 60));
    EXPECT_EQ(llMsToQuietEnd(stPolicy, 23 * 3600, 0), 7 * 3600 * 1000LL);
    EXPECT_EQ(llMsToQuietEnd(stPolicy, 5 * 3600 + 59 * 60 + 59, 250000), 750);
}

}  // namespace

namespace {

// E-mail: each send also runs the mail program once for the record's
// addresses, "-t -i", the message on standard input with the alarm name as
// subject; a failing mail program is logged and changes no count.
TEST_F(PolicyTest, MailGoesToTheRecordsAddresses)
{
    const std::string strArgs = m_oDir.sFile("mail.args");
    const std::string strBody = m_oDir.sFile("mail.body");
    const std::string strMailer = m_oDir.sFile("sendmail");
    struct Case {
        const char* pcName;
        const char* pcExit;
        const char* pcLog;
    } aCases[] = {
        {"delivered", "exit 0", "alarm event(Tank) mailed to a@example.com, ops@example.org\n"},
        {"refused", "exit 75", "alarm event(Tank) mailer for a@example.com, ops@example.org exited with status 75\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        vNewWorker();
        unlink(strArgs.c_str());
        unlink(strBody.c_str());
        amtest::vWriteFile(strMailer,
                           "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + strArgs + "'\ncat >> '" + strBody + "'\n" + c.pcExit +
                               "\n",
                           0755);
        m_poWorker->m_vSetMailer(strMailer);
        _SExprInfo& stExpr = stPolicyAlarm("{$1}>5", 0, 1, {{"recover", "Tank ok {$1}"}}, "Tank high {$1}");
        stExpr.m_stAlarmInfo.m_setEmail = {"ops@example.org", "a@example.com"};
        testing::internal::CaptureStderr();
        vRun({stDeliver({{1, 9}}), stDeliver({{1, 2}}, 1000)});
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(amtest::sReadFile(strArgs), "-t|-i|-t|-i|");
        EXPECT_EQ(amtest::sReadFile(strBody),
                  "To: a@example.com, ops@example.org\nSubject: Tank\nContent-Type: text/plain; charset=UTF-8\n\n"
                  "Tank high 9\n"
                  "To: a@example.com, ops@example.org\nSubject: Tank\nContent-Type: text/plain; charset=UTF-8\n\n"
                  "Tank ok 2\n");
        EXPECT_EQ(amtest::uCount(strErr, c.pcLog), 2u) << strErr;
        EXPECT_EQ(vecTimes(fakerms::vecMails()), (std::vector<int64_t>{T0, T0 + 1000}));
        EXPECT_EQ(fakerms::vecSends().size(), 2u);  // the SMS go out as well
    }
}

// A mail program that cannot start is logged; the SMS still count.
TEST_F(PolicyTest, MissingMailerIsLoggedAndSmsCount)
{
    m_poWorker->m_vSetMailer(m_oDir.sFile("no-such-mailer"));
    _SExprInfo& stExpr = stAddAlarm(0, "Tank", "{$1}>5", 0, 1);
    stExpr.m_stAlarmInfo.m_setEmail = {"a@example.com"};
    testing::internal::CaptureStderr();
    vRun({stDeliver({{1, 9}})});
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("fail to run alarm mailer " + m_oDir.sFile("no-such-mailer") +
                          " : No such file or directory\n"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(stExpr.m_uiSentTimes, 1u);
}

// Without the mail program set, e-mail addresses stay parsed only.
TEST_F(PolicyTest, NoMailWithoutTheMailProgram)
{
    _SExprInfo& stExpr = stAddAlarm(0, "Tank", "{$1}>5", 0, 1);
    stExpr.m_stAlarmInfo.m_setEmail = {"a@example.com"};
    vRun({stDeliver({{1, 9}})});
    EXPECT_TRUE(fakerms::vecMails().empty());
    EXPECT_EQ(fakerms::vecSends().size(), 1u);
}

}  // namespace
