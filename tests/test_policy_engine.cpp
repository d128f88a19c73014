// The policy engine on its own, driven step by step on the fake clocks with
// a recording host: when it sends, what it counts and stores, and how long
// it lets the cycle wait.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CExprUtil.h"
#include "CPolicyEngine.h"
#include "FakeRegisterService.h"

using namespace velmora::alarm_manager;

namespace {

const int64_t T0 = fakerms::kStartMonoMs;

class CRecordingHost : public IPolicyHost {
public:
    CAlarmEnv& m_oPolicyClock() override { return fakerms::oEnv(); }
    int m_iPolicySend(_SExprInfo&, _SAlarmInfo& stAlarmInfo, bool) override
    {
        m_vecSends.push_back(std::to_string(fakerms::llMonoMs() - T0) + " " + stAlarmInfo.m_szContent);
        return m_iSendResult;
    }
    void m_vPolicyCountSend(_SExprInfo& stExpr, unsigned long long) override { ++stExpr.m_uiSentTimes; }
    void m_vPolicyStoreCount(const _SExprInfo& stExpr) override { m_vecStored.push_back(stExpr.m_uiSentTimes); }
    int m_iPolicyCalcClear(const ExprTokenVector&, int& iResult) override
    {
        iResult = m_iClear;
        return 0;
    }

    std::vector<std::string> m_vecSends;      // "<ms after T0> <content>"
    std::vector<unsigned int> m_vecStored;    // the count each store call saw
    int m_iSendResult = 0;
    int m_iClear = 0;
};

// One step at a time after T0: 'c' an evaluated change with condition value
// iValue, 'r' a repeat the alarm's rules want, 't' a tick, 'w' the wait
// limit must be iValue, 'k' the clear condition evaluates to iValue from
// now on.
struct Step {
    int64_t llAtMs;
    char cWhat;
    int iValue;
};

TEST(PolicyEngine, SendsCountsAndWaitsOnTheFakeClock)
{
    struct Case {
        const char* pcName;
        std::map<std::string, std::string> mapKeys;
        int iSendResult;
        std::vector<Step> vecSteps;
        std::vector<std::string> vecSends;
        unsigned int uiSentTimes;
        std::vector<unsigned int> vecStored;
    } aCases[] = {
        {"hold: an unbroken true run of 5 s",
         {{"hold", "5"}},
         0,
         {{0, 'c', 1}, {0, 'w', 5000}, {2000, 'c', 0}, {3000, 'c', 1}, {7999, 't', 0}, {7999, 'w', 1}, {8000, 't', 0}},
         {"8000 alarm"},
         1,
         {}},
        {"gap: a repeat waits for its end",
         {{"gap", "8"}},
         0,
         {{0, 'c', 1}, {2000, 'r', 0}, {2000, 'w', 6000}, {7999, 't', 0}, {8000, 't', 0}, {8000, 'w', 10000}},
         {"0 alarm", "8000 alarm"},
         2,
         {}},
        {"clear ends the episode, recovery follows",
         {{"clear", "{$2}==1"}, {"recover", "ok"}},
         0,
         {{0, 'c', 1}, {1000, 'k', 1}, {1000, 'c', 1}, {2000, 't', 0}},
         {"0 alarm", "1000 ok"},
         0,
         {0}},
        {"a failed send counts nothing and is not kept",
         {{"gap", "8"}},
         20014,
         {{0, 'c', 1}, {9000, 't', 0}, {9000, 'w', 10000}},
         {"0 alarm"},
         0,
         {}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        fakerms::vReset();
        CRecordingHost oHost;
        oHost.m_iSendResult = c.iSendResult;
        CPolicyEngine oEngine(oHost);
        _SExprInfo stExpr;
        ASSERT_EQ(CExprUtil::m_iExprAnalysis(stExpr.m_vecExprToken, "{$1}>5"), 0);
        vCopyField(stExpr.m_stAlarmInfo.m_szName, "Tank");
        vCopyField(stExpr.m_stAlarmInfo.m_szContent, "alarm");
        stExpr.m_stAlarmInfo.m_uiMaxRetryTimes = 3;
        std::shared_ptr<SAlarmPolicy> poPolicy(new SAlarmPolicy);
        for (const auto& prKey : c.mapKeys) {
            std::string strReason;
            ASSERT_TRUE(bParsePolicyValue(prKey.first, prKey.second.c_str(), false, *poPolicy, strReason)) << strReason;
        }
        oEngine.m_vAttach(4, stExpr, poPolicy);
        EXPECT_EQ(oEngine.m_vecIndex(), std::vector<unsigned int>{4});
        for (const Step& stStep : c.vecSteps) {
            fakerms::vAdvanceMs(T0 + stStep.llAtMs - fakerms::llMonoMs());
            switch (stStep.cWhat) {
            case 'c':
                oEngine.m_vChange(stExpr, stExpr.m_vecExprToken.size(), 0, stStep.iValue, false, 0);
                break;
            case 'r':
                oEngine.m_vWant(stExpr, EPolicyPendingAlarm, 0);
                break;
            case 't':
                oEngine.m_vTick(0);
                break;
            case 'w':
                EXPECT_EQ(oEngine.m_iWaitLimit(), stStep.iValue) << "at " << stStep.llAtMs;
                break;
            case 'k':
                oHost.m_iClear = stStep.iValue;
                break;
            }
        }
        EXPECT_EQ(oHost.m_vecSends, c.vecSends);
        EXPECT_EQ(stExpr.m_uiSentTimes, c.uiSentTimes);
        EXPECT_EQ(oHost.m_vecStored, c.vecStored);
    }
}

}  // namespace
