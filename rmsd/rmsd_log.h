// Log lines of the register service: through the platform logger, module
// "RMSD", one line per call on standard error. Failures (of the service, a
// setting, a device) at the error level, ordinary events at info, and what
// only helps to trace a device (a single missed poll) at debug, shown when
// ALARM_MANAGER_LOG_LEVEL is 4 or more.
#ifndef RMSD_LOG_H
#define RMSD_LOG_H

#include "sorbit_log.h"

#define vRmsdLog(fmt, ...) sorbit_printf(3, "EInfo", "RMSD", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define vRmsdDebug(fmt, ...) sorbit_printf(4, "EDebug", "RMSD", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)
#define vRmsdError(fmt, ...) sorbit_printf(1, "EError", "RMSD", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

#endif
