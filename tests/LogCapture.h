// Records every call of the platform logging function made by the code
// under test, with its level pair, format and formatted message exactly as
// passed (blanks and newlines included). A test executable that links
// LogCapture.cpp uses this recorder in place of the host log writer.
#ifndef AM_TEST_LOGCAPTURE_H
#define AM_TEST_LOGCAPTURE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace amtest {

struct LogCall {
    int iLevel;
    std::string strLevelName;
    std::string strModule;
    std::string strFormat;
    std::string strFile;
    std::string strMessage;  // the format with its values, untrimmed
};

// (level name, message), the form most checks compare.
typedef std::pair<std::string, std::string> LevelMessage;

// Forgets the recorded calls and the hook.
void vClearLog();
// Calls fnOnLog after each recorded call, on the caller's thread.
void vOnLog(std::function<void(const LogCall&)> fnOnLog);
std::vector<LogCall> vecLogCalls();
// Calls of level iMaxLevel or more severe (lower number), in order.
std::vector<LevelMessage> vecLogMessages(int iMaxLevel = 5);
// Number of calls whose message equals strMessage at the given level name.
size_t uCountLog(const std::string& strLevelName, const std::string& strMessage);

}  // namespace amtest

#endif
