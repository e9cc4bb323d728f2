// Data-cache maintenance over both levels. Level 1: 32-byte lines, 4 ways of 256 sets. Level 2:
// the L2C-310's line operations by physical address, issued in chunks of at most 16 lines
// inside the critical-section hooks, and its invalidation by way.
#include "KestRTSL_Cache.h"

#include "KestCSL_CP15.h"
#include "KestCSL_L2CC.h"
#include "KestRTSL_MMU.h"

namespace {

constexpr std::uint32_t kLineSize = 32;
constexpr std::uint32_t kLineMask = kLineSize - 1;
constexpr std::uint32_t kL1Ways = 4;
constexpr std::uint32_t kL1Sets = 256;
constexpr std::uint32_t kWayShift = 30;
constexpr std::uint32_t kSetShift = 5;
constexpr std::uint32_t kPageMask = 0xFFF;
constexpr std::uint32_t kPageSize = 0x1000;
constexpr std::uint32_t kL2ChunkBytes = 512;
constexpr std::uint32_t kL2AllWays = 0xFFFF;

enum class RangeOp { Invalidate, Clean, Flush };

using LineOp = void (*)(std::uint32_t);

// One level-1 operation on every line from the line address First up to the byte Last. Counts
// lines so that a range that ends at the top of the address space ends too.
void ForEachL1Line(LineOp Op, std::uint32_t First, std::uint32_t Last) {
  for (std::uint32_t n = ((Last - First) >> 5) + 1, line = First; n != 0; --n, line += kLineSize) {
    Op(line);
  }
}

void L1Range(LineOp Op, std::uint32_t First, std::uint32_t Last) {
  ForEachL1Line(Op, First, Last);
  KestCSL_Dsb();
}

// Level-2 line operations over a piece of at most a page, by physical address, in chunks of
// at most 512 bytes with the critical section released and taken again between chunks.
void L2Range(KEST_L2CC_LINE_OP_e Op, std::uint32_t First, std::uint32_t Last) {
  std::uint64_t pa = KestRTSL_MmuVirtToPhys(First);
  const std::uint64_t paEnd = KestRTSL_MmuVirtToPhys(Last);
  std::uint32_t state = 0;
  if (_KestRTSL_CacheEnterCriticalSectionCallBack(&state) != 0) {
    return;
  }
  while (pa <= paEnd) {
    const std::uint64_t chunkEnd = paEnd < pa + (kL2ChunkBytes - 1) ? paEnd : pa + (kL2ChunkBytes - 1);
    for (; pa <= chunkEnd; pa += kLineSize) {
      KestCSL_L2ccLineOp(Op, static_cast<std::uint32_t>(pa));
    }
    _KestRTSL_CacheExitCriticalSectionCallBack(state);
    _KestRTSL_CacheEnterCriticalSectionCallBack(&state);
  }
  KestCSL_L2ccCacheSync();
  _KestRTSL_CacheExitCriticalSectionCallBack(state);
}

// One piece of a range, inside one page: a clean goes level 1 first, an invalidation level 2
// first, a flush cleans level 1, cleans and invalidates level 2, then level 1.
void Piece(RangeOp Op, std::uint32_t First, std::uint32_t Last) {
  const bool l2 = KestRTSL_MmuIsL2Cacheable(First) == 0;
  switch (Op) {
    case RangeOp::Invalidate:
      if (l2) {
        L2Range(KEST_L2CC_INVALIDATE_LINE, First, Last);
      }
      L1Range(KestCSL_Cp15DcacheInvalidateLine, First, Last);
      break;
    case RangeOp::Clean:
      L1Range(KestCSL_Cp15DcacheCleanLine, First, Last);
      if (l2) {
        L2Range(KEST_L2CC_CLEAN_LINE, First, Last);
      }
      break;
    case RangeOp::Flush:
      if (l2) {
        L1Range(KestCSL_Cp15DcacheCleanLine, First, Last);
        L2Range(KEST_L2CC_CLEAN_INVALIDATE_LINE, First, Last);
      }
      L1Range(KestCSL_Cp15DcacheCleanInvalidateLine, First, Last);
      break;
  }
}

LineOp L1Op(RangeOp Op) {
  switch (Op) {
    case RangeOp::Invalidate:
      return KestCSL_Cp15DcacheInvalidateLine;
    case RangeOp::Clean:
      return KestCSL_Cp15DcacheCleanLine;
    case RangeOp::Flush:
      break;
  }
  return KestCSL_Cp15DcacheCleanInvalidateLine;
}

void Range(RangeOp Op, std::uint32_t Start, std::uint32_t Size) {
  if (Size == 0) {
    return;
  }
  const std::uint32_t end = Start + Size - 1;
  std::uint32_t line = Start & ~kLineMask;
  if (KestCSL_L2ccGetControl() == 0) {
    L1Range(L1Op(Op), line, end);
    return;
  }
  // With level 2 enabled the range goes page by page: one address lookup per page.
  std::uint32_t pieceEnd = Start | kPageMask;
  while (end > pieceEnd) {
    Piece(Op, line, pieceEnd);
    line = pieceEnd + 1;
    pieceEnd += kPageSize;
  }
  Piece(Op, line, end);
}

void CACHE_InvalidateLevel2DataCacheAll(void) {
  std::uint32_t state = 0;
  if (_KestRTSL_CacheEnterCriticalSectionCallBack(&state) != 0) {
    return;
  }
  KestCSL_L2ccSetInvalidateWay(kL2AllWays);
  while (KestCSL_L2ccGetInvalidateWay() != 0) {
  }
  KestCSL_L2ccCacheSync();
  _KestRTSL_CacheExitCriticalSectionCallBack(state);
}

}  // namespace

KEST_CACHE_ENTER_CRITICAL_SECTION_f _KestRTSL_CacheEnterCriticalSectionCallBack = CacheEnterCriticalSectionNonOS;
KEST_CACHE_EXIT_CRITICAL_SECTION_f _KestRTSL_CacheExitCriticalSectionCallBack = CacheExitCriticalSectionNonOs;

int CacheEnterCriticalSectionNonOS(std::uint32_t* pState) {
  (void)pState;
  return 0;
}

int CacheExitCriticalSectionNonOs(std::uint32_t State) {
  (void)State;
  return 0;
}

void KestRTSL_CacheInvalidateEntireDataCache(void) {
  if (KestCSL_L2ccGetControl() != 0) {
    CACHE_InvalidateLevel2DataCacheAll();
  }
  for (std::uint32_t way = 0; way < kL1Ways; ++way) {
    for (std::uint32_t set = 0; set < kL1Sets; ++set) {
      KestCSL_Cp15DcacheInvalidateSetWay((way << kWayShift) | (set << kSetShift));
    }
  }
  KestCSL_Dsb();
}

void KestRTSL_CacheInvalidateDataCacheRange(std::uint32_t Start, std::uint32_t Size) {
  Range(RangeOp::Invalidate, Start, Size);
}

void KestRTSL_CacheCleanDataCacheRange(std::uint32_t Start, std::uint32_t Size) { Range(RangeOp::Clean, Start, Size); }

void KestRTSL_CacheFlushDataCacheRange(std::uint32_t Start, std::uint32_t Size) { Range(RangeOp::Flush, Start, Size); }
