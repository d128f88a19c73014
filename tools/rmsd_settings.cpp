/*
 * Reads the service settings from environment variables on top of the defaults in _SRmsdSettings.
 * A variable that is unset or empty leaves its default untouched. A number that fails to parse
 * within its bounds is logged with the default it keeps.
 */
#include "rmsd_settings.h"

#include <cstdlib>
#include <string>

#include "rmsd_log.h"
#include "text_number.h"

namespace {

// uValue is written only after a successful parse, so on failure it still holds the default quoted
// in the error line.
void vNumber(const char* pcName, uint32_t uMin, uint32_t uMax, uint32_t& uValue)
{
    const char* pcText = getenv(pcName);
    if (pcText == nullptr || *pcText == '\0') {
        return;
    }
    int64_t llValue = 0;
    if (!velmora::number::bParseWholeNumber(pcText, velmora::number::ENumberDigits, uMin, uMax, llValue)) {
        vRmsdError("%s='%s' is not a number from %u to %u; using %u", pcName, pcText, uMin, uMax, uValue);
        return;
    }
    uValue = static_cast<uint32_t>(llValue);
}

// An empty value counts as unset, so these variables cannot set a path to empty.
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
    // Each pair of numbers is the range that variable accepts; RMSD_MAX_CLIENTS=abc is logged and
    // 64-style defaults from the struct stay.
    vNumber("RMSD_MAX_CLIENTS", 1, 100000, stSettings.uMaxClients);
    vNumber("RMSD_FRAME_TIMEOUT_MS", 1, 3600000, stSettings.uFrameTimeoutMs);
    vText("RMSD_MAP", stSettings.strMapPath);
    vNumber("RMSD_MODBUS_TIMEOUT_MS", 1, 60000, stSettings.uModbusTimeoutMs);
    vNumber("RMSD_MODBUS_BACKOFF_MS", 1, 3600000, stSettings.uModbusBackoffMs);
    vNumber("RMSD_MODBUS_TCP_BACKOFF_MS", 1, 3600000, stSettings.uModbusTcpBackoffMs);
    vText("RMSD_MODBUS_LISTEN", stSettings.strModbusListen);
    vNumber("RMSD_MODBUS_MAX_CLIENTS", 1, 10000, stSettings.uModbusMaxClients);
    vNumber("RMSD_MODBUS_IDLE_MS", 1, 86400000, stSettings.uModbusIdleMs);
    return stSettings;
}
