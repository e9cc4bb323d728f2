// Compiled for the chip to assembly only: the offsets of the host record's fields the SD host
// board tests read, as the target compiler lays them out.
#include <cstddef>

#include "KestRTSL_SD.h"

#define KEST_LAYOUT(name, value) asm volatile("\n@LAYOUT " #name " %c0" : : "i"(value))

void kest_sdhost_layout() {
  KEST_LAYOUT(HostCard, offsetof(KEST_SD_HOST, Card));
  KEST_LAYOUT(HostRca, offsetof(KEST_SD_HOST, Rca));
  KEST_LAYOUT(HostPMrq, offsetof(KEST_SD_HOST, pMrq));
  KEST_LAYOUT(HostIosPowerMode, offsetof(KEST_SD_HOST, Ios.PowerMode));
}
