/*
 * Prints the build's identity for a program's --version option.
 */
#include "build_info.h"

#include <cstdio>
#include <cstring>

void vPrintVersion(const char* pcProgram)
{
    printf("%s %s (commit %s)\n", pcProgram, pcBuildVersion(), pcBuildCommit());
}

bool bVersionAsked(int argc, char** argv, const char* pcProgram)
{
    // Any other argument list leaves the program to run.
    if (argc != 2 || strcmp(argv[1], "--version") != 0) {
        return false;
    }
    vPrintVersion(pcProgram);
    return true;
}
