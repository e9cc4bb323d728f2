// The root task's runtime of a build without a kernel: the default semaphore operations, the C
// library allocator's lock hooks built on them, and its memory source. The programmer never
// allocates, so the hooks are present but unused.
#include "KestKAL.h"

struct _reent;

// The allocator's lock: never created, never looked inside.
KEST_KAL_SEM_t _KestNewlibSemaphore;

__attribute__((weak)) int KestKAL_SemTake(KEST_KAL_SEM_t* pSem, std::uint32_t Timeout) {
  (void)pSem;
  (void)Timeout;
  return 0;
}

__attribute__((weak)) int KestKAL_SemGive(KEST_KAL_SEM_t* pSem) {
  (void)pSem;
  return 0;
}

extern "C" void __malloc_lock(struct _reent* _r) {
  (void)_r;
  (void)KestKAL_SemTake(&_KestNewlibSemaphore, KEST_KAL_WAIT_FOREVER);
}

extern "C" void __malloc_unlock(struct _reent* _r) {
  (void)_r;
  (void)KestKAL_SemGive(&_KestNewlibSemaphore);
}

// The C library allocator's source of memory. The formatted printer's library code brings the
// allocator into the link; the programmer never allocates, so every request is refused.
extern "C" void* _sbrk(int Increment) {
  (void)Increment;
  return reinterpret_cast<void*>(-1);
}
