// The I2S block: only the 24-bit mux mode register, whose two DMA-select bits start-up clears.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum _KEST_I2S_CHANNEL_e_ : std::uint8_t {
  KEST_I2S_CHANNEL0 = 0,
  KEST_NUM_I2S_CHANNEL = 1,
} KEST_I2S_CHANNEL_e;

typedef union _KEST_I2S_24BITMUX_MODE_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t Multi24En : 1;
    std::uint32_t FdmaBurst : 1;
    std::uint32_t Reset_0 : 1;
    std::uint32_t DmaBootSel : 1;
    std::uint32_t Reserved : 28;
  } Bits;
} KEST_I2S_24BITMUX_MODE_REG_u;

typedef struct _KEST_I2S_REG_s_ {
  std::uint32_t Reserved0[20];                        // 0x00-0x4C
  volatile KEST_I2S_24BITMUX_MODE_REG_u BitmuxMode24;  // 0x50
} KEST_I2S_REG_s;

static_assert(offsetof(KEST_I2S_REG_s, BitmuxMode24) == 0x50);

// I2S channel 0 at 0xE001A000.
extern KEST_I2S_REG_s* const pKestI2S_Reg[KEST_NUM_I2S_CHANNEL];

// Clears FdmaBurst, then DmaBootSel, each by its own read-modify-write.
void KestCSL_I2sEnableFdma(KEST_I2S_REG_s* pI2sReg);
