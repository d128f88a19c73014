// Shared bits of the fuzz targets: an invariant check that stops the run
// with a message, and a private temporary directory for targets that need
// files.
#ifndef AM_FUZZ_SUPPORT_H
#define AM_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace amfuzz {

// A broken invariant is a finding: report it and abort, so that the fuzzer
// keeps the input that led here.
#define AM_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// A fresh directory under TMPDIR (or /tmp), removed with its content at
// process exit.
const std::string& strPrivateDir();

}  // namespace amfuzz

#endif
