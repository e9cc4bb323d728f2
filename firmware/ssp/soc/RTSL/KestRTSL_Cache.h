// Data-cache maintenance: the whole level-1 and level-2 data cache, and byte ranges around DMA
// transfers (clean before the device reads memory, flush before and invalidate after it
// writes memory).
#pragma once

#include <cstdint>

// Invalidates (without cleaning) the whole data cache: level 2 by way when the controller is
// enabled, then level 1 by set/way.
void KestRTSL_CacheInvalidateEntireDataCache(void);

// Range operations over Size bytes from Start (any alignment; lines partly inside the range
// are maintained whole; the range must not wrap past the top of the address space).
void KestRTSL_CacheInvalidateDataCacheRange(std::uint32_t Start, std::uint32_t Size);
void KestRTSL_CacheCleanDataCacheRange(std::uint32_t Start, std::uint32_t Size);
void KestRTSL_CacheFlushDataCacheRange(std::uint32_t Start, std::uint32_t Size);

// Critical-section hooks around every level-2 operation. The entry hook gets the address of a
// state word and returns 0 when entered (nonzero skips the level-2 work); the exit hook gets
// the state word's value.
typedef int (*KEST_CACHE_ENTER_CRITICAL_SECTION_f)(std::uint32_t* pState);
typedef int (*KEST_CACHE_EXIT_CRITICAL_SECTION_f)(std::uint32_t State);
extern KEST_CACHE_ENTER_CRITICAL_SECTION_f _KestRTSL_CacheEnterCriticalSectionCallBack;
extern KEST_CACHE_EXIT_CRITICAL_SECTION_f _KestRTSL_CacheExitCriticalSectionCallBack;

// The defaults without an operating system: nothing to lock. Always 0.
int CacheEnterCriticalSectionNonOS(std::uint32_t* pState);
int CacheExitCriticalSectionNonOs(std::uint32_t State);
