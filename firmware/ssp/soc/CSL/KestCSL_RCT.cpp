// The clock and reset block's register map at its chip address.
#include "KestCSL_RCT.h"

KEST_RCT_REG_s* const pKestRCT_Reg = reinterpret_cast<KEST_RCT_REG_s*>(KEST_RCT_BASE_ADDR);
