// The power controller's delay-time word.
#include "KestCSL_PWC.h"

// Written whenever the Cortex clock changes; nothing in the firmware reads it (kept in the image
// so that a debugger can).
[[gnu::used]] static std::uint32_t PwcDelayMS;

void KestCSL_PwcSetDelayTime(std::uint32_t Frequency) { PwcDelayMS = Frequency / 1000u; }
