#include "sorbit_log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "text_number.h"

// Log stamps (and every date made by the programs on this layer) need 64-bit
// seconds past 2038: 32-bit targets build with _TIME_BITS=64 and
// _FILE_OFFSET_BITS=64 (CMakeLists.txt).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits wide");

namespace {

const int kDefaultLevel = 3;
std::atomic<int> g_iLevel{0};  // 0: not read yet
std::atomic<sorbit_log_sink_t> g_pfSink{nullptr};
std::atomic<void*> g_pvSinkContext{nullptr};

int iReadLevel()
{
    const char* pcValue = getenv("ALARM_MANAGER_LOG_LEVEL");
    if (pcValue == nullptr || *pcValue == '\0') {
        return kDefaultLevel;
    }
    int64_t llLevel = 0;
    if (!velmora::number::bParseWholeNumber(pcValue, velmora::number::ENumberSigned, 1, 5, llLevel)) {
        return kDefaultLevel;
    }
    return static_cast<int>(llLevel);
}

int iCurrentLevel()
{
    int iLevel = g_iLevel.load(std::memory_order_relaxed);
    if (iLevel == 0) {
        iLevel = iReadLevel();
        g_iLevel.store(iLevel, std::memory_order_relaxed);
    }
    return iLevel;
}

// journald hands a service's standard error over as a stream and names it in
// JOURNAL_STREAM as "<device>:<inode>". Only when that names our standard
// error do lines carry the syslog priority prefix that journald reads; a
// variable inherited by a child whose standard error goes elsewhere (a file,
// a pipe, a terminal) must not change the line format.
bool bStderrIsJournal()
{
    const char* pcValue = getenv("JOURNAL_STREAM");
    if (pcValue == nullptr || *pcValue == '\0') {
        return false;
    }
    unsigned long long ullDev = 0;
    unsigned long long ullIno = 0;
    int iUsed = 0;
    if (sscanf(pcValue, "%llu:%llu%n", &ullDev, &ullIno, &iUsed) != 2 || pcValue[iUsed] != '\0') {
        return false;
    }
    struct stat stErr;
    if (fstat(STDERR_FILENO, &stErr) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(stErr.st_dev) == ullDev &&
           static_cast<unsigned long long>(stErr.st_ino) == ullIno;
}

// -1: not read yet, else 0 or 1.
std::atomic<int> g_iJournal{-1};

bool bJournalPrefix()
{
    int iJournal = g_iJournal.load(std::memory_order_relaxed);
    if (iJournal < 0) {
        iJournal = bStderrIsJournal() ? 1 : 0;
        g_iJournal.store(iJournal, std::memory_order_relaxed);
    }
    return iJournal == 1;
}

// Syslog priority of a logger level: 1 error, 2 warning, 3 info, 4 debug,
// 5 trace (journald has nothing below debug).
int iSyslogPriority(int iLevel)
{
    switch (iLevel) {
        case 1:
            return 3;
        case 2:
            return 4;
        case 3:
            return 6;
        default:
            return iLevel <= 0 ? 3 : 7;
    }
}

bool bIsBlankOrEol(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// The message without leading and trailing blanks, CR and LF; CR and LF
// inside it become blanks, so that one call always gives one line.
void vAppendMessage(std::string& strLine, const char* pcText, size_t uLen)
{
    size_t uBegin = 0;
    while (uBegin < uLen && bIsBlankOrEol(pcText[uBegin])) {
        ++uBegin;
    }
    while (uLen > uBegin && bIsBlankOrEol(pcText[uLen - 1])) {
        --uLen;
    }
    for (size_t i = uBegin; i < uLen; ++i) {
        char c = pcText[i];
        strLine.push_back((c == '\r' || c == '\n') ? ' ' : c);
    }
}

void vAppendTimestamp(std::string& strLine)
{
    struct timeval stNow;
    gettimeofday(&stNow, nullptr);
    struct tm stLocal;
    time_t tSeconds = stNow.tv_sec;
    localtime_r(&tSeconds, &stLocal);
    char acStamp[64];
    snprintf(acStamp, sizeof(acStamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d", stLocal.tm_year + 1900,
             stLocal.tm_mon + 1, stLocal.tm_mday, stLocal.tm_hour, stLocal.tm_min, stLocal.tm_sec,
             static_cast<int>(stNow.tv_usec / 1000));
    strLine.append(acStamp);
}

void vWriteAll(const std::string& strLine)
{
    const char* pc = strLine.data();
    size_t uLeft = strLine.size();
    while (uLeft > 0) {
        ssize_t iWritten = write(STDERR_FILENO, pc, uLeft);
        if (iWritten < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        pc += iWritten;
        uLeft -= static_cast<size_t>(iWritten);
    }
}

}  // namespace

extern "C" void sorbit_log_reload_level(void)
{
    g_iLevel.store(iReadLevel(), std::memory_order_relaxed);
    g_iJournal.store(-1, std::memory_order_relaxed);
}

extern "C" int sorbit_log_enabled(int iLevel)
{
    return iLevel <= iCurrentLevel();
}

extern "C" void sorbit_log_set_sink(sorbit_log_sink_t pfSink, void* pvContext)
{
    g_pvSinkContext.store(pvContext);
    g_pfSink.store(pfSink);
}

extern "C" void sorbit_printf(int iLevel, const char* pcLevelName, const char* pcModule, const char* pcFormat,
                              const char* pcFile, int iLine, ...)
{
    sorbit_log_sink_t pfSink = g_pfSink.load();
    if ((pfSink == nullptr && !sorbit_log_enabled(iLevel)) || pcFormat == nullptr) {
        return;
    }
    char acBuf[1024];
    std::string strHeap;
    const char* pcText = acBuf;

    va_list ap;
    va_start(ap, iLine);
    int iLen = vsnprintf(acBuf, sizeof(acBuf), pcFormat, ap);
    va_end(ap);
    if (iLen < 0) {
        iLen = 0;
        acBuf[0] = '\0';
    } else if (static_cast<size_t>(iLen) >= sizeof(acBuf)) {
        strHeap.resize(static_cast<size_t>(iLen) + 1);
        va_start(ap, iLine);
        vsnprintf(&strHeap[0], strHeap.size(), pcFormat, ap);
        va_end(ap);
        pcText = strHeap.data();
    }

    std::string strLine;
    if (pfSink != nullptr) {
        vAppendMessage(strLine, pcText, static_cast<size_t>(iLen));
        pfSink(iLevel, strLine.c_str(), g_pvSinkContext.load());
        return;
    }
    strLine.reserve(static_cast<size_t>(iLen) + 96);
    if (bJournalPrefix()) {
        strLine.append("<").append(std::to_string(iSyslogPriority(iLevel))).append(">");
    }
    vAppendTimestamp(strLine);
    strLine.append(" [").append(pcLevelName ? pcLevelName : "").append("] ");
    strLine.append(pcModule ? pcModule : "").append(" ");
    strLine.append(pcFile ? pcFile : "").append(":").append(std::to_string(iLine)).append(" ");
    vAppendMessage(strLine, pcText, static_cast<size_t>(iLen));
    strLine.push_back('\n');
    // One write per line: lines of two threads never mix.
    vWriteAll(strLine);
}
