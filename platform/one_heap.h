// One malloc heap for every thread of a service. glibc gives each further
// thread that allocates a heap (an arena) of its own: pages of its own and a
// reservation of 64 MiB of address space (1 MiB on 32-bit targets). The
// services allocate little and rarely, so their threads share the main heap.
#ifndef ONE_HEAP_H
#define ONE_HEAP_H

// Call in main(), before any further thread starts. False when the
// allocator refuses the setting (one that is not glibc's, as under a
// checker, may): the service runs on as well, only with more memory, so
// the caller notes it at debug level. Under the sanitizers, whose own
// allocator serves malloc, nothing is asked.
bool bUseOneHeap();

#endif
