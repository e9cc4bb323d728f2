// The I2S block's register layer.
#include "KestCSL_I2S.h"

KEST_I2S_REG_s* const pKestI2S_Reg[KEST_NUM_I2S_CHANNEL] = {
    reinterpret_cast<KEST_I2S_REG_s*>(0xE001A000u),
};

void KestCSL_I2sEnableFdma(KEST_I2S_REG_s* pI2sReg) {
  KEST_I2S_24BITMUX_MODE_REG_u Mode;
  // Whole-word copies keep the other bits as read: 0xF is written back as 0xD, then as 0x5.
  Mode.Data = pI2sReg->BitmuxMode24.Data;
  Mode.Bits.FdmaBurst = 0;
  pI2sReg->BitmuxMode24.Data = Mode.Data;
  // Read afresh, so the second write builds on what the register holds after the first.
  Mode.Data = pI2sReg->BitmuxMode24.Data;
  Mode.Bits.DmaBootSel = 0;
  pI2sReg->BitmuxMode24.Data = Mode.Data;
}
