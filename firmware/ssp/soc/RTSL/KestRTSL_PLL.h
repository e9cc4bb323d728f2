// The clock layer: the clock record of the ten PLLs, the clock-domain readout from the PLL
// registers, PLL programming with its coefficient search, and the SD48 and SDIO clocks below
// the SD PLL. Frequencies in Hz.
#pragma once

#include <cstdint>

#include "KestCSL_PLL.h"

// External sources, indexing VaSrcClkFreq.
typedef enum _KEST_PLL_VA_EXT_CLK_e_ : std::uint8_t {
  KEST_PLL_VA_EXT_XXGPIO125 = 0,
  KEST_PLL_VA_EXT_CLK_SI = 1,
  KEST_PLL_VA_EXT_LVDS_SCLK = 2,
  KEST_PLL_VA_EXT_MIPI_CLK = 3,
  KEST_PLL_VA_EXT_MIPI_PIP_CLK = 4,
  KEST_NUM_PLL_VA_EXT_CLK = 5,
} KEST_PLL_VA_EXT_CLK_e;

typedef struct _KEST_PLL_EXT_CLK_CONFIG_s_ {
  std::uint32_t VoutLcdFreq;
  std::uint32_t VoutTvFreq;
  std::uint32_t AudioFreq;
  std::uint32_t Audio1ChFreq;
  std::uint32_t SpClkSelection;
  std::uint32_t VaSrcClkFreq[KEST_NUM_PLL_VA_EXT_CLK];
} KEST_PLL_EXT_CLK_CONFIG_s;

// The one clock record: the reference, the reference of each PLL, the output each PLL was last
// read at (for PLL 0, 6 and 7 its clock domain's value) and its VCO frequency.
typedef struct _KEST_CLK_DOMAIN_CTRL_s_ {
  std::uint32_t ClkRefFreq;
  std::uint32_t PllRefFreq[KEST_NUM_PLL];
  std::uint32_t PllOutFreq[KEST_NUM_PLL];
  KEST_PLL_EXT_CLK_CONFIG_s ExtClkConfig;
  float PllVcoFreq[KEST_NUM_PLL];
} KEST_CLK_DOMAIN_CTRL_s;

extern KEST_CLK_DOMAIN_CTRL_s KestClkDomainCtrl;

// Result of a coefficient search.
typedef struct _KEST_PLL_COEFF_s_ {
  double Ratio;  // (IntProg + 1) / (Sout + 1)
  union {
    std::uint16_t Data;
    struct {
      std::uint16_t IntProg : 7;  // multiplier - 1
      std::uint16_t Sdiv : 4;
      std::uint16_t Sout : 4;  // output divider - 1
      std::uint16_t Reserved : 1;
    } Bits;
  } Coeff;
} KEST_PLL_COEFF_s;

// Frequencies as the reader of an image's clocks expects them: a double brought to the nearest
// integer (halves upward), and values outside the integer's range (or not a number) clamped to
// its ends, so that every build gives the same result.
std::uint32_t KestRTSL_PllRoundToU32(double Value);
// Truncation toward zero with the same clamping.
std::int32_t KestRTSL_PllTruncToS32(double Value);

// ---- Clock domains ----

// Copies the external clock table (when given), sets the PLLs' integer or fractional mode and
// reads every clock domain. Always 0.
int KestRTSL_PllInit(std::uint32_t ClkRefFreq, KEST_PLL_EXT_CLK_CONFIG_s* pExtClkConfig);
// Takes a new reference for every PLL and reads every clock domain again. Always 0.
int KestRTSL_PllSetClkRef(std::uint32_t ClkRefFreq);

// Output frequency of a PLL from its registers (0 in power-down or reset, the reference in
// bypass); stores its VCO frequency, not its output.
std::uint32_t PLL_GetPllFreq(std::uint8_t PllIdx);

// The clock-domain getters, in the order KestRTSL_PllSetClkRef calls them. Each stores what it
// returns in PllOutFreq.
typedef std::uint32_t (*KEST_PLL_GET_FREQ_f)(void);
extern const KEST_PLL_GET_FREQ_f PLL_GetPllOutClkFreqTable[11];
std::uint32_t PLL_GetVoutTvClkFreq(void);
std::uint32_t PLL_GetVoutLcdClkFreq(void);
std::uint32_t PLL_GetSdClkFreq(void);
std::uint32_t PLL_GetHdmiClkFreq(void);
std::uint32_t PLL_GetAudioClkFreq(void);
std::uint32_t PLL_GetSensorClkFreq(void);
std::uint32_t PLL_GetIdspClkFreq(void);
std::uint32_t PLL_GetDdrioClkFreq(void);
std::uint32_t PLL_GetCoreClkFreq(void);
std::uint32_t PLL_GetCortexClkFreq(void);
std::uint32_t PLL_GetEnetClkFreq(void);

// SD host clock sources: the stored SD PLL frequency over the CgSd48 or CgSdio divider (a
// divider of 0 counts as 1). The SD host driver's GetPll hooks.
std::uint32_t KestRTSL_PllGetSd48Clk(void);
std::uint32_t KestRTSL_PllGetSdioClk(void);

// ---- PLL programming ----

// Programs a PLL to the nearest frequency its coefficients reach (0 powers it down). A
// request within 2 Hz of the stored output changes nothing. 0, or -1 if a coefficient search
// fails (which it does not).
int KestRTSL_PllSetFreq(std::uint8_t PllIdx, std::uint32_t Frequency);
// The run's clock setters, each capped and followed by a readout of its clock domain. Always 0.
int KestRTSL_PllSetCoreClk(std::uint32_t Frequency);  // the core PLL runs at twice this
int KestRTSL_PllSetIdspClk(std::uint32_t Frequency);
int KestRTSL_PllSetCortexClk(std::uint32_t Frequency);

// SD host clock sources: the smallest divider of the SD PLL that does not exceed the request
// (2 for a request above the PLL); a request of 0 leaves the divider as it is. The SD host
// driver's SetPll hooks. A new divider changes the host controller's base clock at once, so
// the caller has the controller's SD clock stopped around the call. Always 0.
std::int32_t KestRTSL_PllSetSd48Clk(std::uint32_t Frequency);
std::int32_t KestRTSL_PllSetSdioClk(std::uint32_t Frequency);

// Coefficients for Target from the reference Ref: output divider from the 800 MHz VCO ceiling
// (1 for a target at or above it), multiplier the nearest one. Always 0.
int KestRTSL_CalculatePllCoeff(std::uint32_t Ref, std::uint32_t Target, KEST_PLL_COEFF_s* pCoeff);
int KestRTSL_CalculateHdmiPllCoeff(std::uint32_t Ref, std::uint32_t Target, KEST_PLL_COEFF_s* pCoeff);
