#include "config_api.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kDefaultConfigPath = "/etc/alarm_manager.conf";

std::mutex g_oMutex;
std::vector<char> g_vecValue;  // the text handed out by the last call

const char* pcConfigPath()
{
    const char* pcPath = getenv("ALARM_MANAGER_CONFIG");
    return (pcPath != nullptr && *pcPath != '\0') ? pcPath : kDefaultConfigPath;
}

bool bFindValue(const char* pcKey, std::string& strValue)
{
    std::ifstream oFile(pcConfigPath(), std::ios::in | std::ios::binary);
    if (!oFile) {
        return false;
    }
    const size_t uKeyLen = strlen(pcKey);
    bool bFound = false;
    std::string strLine;
    while (std::getline(oFile, strLine)) {
        if (strLine.empty() || strLine[0] == '#') {
            continue;
        }
        if (strLine.size() > uKeyLen && strLine.compare(0, uKeyLen, pcKey) == 0 && strLine[uKeyLen] == '=') {
            strValue.assign(strLine, uKeyLen + 1, std::string::npos);
            if (!strValue.empty() && strValue.back() == '\r') {
                strValue.pop_back();
            }
            bFound = true;
        }
    }
    return bFound;
}

}  // namespace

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
