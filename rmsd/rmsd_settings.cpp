/*
 * Reads the service's settings from the environment over the defaults held in _SRmsdSettings, and
 * turns the Modbus write and allow lists into access rules. An unset or empty variable keeps its
 * default. A number that is not all digits or is out of range is logged and also keeps the
 * default, so stReadSettings cannot fail. bModbusAccess instead refuses to start on a bad list, or
 * when the listen address is not loopback and no allow list is given.
 */
#include "rmsd_settings.h"

#include <cstdlib>
#include <string>

#include "rmsd_log.h"
#include "text_number.h"

namespace {

// The bad part of a list setting, for its error line.
std::string sBadPart(const std::string& strBad)
{
    // An empty bad part would print as '', so it is named in words instead.
    return strBad.empty() ? std::string("an empty item") : "'" + strBad + "'";
}

void vNumber(const char* pcName, uint32_t uMin, uint32_t uMax, uint32_t& uValue)
{
    const char* pcText = getenv(pcName);
    if (pcText == nullptr || *pcText == '\0') {
        return;
    }
    int64_t llValue = 0;
    if (!velmora::number::bParseWholeNumber(pcText, velmora::number::ENumberDigits, uMin, uMax, llValue)) {
        // uValue still holds the default, so the line names the value actually used. Example:
        // RMSD_MAX_CLIENTS=0 is below 1, is logged, and leaves the default in place.
        vRmsdError("%s='%s' is not a number from %u to %u; using %u", pcName, pcText, uMin, uMax, uValue);
        return;
    }
    uValue = static_cast<uint32_t>(llValue);
}

void vText(const char* pcName, std::string& strValue)
{
    const char* pcText = getenv(pcName);
    if (pcText != nullptr && *pcText != '\0') {
        strValue = pcText;
    }
}

}  // namespace

_SRmsdSettings stReadSettings()
{
    _SRmsdSettings stSettings;
    vNumber("RMSD_MAX_CLIENTS", 1, 100000, stSettings.uMaxClients);
    vNumber("RMSD_FRAME_TIMEOUT_MS", 1, 3600000, stSettings.uFrameTimeoutMs);
    vText("RMSD_MAP", stSettings.strMapPath);
    vNumber("RMSD_MODBUS_TIMEOUT_MS", 1, 60000, stSettings.uModbusTimeoutMs);
    vNumber("RMSD_MODBUS_BACKOFF_MS", 1, 3600000, stSettings.uModbusBackoffMs);
    vNumber("RMSD_MODBUS_TCP_BACKOFF_MS", 1, 3600000, stSettings.uModbusTcpBackoffMs);
    vText("RMSD_MODBUS_LISTEN", stSettings.strModbusListen);
    vNumber("RMSD_MODBUS_MAX_CLIENTS", 1, 10000, stSettings.uModbusMaxClients);
    vNumber("RMSD_MODBUS_IDLE_MS", 1, 86400000, stSettings.uModbusIdleMs);
    vText("RMSD_MODBUS_WRITE", stSettings.strModbusWrite);
    vText("RMSD_MODBUS_ALLOW", stSettings.strModbusAllow);
    return stSettings;
}

bool bModbusAccess(const _SRmsdSettings& stSettings, _SModbusAccess& stAccess)
{
    std::string strBad;
    // An empty write list is not parsed at all, and vecWritable keeps whatever stAccess already
    // held.
    if (!stSettings.strModbusWrite.empty() &&
        !bParseRegisterRanges(stSettings.strModbusWrite, stAccess.vecWritable, strBad)) {
        vRmsdError("RMSD_MODBUS_WRITE='%s': %s is not a register (0 to 65535) or a range FIRST-LAST of them; "
                   "not starting",
                   stSettings.strModbusWrite.c_str(), sBadPart(strBad).c_str());
        return false;
    }
    if (stSettings.strModbusAllow.empty()) {
        // With no allow list, only loopback clients are admitted, which is why the check below
        // requires a loopback listen address in that case.
        stAccess.vecAllow = vecLoopbackRules();
    } else if (!bParseAllowList(stSettings.strModbusAllow, stAccess.vecAllow, strBad)) {
        vRmsdError("RMSD_MODBUS_ALLOW='%s': %s is not an address or a network ADDR/PREFIX; not starting",
                   stSettings.strModbusAllow.c_str(), sBadPart(strBad).c_str());
        return false;
    }
    std::string strHost;
    std::string strPort;
    // Only applies when RMSD_MODBUS_ALLOW is empty, since an explicit allow list already names the
    // clients for any listen address.
    if (stSettings.strModbusAllow.empty() && bSplitHostPort(stSettings.strModbusListen, strHost, strPort) &&
        !bHostIsLoopback(strHost)) {
        vRmsdError("RMSD_MODBUS_LISTEN=%s is not a loopback address: name the clients to serve in "
                   "RMSD_MODBUS_ALLOW; not starting",
                   stSettings.strModbusListen.c_str());
        return false;
    }
    return true;
}
