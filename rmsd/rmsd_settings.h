// Settings of the register service, read once from the environment. A value
// that is not a number in its range is logged and replaced by the default.
//
//   RMSD_MAX_CLIENTS          64     socket clients served at once
//   RMSD_FRAME_TIMEOUT_MS     5000   a client whose request stays incomplete this long is dropped
//   RMSD_MAP                  /etc/rmsd.map   Modbus map; no file: no polling
//   RMSD_MODBUS_TIMEOUT_MS    500    response timeout of a polled device
//   RMSD_MODBUS_BACKOFF_MS    30000  longest wait between attempts on a serial line
//   RMSD_MODBUS_TCP_BACKOFF_MS 2000  longest wait between reconnect attempts to a TCP device
//   RMSD_MODBUS_LISTEN        (off)  ADDR:PORT of the Modbus TCP server, e.g. 127.0.0.1:1502
//   RMSD_MODBUS_MAX_CLIENTS   16     Modbus TCP connections served at once
//   RMSD_MODBUS_IDLE_MS       60000  a Modbus TCP connection without a request this long is closed;
//                                    also the quiet time that ends an episode of refused connections
//   RMSD_MODBUS_WRITE         (none) registers Modbus TCP clients may write, e.g. 40001-40100,40200
//   RMSD_MODBUS_ALLOW         (loopback) client addresses Modbus TCP serves, e.g. 10.1.0.0/16,::1
// The last two are checked at start (bModbusAccess): a bad one stops the
// service, as does a listening address beyond loopback without RMSD_MODBUS_ALLOW.
#ifndef RMSD_SETTINGS_H
#define RMSD_SETTINGS_H

#include <cstdint>
#include <string>

#include "modbus_access.h"

struct _SRmsdSettings {
    uint32_t uMaxClients = 64;
    uint32_t uFrameTimeoutMs = 5000;
    std::string strMapPath = "/etc/rmsd.map";
    uint32_t uModbusTimeoutMs = 500;
    uint32_t uModbusBackoffMs = 30000;
    uint32_t uModbusTcpBackoffMs = 2000;
    std::string strModbusListen;
    uint32_t uModbusMaxClients = 16;
    uint32_t uModbusIdleMs = 60000;
    std::string strModbusWrite;  // empty: unset
    std::string strModbusAllow;
};

_SRmsdSettings stReadSettings();

// The Modbus TCP server's access rules from the settings; false, with one
// error line naming the setting and what is wrong with it, when the
// service must not start.
bool bModbusAccess(const _SRmsdSettings& stSettings, _SModbusAccess& stAccess);

#endif
