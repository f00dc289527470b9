#pragma once

// The program's threads share one heap arena. The C library otherwise gives each busy thread an
// arena of its own and keeps what was freed there resident: a long upload run on a worker thread
// left tens of MiB behind for good. Each thread's small cache still serves most allocations
// without the arena's lock. Call before the first threads start.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

inline void fun_ShareOneHeapArena() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
}
