// rmsctl: command line client of the register service.
//   rmsctl set ADDR=VALUE [ADDR=VALUE ...]   writes all registers in one step
//   rmsctl get ADDR [ADDR ...]               prints ADDR=VALUE per address
//   rmsctl sources [--json | --prometheus]   each field source's state, polls and failures
// Addresses and values are decimal, 0 to 65535. Nothing is written unless
// every argument is valid; a write that names a register polled from a
// field device or a status register is refused by the service, whole.
// Exit status: 0 done, 1 the service failed, is unreachable or refused the
// write, 2 bad usage.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "build_info.h"
#include "rms_protocol.h"
#include "std_streams.h"
#include "text_number.h"
#include "text_out.h"

namespace {

using namespace velmora::rms;
namespace text = velmora::text;

const int kExitService = 1;
const int kExitUsage = 2;
// kTimeoutMs is added to llNowMs() in bRequest, giving one absolute deadline for sending the
// request and receiving its reply.
const int kTimeoutMs = 5000;

const char* const kUsage =
    "usage: rmsctl set ADDR=VALUE [ADDR=VALUE ...]\n"
    "       rmsctl get ADDR [ADDR ...]\n"
    "       rmsctl sources [--json | --prometheus]\n"
    "ADDR and VALUE are decimal numbers from 0 to 65535.\n";

// A decimal number 0..65535: digits only, no sign, no blanks.
bool bParseNumber(const std::string& strText, uint16_t& usOut)
{
    int64_t llValue = 0;
    // Text of more than five characters is refused before parsing, so '000001' is refused even
    // though its value would fit.
    if (strText.size() > 5 ||
        !velmora::number::bParseWholeNumber(strText.c_str(), velmora::number::ENumberDigits, 0, 65535, llValue)) {
        return false;
    }
    // The parser's range of 0 to 65535 makes this narrowing exact.
    usOut = static_cast<uint16_t>(llValue);
    return true;
}

// pcFormat must hold exactly one %s, filled with pcArg; main passes an empty string where there is
// nothing to name. The result is always kExitUsage, so callers return it directly.
int iUsageError(const char* pcFormat, const char* pcArg)
{
    fputs("rmsctl: ", stderr);
    fprintf(stderr, pcFormat, pcArg);
    fputs("\n", stderr);
    fputs(kUsage, stderr);
    return kExitUsage;
}

// Connects and runs one request; on failure says why on stderr.
bool bRequest(const std::vector<uint8_t>& vecFrame, std::vector<uint8_t>& vecReply)
{
    // Each call opens a fresh connection to the path from sSocketPath, and each command makes
    // exactly one call.
    const std::string strPath = sSocketPath();
    CRmsConnection oConn;
    std::string strError;
    if (!oConn.bConnect(strPath, strError)) {
        fprintf(stderr, "rmsctl: cannot reach the register service at %s: %s\n", strPath.c_str(), strError.c_str());
        return false;
    }
    if (!oConn.bRoundTrip(vecFrame, vecReply, llNowMs() + kTimeoutMs)) {
        fprintf(stderr, "rmsctl: no answer from the register service at %s\n", strPath.c_str());
        return false;
    }
    return true;
}

int iSet(int argc, char** argv)
{
    std::vector<_SRmsRegPair> vecPairs;
    // Every argument is parsed before anything is sent, so one bad pair anywhere leaves all
    // registers unchanged.
    for (int i = 2; i < argc; ++i) {
        std::string strArg(argv[i]);
        // The split is at the first '=', so '5=6=7' gives the value text '6=7', which bParseNumber
        // refuses.
        size_t uEq = strArg.find('=');
        if (uEq == std::string::npos) {
            return iUsageError("'%s' is not ADDR=VALUE; nothing written", argv[i]);
        }
        _SRmsRegPair stPair;
        if (!bParseNumber(strArg.substr(0, uEq), stPair.usAddr)) {
            return iUsageError("bad register address in '%s' (0 to 65535); nothing written", argv[i]);
        }
        if (!bParseNumber(strArg.substr(uEq + 1), stPair.usValue)) {
            return iUsageError("bad value in '%s' (0 to 65535); nothing written", argv[i]);
        }
        vecPairs.push_back(stPair);
    }
    std::vector<uint8_t> vecReply;
    if (!bRequest(vecWriteRequest(vecPairs), vecReply)) {
        return kExitService;
    }
    uint16_t usRefused = 0;
    ERmsRefusal eWhy = ERefusedPolled;
    // A refusal is checked before success. usRefused and eWhy are only read when this parse
    // succeeds, so their initial values never reach the message.
    if (bParseRefusedReply(vecReply.data(), vecReply.size(), usRefused, eWhy)) {
        fprintf(stderr, "rmsctl: register %u %s; nothing written\n", static_cast<unsigned>(usRefused),
                eWhy == ERefusedStatus ? "is the status register of a polled Modbus source"
                                       : "is polled from a Modbus device");
        return kExitService;
    }
    // A reply that is neither a refusal nor OK counts as a service failure (exit 1).
    if (!bParseOkReply(vecReply.data(), vecReply.size())) {
        fputs("rmsctl: the register service gave an unexpected answer\n", stderr);
        return kExitService;
    }
    return 0;
}

int iGet(int argc, char** argv)
{
    std::vector<uint16_t> vecAddr;
    for (int i = 2; i < argc; ++i) {
        uint16_t usAddr = 0;
        if (!bParseNumber(argv[i], usAddr)) {
            return iUsageError("bad register address '%s' (0 to 65535)", argv[i]);
        }
        vecAddr.push_back(usAddr);
    }
    std::vector<uint8_t> vecReply;
    std::vector<uint16_t> vecValues;
    if (!bRequest(vecReadRequest(vecAddr.data(), vecAddr.size()), vecReply)) {
        return kExitService;
    }
    // The output pairs addresses and values by position, so a reply with a different count is
    // rejected rather than printed out of step.
    if (!bParseValuesReply(vecReply.data(), vecReply.size(), vecValues) || vecValues.size() != vecAddr.size()) {
        fputs("rmsctl: the register service gave an unexpected answer\n", stderr);
        return kExitService;
    }
    for (size_t i = 0; i < vecAddr.size(); ++i) {
        printf("%u=%u\n", static_cast<unsigned>(vecAddr[i]), static_cast<unsigned>(vecValues[i]));
    }
    // A failed flush of standard output becomes exit 1, so incomplete output is not reported as
    // success.
    return fflush(stdout) == 0 ? 0 : kExitService;
}

const char* pcStateText(uint8_t ucState)
{
    // States 0 to 2 match those listed in the Prometheus help text below; any other byte prints
    // 'unknown'.
    return ucState == 0 ? "not yet polled" : ucState == 1 ? "answering" : ucState == 2 ? "not answering" : "unknown";
}

std::string strLocalTime(uint64_t ullSeconds)
{
    time_t tSeconds = static_cast<time_t>(ullSeconds);
    struct tm stLocal;
    char acText[64];
    if (localtime_r(&tSeconds, &stLocal) == nullptr ||
        strftime(acText, sizeof(acText), "%Y-%m-%d %H:%M:%S", &stLocal) == 0) {
        // Falls back to the raw seconds when the time cannot be converted or formatted.
        return std::to_string(ullSeconds);
    }
    return acText;
}

void vPrintSourceTable(const std::vector<_SRmsSourceFigures>& vecSources)
{
    std::vector<std::vector<std::string>> vecRows{{"SOURCE", "STATE", "POLLS", "FAILURES", "LAST ANSWER"}};
    for (const _SRmsSourceFigures& stSource : vecSources) {
        // Each output format passes the source name through its own text helper: strTerminal here,
        // strJsonString for JSON and strLabelValue for Prometheus.
        vecRows.push_back({text::strTerminal(stSource.strName), pcStateText(stSource.ucState),
                           std::to_string(stSource.ullPolls), std::to_string(stSource.ullFailures),
                           stSource.ullLastAnswerS == 0 ? "never" : strLocalTime(stSource.ullLastAnswerS)});
    }
    // Widths are measured with text::uColumns, the same measure used for the padding below, so the
    // subtraction there is never negative.
    std::vector<size_t> vecWidth(vecRows.front().size(), 0);
    for (const auto& vecRow : vecRows) {
        for (size_t i = 0; i < vecRow.size(); ++i) {
            vecWidth[i] = std::max(vecWidth[i], text::uColumns(vecRow[i]));
        }
    }
    for (const auto& vecRow : vecRows) {
        std::string strLine;
        // Every column but the last is padded to its width plus two spaces, and the last is
        // printed as it is. Example: the name column is 6 wide for the header 'SOURCE', so 'pump1'
        // gets 3 spaces.
        for (size_t i = 0; i + 1 < vecRow.size(); ++i) {
            strLine += vecRow[i] + std::string(vecWidth[i] + 2 - text::uColumns(vecRow[i]), ' ');
        }
        printf("%s%s\n", strLine.c_str(), vecRow.back().c_str());
    }
}

void vPrintSourceJson(const std::vector<_SRmsSourceFigures>& vecSources)
{
    // A state byte is used as an index only when it is below 3; any other value prints 'unknown'.
    const char* const kStateWord[] = {"not_polled", "answering", "not_answering"};
    printf("{\"version\":1,\"sources\":[");
    for (size_t i = 0; i < vecSources.size(); ++i) {
        const _SRmsSourceFigures& stSource = vecSources[i];
        // last_answer is either a bare number of seconds or null, so it is not quoted. The string
        // from to_string lives until the end of this printf call.
        printf("%s{\"name\":%s,\"state\":\"%s\",\"polls\":%llu,\"failures\":%llu,\"last_answer\":%s}",
               i == 0 ? "" : ",", text::strJsonString(stSource.strName).c_str(),
               stSource.ucState < 3 ? kStateWord[stSource.ucState] : "unknown",
               static_cast<unsigned long long>(stSource.ullPolls), static_cast<unsigned long long>(stSource.ullFailures),
               stSource.ullLastAnswerS == 0 ? "null" : std::to_string(stSource.ullLastAnswerS).c_str());
    }
    printf("]}\n");
}

void vPrintSourceMetrics(const std::vector<_SRmsSourceFigures>& vecSources)
{
    struct SFamily {
        const char* pcName;
        const char* pcType;
        const char* pcHelp;
        uint64_t (*fnValue)(const _SRmsSourceFigures&);
    };
    // Each family is written as one HELP and TYPE header, then one sample per source labelled with
    // its name. The captureless lambdas convert to the fnValue function pointer.
    const SFamily vecFamilies[] = {
        {"rmsd_source_state", "gauge", "State of the source: 0 not yet polled, 1 answering, 2 not answering.",
         [](const _SRmsSourceFigures& st) { return static_cast<uint64_t>(st.ucState); }},
        {"rmsd_source_polls_total", "counter", "Polls of the source that ended, answered or failed.",
         [](const _SRmsSourceFigures& st) { return st.ullPolls; }},
        {"rmsd_source_failures_total", "counter", "Polls of the source that failed.",
         [](const _SRmsSourceFigures& st) { return st.ullFailures; }},
        {"rmsd_source_last_answer_timestamp_seconds", "gauge", "Time of the source's last answered poll (0 none).",
         [](const _SRmsSourceFigures& st) { return st.ullLastAnswerS; }},
    };
    // This line is written even when there are no sources, reporting 0; the families that follow
    // then have headers but no samples.
    printf("# HELP rmsd_sources Field sources the register service polls.\n# TYPE rmsd_sources gauge\n"
           "rmsd_sources %zu\n", vecSources.size());
    for (const SFamily& stFamily : vecFamilies) {
        printf("# HELP %s %s\n# TYPE %s %s\n", stFamily.pcName, stFamily.pcHelp, stFamily.pcName, stFamily.pcType);
        for (const _SRmsSourceFigures& stSource : vecSources) {
            printf("%s{source=\"%s\"} %llu\n", stFamily.pcName, text::strLabelValue(stSource.strName).c_str(),
                   static_cast<unsigned long long>(stFamily.fnValue(stSource)));
        }
    }
}

int iSources(int argc, char** argv)
{
    // With no extra argument the format is empty and the plain table is printed.
    const std::string strFormat = argc > 2 ? argv[2] : "";
    if (argc > 3 || (argc == 3 && strFormat != "--json" && strFormat != "--prometheus")) {
        // argv[argc - 1] is the last argument, which is the one rejected when there are three or
        // more.
        return iUsageError("'sources' takes --json or --prometheus only, not '%s'", argv[argc - 1]);
    }
    std::vector<uint8_t> vecReply;
    std::vector<_SRmsSourceFigures> vecSources;
    if (!bRequest(vecSourcesRequest(), vecReply)) {
        return kExitService;
    }
    if (!bParseSourceFiguresReply(vecReply.data(), vecReply.size(), vecSources)) {
        fputs("rmsctl: the register service gave an unexpected answer\n", stderr);
        return kExitService;
    }
    if (strFormat == "--json") {
        vPrintSourceJson(vecSources);
    } else if (strFormat == "--prometheus") {
        vPrintSourceMetrics(vecSources);
    } else {
        vPrintSourceTable(vecSources);
    }
    return fflush(stdout) == 0 ? 0 : kExitService;
}

}  // namespace

int main(int argc, char** argv)
{
    // Its socket must not become standard output when that is closed.
    if (!bEnsureStdStreams()) {
        return kExitService;
    }
    if (bVersionAsked(argc, argv, "rmsctl")) {
        return 0;
    }
    if (argc < 2) {
        // iUsageError's format needs an argument for its %s, so an empty string is passed.
        return iUsageError("no command given%s", "");
    }
    const std::string strCommand(argv[1]);
    if (strCommand == "-h" || strCommand == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (strCommand == "sources") {
        return iSources(argc, argv);
    }
    if (strCommand != "set" && strCommand != "get") {
        return iUsageError("unknown command '%s'", argv[1]);
    }
    if (argc < 3) {
        return iUsageError("'%s' needs at least one register", argv[1]);
    }
    // More registers than one request can carry are refused.
    if (static_cast<uint32_t>(argc - 2) > kRegisterCount) {
        return iUsageError("too many registers for '%s'", argv[1]);
    }
    // Only set and get can reach this point.
    return strCommand == "set" ? iSet(argc, argv) : iGet(argc, argv);
}
