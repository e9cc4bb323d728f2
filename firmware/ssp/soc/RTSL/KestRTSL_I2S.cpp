// The I2S block's driver: start-up clears its two DMA-select bits and uses it for nothing else.
#include "KestRTSL_I2S.h"

#include "KestCSL_I2S.h"

void KestRTSL_I2sEnableFdma(void) { KestCSL_I2sEnableFdma(pKestI2S_Reg[KEST_I2S_CHANNEL0]); }
