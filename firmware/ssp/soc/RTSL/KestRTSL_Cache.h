// Data-cache maintenance.
#pragma once

// Invalidates (without cleaning) the whole data cache.
void KestRTSL_CacheInvalidateEntireDataCache(void);
