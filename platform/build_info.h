// The identity of this build, for the programs' --version: the project's
// version and the commit its sources came from ("unknown" outside a git
// tree, "-dirty" appended when they had uncommitted changes).
#ifndef VELMORA_BUILD_INFO_H
#define VELMORA_BUILD_INFO_H

const char* pcBuildVersion();
const char* pcBuildCommit();

// Prints "PROGRAM VERSION (commit COMMIT)" on standard output.
void vPrintVersion(const char* pcProgram);

// True when the only argument is "--version" (then the version has been
// printed and the program ends with status 0).
bool bVersionAsked(int argc, char** argv, const char* pcProgram);

#endif
