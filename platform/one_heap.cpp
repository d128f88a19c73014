// One malloc heap for every thread of a service (see one_heap.h).
#include "one_heap.h"

#include <malloc.h>

bool bUseOneHeap()
{
    return mallopt(M_ARENA_MAX, 1) == 1;
}
