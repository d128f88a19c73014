// Standard streams of a daemon that may be started with some of them closed
// (some init systems, nohup set-ups).
#ifndef STD_STREAMS_H
#define STD_STREAMS_H

extern "C" {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later takes their place and receives log text or
// output. Call it first thing in main, before anything opens a descriptor.
void vEnsureStdStreams(void);
}

#endif
