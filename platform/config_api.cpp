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
    std::ifstream oFile(pcConfigPath(), std::ios::in | std::ios::binary);
    if (!oFile) {
        return false;
    }
    std::string strLine;
    for (unsigned int uiLine = 1; std::getline(oFile, strLine); ++uiLine) {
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
