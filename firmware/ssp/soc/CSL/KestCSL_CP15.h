// The processor's own operations that the cache driver needs: level-1 data-cache maintenance
// by set/way and by address, the system control register and the data synchronisation
// barrier. On the chip each is one instruction; a host build declares them only, and the host
// program that links the cache driver supplies them (the host tests record them).
#pragma once

#include <cstdint>

#if defined(KEST_HOST_BUILD)

void KestCSL_Cp15DcacheInvalidateSetWay(std::uint32_t SetWay);   // DCISW
void KestCSL_Cp15DcacheInvalidateLine(std::uint32_t Addr);       // DCIMVAC
void KestCSL_Cp15DcacheCleanLine(std::uint32_t Addr);            // DCCMVAC
void KestCSL_Cp15DcacheCleanInvalidateLine(std::uint32_t Addr);  // DCCIMVAC
std::uint32_t KestCSL_Cp15ReadSctlr(void);
void KestCSL_Dsb(void);  // DSB SY

#else

inline void KestCSL_Cp15DcacheInvalidateSetWay(std::uint32_t SetWay) {
  asm volatile("mcr p15, 0, %0, c7, c6, 2" : : "r"(SetWay) : "memory");
}
inline void KestCSL_Cp15DcacheInvalidateLine(std::uint32_t Addr) {
  asm volatile("mcr p15, 0, %0, c7, c6, 1" : : "r"(Addr) : "memory");
}
inline void KestCSL_Cp15DcacheCleanLine(std::uint32_t Addr) {
  asm volatile("mcr p15, 0, %0, c7, c10, 1" : : "r"(Addr) : "memory");
}
inline void KestCSL_Cp15DcacheCleanInvalidateLine(std::uint32_t Addr) {
  asm volatile("mcr p15, 0, %0, c7, c14, 1" : : "r"(Addr) : "memory");
}
inline std::uint32_t KestCSL_Cp15ReadSctlr(void) {
  std::uint32_t value;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
  return value;
}
inline void KestCSL_Dsb(void) { asm volatile("dsb sy" : : : "memory"); }

#endif

// SCTLR bits read by the cache driver.
#define KEST_CP15_SCTLR_M (1u << 0)  // MMU enabled
#define KEST_CP15_SCTLR_C (1u << 2)  // data cache enabled
