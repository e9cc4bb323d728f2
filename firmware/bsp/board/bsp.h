// Board hooks of the SD hosts. Defined here as weak defaults; a board may replace them. The
// board provides no slot-power hook for host 0.
#pragma once

#include <cstdint>

// Signalling level of host 0 (1 or 0 from the SD host driver). This board keeps pin 0 a low
// output whatever the level.
[[gnu::weak]] void KestUserSD_VoltageCtrl(std::uint32_t Level);

// Slot power of host 1: pin 49 high when Enable is nonzero, low when it is 0.
[[gnu::weak]] void KestUserSDIO_PowerCtrl(std::uint32_t Enable);
