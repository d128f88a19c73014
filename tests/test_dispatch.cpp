// The dispatcher and its channels on the fake seam: a message is composed
// once and every channel, in the order added, is handed the same text; the
// SMS and mail channels pick their own recipients from the record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CAlarmDispatcher.h"
#include "CMailChannel.h"
#include "CSmsChannel.h"
#include "FakeRegisterService.h"

using namespace velmora::alarm_manager;

namespace {

// What each recording channel was handed: "<channel>|<alarm>|<message>".
typedef std::vector<std::string> Handed;

class CRecordingChannel : public IAlarmChannel {
public:
    CRecordingChannel(const char* pcName, Handed& vecHanded) : m_pcChannel(pcName), m_vecHanded(vecHanded) {}
    const char* m_pcName() const override { return m_pcChannel; }
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override
    {
        m_vecHanded.push_back(std::string(m_pcChannel) + "|" + stAlarmInfo.m_szName + "|" + strContent);
    }

private:
    const char* m_pcChannel;
    Handed& m_vecHanded;
};

_SAlarmInfo stAlarm(const char* pcContent)
{
    _SAlarmInfo stInfo;
    vCopyField(stInfo.m_szName, "Tank");
    vCopyField(stInfo.m_szContent, pcContent);
    return stInfo;
}

// Composition happens once per dispatch, whatever the number of channels
// (one register read per {$n}); a template that does not expand reaches no
// channel at all.
TEST(Dispatcher, ComposesOnceAndHandsEveryChannelTheSameText)
{
    struct Case {
        const char* pcName;
        const char* pcContent;
        std::vector<const char*> vecChannels;
        int iResult;
        Handed vecExpected;
        int iReads;
    } aCases[] = {
        {"two channels", "Level {$1}", {"a", "b"}, 0, {"a|Tank|Level 42", "b|Tank|Level 42"}, 1},
        {"order as added", "{$1}/{$2}", {"b", "a", "c"}, 0, {"b|Tank|42/7", "a|Tank|42/7", "c|Tank|42/7"}, 2},
        {"no channel", "Level {$1}", {}, 0, {}, 1},
        {"bad template", "Level {$1} {Foo}", {"a", "b"}, 20014, {}, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        fakerms::vReset();
        fakerms::vSetRegister(1, 42);
        fakerms::vSetRegister(2, 7);
        Handed vecHanded;
        CAlarmDispatcher oDispatcher(fakerms::oEnv());
        for (const char* pcChannel : c.vecChannels) {
            oDispatcher.m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CRecordingChannel(pcChannel, vecHanded)));
        }
        EXPECT_EQ(oDispatcher.m_iDispatch(stAlarm(c.pcContent), nullptr), c.iResult);
        EXPECT_EQ(vecHanded, c.vecExpected);
        EXPECT_EQ(fakerms::iReads(), c.iReads);
    }
}

// The real channels behind the dispatcher: the sender runs once per phone
// number (in the record's order), the mail program once for all addresses
// and only when it is set; a channel with nobody to reach neither runs
// anything nor keeps the channels after it from their turn.
TEST(Dispatcher, SmsAndMailChannelsReachTheirOwnRecipients)
{
    struct Case {
        const char* pcName;
        std::set<std::string> setPhones;
        std::set<std::string> setEmail;
        std::string strMailer;
        std::vector<std::string> vecSends;
        size_t uMails;
    } aCases[] = {
        {"both", {"5550111", "5550100"}, {"ops@example.org"}, "/usr/sbin/sendmail",
         {"AT+ALARMSMS 5550100 Level 42", "AT+ALARMSMS 5550111 Level 42"}, 1},
        {"mail off", {"5550100"}, {"ops@example.org"}, "", {"AT+ALARMSMS 5550100 Level 42"}, 0},
        {"mail only", {}, {"ops@example.org", "a@example.com"}, "/usr/sbin/sendmail", {}, 1},
        {"no address", {"5550100"}, {}, "/usr/sbin/sendmail", {"AT+ALARMSMS 5550100 Level 42"}, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        fakerms::vReset();
        fakerms::vProgramsRunMs(0);  // recorded, not run
        fakerms::vSetRegister(1, 42);
        CProgramLimits oLimits(PROGRAM_LIMIT_DEFAULT_MS, nullptr);
        Handed vecHanded;
        CAlarmDispatcher oDispatcher(fakerms::oEnv());
        oDispatcher.m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CMailChannel(fakerms::oEnv(), oLimits, c.strMailer)));
        oDispatcher.m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CSmsChannel(fakerms::oEnv(), oLimits)));
        oDispatcher.m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CRecordingChannel("last", vecHanded)));
        _SAlarmInfo stInfo = stAlarm("Level {$1}");
        stInfo.m_setPhoneNumber = c.setPhones;
        stInfo.m_setEmail = c.setEmail;
        EXPECT_EQ(oDispatcher.m_iDispatch(stInfo, nullptr), 0);
        std::vector<std::string> vecSends;
        for (const auto& prSend : fakerms::vecSends()) {
            vecSends.push_back(prSend.second);
        }
        EXPECT_EQ(vecSends, c.vecSends);
        ASSERT_EQ(fakerms::vecMails().size(), c.uMails);
        if (c.uMails != 0) {
            EXPECT_EQ(fakerms::vecMails()[0].second.find("To: "), 0u);
            EXPECT_NE(fakerms::vecMails()[0].second.find("\n\nLevel 42\n"), std::string::npos);
        }
        EXPECT_EQ(vecHanded, Handed{"last|Tank|Level 42"});
    }
}

}  // namespace
