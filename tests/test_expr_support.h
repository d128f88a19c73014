// Helpers of the condition expression tests: log capture and token building.
#ifndef AM_TEST_EXPR_SUPPORT_H
#define AM_TEST_EXPR_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "AlarmTypes.h"
#include "TestSupport.h"
#include "sorbit_log.h"

namespace exprtest {

using velmora::alarm_manager::_SRegInfo;
using velmora::alarm_manager::ETokenCodeType;
using velmora::alarm_manager::ExprToken;
using velmora::alarm_manager::ExprTokenVector;

// One log line of the expression code: level name and trimmed message.
struct LogLine {
    std::string strLevel;
    std::string strMessage;
    bool operator==(const LogLine& o) const { return strLevel == o.strLevel && strMessage == o.strMessage; }
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l)
{
    return os << "[" << l.strLevel << "] " << l.strMessage;
}

inline LogLine Err(const std::string& strMessage)
{
    return LogLine{"EError", strMessage};
}

inline LogLine Trace(const std::string& strMessage)
{
    return LogLine{"ETrace", strMessage};
}

// Runs fn with standard error captured and returns the log lines it wrote.
// A line that is not a well-formed log line of CExprUtil.cpp comes back with
// the level "?" and the whole line as message, so a comparison fails on it.
inline std::vector<LogLine> vecCaptureLog(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    std::string strOut = testing::internal::GetCapturedStderr();
    static const std::regex oRe(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\w+)\] ALARM_MANAGER CExprUtil\.cpp:\d+ (.*)$)");
    std::vector<LogLine> vecLines;
    for (const std::string& strLine : amtest::vecLines(strOut)) {
        std::smatch oMatch;
        if (std::regex_match(strLine, oMatch, oRe)) {
            vecLines.push_back(LogLine{oMatch[1].str(), oMatch[2].str()});
        } else {
            vecLines.push_back(LogLine{"?", strLine});
        }
    }
    return vecLines;
}

// Sets the log level for the length of a test and restores the default.
class LogLevelFixture : public ::testing::Test {
protected:
    virtual const char* pcLevel() const { return "5"; }
    void SetUp() override
    {
        setenv("ALARM_MANAGER_LOG_LEVEL", pcLevel(), 1);
        sorbit_log_reload_level();
    }
    void TearDown() override
    {
        unsetenv("ALARM_MANAGER_LOG_LEVEL");
        sorbit_log_reload_level();
    }
};

inline ExprToken Tok(const std::string& strText, ETokenCodeType eCode)
{
    return ExprToken(strText, eCode);
}

// A register table from (address, value) pairs.
inline std::map<unsigned short, _SRegInfo> mapRegs(const std::vector<std::pair<unsigned short, int> >& vecValues)
{
    std::map<unsigned short, _SRegInfo> mapRegInfo;
    for (const auto& p : vecValues) {
        mapRegInfo[p.first].m_iRegValue = p.second;
    }
    return mapRegInfo;
}

}  // namespace exprtest

#endif
