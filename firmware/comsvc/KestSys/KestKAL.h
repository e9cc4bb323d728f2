// The kernel abstraction's semaphores. Without an operating system the default operations
// succeed at once; a build that links a kernel replaces them (they are weak definitions).
#pragma once

#include <cstdint>

// Storage for a kernel's semaphore record; nothing here looks inside it.
typedef struct _KEST_KAL_SEM_t_ {
  std::uint32_t Storage[4];
} KEST_KAL_SEM_t;

#define KEST_KAL_WAIT_FOREVER 0xFFFFFFFFu

// Both return 0 for success; the defaults touch nothing.
int KestKAL_SemTake(KEST_KAL_SEM_t* pSem, std::uint32_t Timeout);
int KestKAL_SemGive(KEST_KAL_SEM_t* pSem);
