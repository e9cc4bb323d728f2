// The RTC/power-control block: the GPIO pull registers, and the delay-time word that follows
// the Cortex clock.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _KEST_RTC_REG_s_ {
  std::uint32_t Reserved0[24];            // 0x00
  volatile std::uint32_t GpioPullEn[4];   // 0x60: 1 = the pin's pull resistor is on
  std::uint32_t Reserved1;                // 0x70
  volatile std::uint32_t GpioPullDir[4];  // 0x74: the pull direction of each pin
} KEST_RTC_REG_s;

static_assert(offsetof(KEST_RTC_REG_s, GpioPullEn) == 0x60);
static_assert(offsetof(KEST_RTC_REG_s, GpioPullDir) == 0x74);

extern KEST_RTC_REG_s* const _pKestRTC_Reg;

// Keeps Frequency / 1000 (Hz to kHz, truncated) as the block's delay time.
void KestCSL_RtcSetDelayTime(std::uint32_t Frequency);
