/*
 * Stands in for the platform log functions. Each sorbit_printf call is formatted into a LogCall
 * and checked against the expected level-name pairing and module. The call is then appended to a
 * shared list under one mutex and passed to an optional hook. The query functions copy the list
 * under the lock, so tests read a snapshot while the daemon's threads keep logging.
 */
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>

#include "sorbit_log.h"

namespace {

std::mutex g_oMutex;
std::vector<amtest::LogCall> g_vecCalls;
std::function<void(const amtest::LogCall&)> g_fnOnLog;

// Maps level numbers to the names the checks expect. Level 2 and any unlisted number give "", so
// such a call fails the name check unless its name is empty too.
const char* pcLevelName(int iLevel)
{
    switch (iLevel) {
    case 1:
        return "EError";
    case 3:
        return "EInfo";
    case 4:
        return "EDebug";
    case 5:
        return "ETrace";
    default:
        return "";
    }
}

}  // namespace

extern "C" void sorbit_printf(int iLevel, const char* pcName, const char* pcModule, const char* pcFormat,
                              const char* pcFile, int iLine, ...)
{
    amtest::LogCall stCall;
    stCall.iLevel = iLevel;
    stCall.strLevelName = pcName ? pcName : "(null)";
    stCall.strModule = pcModule ? pcModule : "(null)";
    stCall.strFormat = pcFormat ? pcFormat : "(null)";
    stCall.strFile = pcFile ? pcFile : "(null)";
    if (pcFormat != nullptr) {
        va_list ap;
        va_start(ap, iLine);
        va_list apCopy;
        va_copy(apCopy, ap);
        // The first pass, with a null buffer, only measures. A va_list is consumed by use, so the
        // second pass needs the copy. Example: "%d" with 42 gives iLen 2, a 3-byte buffer and a
        // 2-character message.
        int iLen = vsnprintf(nullptr, 0, pcFormat, ap);
        // A message that formats to nothing, or whose formatting fails (negative length), leaves
        // strMessage empty.
        if (iLen > 0) {
            std::vector<char> vecBuf(static_cast<size_t>(iLen) + 1);
            vsnprintf(vecBuf.data(), vecBuf.size(), pcFormat, apCopy);
            stCall.strMessage.assign(vecBuf.data(), static_cast<size_t>(iLen));
        }
        va_end(apCopy);
        va_end(ap);
    }
    // Every call passes a matching level pair and the daemon's module name.
    EXPECT_STREQ(pcLevelName(iLevel), stCall.strLevelName.c_str()) << stCall.strFormat;
    EXPECT_EQ("ALARM_MANAGER", stCall.strModule) << stCall.strFormat;
    // The hook is copied under the lock and called after the lock is released. A hook that logs,
    // or that calls vClearLog or vOnLog, therefore does not block on the non-recursive mutex.
    std::function<void(const amtest::LogCall&)> fnOnLog;
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        g_vecCalls.push_back(stCall);
        fnOnLog = g_fnOnLog;
    }
    if (fnOnLog) {
        fnOnLog(stCall);
    }
}

extern "C" void sorbit_log_reload_level(void) {}

// Every level is reported enabled, so trace calls are formatted and recorded too.
extern "C" int sorbit_log_enabled(int /*iLevel*/)
{
    return 1;
}

namespace amtest {

void vClearLog()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_vecCalls.clear();
    g_fnOnLog = nullptr;
}

void vOnLog(std::function<void(const LogCall&)> fnOnLog)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_fnOnLog = fnOnLog;
}

std::vector<LogCall> vecLogCalls()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecCalls;
}

// Filters a snapshot, so the lock is not held while filtering.
std::vector<LevelMessage> vecLogMessages(int iMaxLevel)
{
    std::vector<LevelMessage> vecOut;
    for (const LogCall& stCall : vecLogCalls()) {
        if (stCall.iLevel <= iMaxLevel) {
            vecOut.emplace_back(stCall.strLevelName, stCall.strMessage);
        }
    }
    return vecOut;
}

size_t uCountLog(const std::string& strLevelName, const std::string& strMessage)
{
    size_t uCount = 0;
    for (const LogCall& stCall : vecLogCalls()) {
        if (stCall.strLevelName == strLevelName && stCall.strMessage == strMessage) {
            ++uCount;
        }
    }
    return uCount;
}

}  // namespace amtest
