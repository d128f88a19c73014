// alarmctl: the daemon's log lines, and the configuration read through the
// daemon's set-up steps.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "alarmctl.h"
#include "sorbit_log.h"

namespace velmora {
namespace alarmctl {

namespace {

// Levels 2 and 3 pass into a capture but are never used by strReason.
const int kLevelError = 1;
const int kLevelDebug = 4;

// The innermost live capture; older ones are chained through m_poOuter.
CLogCapture* g_poCapture = nullptr;  // alarmctl is single-threaded

void vSink(int iLevel, const char* pcMessage, void*)
{
    // Lines above the debug level are dropped, even inside a capture.
    if (iLevel > kLevelDebug) {
        return;
    }
    if (g_poCapture != nullptr) {
        g_poCapture->vAppend(iLevel, pcMessage);
    } else if (iLevel == kLevelError) {
        fprintf(stderr, "alarmctl: %s\n", pcMessage);
    }
}

}  // namespace

// Captures nest as a stack: the newest receives the lines, and its destructor hands the sink back,
// so scoped locals end in the right order.
CLogCapture::CLogCapture() : m_poOuter(g_poCapture)
{
    g_poCapture = this;
}

CLogCapture::~CLogCapture()
{
    g_poCapture = m_poOuter;
}

std::vector<SLogLine> CLogCapture::vecTake()
{
    std::vector<SLogLine> vecOut;
    // Swapping returns the lines and leaves the capture empty for the next step, as vLoadConfig
    // does after each record.
    vecOut.swap(m_vecLines);
    return vecOut;
}

std::string CLogCapture::strReason(const std::vector<SLogLine>& vecLines)
{
    std::string strOut;
    // Error lines win; debug lines are used only when no non-empty error line exists. For example,
    // lines (1,"a") (4,"b") (1,"c") give "a; c".
    for (int iLevel : {kLevelError, kLevelDebug}) {
        for (const SLogLine& stLine : vecLines) {
            if (stLine.iLevel == iLevel && !stLine.strText.empty()) {
                strOut += (strOut.empty() ? "" : "; ") + stLine.strText;
            }
        }
        if (!strOut.empty()) {
            break;
        }
    }
    return strOut;
}

void vInstallLogSink()
{
    sorbit_log_set_sink(vSink, nullptr);
}

std::string SRecord::strShownName() const
{
    // Any result but a rejection, a bad condition included, leaves a parsed name in stInfo.
    if (eRead != EAlarmRecordRejected) {
        return stInfo.m_szName;
    }
    std::vector<std::string> vecFields = vecRecordFields(pstLine != nullptr ? pstLine->strValue : "");
    return vecFields.empty() ? std::string() : vecFields[0];
}

bool SRecord::bDisabled() const
{
    if (eRead != EAlarmRecordRejected || pstLine == nullptr) {
        return false;
    }
    // The parser stops at the enable flag when it is 0 and says so.
    std::vector<std::string> vecFields = vecRecordFields(pstLine->strValue);
    // Both signs are needed: a second field of exactly "0" and a captured reason mentioning
    // "disable"; either alone reads as a plain rejection.
    return vecFields.size() >= 2 && vecFields[1] == "0" &&
           CLogCapture::strReason(vecLog).find("disable") != std::string::npos;
}

const SConfigLine* SConfig::pstFind(const std::string& strKey) const
{
    // Keeps scanning so the last line of a repeated key is returned.
    const SConfigLine* pstFound = nullptr;
    for (const SConfigLine& stLine : vecLines) {
        if (stLine.strKey == strKey) {
            pstFound = &stLine;
        }
    }
    return pstFound;
}

// The lines, the count and every record come from the one snapshot of the
// file that config_api takes at the first read, as in the daemon.
void vLoadConfig(SConfig& stConfig)
{
    // Resets everything, so a reused SConfig holds nothing from a previous load.
    stConfig = SConfig();
    stConfig.bReadable = bReadConfigLines(stConfig.vecLines);
    if (!stConfig.bReadable) {
        return;
    }
    CLogCapture oCapture;
    // The count reader's log lines are kept for the count error's reason.
    stConfig.bCountOk = iReadAlarmCount(stConfig.iCount) == AM_SUCCESS;
    stConfig.vecCountLog = oCapture.vecTake();
    if (!stConfig.bCountOk) {
        return;
    }
    stConfig.vecRecords.resize(static_cast<size_t>(stConfig.iCount));
    for (int n = 1; n <= stConfig.iCount; ++n) {
        SRecord& stRecord = stConfig.vecRecords[static_cast<size_t>(n - 1)];
        stRecord.n = n;
        // The line is looked up for reporting only; eReadAlarmRecord reads the record itself and
        // also runs for a missing key.
        stRecord.pstLine = stConfig.pstFind("alarm" + std::to_string(n));
        const char* pcLeft = nullptr;
        stRecord.eRead = eReadAlarmRecord(n, stRecord.stInfo, stRecord.vecTokens, pcLeft);
        stRecord.vecLog = oCapture.vecTake();
    }
}

std::vector<std::string> vecRecordFields(const std::string& strRecord)
{
    std::vector<std::string> vecFields;
    // strtok_r writes terminators into its buffer, so it works on a terminated copy.
    std::vector<char> vecText(strRecord.begin(), strRecord.end());
    vecText.push_back('\0');
    char* pcSave = nullptr;
    // strtok_r skips empty fields, so "a;;b" and ";a;b" both give two fields, as the daemon's
    // parser splits them.
    for (char* pcField = strtok_r(vecText.data(), ";", &pcSave); pcField != nullptr;
         pcField = strtok_r(nullptr, ";", &pcSave)) {
        vecFields.push_back(pcField);
    }
    return vecFields;
}

std::string strLocalTime(unsigned long long ullSeconds)
{
    time_t tSeconds = static_cast<time_t>(ullSeconds);
    struct tm stLocal;
    if (localtime_r(&tSeconds, &stLocal) == nullptr) {
        // A time localtime_r cannot convert is shown as raw seconds.
        return std::to_string(ullSeconds);
    }
    char acText[64];
    strftime(acText, sizeof(acText), "%Y-%m-%d %H:%M:%S", &stLocal);
    return acText;
}

}  // namespace alarmctl
}  // namespace velmora
