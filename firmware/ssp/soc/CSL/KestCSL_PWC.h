// The power controller's delay-time word, which follows the Cortex clock.
#pragma once

#include <cstdint>

// Keeps Frequency / 1000 (Hz to kHz, truncated) as the controller's delay time.
void KestCSL_PwcSetDelayTime(std::uint32_t Frequency);
