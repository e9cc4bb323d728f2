// A fake of the PLL register layer and the clock and reset block for the clock layer's host
// tests: each PLL's registers are one snapshot that the reader hands out and the programming
// sequence replaces with the values it was given.
#pragma once

#include <cstdint>
#include <vector>

#include "KestCSL_PLL.h"

namespace fake_rct {

struct Programmed {
  std::uint8_t pll;
  KEST_PLL_REGS_VAL_s cur;   // the snapshot the caller took
  KEST_PLL_REGS_VAL_s next;  // the values it asked for
};

// The PLL registers as the reader returns them, by PLL index.
extern KEST_PLL_REGS_VAL_s regs[KEST_NUM_PLL];
// Every call of the programming sequence and of the power-down, in order.
extern std::vector<Programmed> programmed;
extern std::vector<std::uint8_t> powered_down;
// The rest of the block (dividers, reference selections).
extern KEST_RCT_REG_s block;

// Zero registers and records.
void reset();

// A Ctrl word from its fields.
std::uint32_t ctrl(unsigned int_prog, unsigned sout, unsigned sdiv = 0, std::uint32_t flags = 0);

}  // namespace fake_rct
