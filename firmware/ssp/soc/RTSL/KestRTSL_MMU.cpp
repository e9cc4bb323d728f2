// Address translation over the device map and the user memory map, and the outer-cacheability
// test of a region's attributes.
#include "KestRTSL_MMU.h"

#include "KestCSL_CP15.h"

namespace {

// Section descriptors: never executable, read/write at every level, not cacheable.
constexpr std::uint32_t kDeviceSection = 0x611;
constexpr std::uint32_t kDeviceSupersection = 0x613;

// TEX bit 2 clear with Cached set, or TEX bit 2 set with an outer policy (TEX bits 1-0) other
// than non-cacheable.
constexpr std::uint32_t kTexCachedMask = 0x4008;
constexpr std::uint32_t kTexCachedValue = 0x0008;
constexpr std::uint32_t kTexMask = 0x7000;
constexpr std::uint32_t kTexOuterNonCacheable = 0x4000;

bool Covers(const KEST_MMU_MAP_INFO_s& Region, std::uint32_t VirtAddr) {
  return VirtAddr >= Region.VirtAddr && VirtAddr - Region.VirtAddr < Region.Size;
}

bool OuterCacheable(const KEST_MMU_MAP_INFO_s& Region) {
  const std::uint32_t attr = Region.Attr.Data;
  return (attr & kTexCachedMask) == kTexCachedValue || (attr & kTexMask) > kTexOuterNonCacheable;
}

bool AnyRegion(const KEST_MMU_MAP_INFO_s& Region) {
  (void)Region;
  return true;
}

// The first region, of the device map and then of the user map, that covers the address and
// passes Accept; null when there is none.
const KEST_MMU_MAP_INFO_s* FindRegion(std::uint32_t VirtAddr, bool (*Accept)(const KEST_MMU_MAP_INFO_s&)) {
  for (const KEST_MMU_MAP_INFO_s& region : MMU_MmioMap) {
    if (Covers(region, VirtAddr) && Accept(region)) {
      return &region;
    }
  }
  const KEST_MMU_MAP_INFO_s* user = KestMmuUserCtrl.pMemMapInfo;
  const int count = user != nullptr ? KestMmuUserCtrl.MemMapNumRegion : 0;
  for (int i = 0; i < count; ++i) {
    if (Covers(user[i], VirtAddr) && Accept(user[i])) {
      return &user[i];
    }
  }
  return nullptr;
}

}  // namespace

const KEST_MMU_MAP_INFO_s MMU_MmioMap[5] = {
    {0xE0000000u, 0xE0000000u, 0x08000000u, {kDeviceSection}},
    {0xE8000000u, 0xE8000000u, 0x01000000u, {kDeviceSection}},
    {0xEC000000u, 0xEC000000u, 0x01000000u, {kDeviceSection}},
    {0xEF000000u, 0xDFFE0000u, 0x00020000u, {kDeviceSupersection}},
    {0xF0000000u, 0xF0000000u, 0x00100000u, {kDeviceSection}},
};

std::uint32_t KestRTSL_MmuVirtToPhys(std::uint32_t VirtAddr) {
  const KEST_MMU_MAP_INFO_s* region = FindRegion(VirtAddr, AnyRegion);
  return region != nullptr ? VirtAddr - region->VirtAddr + region->PhysAddr : VirtAddr;
}

int KestRTSL_MmuIsL2Cacheable(std::uint32_t VirtAddr) {
  const std::uint32_t sctlr = KestCSL_Cp15ReadSctlr();
  if ((sctlr & (KEST_CP15_SCTLR_M | KEST_CP15_SCTLR_C)) != (KEST_CP15_SCTLR_M | KEST_CP15_SCTLR_C)) {
    return -1;
  }
  // A covering region that is not outer cacheable does not end the search.
  return FindRegion(VirtAddr, OuterCacheable) != nullptr ? 0 : -1;
}
