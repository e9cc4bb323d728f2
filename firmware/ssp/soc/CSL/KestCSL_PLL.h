// Register access of the ten PLLs: their register addresses, a snapshot of one PLL's registers,
// and the write sequence that programs a PLL.
#pragma once

#include <cstdint>

#include "KestCSL_RCT.h"

// PLL numbering of the chip.
typedef enum _KEST_PLL_IDX_e_ : std::uint8_t {
  KEST_PLL_VOUT_LCD = 0,
  KEST_PLL_SD = 1,
  KEST_PLL_SENSOR = 2,
  KEST_PLL_IDSP = 3,
  KEST_PLL_DDRIO = 4,
  KEST_PLL_CORE = 5,
  KEST_PLL_AUDIO = 6,
  KEST_PLL_HDMI = 7,
  KEST_PLL_CORTEX = 8,
  KEST_PLL_ENET = 9,
  KEST_NUM_PLL = 10,
} KEST_PLL_IDX_e;

// The registers of one PLL as read or to be written.
typedef struct _KEST_PLL_REGS_VAL_s_ {
  KEST_PLL_CTRL_REG_u Ctrl;
  KEST_PLL_CTRL2_REG_u Ctrl2;
  KEST_PLL_CTRL3_REG_u Ctrl3;
  std::int32_t Fraction;
  KEST_JDIV_SCALER_REG_u Prescaler;
  KEST_JDIV_SCALER_REG_u Postscaler;
} KEST_PLL_REGS_VAL_s;

// Column of a row of PllCtrlRegsAddrTable.
enum {
  KEST_PLL_REG_CTRL = 0,
  KEST_PLL_REG_CTRL2 = 1,
  KEST_PLL_REG_CTRL3 = 2,
  KEST_PLL_REG_FRACTION = 3,
  KEST_PLL_REG_PRESCALER = 4,
  KEST_PLL_REG_POSTSCALER = 5,
  KEST_NUM_PLL_REG = 6,
};

#define KEST_RCT_REG_ADDR(Offset) (KEST_RCT_BASE_ADDR + (Offset))

// Register addresses of every PLL, by PLL index: Ctrl, Ctrl2, Ctrl3, Fraction, Prescaler,
// Postscaler; 0 where the PLL lacks the register. The only way the PLL code finds them.
inline constexpr std::uint32_t PllCtrlRegsAddrTable[KEST_NUM_PLL][KEST_NUM_PLL_REG] = {
    {KEST_RCT_REG_ADDR(0x0C0), KEST_RCT_REG_ADDR(0x13C), KEST_RCT_REG_ADDR(0x140),
     KEST_RCT_REG_ADDR(0x0C4), KEST_RCT_REG_ADDR(0x0C8), KEST_RCT_REG_ADDR(0x0CC)},  // VOUT_LCD
    {KEST_RCT_REG_ADDR(0x4AC), KEST_RCT_REG_ADDR(0x4B4), KEST_RCT_REG_ADDR(0x4B8),
     KEST_RCT_REG_ADDR(0x4B0), 0, 0},  // SD
    {KEST_RCT_REG_ADDR(0x024), KEST_RCT_REG_ADDR(0x11C), KEST_RCT_REG_ADDR(0x120),
     KEST_RCT_REG_ADDR(0x028), KEST_RCT_REG_ADDR(0x04C), KEST_RCT_REG_ADDR(0x030)},  // SENSOR
    {KEST_RCT_REG_ADDR(0x0E4), KEST_RCT_REG_ADDR(0x108), KEST_RCT_REG_ADDR(0x10C),
     KEST_RCT_REG_ADDR(0x0E8), 0, KEST_RCT_REG_ADDR(0x1F4)},  // IDSP
    {KEST_RCT_REG_ADDR(0x0DC), KEST_RCT_REG_ADDR(0x110), KEST_RCT_REG_ADDR(0x114),
     KEST_RCT_REG_ADDR(0x0E0), 0, 0},  // DDRIO
    {KEST_RCT_REG_ADDR(0x000), KEST_RCT_REG_ADDR(0x100), KEST_RCT_REG_ADDR(0x104),
     KEST_RCT_REG_ADDR(0x004), 0, 0},  // CORE
    {KEST_RCT_REG_ADDR(0x054), KEST_RCT_REG_ADDR(0x124), KEST_RCT_REG_ADDR(0x12C),
     KEST_RCT_REG_ADDR(0x058), KEST_RCT_REG_ADDR(0x060), KEST_RCT_REG_ADDR(0x05C)},  // AUDIO
    {KEST_RCT_REG_ADDR(0x164), KEST_RCT_REG_ADDR(0x150), KEST_RCT_REG_ADDR(0x154),
     KEST_RCT_REG_ADDR(0x168), KEST_RCT_REG_ADDR(0x170), 0},  // HDMI
    {KEST_RCT_REG_ADDR(0x264), KEST_RCT_REG_ADDR(0x26C), KEST_RCT_REG_ADDR(0x270),
     KEST_RCT_REG_ADDR(0x268), 0, 0},  // CORTEX
    {KEST_RCT_REG_ADDR(0x520), KEST_RCT_REG_ADDR(0x528), KEST_RCT_REG_ADDR(0x52C),
     KEST_RCT_REG_ADDR(0x524), 0, KEST_RCT_REG_ADDR(0x534)},  // ENET
};

// Fills pRegsVal from the PLL's registers; a missing scaler reads as divide-by-1 and the
// scalers' WriteEnable bits are cleared. Always 0.
int KestCSL_PllGetRegsVal(std::uint8_t PllIdx, KEST_PLL_REGS_VAL_s* pRegsVal);

// Programs the PLL with pNewRegsVal through the reset and write-enable pulses and the settle
// delay; pCurRegsVal is the snapshot taken before. pNewRegsVal is changed on the way. Always 0.
int KestCSL_PllSetRegsVal(std::uint8_t PllIdx, const KEST_PLL_REGS_VAL_s* pCurRegsVal,
                          KEST_PLL_REGS_VAL_s* pNewRegsVal);

// Sets PowerDown in the PLL's Ctrl, nothing else. Always 0.
int KestCSL_PllPowerDown(std::uint8_t PllIdx);

// Sets or clears FractionalMode in the PLL's Ctrl, without a write-enable pulse.
void KestCSL_PllSetFractionalMode(std::uint8_t PllIdx, bool Enable);
