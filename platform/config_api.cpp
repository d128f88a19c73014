#include "config_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <map>
#include <utility>
#include <vector>

namespace {

const char* const kDefaultConfigPath = "/etc/alarm_manager.conf";
// More than any configuration needs (200 records of under 1 KiB), little
// enough for the device's memory.
const size_t kMaxConfigBytes = 1024 * 1024;
const char kUtf8Bom[] = "\xEF\xBB\xBF";

std::mutex g_oMutex;
std::vector<char> g_vecValue;  // the text handed out by the last call
std::string g_strProblem;      // the text handed out by config_file_problem
bool g_bProblemUnread = false;  // that problem left nothing read

// Reads the configuration file: at most kMaxConfigBytes of a regular file,
// never blocking on a FIFO or a device. False when nothing could be read,
// strProblem then says why; a file cut at the limit is read and named in
// strProblem too. A symbolic link is followed: the file has no owner rule
// that a link could get round (it is the operator's by its place), unlike
// the files of trusted_file.h, and /etc often links into a data partition.
bool bReadConfigFile(std::string& strText, std::string& strProblem)
{
    const char* pcPath = pcConfigPath();
    strText.clear();
    strProblem.clear();
    int iFd = open(pcPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) {
        strProblem = std::string(pcPath) + ": " + strerror(errno) + ", read as empty";
        return false;
    }
    struct stat stInfo;
    if (fstat(iFd, &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
        strProblem = std::string(pcPath) + ": not a regular file, read as empty";
        close(iFd);
        return false;
    }
    // Sized to the file, grown while it grows under us, never past one byte
    // over the limit (which tells a file cut at the limit). A buffer of the
    // whole limit would make the allocator keep that much for good.
    const size_t uCap = kMaxConfigBytes + 1;
    const size_t uExpected = static_cast<size_t>(stInfo.st_size) < uCap ? static_cast<size_t>(stInfo.st_size) + 1 : uCap;
    strText.resize(uExpected);
    size_t uHave = 0;
    while (uHave < uCap) {
        if (uHave == strText.size()) {
            strText.resize(std::min(uCap, strText.size() * 2));
        }
        ssize_t iRead = read(iFd, &strText[uHave], strText.size() - uHave);
        if (iRead < 0 && errno == EINTR) {
            continue;
        }
        if (iRead < 0) {
            strProblem = std::string(pcPath) + ": " + strerror(errno) + ", read as empty";
            close(iFd);
            strText.clear();
            return false;
        }
        if (iRead == 0) {
            break;
        }
        uHave += static_cast<size_t>(iRead);
    }
    close(iFd);
    if (uHave > kMaxConfigBytes) {
        uHave = kMaxConfigBytes;
        strProblem = std::string(pcPath) + ": larger than 1048576 bytes, only its first 1048576 bytes are read";
    }
    strText.resize(uHave);
    if (strText.compare(0, 3, kUtf8Bom) == 0) {
        strText.erase(0, 3);  // an editor's byte-order mark is not part of the first key
    }
    return true;
}

// The lines of a file's text as bReadConfigLines hands them out.
void vSplitLines(const std::string& strText, std::vector<SConfigLine>& vecLines)
{
    size_t uPos = 0;
    for (unsigned int uiLine = 1; uPos < strText.size(); ++uiLine) {
        size_t uEnd = strText.find('\n', uPos);
        if (uEnd == std::string::npos) {
            uEnd = strText.size();
        }
        const size_t uStart = uPos;
        const size_t uLen = uEnd - uStart;
        uPos = uEnd + 1;
        const char* pcEq = (uLen == 0) ? nullptr : static_cast<const char*>(memchr(&strText[uStart], '=', uLen));
        if (pcEq == nullptr || strText[uStart] == '#') {
            continue;
        }
        const size_t uEq = static_cast<size_t>(pcEq - strText.data());
        SConfigLine stLine{uiLine, strText.substr(uStart, uEq - uStart), strText.substr(uEq + 1, uEnd - uEq - 1)};
        if (!stLine.strValue.empty() && stLine.strValue.back() == '\r') {
            stLine.strValue.pop_back();
        }
        vecLines.push_back(std::move(stLine));
    }
}

// One reading of the file: what every call answers until the next reading.
struct SConfigSnapshot {
    bool bTaken = false;
    std::string strPath;
    bool bReadable = false;
    std::string strProblem;
    std::vector<SConfigLine> vecLines;
    std::map<std::string, size_t> mapLastLine;  // key -> index of its last line in vecLines
};

SConfigSnapshot g_stSnapshot;
unsigned int g_uiReads = 0;

// The snapshot, taken now when there is none or the file's name changed.
// REQUIRES: g_oMutex held.
const SConfigSnapshot& stSnapshot()
{
    const char* pcPath = pcConfigPath();
    if (g_stSnapshot.bTaken && g_stSnapshot.strPath == pcPath) {
        return g_stSnapshot;
    }
    SConfigSnapshot stNew;
    stNew.bTaken = true;
    stNew.strPath = pcPath;
    std::string strText;
    stNew.bReadable = bReadConfigFile(strText, stNew.strProblem);
    ++g_uiReads;
    if (stNew.bReadable) {
        vSplitLines(strText, stNew.vecLines);
        for (size_t i = 0; i < stNew.vecLines.size(); ++i) {
            stNew.mapLastLine[stNew.vecLines[i].strKey] = i;
        }
    }
    g_stSnapshot = std::move(stNew);
    return g_stSnapshot;
}

}  // namespace

const char* pcConfigPath()
{
    const char* pcPath = getenv("ALARM_MANAGER_CONFIG");
    return (pcPath != nullptr && *pcPath != '\0') ? pcPath : kDefaultConfigPath;
}

bool bReadConfigLines(std::vector<SConfigLine>& vecLines)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    const SConfigSnapshot& stConfig = stSnapshot();
    vecLines = stConfig.vecLines;
    return stConfig.bReadable;
}

void vReloadConfig()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_stSnapshot = SConfigSnapshot();
}

unsigned int uiConfigReads()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_uiReads;
}

namespace {

// The snapshot's value of a key, or null when the key is absent or not a
// key at all. REQUIRES: g_oMutex held.
const std::string* pstrValueLocked(const char* pcKey)
{
    if (pcKey == nullptr || *pcKey == '\0' || strchr(pcKey, '=') != nullptr) {
        return nullptr;
    }
    const SConfigSnapshot& stConfig = stSnapshot();
    std::map<std::string, size_t>::const_iterator it = stConfig.mapLastLine.find(pcKey);
    return it == stConfig.mapLastLine.end() ? nullptr : &stConfig.vecLines[it->second].strValue;
}

}  // namespace

bool bConfigValue(const char* pcKey, std::string& strValue)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    const std::string* pstrValue = pstrValueLocked(pcKey);
    strValue = pstrValue != nullptr ? *pstrValue : std::string();
    return pstrValue != nullptr;
}

extern "C" char* config_get(const char* pcKey)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    const std::string* pstrValue = pstrValueLocked(pcKey);
    if (pstrValue == nullptr) {
        return nullptr;
    }
    g_vecValue.assign(pstrValue->begin(), pstrValue->end());
    g_vecValue.push_back('\0');
    return g_vecValue.data();
}

extern "C" const char* config_file_problem(void)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    const SConfigSnapshot& stConfig = stSnapshot();
    g_strProblem = stConfig.strProblem;
    g_bProblemUnread = !stConfig.bReadable;
    return g_strProblem.empty() ? nullptr : g_strProblem.c_str();
}

extern "C" int config_file_unread(void)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_bProblemUnread ? 1 : 0;
}
