// Compiled for the chip to assembly only: the offsets and sizes of the driver's records as the
// target compiler lays them out, for the board tests that read those records in guest memory.
#include <cstddef>

#include "KestRTSL_SD.h"

#define KEST_LAYOUT(name, value) asm volatile("\n@LAYOUT " #name " %c0" : : "i"(value))

void kest_layout() {
  KEST_LAYOUT(HostCard, offsetof(KEST_SD_HOST, Card));
  KEST_LAYOUT(HostRca, offsetof(KEST_SD_HOST, Rca));
  KEST_LAYOUT(HostPMrq, offsetof(KEST_SD_HOST, pMrq));
  KEST_LAYOUT(HostIosDesiredClock, offsetof(KEST_SD_HOST, Ios.DesiredClock));
  KEST_LAYOUT(HostIosPowerMode, offsetof(KEST_SD_HOST, Ios.PowerMode));
  KEST_LAYOUT(CardOcr, offsetof(KEST_SD_CARD, Ocr));
  KEST_LAYOUT(CardExtCsd, offsetof(KEST_SD_CARD, ExtCsd));
  KEST_LAYOUT(CardRca, offsetof(KEST_SD_CARD, Rca));
  KEST_LAYOUT(CardCapacity, offsetof(KEST_SD_CARD, Capacity));
  KEST_LAYOUT(CardMMC4BusTest, offsetof(KEST_SD_CARD, MMC4BusTest));
  KEST_LAYOUT(CardDesiredClock, offsetof(KEST_SD_CARD, DesiredClock));
  KEST_LAYOUT(CardBusWidth, offsetof(KEST_SD_CARD, BusWidth));
  KEST_LAYOUT(CardHighSpeed, offsetof(KEST_SD_CARD, HighSpeed));
  KEST_LAYOUT(CardAddrMode, offsetof(KEST_SD_CARD, AddrMode));
  KEST_LAYOUT(CardMoviNand, offsetof(KEST_SD_CARD, MoviNand));
  KEST_LAYOUT(CardInitLoop, offsetof(KEST_SD_CARD, InitLoop));
  KEST_LAYOUT(CardPresent, offsetof(KEST_SD_CARD, Present));
  KEST_LAYOUT(CardIsInit, offsetof(KEST_SD_CARD, IsInit));
  KEST_LAYOUT(CardIsMmc, offsetof(KEST_SD_CARD, IsMmc));
  KEST_LAYOUT(CardStatus, offsetof(KEST_SD_CARD, Status));
}
