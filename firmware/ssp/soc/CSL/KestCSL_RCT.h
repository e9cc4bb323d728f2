// The clock and reset block: the PLL registers, the clock dividers and reference selections,
// the soft resets, the free-running timer and the GPIO drive strengths. 32-bit registers at
// 0xEC170000; the timer control is written as one byte.
#pragma once

#include <cstddef>
#include <cstdint>

#define KEST_RCT_BASE_ADDR 0xEC170000u

// PLL control (Ctrl).
typedef union _KEST_PLL_CTRL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t WriteEnable : 1;
    std::uint32_t EnableFastlock : 1;
    std::uint32_t Bypass : 1;
    std::uint32_t FractionalMode : 1;
    std::uint32_t ForcePllReset : 1;
    std::uint32_t PowerDown : 1;
    std::uint32_t HaltVCO : 1;
    std::uint32_t TristateLoopFilter : 1;
    std::uint32_t PllToutAsync : 4;
    std::uint32_t Sdiv : 4;
    std::uint32_t Sout : 4;
    std::uint32_t ForcePllLock : 1;
    std::uint32_t ForcePllBypass : 1;
    std::uint32_t DsmReset : 1;
    std::uint32_t Reserved0 : 1;
    std::uint32_t IntProg : 7;
    std::uint32_t Reserved1 : 1;
  } Bits;
} KEST_PLL_CTRL_REG_u;

// PLL control 2 (Ctrl2).
typedef union _KEST_PLL_CTRL2_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t CtrlAbility : 16;
    std::uint32_t ChargePumpCurrent : 8;
    std::uint32_t Reserved : 8;
  } Bits;
} KEST_PLL_CTRL2_REG_u;

// PLL control 3 (Ctrl3).
typedef union _KEST_PLL_CTRL3_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t VcoSlow : 1;
    std::uint32_t VcoRange : 2;
    std::uint32_t VcoClamp : 2;
    std::uint32_t DsmDitherEnable : 1;
    std::uint32_t Reserved0 : 1;
    std::uint32_t DsmDitherGain : 2;
    std::uint32_t Reserved1 : 4;
    std::uint32_t LpfRz : 4;
    std::uint32_t IrefCtrl : 3;
    std::uint32_t BypassJDiv : 1;
    std::uint32_t BypassJDout : 1;
    std::uint32_t SelI15UB : 1;
    std::uint32_t Reserved2 : 9;
  } Bits;
} KEST_PLL_CTRL3_REG_u;

// PLL pre- and post-scaler: divides by IntDivValue + 1.
typedef union _KEST_JDIV_SCALER_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t WriteEnable : 1;
    std::uint32_t Reserved0 : 3;
    std::uint32_t IntDivValue : 4;
    std::uint32_t Reserved1 : 24;
  } Bits;
} KEST_JDIV_SCALER_REG_u;

// Clock divider below a PLL (SD48, SDIO).
typedef union _KEST_POST_SCALER_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t PostDivider : 16;
    std::uint32_t SoftReset : 1;
    std::uint32_t Reserved : 15;
  } Bits;
} KEST_POST_SCALER_REG_u;

// Clock generator divider (the UART clock).
typedef union _KEST_PLL_CG_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t Divider : 24;
    std::uint32_t Reserved : 8;
  } Bits;
} KEST_PLL_CG_REG_u;

// Soft resets of the storage blocks; a set bit holds the block in reset.
typedef union _KEST_PLL_SOFT_RESET1_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t FlashReset : 1;
    std::uint32_t CfReset : 1;
    std::uint32_t Reserved0 : 1;
    std::uint32_t FioReset1 : 1;
    std::uint32_t Reserved1 : 28;
  } Bits;
} KEST_PLL_SOFT_RESET1_REG_u;

// Reference selection of a PLL: 1 = the external source.
typedef union _KEST_CLK_REF_EXTERNAL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t ClkRefSel : 1;
    std::uint32_t Reserved : 31;
  } Bits;
} KEST_CLK_REF_EXTERNAL_REG_u;

// Which external source feeds a PLL whose reference is external.
typedef union _KEST_USE_EXTERNAL_VIN_CLK_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t ExtClkSrcFromVIN : 2;
    std::uint32_t Reserved : 30;
  } Bits;
} KEST_USE_EXTERNAL_VIN_CLK_REG_u;

// 1 = the audio clock comes from outside the chip.
typedef union _KEST_USE_EXTERNAL_CLK_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t ExtClkSrc : 1;
    std::uint32_t Reserved : 31;
  } Bits;
} KEST_USE_EXTERNAL_CLK_REG_u;

// 1 = the LCD video output runs on the TV video output's clock.
typedef union _KEST_USE_COMMON_VO_CLOCK_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t UseCommonVOClk : 1;
    std::uint32_t Reserved : 31;
  } Bits;
} KEST_USE_COMMON_VO_CLOCK_REG_u;

typedef union _KEST_UART_CLK_SRC_SEL_REG_u_ {
  std::uint32_t Data;
  struct {
    std::uint32_t ClkSrcSel : 2;
    std::uint32_t Reserved : 30;
  } Bits;
} KEST_UART_CLK_SRC_SEL_REG_u;

// Timer control, written as one byte.
typedef enum _KEST_RCT_TIMER_CTRL_e_ : std::uint8_t {
  KEST_RCT_TIMER_ENABLE = 0,
  KEST_RCT_TIMER_RESET = 1,
  KEST_RCT_TIMER_FREEZE = 2,
} KEST_RCT_TIMER_CTRL_e;

// Drive strength of one GPIO group: one bit per pin in each word.
typedef struct _KEST_GPIO_DS_CTRL_REG_s_ {
  volatile std::uint32_t DS0;
  volatile std::uint32_t DS1;
} KEST_GPIO_DS_CTRL_REG_s;

typedef struct _KEST_RCT_REG_s_ {
  volatile KEST_PLL_CTRL_REG_u CoreCtrl;                // 0x000
  volatile std::int32_t CoreFraction;                   // 0x004
  std::uint32_t Reserved0;                              // 0x008
  volatile KEST_POST_SCALER_REG_u CgSd48;               // 0x00C
  std::uint32_t Reserved1[5];                           // 0x010
  volatile KEST_PLL_CTRL_REG_u SensorCtrl;              // 0x024
  volatile std::int32_t SensorFraction;                 // 0x028
  volatile std::uint32_t LockStatus;                    // 0x02C
  volatile KEST_JDIV_SCALER_REG_u SensorPostscaler;     // 0x030
  std::uint32_t Reserved2;                              // 0x034
  volatile KEST_PLL_CG_REG_u UartDivider;               // 0x038
  std::uint32_t Reserved3[4];                           // 0x03C
  volatile KEST_JDIV_SCALER_REG_u SensorPrescaler;      // 0x04C
  std::uint32_t Reserved4;                              // 0x050
  volatile KEST_PLL_CTRL_REG_u AudioCtrl;               // 0x054
  volatile std::int32_t AudioFraction;                  // 0x058
  volatile KEST_JDIV_SCALER_REG_u AudioPostscaler;      // 0x05C
  volatile KEST_JDIV_SCALER_REG_u AudioPrescaler;       // 0x060
  std::uint32_t Reserved5[4];                           // 0x064
  volatile KEST_PLL_SOFT_RESET1_REG_u SoftReset1;       // 0x074
  std::uint32_t Reserved6[11];                          // 0x078
  volatile KEST_CLK_REF_EXTERNAL_REG_u AudioRefClkCtrl0;      // 0x0A4
  volatile KEST_USE_EXTERNAL_CLK_REG_u AudioExtClkCtrl;       // 0x0A8
  volatile KEST_CLK_REF_EXTERNAL_REG_u HdmiRefClkCtrl;        // 0x0AC
  std::uint32_t Reserved7;                                    // 0x0B0
  volatile KEST_USE_EXTERNAL_VIN_CLK_REG_u AudioRefClkCtrl1;  // 0x0B4
  volatile KEST_USE_EXTERNAL_VIN_CLK_REG_u VoutTvRefClkCtrl1; // 0x0B8
  std::uint32_t Reserved8;                                    // 0x0BC
  volatile KEST_PLL_CTRL_REG_u VoutLcdCtrl;             // 0x0C0
  volatile std::int32_t VoutLcdFraction;                // 0x0C4
  volatile KEST_JDIV_SCALER_REG_u VoutLcdPrescaler;     // 0x0C8
  volatile KEST_JDIV_SCALER_REG_u VoutLcdPostscaler;    // 0x0CC
  volatile KEST_USE_EXTERNAL_VIN_CLK_REG_u VoutLcdRefClkCtrl1;  // 0x0D0
  std::uint32_t Reserved9;                                      // 0x0D4
  volatile KEST_CLK_REF_EXTERNAL_REG_u VoutLcdRefClkCtrl0;      // 0x0D8
  volatile KEST_PLL_CTRL_REG_u DdrCtrl;                 // 0x0DC
  volatile std::int32_t DdrFraction;                    // 0x0E0
  volatile KEST_PLL_CTRL_REG_u IdspCtrl;                // 0x0E4
  volatile std::int32_t IdspFraction;                   // 0x0E8
  std::uint32_t Reserved10[5];                          // 0x0EC
  volatile KEST_PLL_CTRL2_REG_u CoreCtrl2;              // 0x100
  volatile KEST_PLL_CTRL3_REG_u CoreCtrl3;              // 0x104
  volatile KEST_PLL_CTRL2_REG_u IdspCtrl2;              // 0x108
  volatile KEST_PLL_CTRL3_REG_u IdspCtrl3;              // 0x10C
  volatile KEST_PLL_CTRL2_REG_u DdrCtrl2;               // 0x110
  volatile KEST_PLL_CTRL3_REG_u DdrCtrl3;               // 0x114
  std::uint32_t Reserved11;                             // 0x118
  volatile KEST_PLL_CTRL2_REG_u SensorCtrl2;            // 0x11C
  volatile KEST_PLL_CTRL3_REG_u SensorCtrl3;            // 0x120
  volatile KEST_PLL_CTRL2_REG_u AudioCtrl2;             // 0x124
  std::uint32_t Reserved12;                             // 0x128
  volatile KEST_PLL_CTRL3_REG_u AudioCtrl3;             // 0x12C
  std::uint32_t Reserved13[3];                          // 0x130
  volatile KEST_PLL_CTRL2_REG_u VoutLcdCtrl2;           // 0x13C
  volatile KEST_PLL_CTRL3_REG_u VoutLcdCtrl3;           // 0x140
  std::uint32_t Reserved14[3];                          // 0x144
  volatile KEST_PLL_CTRL2_REG_u HdmiCtrl2;              // 0x150
  volatile KEST_PLL_CTRL3_REG_u HdmiCtrl3;              // 0x154
  std::uint32_t Reserved15[3];                          // 0x158
  volatile KEST_PLL_CTRL_REG_u HdmiCtrl;                // 0x164
  volatile std::int32_t HdmiFraction;                   // 0x168
  std::uint32_t Reserved16;                             // 0x16C
  volatile KEST_JDIV_SCALER_REG_u HdmiPrescaler;        // 0x170
  std::uint32_t Reserved17[21];                         // 0x174
  volatile KEST_UART_CLK_SRC_SEL_REG_u UartClkSrcSel;   // 0x1C8
  std::uint32_t Reserved18[2];                          // 0x1CC
  volatile KEST_USE_COMMON_VO_CLOCK_REG_u VoutLcdUseVoutTvClk;  // 0x1D4
  std::uint32_t Reserved19[7];                          // 0x1D8
  volatile KEST_JDIV_SCALER_REG_u IdspPostscaler;       // 0x1F4
  std::uint32_t Reserved20[23];                         // 0x1F8
  volatile std::uint32_t RctTimerCounter;               // 0x254
  volatile KEST_RCT_TIMER_CTRL_e RctTimerCtrl;          // 0x258
  std::uint8_t Reserved21[3];                           // 0x259
  volatile std::uint32_t RawLockStatus;                 // 0x25C
  std::uint32_t Reserved22;                             // 0x260
  volatile KEST_PLL_CTRL_REG_u CortexCtrl;              // 0x264
  volatile std::int32_t CortexFraction;                 // 0x268
  volatile KEST_PLL_CTRL2_REG_u CortexCtrl2;            // 0x26C
  volatile KEST_PLL_CTRL3_REG_u CortexCtrl3;            // 0x270
  std::uint32_t Reserved23[40];                         // 0x274
  KEST_GPIO_DS_CTRL_REG_s IoCtrlGpioDS[4];              // 0x314
  std::uint32_t Reserved24[63];                         // 0x334
  volatile KEST_POST_SCALER_REG_u CgSdio;               // 0x430
  std::uint32_t Reserved25[30];                         // 0x434
  volatile KEST_PLL_CTRL_REG_u SdCtrl;                  // 0x4AC
  volatile std::int32_t SdFraction;                     // 0x4B0
  volatile KEST_PLL_CTRL2_REG_u SdCtrl2;                // 0x4B4
  volatile KEST_PLL_CTRL3_REG_u SdCtrl3;                // 0x4B8
  std::uint32_t Reserved26[25];                         // 0x4BC
  volatile KEST_PLL_CTRL_REG_u EnetCtrl;                // 0x520
  volatile std::int32_t EnetFraction;                   // 0x524
  volatile KEST_PLL_CTRL2_REG_u EnetCtrl2;              // 0x528
  volatile KEST_PLL_CTRL3_REG_u EnetCtrl3;              // 0x52C
  std::uint32_t Reserved27;                             // 0x530
  volatile KEST_JDIV_SCALER_REG_u EnetPostscaler;       // 0x534
} KEST_RCT_REG_s;

static_assert(offsetof(KEST_RCT_REG_s, CgSd48) == 0x0C);
static_assert(offsetof(KEST_RCT_REG_s, SensorCtrl) == 0x24);
static_assert(offsetof(KEST_RCT_REG_s, UartDivider) == 0x38);
static_assert(offsetof(KEST_RCT_REG_s, SensorPrescaler) == 0x4C);
static_assert(offsetof(KEST_RCT_REG_s, SoftReset1) == 0x74);
static_assert(offsetof(KEST_RCT_REG_s, AudioRefClkCtrl0) == 0xA4);
static_assert(offsetof(KEST_RCT_REG_s, VoutLcdCtrl) == 0xC0);
static_assert(offsetof(KEST_RCT_REG_s, VoutLcdRefClkCtrl0) == 0xD8);
static_assert(offsetof(KEST_RCT_REG_s, IdspFraction) == 0xE8);
static_assert(offsetof(KEST_RCT_REG_s, CoreCtrl2) == 0x100);
static_assert(offsetof(KEST_RCT_REG_s, AudioCtrl3) == 0x12C);
static_assert(offsetof(KEST_RCT_REG_s, VoutLcdCtrl2) == 0x13C);
static_assert(offsetof(KEST_RCT_REG_s, HdmiCtrl2) == 0x150);
static_assert(offsetof(KEST_RCT_REG_s, HdmiCtrl) == 0x164);
static_assert(offsetof(KEST_RCT_REG_s, HdmiPrescaler) == 0x170);
static_assert(offsetof(KEST_RCT_REG_s, UartClkSrcSel) == 0x1C8);
static_assert(offsetof(KEST_RCT_REG_s, VoutLcdUseVoutTvClk) == 0x1D4);
static_assert(offsetof(KEST_RCT_REG_s, IdspPostscaler) == 0x1F4);
static_assert(offsetof(KEST_RCT_REG_s, RctTimerCounter) == 0x254);
static_assert(offsetof(KEST_RCT_REG_s, RctTimerCtrl) == 0x258);
static_assert(offsetof(KEST_RCT_REG_s, RawLockStatus) == 0x25C);
static_assert(offsetof(KEST_RCT_REG_s, CortexCtrl) == 0x264);
static_assert(offsetof(KEST_RCT_REG_s, CortexCtrl3) == 0x270);
static_assert(offsetof(KEST_RCT_REG_s, IoCtrlGpioDS) == 0x314);
static_assert(offsetof(KEST_RCT_REG_s, CgSdio) == 0x430);
static_assert(offsetof(KEST_RCT_REG_s, SdCtrl) == 0x4AC);
static_assert(offsetof(KEST_RCT_REG_s, SdCtrl3) == 0x4B8);
static_assert(offsetof(KEST_RCT_REG_s, EnetCtrl) == 0x520);
static_assert(offsetof(KEST_RCT_REG_s, EnetPostscaler) == 0x534);

// The clock and reset block. In a host build a test program defines it over its own storage.
extern KEST_RCT_REG_s* const pKestRCT_Reg;
