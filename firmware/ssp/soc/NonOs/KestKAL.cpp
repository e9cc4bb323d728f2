// Default semaphore operations of a build without a kernel, and the C library allocator's lock
// hooks built on them. The programmer never allocates, so the hooks are present but unused.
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

// The C library's allocator is linked with the formatted output, but the programmer has no heap:
// a request for more memory is refused, so an allocation could only fail, never overwrite RAM.
extern "C" void* _sbrk(int Increment) {
  (void)Increment;
  return reinterpret_cast<void*>(-1);
}
