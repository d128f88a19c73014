// alarmctl check: one configuration per error and warning kind against the
// exact lines and exit status it gives. The verdicts come from the daemon's
// own parser and compiler; this table pins how alarmctl reports them.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace std::string_literals;  // "...\0..."s keeps a NUL byte

const char* const kHead = "alarm_sms_sender_type=1\n";
// A record that is accepted and watches register 1 in its condition {$1}>5. Fields are split at
// ";", and the table's warnings name them as name, enable, condition, interval, max sends,
// message, phones and e-mails; nine fields in all, as SemicolonShiftsFields shows.
const char* const kTank = "Tank;1;d;{$1}>5;10;3;Level {$1} at {Time};5550100;0";
const char* const kTankOk = "alarm1 line 3 \"Tank\": OK";

// Holds the outcome of one alarmctl run: the exit status, standard output split into lines, and
// standard error kept whole, so a failing assertion can print it unchanged.
struct CtlResult {
    int iExit;
    std::vector<std::string> vecOut;
    std::string strErr;
};

// Runs the alarmctl binary with vecArgs and the extra environment entries in vecEnv. Output goes
// to ctl.out and ctl.err inside oDir, and both files are read back before returning. Each call
// overwrites the same two files, so several runs can share one directory.
CtlResult stRunCtl(const amtest::TempDir& oDir, const std::vector<std::string>& vecArgs,
                   const std::vector<std::string>& vecEnv = {})
{
    std::vector<std::string> vecArgv{amtest::sBinPath("alarmctl")};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    int iStatus = amtest::iRunProgram(vecArgv, vecEnv, oDir.sFile("ctl.out"), oDir.sFile("ctl.err"));
    CtlResult stResult;
    // A run ended by a signal becomes -1, which matches none of the statuses 0, 1 or 2 that the
    // tests expect, so a crash always fails the exit check.
    stResult.iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    stResult.vecOut = amtest::vecLines(amtest::sReadFile(oDir.sFile("ctl.out")));
    stResult.strErr = amtest::sReadFile(oDir.sFile("ctl.err"));
    return stResult;
}

// A 97-variable template: 388 characters as written, 485 once every
// register shows five digits.
std::string strLongTemplate()
{
    std::string strText;
    // 388 characters keeps the record accepted (MessageTooLong shows that 480 are rejected). The
    // 485 only appears at send time, which is why MessageReachesLimit reports a warning about the
    // 480 limit rather than an error.
    for (int i = 0; i < 97; ++i) {
        strText += "{$1}";
    }
    return strText;
}

// A configuration of the good record "Tank" and strRecord as alarm2.
std::string strWithTank(const std::string& strRecord)
{
    return std::string("alarminfo=2\nalarm1=") + kTank + "\nalarm2=" + strRecord + "\n";
}

// One row of the table: a name, the configuration text after kHead, the expected standard output
// lines in order, and the expected exit status.
struct CheckCase {
    const char* pcName;
    std::string strConfig;  // after the sender type line
    std::vector<std::string> vecOut;  // "FILE" stands for the file's path; a line ending in "*" is a prefix
    // Across the table, 0 means nothing was found, 1 means warnings only, and 2 means at least one
    // error, even when warnings accompany it (BlanksAroundKey).
    int iExit;
};

// Builds the parameter table. vExpectLines compares by position, so the order of each list is part
// of what is pinned: record status lines first, then warnings, then the summary line.
std::vector<CheckCase> vecCases()
{
    // Summary for a single accepted record; strSummary2 is the one for strWithTank cases where
    // alarm2 is rejected.
    const std::string strSummary0 = "FILE: 1 records, 0 errors, 0 warnings";
    const std::string strSummary2 = "FILE: 2 records, 1 errors, 0 warnings";
    // The record count in a summary follows the alarminfo value, not the records accepted or
    // written. RecordMissing reports 2 with only alarm1 present, RecordAboveCount reports 1 with
    // two written, and CountMissing and CountOutOfRange report 0. SenderTypeZero's empty list is
    // filled in by the test itself.
    return {
        {"Clean", std::string("alarminfo=1\nalarm1=") + kTank + "\n", {kTankOk, strSummary0}, 0},
        // Policy keys: checked with the daemon's parser against their record.
        {"Policies",
         std::string("alarminfo=4\nalarm1=") + kTank +
             "\nalarm1.hold=30\nalarm1.clear={$1}<\nalarm1.recover=ok {$1}\nalarm1.gap=600\nalarm1.quiet=22:00-6:00\n"
             "alarm1.snooze=5\nalarm2=Off;0;d;{$2}>1;1;1;m;5550100;0\nalarm2.hold=5\nalarm3=Door;1;d;{$3};0;0;Door;"
             "5550100;0\nalarm3.hold=5\nalarm3.gap=60\nalarm4=Bad;1;d;{$4}>;0;1;m;5550100;0\nalarm4.gap=5\n"
             "alarm5.gap=5\nalarm_email_sender=sendmail\n",
         {kTankOk, "alarm2 line 10 \"Off\": OFF (disabled)", "alarm3 line 12 \"Door\": OK",
          "alarm4 line 15 \"Bad\": ERROR condition: *",
          "alarm1.clear line 5: WARNING policy: the condition does not compile, the alarm runs without it",
          "alarm1.quiet line 8: WARNING policy: not a window HH:MM-HH:MM, the alarm runs without it",
          "alarm1.snooze line 9: WARNING policy: unknown, the daemon ignores it (hold, clear, recover, gap, quiet)",
          "alarm2.hold line 11: WARNING policy: on a record the daemon does not run (disabled), it never applies",
          "alarm3.hold line 13: WARNING policy: a change alarm (a single register) has no episodes, the alarm runs "
          "without it",
          "alarm4.gap line 16: WARNING policy: on a record the daemon does not run (rejected), it never applies",
          "alarm5.gap line 17: WARNING policy: never read, there is no record alarm5",
          "alarm_email_sender line 18: WARNING e-mail: no executable file given by its full path, alarms are not "
          "mailed",
          "FILE: 4 records, 1 errors, 8 warnings"},
         2},
        {"PoliciesClean",
         std::string("alarminfo=1\nalarm1=") + kTank +
             "\nalarm1.hold=30\nalarm1.clear={$1}<3\nalarm1.recover=ok {$1} at {Time}\nalarm1.gap=600\n"
             "alarm1.quiet=22:00-06:00\nalarm_email_sender=/bin/true\n",
         {kTankOk, strSummary0}, 0},
        {"DisabledIsOff",
         std::string("alarminfo=2\nalarm1=") + kTank + "\nalarm2=Off;0;d;{$2}>1;1;1;m;5550100;0\n",
         {kTankOk, "alarm2 line 4 \"Off\": OFF (disabled)", "FILE: 2 records, 0 errors, 0 warnings"}, 0},
        // Errors: the daemon rejects the record or does not run at all.
        {"SenderTypeZero", std::string("alarminfo=1\nalarm1=") + kTank + "\n", {}, 2},  // head replaced below
        {"CountMissing", std::string("alarm1=") + kTank + "\n",
         {"alarminfo: ERROR count: fail to read alarminfo from datalib, the daemon ends at start",
          "FILE: 0 records, 1 errors, 0 warnings"}, 2},
        {"CountOutOfRange", std::string("alarminfo=201\nalarm1=") + kTank + "\n",
         {"alarminfo line 2: ERROR count: invalid alarm info number(201), should be in range [0,200], the daemon "
          "ends at start",
          "FILE: 0 records, 1 errors, 0 warnings"}, 2},
        {"RecordMissing", std::string("alarminfo=2\nalarm1=") + kTank + "\n",
         {kTankOk, "alarm2: ERROR record: no such key, the daemon skips it", "FILE: 2 records, 1 errors, 0 warnings"},
         2},
        // One bad record beside a good one (the good one keeps a register
        // watched, so the daemon still runs).
        {"NameTooLong", strWithTank(std::string(96, 'n') + ";1;d;{$1}>5;10;3;m;5550100;0"),
         {kTankOk, "alarm2 line 4 \"" + std::string(96, 'n') + "\": ERROR name: invalid alarm event name field",
          strSummary2}, 2},
        {"EnableFlag", strWithTank("Pump;2;d;{$1}>5;10;3;m;5550100;0"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR enable: invalid alarm event enable/disable field", strSummary2}, 2},
        {"ConditionSyntax", strWithTank("Pump;1;d;{$1}>;10;3;m;5550100;0"),
         {kTankOk,
          "alarm2 line 4 \"Pump\": ERROR condition: syntax analysis fail(eTokenCode = -1, eErrorCode = -1); Invalid "
          "expression : {$1}>",
          strSummary2}, 2},
        {"ConditionTooLong", strWithTank("Pump;1;d;" + std::string(100, '1') + ";10;3;m;5550100;0"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR condition: invalid alarm event condtion field", strSummary2}, 2},
        {"IntervalBlank", strWithTank("Pump;1;d;{$1}>5; ;3;m;5550100;0"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR interval: invalid alarm event interval field", strSummary2}, 2},
        {"MessageTooLong", strWithTank("Pump;1;d;{$1}>5;10;3;" + std::string(480, 'm') + ";5550100;0"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR message: invalid alarm event content field", strSummary2}, 2},
        {"PhoneTooLong", strWithTank("Pump;1;d;{$1}>5;10;3;m;123456789012345678901;0"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR phones: *", strSummary2}, 2},
        // Items that are all separators leave neither a phone nor an e-mail.
        {"NoRecipient", strWithTank("Pump;1;d;{$1}>5;10;3;m;,;,"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR phones: *", strSummary2}, 2},
        {"PhoneNone", strWithTank("Pump;1;d;{$1}>5;10;3;m;0;ops@example.com"),
         {kTankOk, "alarm2 line 4 \"Pump\": ERROR phones: *", strSummary2}, 2},
        {"NoRegisterWatched", "alarminfo=1\nalarm1=Const;1;d;1>0;10;3;m;5550100;0\n",
         {"alarm1 line 3 \"Const\": OK", "FILE: ERROR no accepted record watches a register: the daemon ends at start",
          "FILE: 1 records, 1 errors, 0 warnings"}, 2},
        // Warnings: accepted, but not doing what is written.
        {"ChangeAlarmNeverSends", "alarminfo=1\nalarm1=Door;1;d;{$2};5;0;Door {$2};5550100;0\n",
         {"alarm1 line 3 \"Door\": OK",
          "alarm1 line 3 \"Door\": WARNING max sends: a change alarm with 0 sends and an interval never sends (0 "
          "sends with interval 0 sends at every change)",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"RecordAboveCount", std::string("alarminfo=1\nalarm1=") + kTank + "\nalarm2=" + kTank + "\n",
         {kTankOk, "alarm2 line 4: WARNING never read: alarminfo is 1, records are alarm1 to alarm1",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"BlanksAroundKey", std::string("alarminfo=2\nalarm1=") + kTank + "\nalarm2 = " + kTank + "\n",
         {kTankOk, "alarm2: ERROR record: no such key, the daemon skips it",
          "\"alarm2 \" line 4: WARNING blanks around \"=\": the daemon reads \"alarm2\" and never this line",
          "FILE: 2 records, 1 errors, 1 warnings"}, 2},
        {"BlankAfterEquals", std::string("alarminfo=1\nalarm1= ") + kTank + "\n",
         {"alarm1 line 3 \" Tank\": OK",
          "alarm1 line 3: WARNING blanks around \"=\": the value begins with a blank, which is kept",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"KeyTwice", "alarminfo=1\nalarm1=Old;1;d;{$1}>5;10;3;m;5550100;0\nalarm1=" + std::string(kTank) + "\n",
         {"alarm1 line 4 \"Tank\": OK", "alarm1 line 3: WARNING written again on line 4: the last one wins, this line "
                                        "is not read",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"UnsupportedVariable", "alarminfo=1\nalarm1=Tank;1;d;{$1}>5;10;3;At {date};5550100;0\n",
         {"alarm1 line 3 \"Tank\": OK",
          "alarm1 line 3 \"Tank\": WARNING message: cannot be composed, so the alarm is never sent: un-support alarm "
          "variable (date)",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"EmptyVariable", "alarminfo=1\nalarm1=Tank;1;d;{$1}>5;10;3;At {};5550100;0\n",
         {"alarm1 line 3 \"Tank\": OK",
          "alarm1 line 3 \"Tank\": WARNING message: cannot be composed, so the alarm is never sent: un-support alarm "
          "variable ()",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"RegisterWraps", "alarminfo=1\nalarm1=Tank;1;d;{$400001}>5;10;3;At {$70000};5550100;0\n",
         {"alarm1 line 3 \"Tank\": OK",
          "alarm1 line 3 \"Tank\": WARNING condition: register {$400001} is register 6785 (addresses are 16 bits and "
          "wrap)",
          "alarm1 line 3 \"Tank\": WARNING message: register {$70000} is register 4464 (addresses are 16 bits and "
          "wrap)",
          "FILE: 1 records, 0 errors, 2 warnings"}, 1},
        // "Level; 5550199" was meant as the message: the phone goes to the e-mails.
        {"SemicolonShiftsFields", "alarminfo=1\nalarm1=Tank;1;d;{$1}>5;10;3;Level;5550199;5550100;0\n",
         {"alarm1 line 3 \"Tank\": OK",
          "alarm1 line 3 \"Tank\": WARNING record: 10 fields, 9 expected: a \";\" inside the name or the message "
          "shifts the fields (message read as 'Level', phones as '5550199')",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"MessageReachesLimit", "alarminfo=1\nalarm1=Tank;1;d;{$1}>5;10;3;" + strLongTemplate() + ";5550100;0\n",
         {"alarm1 line 3 \"Tank\": OK",
          "alarm1 line 3 \"Tank\": WARNING message: reaches the length limit once every {$addr} shows five digits, and "
          "is then not sent: alarm content length > 480",
          "FILE: 1 records, 0 errors, 1 warnings"}, 1},
        {"TrailingText", "alarminfo=1x\nalarm1=Tank;1;d;{$1}>5;1h;3x;m;5550100;0\n",
         {"alarm1 line 3 \"Tank\": OK", "alarminfo line 2: WARNING count: '1x' is read as 1",
          "alarm1 line 3 \"Tank\": WARNING interval: '1h' is read as 1 min",
          "alarm1 line 3 \"Tank\": WARNING max sends: '3x' is read as 3", "FILE: 1 records, 0 errors, 3 warnings"}, 1},
        {"EmailOnly", strWithTank("Mail;1;d;{$2}>1;5;3;m;,;ops@example.com"),
         {kTankOk, "alarm2 line 4 \"Mail\": OK",
          "alarm2 line 4 \"Mail\": WARNING phones: e-mail addresses only: accepted, but nothing will be sent",
          "FILE: 2 records, 0 errors, 1 warnings"}, 1},
        // Text: a name or message that is not UTF-8 is named; every line is
        // terminal text, controls and bytes that are not UTF-8 escaped.
        {"NotUtf8", strWithTank("K\xfchlraum;1;d;{$2}>1;5;3;Temp \xfc" "ber {$2}\xb0" "C;5550100;0"),
         {kTankOk, "alarm2 line 4 \"K\\xfchlraum\": OK",
          "alarm2 line 4 \"K\\xfchlraum\": WARNING name: not UTF-8 (saved in another character set?): MQTT, JSON "
          "and metrics show U+FFFD for each byte that is not",
          "alarm2 line 4 \"K\\xfchlraum\": WARNING message: not UTF-8 (saved in another character set?): MQTT, JSON "
          "and metrics show U+FFFD for each byte that is not",
          "FILE: 2 records, 0 errors, 2 warnings"}, 1},
        {"Utf8AndControls", strWithTank("K\xc3\xbchlraum\x1b[2J\xc2\x9b;1;d;{$2}>1;5;3;m \\ \x7f;5550100;0"),
         {kTankOk, "alarm2 line 4 \"K\xc3\xbchlraum\\x1b[2J\\xc2\\x9b\": OK",
          "FILE: 2 records, 0 errors, 0 warnings"},
         0},
        {"RejectedNotUtf8", strWithTank("Pump\xfc;2;d;{$1}>5;10;3;m;5550100;0"),
         {kTankOk, "alarm2 line 4 \"Pump\\xfc\": ERROR enable: invalid alarm event enable/disable field", strSummary2},
         2},
        // Names that share a slug: with MQTT on, each later one is named with
        // the record whose topic level it would have had.
        {"SlugsShared",
         "alarminfo=4\nalarm1=Tank A;1;d;{$1}>5;10;3;m;5550100;0\nalarm2=Door;1;d;{$2};0;0;m;5550100;0\n"
         "alarm3=tank_a;1;d;{$3}>5;10;3;m;5550100;0\nalarm4=tank_a_3;1;d;{$4}>5;10;3;m;5550100;0\n"
         "mqtt_host=broker.example\nmqtt_client_id=gw\n",
         {"alarm1 line 3 \"Tank A\": OK", "alarm2 line 4 \"Door\": OK", "alarm3 line 5 \"tank_a\": OK",
          "alarm4 line 6 \"tank_a_3\": OK",
          "alarm3 line 5 \"tank_a\": WARNING name: its MQTT topic level \"tank_a\" is taken by alarm1 line 3 "
          "\"Tank A\", so its state goes to alarm/tank_a_3/state",
          "alarm4 line 6 \"tank_a_3\": WARNING name: its MQTT topic level \"tank_a_3\" is taken by alarm3 line 5 "
          "\"tank_a\", so its state goes to alarm/tank_a_3_4/state",
          "FILE: 4 records, 0 errors, 2 warnings"}, 1},
        {"SlugsSharedWithoutMqtt",
         "alarminfo=2\nalarm1=Tank A;1;d;{$1}>5;10;3;m;5550100;0\nalarm2=tank_a;1;d;{$3}>5;10;3;m;5550100;0\n",
         {"alarm1 line 3 \"Tank A\": OK", "alarm2 line 4 \"tank_a\": OK", "FILE: 2 records, 0 errors, 0 warnings"},
         0},
    };
}

// gtest finds this overload through argument-dependent lookup and prints only the case name. That
// keeps the control and non-UTF-8 bytes of strConfig out of test names and failure messages.
void PrintTo(const CheckCase& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

// Has no members of its own; it exists only so that TEST_P can run once per CheckCase.
class CheckTable : public testing::TestWithParam<CheckCase> {};

bool bLineMatches(const std::string& strExpected, const std::string& strLine)
{
    if (!strExpected.empty() && strExpected.back() == '*') {
        return strLine.compare(0, strExpected.size() - 1, strExpected, 0, strExpected.size() - 1) == 0;
    }
    return strLine == strExpected;
}

// Turns a leading "FILE" into the real path while keeping the rest. For example, "FILE: 1 records,
// 0 errors, 0 warnings" becomes "<dir>/am.conf: 1 records, 0 errors, 0 warnings". Lines are
// copied, so the shared table is left unchanged.
std::vector<std::string> vecExpected(const CheckCase& stCase, const std::string& strFile)
{
    std::vector<std::string> vecOut;
    for (std::string strLine : stCase.vecOut) {
        if (strLine.compare(0, 4, "FILE") == 0) {
            strLine = strFile + strLine.substr(4);
        }
        vecOut.push_back(strLine);
    }
    return vecOut;
}

// The size is asserted first so the loop never indexes past either vector, and a mismatch prints
// the whole output. A fatal assertion returns only from this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void vExpectLines(const std::vector<std::string>& vecExpect, const std::vector<std::string>& vecOut)
{
    ASSERT_EQ(vecOut.size(), vecExpect.size()) << testing::PrintToString(vecOut);
    for (size_t i = 0; i < vecOut.size(); ++i) {
        EXPECT_TRUE(bLineMatches(vecExpect[i], vecOut[i])) << "line " << i << ": " << vecOut[i] << "\nexpected "
                                                            << vecExpect[i];
    }
}

// Writes kHead plus the case's configuration to am.conf, then checks it twice: once in full
// against every expected line, and once with --quiet against the problem lines alone. Both runs
// must give the same exit status.
TEST_P(CheckTable, LinesAndExitStatus)
{
    // A copy, so that SenderTypeZero can replace vecOut without touching the parameter gtest
    // holds.
    CheckCase stCase = GetParam();
    amtest::TempDir oDir;
    std::string strFile = oDir.sFile("am.conf");
    std::string strHead = kHead;
    if (std::string(stCase.pcName) == "SenderTypeZero") {
        strHead = "alarm_sms_sender_type=0\n";
        stCase.vecOut = {"alarm_sms_sender_type line 1: ERROR sending: missing or 0, the daemon does not start (set "
                         "it to 1)",
                         kTankOk, "FILE: 1 records, 1 errors, 0 warnings"};
    }
    amtest::vWriteFile(strFile, strHead + stCase.strConfig);
    // Built after the override so that the replaced list also gets its FILE lines rewritten.
    std::vector<std::string> vecExpect = vecExpected(stCase, strFile);

    CtlResult stResult = stRunCtl(oDir, {"check", strFile});
    // Standard error is streamed into the failure message so an unexpected status shows what
    // alarmctl complained about.
    EXPECT_EQ(stResult.iExit, stCase.iExit) << stResult.strErr;
    ASSERT_NO_FATAL_FAILURE(vExpectLines(vecExpect, stResult.vecOut));
    // Every verdict, errors included, is expected on standard output; anything on standard error
    // fails the case.
    EXPECT_EQ(stResult.strErr, "");

    // --quiet: the same problems, no OK, OFF or summary lines; the same status.
    std::vector<std::string> vecProblems;
    // OK, OFF and summary lines contain neither ": ERROR " nor ": WARNING ", so they drop out.
    // File-level errors such as "FILE: ERROR no accepted record..." stay, and prefix lines keep
    // their "*" so they still match as prefixes.
    for (const std::string& strLine : vecExpect) {
        if (strLine.find(": ERROR ") != std::string::npos || strLine.find(": WARNING ") != std::string::npos) {
            vecProblems.push_back(strLine);
        }
    }
    // The same directory is reused, so this run overwrites the first run's ctl.out and ctl.err,
    // which have already been read.
    CtlResult stQuiet = stRunCtl(oDir, {"check", "--quiet", strFile});
    EXPECT_EQ(stQuiet.iExit, stCase.iExit);
    ASSERT_NO_FATAL_FAILURE(vExpectLines(vecProblems, stQuiet.vecOut));
}

// The generator uses pcName as the test name; gtest needs these names to be unique and made of
// letters, digits or underscores, which every name in vecCases is.
INSTANTIATE_TEST_SUITE_P(AlarmCtl, CheckTable, testing::ValuesIn(vecCases()),
                         [](const testing::TestParamInfo<CheckCase>& stInfo) {
                             return std::string(stInfo.param.pcName);
                         });

// No file is created at this path. The check must still finish with status 2 and one line naming
// the path, with no summary.
TEST(AlarmCtlCheck, UnreadableFile)
{
    amtest::TempDir oDir;
    std::string strFile = oDir.sFile("missing.conf");
    CtlResult stResult = stRunCtl(oDir, {"check", strFile});
    EXPECT_EQ(stResult.iExit, 2);
    EXPECT_EQ(stResult.vecOut, std::vector<std::string>{strFile + ": ERROR cannot read the file"});
}

// Without FILE the daemon's own setting names the file.
TEST(AlarmCtlCheck, ReadsTheDaemonsConfigurationSetting)
{
    amtest::TempDir oDir;
    std::string strFile = oDir.sFile("am.conf");
    amtest::vWriteFile(strFile, std::string(kHead) + "alarminfo=1\nalarm1=" + kTank + "\n");
    // Passing no file argument makes alarmctl take the path from ALARM_MANAGER_CONFIG, and the
    // summary line then names that path.
    CtlResult stResult = stRunCtl(oDir, {"check"}, {"ALARM_MANAGER_CONFIG=" + strFile});
    EXPECT_EQ(stResult.iExit, 0);
    EXPECT_EQ(stResult.vecOut, (std::vector<std::string>{kTankOk, strFile + ": 1 records, 0 errors, 0 warnings"}));
}

// The check reads the file only: no trigger store appears under the key, and
// a listening socket at the register service's path gets no connection.
TEST(AlarmCtlCheck, TouchesNeitherStoreNorService)
{
    amtest::TempDir oDir;
    std::string strFile = oDir.sFile("am.conf");
    amtest::vWriteFile(strFile, std::string(kHead) + "alarminfo=1\nalarm1=" + kTank + "\n");
    const amtest::ShmKey oKey;
    const key_t iKey = oKey.iKey();
    std::string strSocket = oDir.sFile("rms.sock");
    // The socket is non-blocking so that accept below returns EAGAIN at once when no connection is
    // pending, instead of blocking.
    int iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(iListen, 0);
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    // The memset and the copy length of one less than sun_path keep the path NUL-terminated; a
    // longer path would be cut short and bound somewhere else.
    strncpy(stAddr.sun_path, strSocket.c_str(), sizeof(stAddr.sun_path) - 1);
    ASSERT_EQ(bind(iListen, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(listen(iListen, 4), 0);

    // Both the shared memory key and the service socket are pointed at this test's own objects
    // through the environment, so any attempt by the check to use them would show up here.
    CtlResult stResult = stRunCtl(oDir, {"check", strFile},
                                  {"ALARM_MANAGER_SHM_KEY=" + std::to_string(iKey), "RMS_SOCKET=" + strSocket});
    EXPECT_EQ(stResult.iExit, 0);
    // errno is cleared so that the expectation that follows reads only the errno set by this call.
    errno = 0;
    // A size and flags of 0 only look the key up without creating anything; ENOENT means no
    // segment exists under it.
    EXPECT_LT(shmget(iKey, 0, 0), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A connection the check had made would stay in the listen queue even after alarmctl exited,
    // so accept would return it; EAGAIN shows the queue is empty.
    EXPECT_LT(accept(iListen, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(iListen);
}

// The mqtt_* keys through the daemon's validator: each bad key one warning
// on its line (MQTT stays off, SMS go on); without mqtt_host nothing is
// checked. "DIR" stands for the test's directory, which holds ok.pw (0600),
// open.pw (0644), other.pw (0600, owned by another user; root only) and
// the directory sub.
TEST(AlarmCtlCheck, MqttKeys)
{
    // One MQTT variant: the keys appended after alarm1, and the warnings expected, each matched in
    // full.
    struct SMqttCase {
        const char* pcName;
        std::string strKeys;
        std::vector<std::string> vecWarnings;
    };
    const std::string strHost = "mqtt_host=broker.example\n";
    const std::string strUser = "mqtt_username=gw\n";
    // OffChecksNothing leaves out mqtt_host, so its invalid port and lone TLS key must draw no
    // warning. TopicAndClientIdClean shows that "+" and "#" are allowed in a client id and that an
    // empty topic level passes.
    const std::vector<SMqttCase> vecMqttCases = {
        {"Clean",
         strHost + strUser + "mqtt_password_file=DIR/ok.pw\nmqtt_port=8883\nmqtt_qos=0\nmqtt_queue=5\n"
                             "mqtt_tls_ca=/etc/ssl/ca.pem\nmqtt_tls_cert=/c.pem\nmqtt_tls_key=/k.pem\n"
                             "mqtt_discovery=homeassistant\n",
         {}},
        {"OffChecksNothing", "mqtt_port=0\nmqtt_tls_key=/k.pem\n", {}},
        {"Numbers", strHost + "mqtt_port=65536\nmqtt_qos=2\nmqtt_queue=0\n",
         {"mqtt_port line 5: WARNING mqtt: \"65536\" is no port number (1 to 65535), nothing is published over MQTT",
          "mqtt_qos line 6: WARNING mqtt: \"2\" is neither 0 nor 1, nothing is published over MQTT",
          "mqtt_queue line 7: WARNING mqtt: \"0\" is no positive number of events (at most 10000000), nothing is "
          "published over MQTT"}},
        {"PortNotANumber", strHost + "mqtt_port=18x3\n",
         {"mqtt_port line 5: WARNING mqtt: \"18x3\" is no port number (1 to 65535), nothing is published over MQTT"}},
        {"DiscoveryUnknown", strHost + "mqtt_discovery=yes\n",
         {"mqtt_discovery line 5: WARNING mqtt: \"yes\" is not homeassistant, nothing is published over MQTT"}},
        {"KeyWithoutCert", strHost + "mqtt_tls_ca=/ca.pem\nmqtt_tls_key=/k.pem\n",
         {"mqtt_tls_key line 6: WARNING mqtt: set without mqtt_tls_cert, nothing is published over MQTT"}},
        {"CertWithoutKey", strHost + "mqtt_tls_cert=/c.pem\n",
         {"mqtt_tls_cert line 5: WARNING mqtt: set without mqtt_tls_key, nothing is published over MQTT"}},
        {"PasswordWithoutUser", strHost + "mqtt_password_file=DIR/ok.pw\n",
         {"mqtt_password_file line 5: WARNING mqtt: set without mqtt_username, nothing is published over MQTT"}},
        {"PasswordFileOpen", strHost + strUser + "mqtt_password_file=DIR/open.pw\n",
         {"mqtt_password_file line 6: WARNING mqtt: DIR/open.pw: readable or writable by group or others (chmod 600 "
          "it), nothing is published over MQTT"}},
        {"PasswordFileMissing", strHost + strUser + "mqtt_password_file=DIR/none.pw\n",
         {"mqtt_password_file line 6: WARNING mqtt: DIR/none.pw: No such file or directory, nothing is published "
          "over MQTT"}},
        {"PasswordFileDirectory", strHost + strUser + "mqtt_password_file=DIR/sub\n",
         {"mqtt_password_file line 6: WARNING mqtt: DIR/sub: not a regular file, nothing is published over MQTT"}},
        {"PasswordFileSymlink", strHost + strUser + "mqtt_password_file=DIR/link.pw\n",
         {"mqtt_password_file line 6: WARNING mqtt: DIR/link.pw: is a symbolic link (not followed: name the file "
          "itself), nothing is published over MQTT"}},
        {"PasswordFileOtherOwner", strHost + strUser + "mqtt_password_file=DIR/other.pw\n",
         {"mqtt_password_file line 6: WARNING mqtt: DIR/other.pw: owned by uid 65534, not by uid 0, the user "
          "that reads it, nothing is published over MQTT"}},
        // Topics messages are published to hold no wildcard; topic and
        // client id are MQTT strings (UTF-8, no NUL, no control character).
        {"TopicWildcard", strHost + "mqtt_topic=site/+/gw\n",
         {"mqtt_topic line 5: WARNING mqtt: \"site/+/gw\" holds a wildcard (+ or #), which no topic a message is "
          "published to may hold, nothing is published over MQTT"}},
        {"TopicMultiLevelWildcard", strHost + "mqtt_topic=site/#\n",
         {"mqtt_topic line 5: WARNING mqtt: \"site/#\" holds a wildcard (+ or #), which no topic a message is "
          "published to may hold, nothing is published over MQTT"}},
        {"TopicNotUtf8", strHost + "mqtt_topic=K\xfchlhaus/gw\n",
         {"mqtt_topic line 5: WARNING mqtt: \"K\\xfchlhaus/gw\" is not UTF-8, nothing is published over MQTT"}},
        {"TopicNul", strHost + "mqtt_topic=site\0/gw\n"s,
         {"mqtt_topic line 5: WARNING mqtt: \"site\\x00/gw\" holds a NUL byte, nothing is published over MQTT"}},
        {"ClientIdControl", strHost + "mqtt_client_id=gw\x1b[2J\n",
         {"mqtt_client_id line 5: WARNING mqtt: \"gw\\x1b[2J\" holds a control character, nothing is published "
          "over MQTT"}},
        {"TopicAndClientIdClean", strHost + "mqtt_topic=K\xc3\xbchlhaus//gw\nmqtt_client_id=gw+#\n", {}},
    };
    amtest::TempDir oDir;
    const std::string strDir = oDir.sFile("");
    // Replaces every "DIR/" with strDir. It is applied to both the keys and the expected warnings,
    // so the written configuration and the expected report name the same paths.
    auto fnPlace = [&](std::string strText) {
        for (size_t uAt = strText.find("DIR/"); uAt != std::string::npos; uAt = strText.find("DIR/", uAt + 1)) {
            strText.replace(uAt, 4, strDir);
        }
        return strText;
    };
    // Modes are set with chmod after writing, so the umask cannot decide them: open.pw gets 0644
    // for the group-and-others case, and the rest get 0600.
    for (const char* pcFile : {"ok.pw", "open.pw", "other.pw"}) {
        amtest::vWriteFile(oDir.sFile(pcFile), "secret\n");
        ASSERT_EQ(chmod(oDir.sFile(pcFile).c_str(), std::string(pcFile) == "open.pw" ? 0644 : 0600), 0);
    }
    ASSERT_EQ(mkdir(oDir.sFile("sub").c_str(), 0700), 0);
    // link.pw points at ok.pw, a file that would pass by itself, so the only fault left to report
    // is the link.
    ASSERT_EQ(symlink(oDir.sFile("ok.pw").c_str(), oDir.sFile("link.pw").c_str()), 0);
    // Only root can hand a file to another user. 65534 is the uid the expected warning names, and
    // "not by uid 0" in that warning assumes the reader is root.
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
        ASSERT_EQ(chown(oDir.sFile("other.pw").c_str(), 65534, 65534), 0);
    }
    const std::string strFile = oDir.sFile("am.conf");
    for (const SMqttCase& stCase : vecMqttCases) {
        if (!bRoot && std::string(stCase.pcName) == "PasswordFileOtherOwner") {
            continue;  // only root gives a file away
        }
        // am.conf is rewritten for each case, and the trace attaches the case name to any failure
        // within the loop body.
        SCOPED_TRACE(stCase.pcName);
        amtest::vWriteFile(strFile,
                           std::string(kHead) + "alarminfo=1\nalarm1=" + kTank + "\n" + fnPlace(stCase.strKeys));
        std::vector<std::string> vecExpect{kTankOk};
        for (const std::string& strLine : stCase.vecWarnings) {
            vecExpect.push_back(fnPlace(strLine));
        }
        // Each bad key is expected to give exactly one warning, so the summary's warning count
        // equals the number of expected lines.
        vecExpect.push_back(strFile + ": 1 records, 0 errors, " + std::to_string(stCase.vecWarnings.size()) +
                            " warnings");
        CtlResult stResult = stRunCtl(oDir, {"check", strFile});
        // No MQTT case expects an error, so the status is 1 when warnings are expected and 0
        // otherwise.
        EXPECT_EQ(stResult.iExit, stCase.vecWarnings.empty() ? 0 : 1) << stResult.strErr;
        EXPECT_EQ(stResult.vecOut, vecExpect);
    }
}

// Each argument list must fail with status 2 and a usage text on standard error. The lists cover:
// no command, an unknown command, an unknown option, a second file, an unknown status format,
// reset without a name, reset with both --all and a name, and test with zero or two names.
TEST(AlarmCtlUsage, BadCommandsAndArguments)
{
    amtest::TempDir oDir;
    for (const std::vector<std::string>& vecArgs : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"check", "--loud"}, {"check", "a", "b"}, {"status", "--xml"}, {"reset"},
             {"reset", "--all", "Tank"}, {"test"}, {"test", "A", "B"}}) {
        // All runs share oDir, and each one overwrites the same output files.
        CtlResult stResult = stRunCtl(oDir, vecArgs);
        EXPECT_EQ(stResult.iExit, 2) << testing::PrintToString(vecArgs);
        EXPECT_NE(stResult.strErr.find("usage: alarmctl"), std::string::npos) << stResult.strErr;
    }
}

}  // namespace
