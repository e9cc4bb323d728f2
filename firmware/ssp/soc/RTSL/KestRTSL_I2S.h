// I2S block 0: the DMA-select bits.
#pragma once

// Clears the FdmaBurst and DmaBootSel bits of I2S channel 0.
void KestRTSL_I2sEnableFdma(void);
