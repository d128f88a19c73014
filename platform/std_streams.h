// Standard streams of a service started with some of them closed (some init
// systems and nohup set-ups do that).
#ifndef STD_STREAMS_H
#define STD_STREAMS_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later lands there and log text written to
// standard error never goes into a socket. Call it first in main(), before
// anything opens a descriptor. False when /dev/null cannot be opened.
bool bEnsureStdStreams();

#endif
