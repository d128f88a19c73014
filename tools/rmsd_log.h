// Log lines of the register service: through the platform logger, module
// "RMSD", at the info level, one line per call on standard error.
#ifndef RMSD_LOG_H
#define RMSD_LOG_H

#include "sorbit_log.h"

#define vRmsdLog(fmt, ...) sorbit_printf(3, "EInfo", "RMSD", fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__)

#endif
