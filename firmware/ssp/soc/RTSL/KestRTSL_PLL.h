// The clock layer: initialisation from the reference clock and the clock setters.
#pragma once

#include <cstdint>

typedef struct _KEST_PLL_EXT_CLK_CONFIG_s_ {
  std::uint32_t VoutLcdFreq;
  std::uint32_t VoutTvFreq;
  std::uint32_t AudioFreq;
  std::uint32_t Audio1ChFreq;
  std::uint32_t SpClkSelection;
  std::uint32_t VaSrcClkFreq[5];
} KEST_PLL_EXT_CLK_CONFIG_s;

// Frequencies in Hz; pExtClkConfig may be null (no external clocks). Always 0.
int KestRTSL_PllInit(std::uint32_t ClkRefFreq, KEST_PLL_EXT_CLK_CONFIG_s* pExtClkConfig);
int KestRTSL_PllSetCoreClk(std::uint32_t Frequency);
int KestRTSL_PllSetIdspClk(std::uint32_t Frequency);
int KestRTSL_PllSetCortexClk(std::uint32_t Frequency);
