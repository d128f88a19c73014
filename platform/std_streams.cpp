#include "std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool bEnsureStdStreams()
{
    for (int iFd = 0; iFd <= 2; ++iFd) {
        if (fcntl(iFd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one.
        int iNull = open("/dev/null", O_RDWR);
        if (iNull < 0) {
            return false;
        }
        if (iNull != iFd) {
            close(iNull);  // not expected: a lower one was closed meanwhile
            return false;
        }
    }
    return true;
}
