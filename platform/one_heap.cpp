// One malloc heap for every thread of a service (see one_heap.h).
#include "one_heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AM_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AM_SANITIZER_HEAP 1
#endif
#endif

bool bUseOneHeap()
{
#ifdef AM_SANITIZER_HEAP
    return true;
#else
    return mallopt(M_ARENA_MAX, 1) == 1;
#endif
}
