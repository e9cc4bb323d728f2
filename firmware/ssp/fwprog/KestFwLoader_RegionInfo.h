// Memory regions of the system-software image as its loader needs them; recorded in the meta
// record.
#pragma once

#include <cstdint>

extern const std::uint32_t Region0RoBase, Region0RoLength, Region0RwBase, Region0RwLength;
extern const std::uint32_t Region5RoBase, Region5RoLength, Region5RwBase, Region5RwLength;
extern const std::uint32_t LinkerStubBase, LinkerStubLength;
extern const std::uint32_t DspBufBase, DspBufLength;
