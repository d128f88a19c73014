#include "std_streams.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" void vEnsureStdStreams(void)
{
    for (int iFd = 0; iFd <= 2; ++iFd) {
        if (fcntl(iFd, F_GETFD) != -1) {
            continue;
        }
        // open returns the lowest free descriptor: this one.
        int iNull = open("/dev/null", iFd == 0 ? O_RDONLY : O_WRONLY);
        if (iNull >= 0 && iNull != iFd) {
            close(iNull);  // cannot happen while iFd is free; never leak it
        }
    }
}
