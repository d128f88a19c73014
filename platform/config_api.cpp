#include "config_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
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
// strProblem too.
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
    strText.resize(kMaxConfigBytes + 1);
    size_t uHave = 0;
    while (uHave < strText.size()) {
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

// The value config_get returns for pcKey: that of its last line.
bool bFindValue(const char* pcKey, std::string& strValue)
{
    std::vector<SConfigLine> vecLines;
    if (!bReadConfigLines(vecLines)) {
        return false;
    }
    bool bFound = false;
    for (const SConfigLine& stLine : vecLines) {
        if (stLine.strKey == pcKey) {
            strValue = stLine.strValue;
            bFound = true;
        }
    }
    return bFound;
}

}  // namespace

const char* pcConfigPath()
{
    const char* pcPath = getenv("ALARM_MANAGER_CONFIG");
    return (pcPath != nullptr && *pcPath != '\0') ? pcPath : kDefaultConfigPath;
}

bool bReadConfigLines(std::vector<SConfigLine>& vecLines)
{
    vecLines.clear();
    std::string strText;
    std::string strProblem;
    if (!bReadConfigFile(strText, strProblem)) {
        return false;
    }
    size_t uPos = 0;
    for (unsigned int uiLine = 1; uPos < strText.size(); ++uiLine) {
        size_t uEnd = strText.find('\n', uPos);
        if (uEnd == std::string::npos) {
            uEnd = strText.size();
        }
        const std::string strLine = strText.substr(uPos, uEnd - uPos);
        uPos = uEnd + 1;
        size_t uEq = strLine.find('=');
        if (strLine.empty() || strLine[0] == '#' || uEq == std::string::npos) {
            continue;
        }
        SConfigLine stLine{uiLine, strLine.substr(0, uEq), strLine.substr(uEq + 1)};
        if (!stLine.strValue.empty() && stLine.strValue.back() == '\r') {
            stLine.strValue.pop_back();
        }
        vecLines.push_back(stLine);
    }
    return true;
}

extern "C" char* config_get(const char* pcKey)
{
    if (pcKey == nullptr || *pcKey == '\0' || strchr(pcKey, '=') != nullptr) {
        return nullptr;
    }
    std::string strValue;
    if (!bFindValue(pcKey, strValue)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_vecValue.assign(strValue.begin(), strValue.end());
    g_vecValue.push_back('\0');
    return g_vecValue.data();
}

extern "C" const char* config_file_problem(void)
{
    std::string strText;
    std::string strProblem;
    const bool bRead = bReadConfigFile(strText, strProblem);
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_strProblem = strProblem;
    g_bProblemUnread = !bRead;
    return g_strProblem.empty() ? nullptr : g_strProblem.c_str();
}

extern "C" int config_file_unread(void)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_bProblemUnread ? 1 : 0;
}
