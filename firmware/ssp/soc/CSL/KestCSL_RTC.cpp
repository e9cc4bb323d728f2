// The RTC/power-control block's register map and its delay-time word.
#include "KestCSL_RTC.h"

KEST_RTC_REG_s* const _pKestRTC_Reg = reinterpret_cast<KEST_RTC_REG_s*>(0xE8015020u);

// Written whenever the Cortex clock changes; nothing in the firmware reads it (kept in the image
// so that a debugger can).
[[gnu::used]] static std::uint32_t RtcDelayMS;

void KestCSL_RtcSetDelayTime(std::uint32_t Frequency) { RtcDelayMS = Frequency / 1000u; }
