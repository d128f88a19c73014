// The alarm event record parser (AlarmRecord.h): field order, splitting,
// length limits, number conversion, phone normalisation and the exact log
// line of every rejection.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "AlarmRecord.h"
#include "CWorkThread.h"
#include "LogCapture.h"

using velmora::alarm_manager::_SAlarmInfo;
using velmora::alarm_manager::AM_EGENERAL;
using velmora::alarm_manager::CWorkThread;
using velmora::alarm_manager::iParseAlarmRecord;
using amtest::LevelMessage;

namespace {

typedef std::set<std::string> StringSet;

// Builds a string of uLen copies of c, used to hit and to just pass the length limits.
std::string sRep(char c, size_t uLen)
{
    return std::string(uLen, c);
}

// A valid record with one field replaced (fields counted from 1).
std::string sRecordWith(int iField, const std::string& strValue)
{
    // Fields in parser order: name, enable flag, description, condition, interval, retry count,
    // content, phone list and e-mail list. An e-mail field of "0" means no e-mail.
    std::vector<std::string> vecFields = {"Name", "1", "Desc", "{$1}>0", "5", "2", "Content", "5550100", "0"};
    // Replacing index 7 (field 8) is how the phone cases swap the phone list alone.
    vecFields[static_cast<size_t>(iField - 1)] = strValue;
    std::string strRecord;
    for (size_t i = 0; i < vecFields.size(); ++i) {
        // The separator goes before every field except the first, giving a record without a
        // leading or trailing ";".
        strRecord += (i ? ";" : "") + vecFields[i];
    }
    return strRecord;
}

// The debug line logged when the e-mail field is "0"; accepted records with that field expect it
// as their only line.
const LevelMessage kNoEmail{"EDebug", "No alarm email field \n"};

LevelMessage Err(const std::string& strMessage)
{
    return LevelMessage("EError", strMessage);
}

struct RejectCase {
    const char* pcWhat;
    std::string strRecord;
    std::vector<LevelMessage> vecLog;  // every line the call writes, in order
};

TEST(AlarmRecordParser, RejectsWithTheMessageOfTheFirstFailingField)
{
    // Cases run in field order, and each log shows that checking stops at the failing field. The
    // limits follow from pairs with the accepted table: a name of 96 fails where 95 passes, and
    // likewise description 150/149, condition 100/99, content 480/479, phone 21/20 and e-mail
    // 256/255. A phone field of exactly "0" is rejected with a debug line even when an e-mail is
    // given. An empty phone list with e-mail "0" logs kNoEmail and then the error.
    const RejectCase aCases[] = {
        {"empty record", "", {Err(" invalid alarm event name field \n")}},
        {"separators only", ";;;;", {Err(" invalid alarm event name field \n")}},
        {"blank name", sRecordWith(1, " "), {Err(" invalid alarm event name field \n")}},
        {"name of 96", sRecordWith(1, sRep('n', 96)), {Err(" invalid alarm event name field \n")}},
        {"name only", "Name", {Err(" invalid alarm event enable/disable field \n")}},
        {"enable 11", sRecordWith(2, "11"), {Err(" invalid alarm event enable/disable field \n")}},
        {"enable yes", sRecordWith(2, "yes"), {Err(" invalid alarm event enable/disable field \n")}},
        {"enable blank 1", sRecordWith(2, " 1"), {Err(" invalid alarm event enable/disable field \n")}},
        {"enable 2", sRecordWith(2, "2"), {Err(" invalid alarm event enable/disable field \n")}},
        {"disabled", sRecordWith(2, "0"), {Err(" this alarm event is setted to disable \n")}},
        {"no description", "Name;1", {Err(" invalid alarm event description field \n")}},
        {"description of 150", sRecordWith(3, sRep('d', 150)), {Err(" invalid alarm event description field \n")}},
        {"no condition", "Name;1;Desc", {Err(" invalid alarm event condtion field \n")}},
        {"blank condition", sRecordWith(4, " "), {Err(" invalid alarm event condtion field \n")}},
        {"condition of 100", sRecordWith(4, sRep('1', 100)), {Err(" invalid alarm event condtion field \n")}},
        {"no interval", "Name;1;Desc;{$1}>0", {Err(" invalid alarm event interval field \n")}},
        {"blank interval", sRecordWith(5, " "), {Err(" invalid alarm event interval field \n")}},
        {"no retry count", "Name;1;Desc;{$1}>0;5", {Err(" invalid alarm event retry time field \n")}},
        {"blank retry count", sRecordWith(6, " "), {Err(" invalid alarm event retry time field \n")}},
        {"no content", "Name;1;Desc;{$1}>0;5;2", {Err(" invalid alarm event content field \n")}},
        {"blank content", sRecordWith(7, " "), {Err(" invalid alarm event content field \n")}},
        {"content of 480", sRecordWith(7, sRep('c', 480)), {Err(" invalid alarm event content field \n")}},
        {"no phone field", "Name;1;Desc;{$1}>0;5;2;Content", {Err(" invalid alarm event phone number field \n")}},
        {"phone field 0", sRecordWith(8, "0"), {LevelMessage("EDebug", "No phone number field \n")}},
        {"phone 0 with e-mail",
         "Name;1;Desc;{$1}>0;5;2;Content;0;a@example.org",
         {LevelMessage("EDebug", "No phone number field \n")}},
        {"phone of 21",
         sRecordWith(8, "5550100," + sRep('7', 21)),
         {Err(" invalid alarm event phone number(" + sRep('7', 21) + ") \n")}},
        {"21 digits once cleaned",
         sRecordWith(8, "+49 (170) 1234-5678-9012345"),
         {Err(" invalid alarm event phone number(+49 (170) 1234-5678-9012345) \n")}},
        {"a lone dash cleans to nothing", sRecordWith(8, "5550100,-"), {Err(" invalid alarm event phone number(-) \n")}},
        {"blanks only", sRecordWith(8, "5550100, "), {Err(" invalid alarm event phone number( ) \n")}},
        {"a plus alone", sRecordWith(8, "+"), {Err(" invalid alarm event phone number(+) \n")}},
        {"a plus inside", sRecordWith(8, "555+0100"), {Err(" invalid alarm event phone number(555+0100) \n")}},
        {"letters", sRecordWith(8, "555-CALL-NOW"), {Err(" invalid alarm event phone number(555-CALL-NOW) \n")}},
        {"eight fields", "Name;1;Desc;{$1}>0;5;2;Content;5550100", {Err(" invalid alarm event email field \n")}},
        {"e-mail of 256",
         sRecordWith(9, "a@b.c," + sRep('e', 256)),
         {Err(" invalid alarm email(" + sRep('e', 256) + ") \n")}},
        {"phone separators only",
         sRecordWith(8, ","),
         {kNoEmail, Err("Phone field and alarm email field can not be null at the same time\n")}},
        // Collapsed separators shift the later fields: the condition becomes
        // "5", the interval "2", the retry count "Content", the content the
        // phone list, and the phone field the e-mail "0".
        {"empty condition shifts the fields",
         "Name;1;Desc;;5;2;Content;5550100;0",
         {LevelMessage("EDebug", "No phone number field \n")}},
    };
    for (const RejectCase& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        // Each case parses a fresh copy, because the parser writes into the text it is given.
        std::string strText = c.strRecord;
        _SAlarmInfo stInfo;
        // Clearing first means the comparison below sees only this call's lines.
        amtest::vClearLog();
        // For the empty record, &strText[0] points at the string's terminating NUL, so the parser
        // gets an empty C string.
        EXPECT_EQ(AM_EGENERAL, iParseAlarmRecord(&strText[0], stInfo));
        // The whole log is compared in order, so an extra or missing line fails as much as a wrong
        // one.
        EXPECT_EQ(c.vecLog, amtest::vecLogMessages());
    }
}

TEST(AlarmRecordParser, NullRecord)
{
    _SAlarmInfo stInfo;
    amtest::vClearLog();
    // A null pointer is rejected with its own line, before any field is read.
    EXPECT_EQ(AM_EGENERAL, iParseAlarmRecord(nullptr, stInfo));
    EXPECT_EQ(std::vector<LevelMessage>{Err("invalid parameter \n")}, amtest::vecLogMessages());
}

struct AcceptCase {
    const char* pcWhat;
    std::string strRecord;
    std::string strName;
    std::string strDescription;
    std::string strCondition;
    unsigned int uiInterval;
    unsigned int uiMaxRetryTimes;
    std::string strContent;
    StringSet setPhone;
    StringSet setEmail;
    std::vector<LevelMessage> vecLog;
};

TEST(AlarmRecordParser, AcceptedRecordsFillEveryField)
{
    // The interval is stored as the field times 60: "5" gives 300, and " 7min" gives 420, read
    // like strtol, which skips the blank and stops at the letter. "-1" gives -60, stored as 2^32 -
    // 60 = 4294967236. 99999999999 saturates to 2147483647; times 60 that wraps to the same
    // 4294967236, while the retry count keeps 2147483647. Phone items lose blanks, dots, dashes
    // and brackets and keep only a leading plus. Empty fields and list items are skipped,
    // duplicates merge, and both sets sort.
    const AcceptCase aCases[] = {
        {"blank description, only the first dash removed",
         "Pump low;1; ;{$3}<10;5;2;Level low;555-01-00,5550199;0",
         "Pump low", " ", "{$3}<10", 300, 2, "Level low", {"5550100", "5550199"}, {}, {kNoEmail}},
        {"numbers without digits give 0",
         "A;1;d;{$1}>0;x;y;c;5550123;0", "A", "d", "{$1}>0", 0, 0, "c", {"5550123"}, {}, {kNoEmail}},
        {"numbers read like strtol",
         "A;1;d;{$1}>0; 7min;+3x;c;5550123;0", "A", "d", "{$1}>0", 420, 3, "c", {"5550123"}, {}, {kNoEmail}},
        {"negative numbers wrap to unsigned",
         "A;1;d;{$1}>0;-1;-1;c;5550123;0", "A", "d", "{$1}>0", 4294967236u, 4294967295u, "c", {"5550123"}, {},
         {kNoEmail}},
        {"numbers saturate at the 32-bit range, the interval product wraps",
         "A;1;d;{$1}>0;99999999999;99999999999;c;5550123;0", "A", "d", "{$1}>0", 4294967236u, 2147483647u, "c",
         {"5550123"}, {}, {kNoEmail}},
        {"limits: name 95, description 149, condition 99, content 479, phone 20, e-mail 255",
         sRep('n', 95) + ";1;" + sRep('d', 149) + ";" + sRep('1', 99) + ";1;1;" + sRep('c', 479) + ";" +
             sRep('9', 20) + ";" + sRep('e', 255),
         sRep('n', 95), sRep('d', 149), sRep('1', 99), 60, 1, sRep('c', 479), {sRep('9', 20)}, {sRep('e', 255)},
         {}},
        {"collapsed separators, empty list items, duplicates, sorted sets",
         ";;Alarm;;1;;;Desc;{$1}==1;;1;1;Text;;12,,0049,+100,12,,;;b@x,,a@x;",
         "Alarm", "Desc", "{$1}==1", 60, 1, "Text", {"+100", "0049", "12"}, {"a@x", "b@x"}, {}},
        {"numbers as people write them: blanks, dots, dashes and brackets dropped",
         "A;1;d;{$1};1;1;c;+49 170 1234567, 5550101,(555)010-0100,555.010.0102,[0]1-2-3;0", "A", "d", "{$1}", 60, 1,
         "c", {"+491701234567", "5550101", "5550100100", "5550100102", "0123"}, {}, {kNoEmail}},
        {"20 characters once cleaned", "A;1;d;{$1};1;1;c;+49 (170) 1234-5678-901234;0", "A", "d", "{$1}", 60, 1, "c",
         {"+4917012345678901234"}, {}, {kNoEmail}},
        {"e-mail only, phone list of separators",
         "A;1;d;{$1};1;1;c;,;ops@example.org", "A", "d", "{$1}", 60, 1, "c", {}, {"ops@example.org"}, {}},
        {"text after the ninth field is ignored",
         "A;1;d;{$1};1;1;c;555;0;extra;fields", "A", "d", "{$1}", 60, 1, "c", {"555"}, {}, {kNoEmail}},
        {"blank inside fields is kept",
         "Tank 2 ;1;d; {$1} > 0 ;1;1; c ;555 1;0", "Tank 2 ", "d", " {$1} > 0 ", 60, 1, " c ", {"5551"}, {},
         {kNoEmail}},
    };
    for (const AcceptCase& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        std::string strText = c.strRecord;
        _SAlarmInfo stInfo;
        amtest::vClearLog();
        // ASSERT ends the case on a rejection, so the field checks below never read a half-filled
        // record.
        ASSERT_EQ(0, iParseAlarmRecord(&strText[0], stInfo));
        EXPECT_EQ(c.strName, stInfo.m_szName);
        EXPECT_EQ(c.strDescription, stInfo.m_szDescription);
        EXPECT_EQ(c.strCondition, stInfo.m_szCondition);
        EXPECT_EQ(c.uiInterval, stInfo.m_uiInterval);
        EXPECT_EQ(c.uiMaxRetryTimes, stInfo.m_uiMaxRetryTimes);
        EXPECT_EQ(c.strContent, stInfo.m_szContent);
        // The sets compare as std::set values, so their order in the record does not matter.
        EXPECT_EQ(c.setPhone, stInfo.m_setPhoneNumber);
        EXPECT_EQ(c.setEmail, stInfo.m_setEmail);
        // Accepted records log nothing except kNoEmail when the e-mail field is "0".
        EXPECT_EQ(c.vecLog, amtest::vecLogMessages());
    }
}

TEST(AlarmRecordParser, SplitsTheCallersTextInPlace)
{
    char szRecord[] = "Pump low;1; ;{$3}<10;5;2;Level low;555-01-00,5550199;0";
    // The length without the terminating NUL, used to read the whole buffer past the NUL bytes the
    // parser writes.
    const size_t uLen = sizeof(szRecord) - 1;
    _SAlarmInfo stInfo;
    ASSERT_EQ(0, iParseAlarmRecord(szRecord, stInfo));
    // The caller's string now ends after the name; every ";" the parser
    // reached and the "," inside the phone list became NUL bytes.
    EXPECT_STREQ("Pump low", szRecord);
    std::string strAfter(szRecord, uLen);
    // Every ";" becomes NUL, and so does the "," in the phone list. The other characters,
    // including the dashes of "555-01-00", stay in the buffer even though the stored number drops
    // them.
    EXPECT_EQ(std::string("Pump low\0" "1\0" " \0" "{$3}<10\0" "5\0" "2\0" "Level low\0" "555-01-00\0" "5550199\0" "0",
                          uLen),
              strAfter);

    // A rejected record is split up to the field that failed.
    char szDisabled[] = "Pump low;0;d;c";
    _SAlarmInfo stOther;
    EXPECT_EQ(AM_EGENERAL, iParseAlarmRecord(szDisabled, stOther));
    // Only the separators up to and including the one after the enable field were replaced; "d;c"
    // is untouched, 8 + 1 + 1 + 1 + 3 = 14 bytes.
    EXPECT_EQ(std::string("Pump low\0" "0\0" "d;c", 14), std::string(szDisabled, 14));
}

// The parser logs under the worker's file name, as the daemon always has, and
// the worker's entry point gives the parser's result and lines.
TEST(AlarmRecordParser, MessagesComeFromTheWorkerUnit)
{
    CWorkThread oWorker;
    // One record fails at the name and one at the phone list, so two different rejection paths are
    // checked.
    for (const std::string& strRecord : {sRecordWith(1, " "), sRecordWith(8, "12ab")}) {
        SCOPED_TRACE(strRecord);
        std::string strText = strRecord;
        _SAlarmInfo stInfo;
        amtest::vClearLog();
        EXPECT_EQ(AM_EGENERAL, iParseAlarmRecord(&strText[0], stInfo));
        std::vector<amtest::LogCall> vecCalls = amtest::vecLogCalls();
        ASSERT_EQ(1u, vecCalls.size());
        // The line is written at level 1 and tagged with the worker's source file name.
        EXPECT_EQ(1, vecCalls[0].iLevel);
        EXPECT_EQ("CWorkThread.cpp", vecCalls[0].strFile);

        // The first parse split strText, so it is restored before the second parse.
        strText = strRecord;
        amtest::vClearLog();
        // The worker's entry point must give the same result and the same single line as the free
        // function.
        EXPECT_EQ(AM_EGENERAL, oWorker.m_iAnalyseAlarmEvent(&strText[0], stInfo));
        std::vector<amtest::LogCall> vecWorkerCalls = amtest::vecLogCalls();
        ASSERT_EQ(1u, vecWorkerCalls.size());
        EXPECT_EQ(vecCalls[0].strMessage, vecWorkerCalls[0].strMessage);
        EXPECT_EQ("CWorkThread.cpp", vecWorkerCalls[0].strFile);
    }
}

}  // namespace
