// Memory regions of the system-software image; Region0RoBase is its load address.
#include "KestFwLoader_RegionInfo.h"

// Supplies the image's fixed memory map as constants, which get external linkage only through the
// header's extern declarations.
const std::uint32_t Region0RoBase = 0xA0001000u;
const std::uint32_t Region0RoLength = 0x004DC340u;
const std::uint32_t Region0RwBase = 0xA0503000u;
const std::uint32_t Region0RwLength = 0x0006AFE8u;
// Empty region at the end of region 0's read-only part: 0xA0001000 + 0x004DC340 = 0xA04DD340.
const std::uint32_t Region5RoBase = 0xA04DD340u;
const std::uint32_t Region5RoLength = 0u;
const std::uint32_t Region5RwBase = 0xA056E000u;
const std::uint32_t Region5RwLength = 0u;
// Lies inside region 0's read-only span.
const std::uint32_t LinkerStubBase = 0xA03D9920u;
const std::uint32_t LinkerStubLength = 0x70u;
// Ends at 0xA0502A78, just below Region0RwBase.
const std::uint32_t DspBufBase = 0xA04DE000u;
const std::uint32_t DspBufLength = 0x00024A78u;
