// The level-2 cache controller at its chip address.
#include "KestCSL_L2CC.h"

KEST_L2CC_REG_s* const _pKestL2CC_Reg = reinterpret_cast<KEST_L2CC_REG_s*>(0xF0002000u);
