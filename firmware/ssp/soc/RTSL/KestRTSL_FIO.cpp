// Flash I/O block: reset and random-read mode at start-up, and the flash I/O buffer.
#include "KestRTSL_FIO.h"

#include <cstdint>

#include "KestCSL_RCT.h"

KEST_FIO_REG_s* const pKestFIO_Reg = reinterpret_cast<KEST_FIO_REG_s*>(0xE0001000u);

// Bounce buffer of DMA reads. Whole cache lines, so the maintenance around a transfer into it
// touches nothing else; the image's link places it on a 512 KiB boundary, inside one DMA window.
alignas(32) std::uint8_t g_FioBuf[KEST_FIO_BUF_SIZE] __attribute__((section(".bss.g_FioBuf")));

static_assert(KEST_FIO_BUF_SIZE % 32u == 0u, "the flash I/O buffer is whole cache lines");

namespace {

// Takes time only: 131072 passes of a counter the compiler must keep.
void ResetDelay(void) {
  volatile std::uint32_t Count = 0x1FFFFu;
  while (Count != 0u) {
    Count = Count - 1u;
  }
}

}  // namespace

void KestRTSL_FioResetAll(void) {
  KEST_PLL_SOFT_RESET1_REG_u Hold{};
  Hold.Bits.FlashReset = 1;
  Hold.Bits.CfReset = 1;
  Hold.Bits.FioReset1 = 1;
  pKestRCT_Reg->SoftReset1.Data = Hold.Data;
  ResetDelay();
  pKestRCT_Reg->SoftReset1.Data = 0;
  ResetDelay();
}

void KestRTSL_FioExitRandomMode(void) { pKestFIO_Reg->FioCtrl.Bits.RandomReadMode = 0; }

std::uint8_t* KestRTSL_FioGetBuf(void) { return g_FioBuf; }
