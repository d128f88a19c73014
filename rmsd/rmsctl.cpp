// rmsctl: command line client of the register service.
//   rmsctl set ADDR=VALUE [ADDR=VALUE ...]   writes all registers in one step
//   rmsctl get ADDR [ADDR ...]               prints ADDR=VALUE per address
// Addresses and values are decimal, 0 to 65535. Nothing is written unless
// every argument is valid; a write that names a register polled from a
// field device or a status register is refused by the service, whole.
// Exit status: 0 done, 1 the service failed, is unreachable or refused the
// write, 2 bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_info.h"
#include "rms_protocol.h"
#include "std_streams.h"
#include "text_number.h"

namespace {

using namespace velmora::rms;

const int kExitService = 1;
const int kExitUsage = 2;
const int kTimeoutMs = 5000;

const char* const kUsage =
    "usage: rmsctl set ADDR=VALUE [ADDR=VALUE ...]\n"
    "       rmsctl get ADDR [ADDR ...]\n"
    "ADDR and VALUE are decimal numbers from 0 to 65535.\n";

// A decimal number 0..65535: digits only, no sign, no blanks.
bool bParseNumber(const std::string& strText, uint16_t& usOut)
{
    int64_t llValue = 0;
    if (strText.size() > 5 ||
        !velmora::number::bParseWholeNumber(strText.c_str(), velmora::number::ENumberDigits, 0, 65535, llValue)) {
        return false;
    }
    usOut = static_cast<uint16_t>(llValue);
    return true;
}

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
    for (int i = 2; i < argc; ++i) {
        std::string strArg(argv[i]);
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
    if (bParseRefusedReply(vecReply.data(), vecReply.size(), usRefused, eWhy)) {
        fprintf(stderr, "rmsctl: register %u %s; nothing written\n", static_cast<unsigned>(usRefused),
                eWhy == ERefusedStatus ? "is the status register of a polled Modbus source"
                                       : "is polled from a Modbus device");
        return kExitService;
    }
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
    if (!bParseValuesReply(vecReply.data(), vecReply.size(), vecValues) || vecValues.size() != vecAddr.size()) {
        fputs("rmsctl: the register service gave an unexpected answer\n", stderr);
        return kExitService;
    }
    for (size_t i = 0; i < vecAddr.size(); ++i) {
        printf("%u=%u\n", static_cast<unsigned>(vecAddr[i]), static_cast<unsigned>(vecValues[i]));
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
        return iUsageError("no command given%s", "");
    }
    const std::string strCommand(argv[1]);
    if (strCommand == "-h" || strCommand == "--help") {
        fputs(kUsage, stdout);
        return 0;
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
    return strCommand == "set" ? iSet(argc, argv) : iGet(argc, argv);
}
