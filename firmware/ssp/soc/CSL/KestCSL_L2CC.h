// The level-2 cache controller (an L2C-310): the maintenance registers the cache driver uses.
// On the chip the accessors below are single register accesses; a host build declares them
// only, and the host program that links the cache driver supplies them.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _KEST_L2CC_REG_s_ {
  std::uint32_t Reserved0[64];           // 0x000
  volatile std::uint32_t Control;        // 0x100: nonzero = the level-2 cache is enabled
  std::uint32_t Reserved1[395];          // 0x104
  volatile std::uint32_t CacheSync;      // 0x730
  std::uint32_t Reserved2[15];           // 0x734
  volatile std::uint32_t InvalidatePa;   // 0x770: Invalidate Line by PA
  std::uint32_t Reserved3[2];            // 0x774
  volatile std::uint32_t InvalidateWay;  // 0x77C: Invalidate by Way, reads 0 when done
  std::uint32_t Reserved4[12];           // 0x780
  volatile std::uint32_t CleanPa;        // 0x7B0: Clean Line by PA
  std::uint32_t Reserved5[15];           // 0x7B4
  volatile std::uint32_t CleanInvPa;     // 0x7F0: Clean and Invalidate Line by PA
} KEST_L2CC_REG_s;

static_assert(offsetof(KEST_L2CC_REG_s, Control) == 0x100);
static_assert(offsetof(KEST_L2CC_REG_s, CacheSync) == 0x730);
static_assert(offsetof(KEST_L2CC_REG_s, InvalidatePa) == 0x770);
static_assert(offsetof(KEST_L2CC_REG_s, InvalidateWay) == 0x77C);
static_assert(offsetof(KEST_L2CC_REG_s, CleanPa) == 0x7B0);
static_assert(offsetof(KEST_L2CC_REG_s, CleanInvPa) == 0x7F0);

extern KEST_L2CC_REG_s* const _pKestL2CC_Reg;

// The line operations by physical address.
typedef enum _KEST_L2CC_LINE_OP_e_ : std::uint8_t {
  KEST_L2CC_INVALIDATE_LINE,
  KEST_L2CC_CLEAN_LINE,
  KEST_L2CC_CLEAN_INVALIDATE_LINE,
} KEST_L2CC_LINE_OP_e;

#if defined(KEST_HOST_BUILD)

std::uint32_t KestCSL_L2ccGetControl(void);
void KestCSL_L2ccLineOp(KEST_L2CC_LINE_OP_e Op, std::uint32_t PhysAddr);
void KestCSL_L2ccCacheSync(void);
void KestCSL_L2ccSetInvalidateWay(std::uint32_t WayMask);
std::uint32_t KestCSL_L2ccGetInvalidateWay(void);

#else

inline std::uint32_t KestCSL_L2ccGetControl(void) { return _pKestL2CC_Reg->Control; }
inline void KestCSL_L2ccLineOp(KEST_L2CC_LINE_OP_e Op, std::uint32_t PhysAddr) {
  if (Op == KEST_L2CC_INVALIDATE_LINE) {
    _pKestL2CC_Reg->InvalidatePa = PhysAddr;
  } else if (Op == KEST_L2CC_CLEAN_LINE) {
    _pKestL2CC_Reg->CleanPa = PhysAddr;
  } else {
    _pKestL2CC_Reg->CleanInvPa = PhysAddr;
  }
}
inline void KestCSL_L2ccCacheSync(void) { _pKestL2CC_Reg->CacheSync = 1; }
inline void KestCSL_L2ccSetInvalidateWay(std::uint32_t WayMask) { _pKestL2CC_Reg->InvalidateWay = WayMask; }
inline std::uint32_t KestCSL_L2ccGetInvalidateWay(void) { return _pKestL2CC_Reg->InvalidateWay; }

#endif
