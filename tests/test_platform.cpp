// Host platform layer: log line format and filter, configuration reader,
// thread base.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "CBaseThread.h"
#include "TestSupport.h"
#include "config_api.h"
#include "sorbit_log.h"

namespace {

// Returns what one sorbit_printf call writes to standard error, with ALARM_MANAGER_LOG_LEVEL set
// to pcEnvLevel or unset when it is null. An empty result means the filter dropped the line. The
// module, file and line are fixed, so callers can match the whole line. The variable is unset and
// reloaded before returning, so later tests start from the default filter.
std::string sLogAtLevel(const char* pcEnvLevel, int iLevel, const char* pcName, const char* pcFormat, int iValue)
{
    if (pcEnvLevel) {
        setenv("ALARM_MANAGER_LOG_LEVEL", pcEnvLevel, 1);
    } else {
        unsetenv("ALARM_MANAGER_LOG_LEVEL");
    }
    // The level is reloaded after each change to the variable so the new value governs the next
    // call; each test here reloads before logging.
    sorbit_log_reload_level();
    testing::internal::CaptureStderr();
    sorbit_printf(iLevel, pcName, "ALARM_MANAGER", pcFormat, "unit.cpp", 42, iValue);
    std::string strOut = testing::internal::GetCapturedStderr();
    unsetenv("ALARM_MANAGER_LOG_LEVEL");
    sorbit_log_reload_level();
    return strOut;
}

TEST(SorbitLog, LineFormatTrimsAndFlattensMessage)
{
    struct Case {
        const char* pcFormat;
        const char* pcExpected;
    } aCases[] = {
        {" token analysis success %d \n", "token analysis success 7"},
        {"\n fail to find expr index (%d) in map \n", "fail to find expr index (7) in map"},
        {"update subscribe register values to map %d\r\n", "update subscribe register values to map 7"},
        {"a\r\nb%d\nc", "a  b7 c"},
        {"  \r\n%d", "7"},
    };
    // Level "5" lets the level-1 line through, so only the message shaping is tested. Leading and
    // trailing spaces, CR and LF are trimmed. Each inner CR or LF becomes one space, so
    // "a\r\nb%d\nc" gives "a", two spaces, "b7 c".
    for (const Case& c : aCases) {
        std::string strLine = sLogAtLevel("5", 1, "EError", c.pcFormat, 7);
        // The line has a millisecond timestamp, the bracketed level name, the module, "file:line",
        // the message, and exactly one final newline. Group 1 captures the message alone.
        std::regex oRe(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[EError\] ALARM_MANAGER unit\.cpp:42 (.*)\n$)");
        std::smatch oMatch;
        ASSERT_TRUE(std::regex_match(strLine, oMatch, oRe)) << strLine;
        EXPECT_EQ(oMatch[1].str(), c.pcExpected) << c.pcFormat;
    }
}

TEST(SorbitLog, LevelFilter)
{
    struct Case {
        const char* pcEnv;
        int iLevel;
        bool bShown;
    } aCases[] = {
        {nullptr, 3, true}, {nullptr, 4, false}, {"1", 1, true}, {"1", 3, false}, {"5", 5, true},
        {"4", 5, false},    {"9", 3, true},      {"9", 4, false}, {"abc", 4, false}, {"0", 3, true},
    };
    // With the variable unset, levels up to 3 are shown. The "9", "0" and "abc" cases behave the
    // same way: level 3 is shown and level 4 is not. Valid values such as "1", "4" and "5" show
    // only levels at or below the value.
    for (const Case& c : aCases) {
        std::string strOut = sLogAtLevel(c.pcEnv, c.iLevel, "EInfo", "message %d", 1);
        EXPECT_EQ(!strOut.empty(), c.bShown) << (c.pcEnv ? c.pcEnv : "(unset)") << " level " << c.iLevel;
    }
}

TEST(SorbitLog, LongMessageIsWrittenWhole)
{
    // The 5000-character message must appear in full, directly followed by the newline, so long
    // messages are not cut off.
    std::string strLong(5000, 'x');
    setenv("ALARM_MANAGER_LOG_LEVEL", "3", 1);
    sorbit_log_reload_level();
    testing::internal::CaptureStderr();
    sorbit_printf(1, "EError", "ALARM_MANAGER", "%s", "f.cpp", 1, strLong.c_str());
    std::string strOut = testing::internal::GetCapturedStderr();
    unsetenv("ALARM_MANAGER_LOG_LEVEL");
    sorbit_log_reload_level();
    EXPECT_NE(strOut.find(strLong + "\n"), std::string::npos);
}

struct SinkLine {
    int iLevel;
    std::string strText;
};

// This is the sink callback. pvContext is the vector given to sorbit_log_set_sink, and each call
// appends the level and a copy of the message text.
void vCollect(int iLevel, const char* pcMessage, void* pvContext)
{
    static_cast<std::vector<SinkLine>*>(pvContext)->push_back(SinkLine{iLevel, pcMessage});
}

// A sink gets every level, the message trimmed as in the written line, and
// nothing is written; without it the writer and its filter are back.
TEST(SorbitLog, SinkTakesEveryLevelInsteadOfTheWriter)
{
    std::vector<SinkLine> vecLines;
    // Level "1" would drop both the trace and the debug line if they went to the writer. The trace
    // still reaching the sink shows that the sink bypasses the filter.
    setenv("ALARM_MANAGER_LOG_LEVEL", "1", 1);
    sorbit_log_reload_level();
    testing::internal::CaptureStderr();
    sorbit_log_set_sink(vCollect, &vecLines);
    sorbit_printf(5, "ETrace", "ALARM_MANAGER", " trace %d \n", "f.cpp", 1, 5);
    sorbit_printf(1, "EError", "ALARM_MANAGER", "\n error\r\nline %s \n", "f.cpp", 2, "x");
    // Clearing the sink with null restores the writer and its level filter. The level-4 line is
    // then dropped and only the level-1 line is written.
    sorbit_log_set_sink(nullptr, nullptr);
    sorbit_printf(4, "EDebug", "ALARM_MANAGER", "filtered %d", "f.cpp", 3, 4);
    sorbit_printf(1, "EError", "ALARM_MANAGER", "written %d", "f.cpp", 4, 1);
    std::string strOut = testing::internal::GetCapturedStderr();
    unsetenv("ALARM_MANAGER_LOG_LEVEL");
    sorbit_log_reload_level();
    ASSERT_EQ(vecLines.size(), 2u);
    EXPECT_EQ(vecLines[0].iLevel, 5);
    EXPECT_EQ(vecLines[0].strText, "trace 5");
    EXPECT_EQ(vecLines[1].iLevel, 1);
    EXPECT_EQ(vecLines[1].strText, "error  line x");
    // A single newline in the capture proves that neither sink call wrote anything to standard
    // error.
    EXPECT_EQ(amtest::uCount(strOut, "\n"), 1u) << strOut;
    EXPECT_NE(strOut.find("f.cpp:4 written 1\n"), std::string::npos) << strOut;
}

// "<dev>:<ino>" of the current standard error.
std::string sStderrStreamId()
{
    struct stat stErr;
    // If fstat fails, the empty id makes sLogWithJournalStream return an empty string.
    if (fstat(STDERR_FILENO, &stErr) != 0) {
        return "";
    }
    return std::to_string(static_cast<unsigned long long>(stErr.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(stErr.st_ino));
}

// One line at level iLevel with JOURNAL_STREAM set to what pcfValue makes of
// the captured standard error's id (null: variable unset).
std::string sLogWithJournalStream(std::string (*pcfValue)(const std::string&), int iLevel, const char* pcName)
{
    setenv("ALARM_MANAGER_LOG_LEVEL", "5", 1);
    // The capture starts before the id is taken, so the id belongs to the capture file that the
    // logger actually writes to, not to the original standard error.
    testing::internal::CaptureStderr();
    std::string strId = sStderrStreamId();
    if (pcfValue) {
        setenv("JOURNAL_STREAM", pcfValue(strId).c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
    }
    // The reload comes after JOURNAL_STREAM is set, so the logger compares the new value against
    // its current standard error.
    sorbit_log_reload_level();
    sorbit_printf(iLevel, pcName, "ALARM_MANAGER", "value %d", "unit.cpp", 7, 5);
    std::string strOut = testing::internal::GetCapturedStderr();
    unsetenv("JOURNAL_STREAM");
    unsetenv("ALARM_MANAGER_LOG_LEVEL");
    sorbit_log_reload_level();
    // An empty id gives an empty result, which fails the callers' regex matches.
    return strId.empty() ? "" : strOut;
}

// Passing the id through unchanged makes JOURNAL_STREAM name the captured stream exactly.
std::string sSameStream(const std::string& strId)
{
    return strId;
}

TEST(SorbitLog, JournalStreamOnStderrGivesSyslogPriority)
{
    struct Case {
        int iLevel;
        const char* pcName;
        const char* pcPrefix;
    } aCases[] = {
        {1, "EError", "<3>"}, {2, "EWarning", "<4>"}, {3, "EInfo", "<6>"}, {4, "EDebug", "<7>"}, {5, "ETrace", "<7>"},
    };
    // The prefix group is optional, so a line without it still matches. A missing prefix then
    // shows up as an EXPECT mismatch instead of a failed match.
    std::regex oRe(R"(^(<\d>)?\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\w+)\] ALARM_MANAGER unit\.cpp:7 value 5\n$)");
    for (const Case& c : aCases) {
        std::string strLine = sLogWithJournalStream(sSameStream, c.iLevel, c.pcName);
        std::smatch oMatch;
        ASSERT_TRUE(std::regex_match(strLine, oMatch, oRe)) << strLine;
        EXPECT_EQ(oMatch[1].str(), c.pcPrefix) << c.pcName;
        EXPECT_EQ(oMatch[2].str(), c.pcName);
    }
}

TEST(SorbitLog, JournalStreamNamingAnotherFileLeavesLinesUnchanged)
{
    struct Case {
        const char* pcWhat;
        std::string (*pcfValue)(const std::string&);
    } aCases[] = {
        {"unset", nullptr},
        {"empty", [](const std::string&) { return std::string(); }},
        {"other inode", [](const std::string& s) { return s + "1"; }},
        {"other device", [](const std::string& s) { return "1" + s; }},
        {"trailing text", [](const std::string& s) { return s + "x"; }},
        {"no inode", [](const std::string& s) { return s.substr(0, s.find(':')); }},
        {"not numbers", [](const std::string&) { return std::string("abc:def"); }},
    };
    std::regex oRe(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[EError\] ALARM_MANAGER unit\.cpp:7 value 5\n$)");
    for (const Case& c : aCases) {
        std::string strLine = sLogWithJournalStream(c.pcfValue, 1, "EError");
        EXPECT_TRUE(std::regex_match(strLine, oRe)) << c.pcWhat << ": " << strLine;
    }
}

class ConfigGet : public testing::Test {
protected:
    // Each test gets its own file in a temporary directory. The variable is unset again in
    // TearDown.
    void SetUp() override { setenv("ALARM_MANAGER_CONFIG", m_oDir.sFile("am.conf").c_str(), 1); }
    void TearDown() override { unsetenv("ALARM_MANAGER_CONFIG"); }
    void vWrite(const std::string& strText)
    {
        amtest::vWriteFile(m_oDir.sFile("am.conf"), strText);
        // The reload is needed because config_get answers from one reading until a reload, as the
        // snapshot test shows.
        vReloadConfig();
    }
    amtest::TempDir m_oDir;
};

TEST_F(ConfigGet, ReadsKeysByTheFileRules)
{
    // Keys match exactly, so " spaced" is not "spaced". The last "dup" wins, a CR before LF is
    // dropped, the unterminated last line is read, and "empty=" gives an empty string rather than
    // null. alarm1's value keeps its inner "=", so a line splits at its first "=".
    vWrite("# comment=1\n"
           "alarminfo=3\n"
           "alarm1=a;1;d;{$1}==2;0;0;x=y;555;0\r\n"
           "empty=\n"
           "dup=first\n"
           "dup=second\n"
           " spaced=no\n"
           "noequals\n"
           "crlf=v\r\n"
           "last=no newline");
    struct Case {
        const char* pcKey;
        const char* pcValue;  // null: missing
    } aCases[] = {
        {"alarminfo", "3"},
        {"alarm1", "a;1;d;{$1}==2;0;0;x=y;555;0"},
        {"empty", ""},
        {"dup", "second"},
        {"# comment", nullptr},
        {"spaced", nullptr},
        {"noequals", nullptr},
        {"crlf", "v"},
        {"last", "no newline"},
        {"missing", nullptr},
        {"", nullptr},
    };
    for (const Case& c : aCases) {
        char* pcGot = config_get(c.pcKey);
        if (c.pcValue == nullptr) {
            EXPECT_EQ(pcGot, nullptr) << c.pcKey;
        } else {
            ASSERT_NE(pcGot, nullptr) << c.pcKey;
            EXPECT_STREQ(pcGot, c.pcValue) << c.pcKey;
        }
    }
    EXPECT_EQ(config_get(nullptr), nullptr);
}

// The lines config_get reads, with their numbers: comments, empty lines and
// lines without "=" are left out, every repeat of a key is kept.
TEST_F(ConfigGet, LinesWithTheirNumbers)
{
    vWrite("# comment=1\n"
           "alarminfo=3\n"
           "\n"
           "noequals\n"
           " spaced = x\r\n"
           "dup=first\n"
           "dup=a=b\n"
           "last=no newline");
    std::vector<SConfigLine> vecLines;
    ASSERT_TRUE(bReadConfigLines(vecLines));
    std::vector<std::string> vecShown;
    for (const SConfigLine& stLine : vecLines) {
        vecShown.push_back(std::to_string(stLine.uiLine) + "[" + stLine.strKey + "][" + stLine.strValue + "]");
    }
    EXPECT_EQ(vecShown, (std::vector<std::string>{"2[alarminfo][3]", "5[ spaced ][ x]", "6[dup][first]",
                                                  "7[dup][a=b]", "8[last][no newline]"}));
    EXPECT_EQ(std::string(pcConfigPath()), m_oDir.sFile("am.conf"));
    // A changed path is picked up without a reload. On a missing file the reader returns false and
    // empties the vector, even though it held five lines from the call before.
    setenv("ALARM_MANAGER_CONFIG", m_oDir.sFile("missing.conf").c_str(), 1);
    EXPECT_FALSE(bReadConfigLines(vecLines));
    EXPECT_TRUE(vecLines.empty());
}

// bConfigValue finds what config_get finds, but whole: a NUL byte in a
// value ends config_get's text and is kept by bConfigValue.
TEST_F(ConfigGet, WholeValueKeepsANulByte)
{
    // The explicit length of 45 keeps the NUL inside the string. Without it the literal would stop
    // at "topic=site".
    vWrite(std::string("topic=site\0/+/gw\ndup=first\ndup=second\nempty=\n", 45));
    const struct {
        const char* pcKey;
        bool bFound;
        std::string strWhole;
        const char* pcCString;  // config_get's text; null: missing
    } aCases[] = {
        {"topic", true, std::string("site\0/+/gw", 10), "site"},
        {"dup", true, "second", "second"},
        {"empty", true, "", ""},
        {"missing", false, "", nullptr},
        {"", false, "", nullptr},
        {"to=pic", false, "", nullptr},
    };
    for (const auto& c : aCases) {
        // The value starts as "before", so each not-found case also checks that bConfigValue
        // clears its output. "to=pic" is not found because the key ends at the first "=".
        std::string strValue = "before";
        EXPECT_EQ(bConfigValue(c.pcKey, strValue), c.bFound) << c.pcKey;
        EXPECT_EQ(strValue, c.strWhole) << c.pcKey;
        const char* pcGot = config_get(c.pcKey);
        EXPECT_EQ(pcGot != nullptr ? std::string(pcGot) : "(none)", c.pcCString ? c.pcCString : "(none)") << c.pcKey;
    }
    std::string strValue;
    EXPECT_FALSE(bConfigValue(nullptr, strValue));
}

TEST_F(ConfigGet, ValueIsWritable)
{
    vWrite("alarm1=a;b;c\n");
    char* pcValue = config_get("alarm1");
    ASSERT_NE(pcValue, nullptr);
    // This writes into the returned buffer. The next call still returns "a;b;c", so edits to one
    // result never reach later calls.
    pcValue[1] = '\0';
    EXPECT_STREQ(pcValue, "a");
    EXPECT_STREQ(config_get("alarm1"), "a;b;c");
}

// One reading of the file serves every later call: a file replaced (or
// removed) after the first call still answers with the first version, in
// config_get, the line list and the problem check alike, until a reload; a
// change of ALARM_MANAGER_CONFIG reads the newly named file.
TEST_F(ConfigGet, OneSnapshotUntilReload)
{
    const std::string strFirst = "alarminfo=2\nalarm1=first one\nalarm2=first two\n";
    const std::string strSecond = "alarminfo=1\nalarm1=second one\nonly=second\n";
    vWrite(strFirst);
    struct Step {
        const char* pcWhat;
        std::function<void()> fnBefore;
        const char* pcCount;
        const char* pcAlarm2;  // null: missing
        const char* pcOnly;    // null: missing
        size_t uLines;
        bool bProblem;
        unsigned int uiReads;  // file readings since the start of the test
    } aSteps[] = {
        {"first call", [] {}, "2", "first two", nullptr, 3, false, 1},
        {"file replaced", [&] { amtest::vWriteFile(m_oDir.sFile("am.conf"), strSecond); }, "2", "first two", nullptr,
         3, false, 1},
        {"file removed", [&] { unlink(m_oDir.sFile("am.conf").c_str()); }, "2", "first two", nullptr, 3, false, 1},
        {"reload, file missing", [] { vReloadConfig(); }, nullptr, nullptr, nullptr, 0, true, 2},
        {"file written again", [&] { amtest::vWriteFile(m_oDir.sFile("am.conf"), strSecond); }, nullptr, nullptr,
         nullptr, 0, true, 2},
        {"reload", [] { vReloadConfig(); }, "1", nullptr, "second", 3, false, 3},
        {"another file named",
         [&] {
             amtest::vWriteFile(m_oDir.sFile("other.conf"), strFirst);
             setenv("ALARM_MANAGER_CONFIG", m_oDir.sFile("other.conf").c_str(), 1);
         },
         "2", "first two", nullptr, 3, false, 4},
    };
    // The baseline is taken after vWrite's reload, yet the first step counts one reading. So a
    // reload only drops the snapshot, and the file is read at its next use.
    const unsigned int uiReadsBefore = uiConfigReads();
    for (const Step& s : aSteps) {
        SCOPED_TRACE(s.pcWhat);
        s.fnBefore();
        // Each step checks everything twice. The unchanged read count shows that repeated calls
        // reuse the snapshot.
        for (int iRound = 0; iRound < 2; ++iRound) {
            const char* pcCount = config_get("alarminfo");
            EXPECT_EQ(pcCount != nullptr ? std::string(pcCount) : "(none)", s.pcCount ? s.pcCount : "(none)");
            const char* pcAlarm2 = config_get("alarm2");
            EXPECT_EQ(pcAlarm2 != nullptr ? std::string(pcAlarm2) : "(none)", s.pcAlarm2 ? s.pcAlarm2 : "(none)");
            const char* pcOnly = config_get("only");
            EXPECT_EQ(pcOnly != nullptr ? std::string(pcOnly) : "(none)", s.pcOnly ? s.pcOnly : "(none)");
            std::vector<SConfigLine> vecLines;
            EXPECT_EQ(bReadConfigLines(vecLines), !s.bProblem);
            EXPECT_EQ(vecLines.size(), s.uLines);
            EXPECT_EQ(config_file_problem() != nullptr, s.bProblem);
        }
        EXPECT_EQ(uiConfigReads() - uiReadsBefore, s.uiReads);
    }
}

TEST(ConfigGetFile, MissingFileGivesNull)
{
    // Without the fixture, the path is set and then unset by hand so later tests are not affected.
    setenv("ALARM_MANAGER_CONFIG", "/nonexistent/alarm_manager.conf", 1);
    EXPECT_EQ(config_get("alarminfo"), nullptr);
    unsetenv("ALARM_MANAGER_CONFIG");
}

class CountingThread : public sorbit::pub::CBaseThread {
public:
    // The loop ends when m_bStop is set by the base class. The counters are atomic because the
    // test thread reads them while the worker writes them.
    void m_vProcessVirtual() override
    {
        while (!m_bStop) {
            ++m_iLoops;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_bReturned = true;
    }
    std::atomic<int> m_iLoops{0};
    std::atomic<bool> m_bReturned{false};
};

TEST(CBaseThread, StartStopJoin)
{
    CountingThread oThread;
    EXPECT_EQ(oThread.m_iJoin(), 20014);  // nothing to join yet
    ASSERT_EQ(oThread.m_iStart(), 0);
    EXPECT_EQ(oThread.m_iStart(), 20014);  // already running
    // Waiting for at least three loops makes sure the body is running before the stop is
    // requested.
    ASSERT_TRUE(amtest::bWaitUntil([&] { return oThread.m_iLoops >= 3; }, 20000));
    oThread.m_vStop(false);
    // Join returns 0 only after the body has returned, which m_bReturned confirms.
    EXPECT_EQ(oThread.m_iJoin(), 0);
    EXPECT_TRUE(oThread.m_bReturned);
}

class ThrowingThread : public sorbit::pub::CBaseThread {
public:
    // The exception escapes the body. The base class must contain it and log it, and join still
    // returns 0.
    void m_vProcessVirtual() override { throw std::bad_alloc(); }
};

TEST(CBaseThread, ExceptionEndsThreadWithLogLine)
{
    ThrowingThread oThread;
    testing::internal::CaptureStderr();
    ASSERT_EQ(oThread.m_iStart(), 0);
    EXPECT_EQ(oThread.m_iJoin(), 0);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("thread ended by exception"), std::string::npos) << strErr;
}

}  // namespace
