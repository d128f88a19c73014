// Log lines of the register service on standard error:
//   YYYY-MM-DD HH:MM:SS.mmm rmsd: message
#ifndef RMSD_LOG_H
#define RMSD_LOG_H

void vRmsdLog(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

#endif
