// alarmctl check [--quiet] [FILE]: the configuration as the daemon's set-up
// reads it, one line per record, then what the daemon accepts but will not
// do as written. It reads the file only: no trigger store, no register
// service (templates are expanded with stand-in register values).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <unistd.h>

#include "AlarmPolicy.h"
#include "MqttJson.h"
#include "MqttSettings.h"
#include "alarmctl.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

namespace {

const char* const kCountKey = "alarminfo";
const char* const kSenderTypeKey = "alarm_sms_sender_type";
// kRecordFields is the number of fields a record is expected to split into; a record with more is
// reported as shifted, and indices 6 and 7 are then shown from it.
const char* const kRecordPrefix = "alarm";
const char* const kMailerKey = "alarm_email_sender";
const size_t kRecordFields = 9;

// Counts the errors and warnings that decide iCheck's exit status. bQuiet silences only vLine,
// which prints the OK and OFF lines and the summary; errors and warnings are always printed.
struct SReport {
    bool bQuiet = false;
    unsigned int uiErrors = 0;
    unsigned int uiWarnings = 0;

    // Every line as terminal text: names and values from the file show no
    // control character and no byte that is not UTF-8.
    void vLine(const std::string& strText) const
    {
        if (!bQuiet) {
            printf("%s\n", text::strTerminal(strText).c_str());
        }
    }
    void vError(const std::string& strWhere, const std::string& strText)
    {
        ++uiErrors;
        printf("%s\n", text::strTerminal(strWhere + ": ERROR " + strText).c_str());
    }
    void vWarning(const std::string& strWhere, const std::string& strText)
    {
        ++uiWarnings;
        printf("%s\n", text::strTerminal(strWhere + ": WARNING " + strText).c_str());
    }
};

// "KEY line N", the key quoted when it holds blanks.
std::string strWhereKey(const std::string& strKey, const SConfigLine* pstLine)
{
    // Quoting makes a key that kept a blank, such as one written "alarm1 = ...", visibly differ
    // from the key the daemon looks up.
    std::string strShown = strKey.find_first_of(" \t") == std::string::npos ? strKey : "\"" + strKey + "\"";
    // A null line, as for a missing record key, gives the key alone.
    return pstLine != nullptr ? strShown + " line " + std::to_string(pstLine->uiLine) : strShown;
}

// "alarmN line L "NAME"" (no name for a missing key).
std::string strWhere(const SRecord& stRecord)
{
    std::string strWhereText = strWhereKey(kRecordPrefix + std::to_string(stRecord.n), stRecord.pstLine);
    // The name comes from strShownName: the parsed name, or for a rejected record its first field
    // as written.
    return stRecord.pstLine == nullptr ? strWhereText : strWhereText + " \"" + stRecord.strShownName() + "\"";
}

// The record field a reason of the parser or compiler is about.
std::string strFieldOf(const SRecord& stRecord, const std::string& strReason)
{
    // A condition that failed to compile makes every reason a condition reason, whatever words the
    // log used.
    if (stRecord.eRead == EAlarmRecordBadCondition) {
        return "condition";
    }
    // The reason is searched, lower-cased, for each first text in table order, and the first hit
    // wins. For example, a reason naming both a phone and the name gives "phones". "condtion" is
    // matched as it stands.
    static const std::pair<const char*, const char*> kFields[] = {
        {"phone", "phones"},         {"email", "e-mails"},     {"content", "message"},
        {"retry", "max sends"},      {"interval", "interval"}, {"condtion", "condition"},
        {"condition", "condition"},  {"description", "description"}, {"enable", "enable"},
        {"name", "name"}};
    std::string strLower(strReason);
    // The cast to unsigned char keeps bytes above 127 valid arguments for tolower.
    for (char& c : strLower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    for (const auto& oField : kFields) {
        if (strLower.find(oField.first) != std::string::npos) {
            return oField.second;
        }
    }
    // No keyword found gives the whole record as the field.
    return "record";
}

// A number field as the daemon reads it: true when the text is only
// (blanks,) an optional sign and digits.
bool bPlainNumber(const std::string& strText)
{
    // Leading blanks are skipped, and then at most one sign.
    size_t i = strText.find_first_not_of(" \t");
    if (i != std::string::npos && (strText[i] == '+' || strText[i] == '-')) {
        ++i;
    }
    // At least one digit must follow, and nothing else may come after the digits, trailing blanks
    // included. So " 12" and "-3" pass, while "", "+", "12 " and "12min" fail.
    return i < strText.size() && strText.find_first_not_of("0123456789", i) == std::string::npos;
}

void vCheckNumber(SReport& stReport, const std::string& strWhereText, const char* pcField, const std::string& strText,
                  const char* pcUnit)
{
    // The warning shows the value iTargetStrtol, the daemon's conversion, makes of the text, so
    // the operator sees what is actually used.
    if (!bPlainNumber(strText)) {
        stReport.vWarning(strWhereText, std::string(pcField) + ": '" + strText + "' is read as " +
                                            std::to_string(iTargetStrtol(strText.c_str())) + pcUnit);
    }
}

void vCheckAddress(SReport& stReport, const std::string& strWhereText, const char* pcField, const std::string& strText)
{
    int iValue = iTargetStrtol(strText.c_str());
    // Only texts that convert below 0 or above 0xFFFF are reported; the message names the register
    // usRegAddrFromText turns the text into.
    if (iValue < 0 || iValue > 0xFFFF) {
        stReport.vWarning(strWhereText, std::string(pcField) + ": register {$" + strText + "} is register " +
                                            std::to_string(usRegAddrFromText(strText.c_str())) +
                                            " (addresses are 16 bits and wrap)");
    }
}

// Expands the template with every register showing strValue; the register
// texts met go to pvecAddr.
int iComposeWith(const SRecord& stRecord, const std::string& strValue, std::string& strContent, std::string& strReason,
                 std::vector<std::string>* pvecAddr)
{
    // The capture lives for this one composition, so the composer's log lines become strReason
    // instead of going to stderr. Its destructor restores any outer capture.
    CLogCapture oCapture;
    // The lambda answers every register read in the template: it records the address text when
    // asked and returns strValue for all of them.
    int iRc = iComposeAlarmContent(
        stRecord.stInfo,
        [&](const char* pcAddr) {
            if (pvecAddr != nullptr) {
                pvecAddr->push_back(pcAddr);
            }
            return strValue;
        },
        strContent);
    strReason = CLogCapture::strReason(oCapture.vecTake());
    return iRc;
}

void vCheckMessage(SReport& stReport, const SRecord& stRecord)
{
    const std::string strWhereText = strWhere(stRecord);
    std::string strContent;
    std::string strReason;
    std::vector<std::string> vecAddr;
    // First pass with "0", the shortest value, collecting the addresses. A failure here is
    // reported as a message that is never sent.
    if (iComposeWith(stRecord, "0", strContent, strReason, &vecAddr) != AM_SUCCESS) {
        stReport.vWarning(strWhereText, "message: cannot be composed, so the alarm is never sent: " + strReason);
        return;
    }
    // Each address the template uses gets the same 16-bit range check as condition registers.
    for (const std::string& strAddr : vecAddr) {
        vCheckAddress(stReport, strWhereText, "message", strAddr);
    }
    // Second pass with "65535", the widest 16-bit value, to catch a template that fits only while
    // registers are short. The addresses were already gathered, so none are collected.
    if (iComposeWith(stRecord, "65535", strContent, strReason, nullptr) != AM_SUCCESS) {
        stReport.vWarning(strWhereText, "message: reaches the length limit once every {$addr} shows five digits, "
                                        "and is then not sent: " + strReason);
    }
}

void vCheckFields(SReport& stReport, const SRecord& stRecord)
{
    // Only called for records whose key exists; iCheck skips records without a line, so pstLine is
    // not null here.
    std::vector<std::string> vecFields = vecRecordFields(stRecord.pstLine->strValue);
    const std::string strWhereText = strWhere(stRecord);
    // More than 9 fields means at least 10, so indices 6 and 7 exist.
    if (vecFields.size() > kRecordFields) {
        stReport.vWarning(strWhereText, "record: " + std::to_string(vecFields.size()) +
                                            " fields, 9 expected: a \";\" inside the name or the message shifts the "
                                            "fields (message read as '" + vecFields[6] + "', phones as '" +
                                            vecFields[7] + "')");
    }
    // A rejected record has already been reported with its reason. Fewer than 6 fields leaves no
    // interval or max sends at indices 4 and 5.
    if (stRecord.eRead == EAlarmRecordRejected || vecFields.size() < 6) {
        return;
    }
    vCheckNumber(stReport, strWhereText, "interval", vecFields[4], " min");
    vCheckNumber(stReport, strWhereText, "max sends", vecFields[5], "");
}

void vCheckAccepted(SReport& stReport, const SRecord& stRecord)
{
    const _SAlarmInfo& stInfo = stRecord.stInfo;
    const std::string strWhereText = strWhere(stRecord);
    // A condition of one postfix token is treated as a change alarm. With 0 sends it is silent
    // when the interval is nonzero, and it sends at every change when the interval is 0.
    if (stRecord.vecTokens.size() == 1 && stInfo.m_uiMaxRetryTimes == 0 && stInfo.m_uiInterval != 0) {
        stReport.vWarning(strWhereText, "max sends: a change alarm with 0 sends and an interval never sends "
                                        "(0 sends with interval 0 sends at every change)");
    }
    // Variable tokens are register address texts.
    for (const ExprToken& oToken : stRecord.vecTokens) {
        if (oToken.second == ETokenVariable) {
            vCheckAddress(stReport, strWhereText, "condition", oToken.first);
        }
    }
    vCheckMessage(stReport, stRecord);
    // Both texts are checked because either may be saved in another character set while the parser
    // still accepts it.
    for (const auto& oText : {std::make_pair("name", stInfo.m_szName), std::make_pair("message", stInfo.m_szContent)}) {
        if (!text::bValidUtf8(oText.second)) {
            stReport.vWarning(strWhereText, std::string(oText.first) +
                                                ": not UTF-8 (saved in another character set?): MQTT, JSON and "
                                                "metrics show U+FFFD for each byte that is not");
        }
    }
    // An accepted record with no phone number has only e-mail addresses.
    if (stInfo.m_setPhoneNumber.empty()) {
        stReport.vWarning(strWhereText, "phones: e-mail addresses only: accepted, but nothing will be sent");
    }
}

// One line per record; returns whether any accepted record watches a register.
bool bReportRecords(SReport& stReport, const SConfig& stConfig)
{
    // Set true once any accepted record's postfix holds a variable. iCheck turns false into the
    // daemon-ends error.
    bool bWatches = false;
    for (const SRecord& stRecord : stConfig.vecRecords) {
        // Order matters: a disabled record also reads as rejected, so it must be told apart before
        // the general rejection branch reports it as an error.
        if (stRecord.pstLine == nullptr) {
            stReport.vError(strWhere(stRecord), "record: no such key, the daemon skips it");
        } else if (stRecord.bDisabled()) {
            stReport.vLine(strWhere(stRecord) + ": OFF (disabled)");
        } else if (stRecord.eRead != EAlarmRecordAccepted) {
            std::string strReason = CLogCapture::strReason(stRecord.vecLog);
            stReport.vError(strWhere(stRecord), strFieldOf(stRecord, strReason) + ": " + strReason);
        } else {
            stReport.vLine(strWhere(stRecord) + ": OK");
            for (const ExprToken& oToken : stRecord.vecTokens) {
                bWatches = bWatches || oToken.second == ETokenVariable;
            }
        }
    }
    return bWatches;
}

// "alarm" followed by digits: the record number, else -1.
long lRecordNumber(const std::string& strKey)
{
    const size_t uPrefix = strlen(kRecordPrefix);
    // Accepts "alarm" plus 1 to 9 digits; the 9-digit cap keeps atol within range. "alarm" gives
    // -1, "alarm0" gives 0, and "alarm01" gives 1, which bKnownKey later refuses.
    if (strKey.size() <= uPrefix || strKey.compare(0, uPrefix, kRecordPrefix) != 0 ||
        strKey.find_first_not_of("0123456789", uPrefix) != std::string::npos || strKey.size() > uPrefix + 9) {
        return -1;
    }
    return atol(strKey.c_str() + uPrefix);
}

// "alarmN.KEY": the record number with the policy key, else -1.
long lPolicyNumber(const std::string& strKey, std::string& strPolicy)
{
    // Splits at the first dot: "alarm3.hold" gives 3 with policy "hold"; "alarm3x.hold" gives -1.
    size_t uDot = strKey.find('.');
    if (uDot == std::string::npos) {
        return -1;
    }
    strPolicy = strKey.substr(uDot + 1);
    return lRecordNumber(strKey.substr(0, uDot));
}

bool bPolicyKeyName(const std::string& strPolicy)
{
    for (const char* pcKey : kPolicyKeys) {
        if (strPolicy == pcKey) {
            return true;
        }
    }
    return false;
}

// A key the daemon reads, with this configuration's count.
bool bKnownKey(const std::string& strKey, const SConfig& stConfig)
{
    std::string strPolicy;
    long lPolicy = lPolicyNumber(strKey, strPolicy);
    if (lPolicy >= 1 && lPolicy <= stConfig.iCount && bPolicyKeyName(strPolicy)) {
        // Rebuilding the key and comparing refuses leading zeros. "alarm01.hold" parses to 1 but
        // rebuilds as "alarm1.hold", so it is not a key the daemon reads.
        return strKey == kRecordPrefix + std::to_string(lPolicy) + "." + strPolicy;
    }
    long lNumber = lRecordNumber(strKey);
    // Records outside 1 to iCount, or written with leading zeros, fall through to the fixed keys
    // and are unknown.
    if (lNumber >= 1 && lNumber <= stConfig.iCount) {
        return strKey == kRecordPrefix + std::to_string(lNumber);
    }
    static const std::set<std::string> setMqttKeys = {
        "mqtt_host",     "mqtt_port",          "mqtt_tls_ca", "mqtt_tls_cert",  "mqtt_tls_key", "mqtt_username",
        "mqtt_password_file", "mqtt_topic", "mqtt_client_id", "mqtt_qos",    "mqtt_queue",
        "mqtt_discovery"};
    return strKey == kCountKey || strKey == kSenderTypeKey || strKey == kMailerKey || setMqttKeys.count(strKey) != 0;
}

// A record line read by the daemon whose value begins with a blank.
bool bBlankBeforeRecord(const SConfigLine& stLine, const SConfig& stConfig)
{
    // Only a record key inside the count, whose value starts with a blank or tab, qualifies; the
    // daemon keeps that blank in the first field.
    return lRecordNumber(stLine.strKey) >= 1 && bKnownKey(stLine.strKey, stConfig) && !stLine.strValue.empty() &&
           (stLine.strValue[0] == ' ' || stLine.strValue[0] == '\t');
}

std::string strTrimmed(const std::string& strText)
{
    size_t uBegin = strText.find_first_not_of(" \t");
    size_t uEnd = strText.find_last_not_of(" \t");
    // All-blank or empty text gives an empty string.
    return uBegin == std::string::npos ? std::string() : strText.substr(uBegin, uEnd - uBegin + 1);
}

void vCheckKeys(SReport& stReport, const SConfig& stConfig)
{
    // The count's text is checked only when the daemon read it; a failed count is reported by
    // vCheckGlobal.
    const SConfigLine* pstCount = stConfig.pstFind(kCountKey);
    if (stConfig.bCountOk && pstCount != nullptr) {
        vCheckNumber(stReport, strWhereKey(kCountKey, pstCount), "count", pstCount->strValue, "");
    }
    // Later lines overwrite earlier ones, so each key maps to its last line, the one the daemon
    // reads.
    std::map<std::string, const SConfigLine*> mapLast;
    for (const SConfigLine& stLine : stConfig.vecLines) {
        mapLast[stLine.strKey] = &stLine;
    }
    for (const SConfigLine& stLine : stConfig.vecLines) {
        const std::string strWhereText = strWhereKey(stLine.strKey, &stLine);
        const SConfigLine* pstLast = mapLast[stLine.strKey];
        // Every earlier line of a repeated key is reported, each naming the line that wins.
        if (pstLast != &stLine) {
            stReport.vWarning(strWhereText, "written again on line " + std::to_string(pstLast->uiLine) +
                                                ": the last one wins, this line is not read");
        }
        std::string strTrim = strTrimmed(stLine.strKey);
        // A key with blanks whose trimmed form the daemon reads means the daemon looks for the
        // trimmed key and never this line. Otherwise, on the line the daemon actually reads, a
        // value beginning with a blank is reported.
        if (strTrim != stLine.strKey && bKnownKey(strTrim, stConfig)) {
            stReport.vWarning(strWhereText, "blanks around \"=\": the daemon reads \"" + strTrim +
                                                "\" and never this line");
        } else if (bBlankBeforeRecord(stLine, stConfig) && pstLast == &stLine) {
            stReport.vWarning(strWhereText, "blanks around \"=\": the value begins with a blank, which is kept");
        }
        // Policy keys give -1 here, because the dot is not a digit. Record keys such as "alarm0",
        // "alarm4" under a count of 3, or "alarm01" get the never-read warning.
        long lNumber = lRecordNumber(strTrim);
        if (lNumber >= 0 && stConfig.bCountOk && !bKnownKey(strTrim, stConfig)) {
            stReport.vWarning(strWhereText, "never read: " + std::string(kCountKey) + " is " +
                                                std::to_string(stConfig.iCount) + ", records are " + kRecordPrefix +
                                                "1 to " + kRecordPrefix + std::to_string(stConfig.iCount));
        }
    }
}

void vCheckGlobal(SReport& stReport, const SConfig& stConfig)
{
    const SConfigLine* pstSender = stConfig.pstFind(kSenderTypeKey);
    // A missing key and one that converts to 0 are both fatal to the daemon's start.
    if (pstSender == nullptr || iTargetStrtol(pstSender->strValue.c_str()) == 0) {
        stReport.vError(strWhereKey(kSenderTypeKey, pstSender),
                        "sending: missing or 0, the daemon does not start (set it to 1)");
    }
    const SConfigLine* pstCount = stConfig.pstFind(kCountKey);
    // The reason is what the daemon's count reader logged while captured in vLoadConfig.
    if (!stConfig.bCountOk) {
        stReport.vError(strWhereKey(kCountKey, pstCount),
                        "count: " + CLogCapture::strReason(stConfig.vecCountLog) + ", the daemon ends at start");
    }
}

// One policy line (the last of its key): checked with the daemon's parser
// against the record it belongs to.
void vCheckPolicyLine(SReport& stReport, const SConfig& stConfig, const SConfigLine& stLine, long lNumber,
                      const std::string& strPolicy)
{
    const std::string strWhereText = strWhereKey(stLine.strKey, &stLine);
    // Names outside kPolicyKeys are reported before any record lookup.
    if (!bPolicyKeyName(strPolicy)) {
        stReport.vWarning(strWhereText, "policy: unknown, the daemon ignores it (hold, clear, recover, gap, quiet)");
        return;
    }
    // This also covers "alarm0.KEY" and any policy when the count failed, since there are then no
    // records.
    if (!stConfig.bCountOk || lNumber < 1 || lNumber > stConfig.iCount) {
        stReport.vWarning(strWhereText, "policy: never read, there is no record " + std::string(kRecordPrefix) +
                                            std::to_string(lNumber));
        return;
    }
    // Safe to index: lNumber is 1 to iCount, and vecRecords holds iCount entries whenever
    // bCountOk.
    const SRecord& stRecord = stConfig.vecRecords[static_cast<size_t>(lNumber - 1)];
    if (stRecord.eRead != EAlarmRecordAccepted) {
        // bDisabled separates a record switched off from one the parser refused.
        stReport.vWarning(strWhereText, "policy: on a record the daemon does not run (" +
                                            std::string(stRecord.bDisabled() ? "disabled" : "rejected") +
                                            "), it never applies");
        return;
    }
    SAlarmPolicy stPolicy;
    std::string strReason;
    CLogCapture oCapture;
    // The parser is told whether the record is a change alarm, since a policy value can be valid
    // for one kind only. Its log lines are captured so they do not reach stderr; strReason carries
    // the reason.
    if (!bParsePolicyValue(strPolicy, stLine.strValue.c_str(), stRecord.vecTokens.size() == 1, stPolicy,
                           strReason)) {
        stReport.vWarning(strWhereText, "policy: " + strReason + ", the alarm runs without it");
    }
}

void vCheckPolicies(SReport& stReport, const SConfig& stConfig)
{
    // Only the last line of each policy key is checked, matching the last-one-wins reading;
    // earlier duplicates are already reported by vCheckKeys.
    std::map<std::string, const SConfigLine*> mapLast;
    for (const SConfigLine& stLine : stConfig.vecLines) {
        mapLast[stLine.strKey] = &stLine;
    }
    for (const SConfigLine& stLine : stConfig.vecLines) {
        std::string strPolicy;
        long lNumber = lPolicyNumber(stLine.strKey, strPolicy);
        if (lNumber >= 0 && mapLast[stLine.strKey] == &stLine) {
            vCheckPolicyLine(stReport, stConfig, stLine, lNumber, strPolicy);
        }
    }
    const SConfigLine* pstMailer = stConfig.pstFind(kMailerKey);
    // bMailerUsable judges the value; an absent key is not reported.
    if (pstMailer != nullptr && !bMailerUsable(pstMailer->strValue.c_str())) {
        stReport.vWarning(strWhereKey(kMailerKey, pstMailer),
                          "e-mail: no executable file given by its full path, alarms are not mailed");
    }
}

// The MQTT keys, with the daemon's validator: a problem leaves MQTT off in
// the daemon, which sends its SMS and mail all the same. The password file
// is checked against the user running the check (run it as the daemon's).
// (The keys are read by stReadMqttSettings; a problem's key only names the
// line it is reported on.)
void vCheckMqtt(SReport& stReport, const SConfig& stConfig)
{
    // Each problem is "KEY: text". The key is used only to find the line to report on.
    for (const std::string& strProblem : vecMqttProblems(stReadMqttSettings(), geteuid())) {
        const size_t uColon = strProblem.find(": ");
        const std::string strKey = strProblem.substr(0, uColon);
        const SConfigLine* pstLine = nullptr;
        for (const SConfigLine& stLine : stConfig.vecLines) {
            // The loop runs to the end so the last line of the key is kept; it stays null if the
            // key is absent.
            pstLine = stLine.strKey == strKey ? &stLine : pstLine;  // the last one counts
        }
        stReport.vWarning(strWhereKey(strKey, pstLine),
                          "mqtt: " + strProblem.substr(uColon + 2) + ", nothing is published over MQTT");
    }
}

// Alarms whose names share a slug get topics of their own (mapMqttSlugs):
// each whose topic level is not its name's slug is named with the record
// that has it.
void vCheckSlugs(SReport& stReport, const SConfig& stConfig)
{
    // Topic collisions matter only when the MQTT settings are enabled.
    if (!stReadMqttSettings().m_bEnabled()) {
        return;
    }
    // Only accepted records get topics, keyed by record number.
    std::map<unsigned int, std::string> mapNames;
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead == EAlarmRecordAccepted) {
            mapNames[static_cast<unsigned int>(stRecord.n)] = stRecord.stInfo.m_szName;
        }
    }
    std::map<std::string, const SRecord*> mapHolder;  // SLUG -> its record
    for (const auto& oSlug : mapMqttSlugs(mapNames)) {
        // oSlug.first is a record number from mapNames, 1-based, hence the -1.
        const SRecord& stRecord = stConfig.vecRecords[oSlug.first - 1];
        const std::string strBase = strMqttSlug(stRecord.stInfo.m_szName);
        // mapHolder remembers which record got each slug, so a record whose own slug went
        // elsewhere can name the record that holds it.
        mapHolder[oSlug.second] = &stRecord;
        if (oSlug.second != strBase) {
            stReport.vWarning(strWhere(stRecord), "name: its MQTT topic level \"" + strBase + "\" is taken by " +
                                                      strWhere(*mapHolder.at(strBase)) +
                                                      ", so its state goes to alarm/" + oSlug.second + "/state");
        }
    }
}

int iUsage(const std::string& strWhat)
{
    // Usage errors go to stderr with the check usage line and exit 2.
    fprintf(stderr, "alarmctl: %s\nusage: alarmctl check [--quiet] [FILE]\n", strWhat.c_str());
    return kExitError;
}

}  // namespace

int iCheck(const std::vector<std::string>& vecArgs)
{
    SReport stReport;
    std::string strFile;
    for (const std::string& strArg : vecArgs) {
        // "-q" is the short form of "--quiet".
        if (strArg == "--quiet" || strArg == "-q") {
            stReport.bQuiet = true;
        } else if (!strArg.empty() && strArg[0] == '-') {
            return iUsage("unknown option '" + strArg + "'");
        } else if (strFile.empty()) {
            strFile = strArg;
        } else {
            return iUsage("one file at most");
        }
    }
    if (!strFile.empty()) {
        // Overwriting ALARM_MANAGER_CONFIG makes vLoadConfig and pcConfigPath both use FILE, as
        // the daemon would if started with that setting.
        setenv("ALARM_MANAGER_CONFIG", strFile.c_str(), 1);
    }
    SConfig stConfig;
    vLoadConfig(stConfig);
    if (!stConfig.bReadable) {
        // An unreadable file is the only report; it ends the check with exit status 2.
        printf("%s: ERROR cannot read the file\n", pcConfigPath());
        return kExitError;
    }
    // The checks print in this order: fatal globals, one line per record, keys, fields, per-record
    // details, policies, MQTT and slugs.
    vCheckGlobal(stReport, stConfig);
    bool bWatches = bReportRecords(stReport, stConfig);
    // Skipped when the count failed, since there are then no records and the count error already
    // explains the daemon ending.
    if (stConfig.bCountOk && !bWatches) {
        stReport.vError(pcConfigPath(), "no accepted record watches a register: the daemon ends at start");
    }
    vCheckKeys(stReport, stConfig);
    for (const SRecord& stRecord : stConfig.vecRecords) {
        // Rejected records get the field check too, so a shifted record shows why its fields look
        // wrong; disabled ones do not.
        if (stRecord.pstLine != nullptr && !stRecord.bDisabled()) {
            vCheckFields(stReport, stRecord);
        }
        if (stRecord.eRead == EAlarmRecordAccepted) {
            vCheckAccepted(stReport, stRecord);
        }
    }
    vCheckPolicies(stReport, stConfig);
    vCheckMqtt(stReport, stConfig);
    vCheckSlugs(stReport, stConfig);
    // The summary goes through vLine, so --quiet hides it.
    stReport.vLine(std::string(pcConfigPath()) + ": " + std::to_string(stConfig.vecRecords.size()) + " records, " +
                   std::to_string(stReport.uiErrors) + " errors, " + std::to_string(stReport.uiWarnings) +
                   " warnings");
    // Any error gives 2; otherwise any warning gives 1, and 0 only when both counts are zero.
    if (stReport.uiErrors > 0) {
        return kExitError;
    }
    return stReport.uiWarnings > 0 ? kExitProblem : kExitOk;
}

}  // namespace alarmctl
}  // namespace velmora
