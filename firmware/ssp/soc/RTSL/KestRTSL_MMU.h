// Address translation for DMA and the cacheability test of the cache driver: the fixed map of
// the device registers, then the user memory map.
#pragma once

#include <cstdint>

typedef union _KEST_MMU_MAP_ATTR_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t DescType : 2;
    std::uint32_t Buffered : 1;
    std::uint32_t Cached : 1;
    std::uint32_t ExeNever : 1;
    std::uint32_t Domain : 4;
    std::uint32_t AP : 3;
    std::uint32_t TEX : 3;
    std::uint32_t Reserved1 : 1;
    std::uint32_t Shared : 1;
    std::uint32_t NotGlobal : 1;
    std::uint32_t Reserved2 : 1;
    std::uint32_t NonSecure : 1;
    std::uint32_t Reserved3 : 12;
  } Bits;
} KEST_MMU_MAP_ATTR_u;

typedef struct _KEST_MMU_MAP_INFO_s_ {
  std::uint32_t VirtAddr;
  std::uint32_t PhysAddr;
  std::uint32_t Size;
  KEST_MMU_MAP_ATTR_u Attr;
} KEST_MMU_MAP_INFO_s;

typedef struct _KEST_MMU_USER_CTRL_s_ {
  void (*MemMapInit)(void);
  KEST_MMU_MAP_INFO_s* pMemMapInfo;
  int MemMapNumRegion;
  std::uint8_t HighVectFlag;
} KEST_MMU_USER_CTRL_s;

// Defined with the programming run's globals and never filled: RAM translates to itself.
extern KEST_MMU_USER_CTRL_s KestMmuUserCtrl;

// The device-register map: five regions, four mapped to themselves and one moved window.
extern const KEST_MMU_MAP_INFO_s MMU_MmioMap[5];

// The physical address of a virtual one: the first region of the device map, then of the user
// map, that covers it; an address no region covers is its own physical address.
std::uint32_t KestRTSL_MmuVirtToPhys(std::uint32_t VirtAddr);

// 0 when the MMU and the data cache are on and a region covering the address is outer
// cacheable (level-2 maintenance needed), -1 otherwise.
int KestRTSL_MmuIsL2Cacheable(std::uint32_t VirtAddr);
