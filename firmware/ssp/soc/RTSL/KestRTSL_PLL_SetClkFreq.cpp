// PLL programming: the post-divider and coefficients for a request, the fraction for what
// the coefficients miss, the control words, and the run's capped clock setters; the SD48 and
// SDIO dividers below the SD PLL.
#include <cstdint>

#include "KestCSL_PLL.h"
#include "KestCSL_RCT.h"
#include "KestRTSL_PLL.h"

namespace {

// A request closer than this to the stored output leaves the PLL alone.
constexpr double kTolerance = 2.0;
// Post-divider: the smallest that brings the request times the divider to 125 MHz or more.
constexpr std::uint32_t kPostDividerRef = 125000000u;
constexpr std::uint32_t kMaxPostDivider = 16u;
constexpr double kFractionScale = 4294967296.0;  // 2^32

constexpr std::uint32_t kIdspCap = 504000000u;
constexpr std::uint32_t kCoreCap = 396000000u;
constexpr std::uint32_t kCortexCap = 800000000u;

// Charge pump 0x71 for the video PLLs, 0x77 for the others.
constexpr std::uint32_t kCtrl2Video = 0x3F710000u;
constexpr std::uint32_t kCtrl2Other = 0x3F770000u;
// Loop filter and dither settings for fractional and integer mode.
constexpr std::uint32_t kCtrl3Fractional = 0x00069300u;
constexpr std::uint32_t kCtrl3Integer = 0x00068300u;

std::uint32_t Min(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

bool HasPostscaler(std::uint8_t PllIdx) { return PllCtrlRegsAddrTable[PllIdx][KEST_PLL_REG_POSTSCALER] != 0; }

// ceil(125 MHz / F), at most 16; 1 for a PLL without a postscaler, which cannot divide its
// output down.
std::uint32_t PostDivider(std::uint8_t PllIdx, std::uint32_t Frequency) {
  if (!HasPostscaler(PllIdx) || Frequency >= kPostDividerRef) {
    return 1;
  }
  return Min((Frequency + (kPostDividerRef - 1u)) / Frequency, kMaxPostDivider);
}

// Divider below the SD PLL for a request: the exact quotient when the request divides the
// source, else the quotient plus one (2 for a request above the source).
void SetSdDivider(volatile KEST_POST_SCALER_REG_u& Reg, std::uint32_t Frequency) {
  if (Frequency == 0) {
    return;
  }
  const std::uint32_t source = KestClkDomainCtrl.PllOutFreq[KEST_PLL_SD];
  std::uint32_t divider = source / Frequency;
  if (divider == 0) {
    divider = 1;
  }
  if (source % Frequency != 0) {
    divider += 1;
  }
  KEST_POST_SCALER_REG_u value;
  value.Data = Reg.Data;
  if (value.Bits.PostDivider != divider) {
    value.Bits.PostDivider = divider & 0xFFFFu;
    Reg.Data = value.Data;
  }
}

}  // namespace

int KestRTSL_PllSetFreq(std::uint8_t PllIdx, std::uint32_t Frequency) {
  KEST_CLK_DOMAIN_CTRL_s& clk = KestClkDomainCtrl;
  if (Frequency == 0) {
    KestCSL_PllPowerDown(PllIdx);
    clk.PllVcoFreq[PllIdx] = 0.0f;
    clk.PllOutFreq[PllIdx] = 0;
    return 0;
  }
  const double distance = static_cast<double>(Frequency) - static_cast<double>(clk.PllOutFreq[PllIdx]);
  if (distance < kTolerance && distance > -kTolerance) {
    return 0;
  }

  KEST_PLL_REGS_VAL_s cur;
  KestCSL_PllGetRegsVal(PllIdx, &cur);
  KEST_PLL_REGS_VAL_s next = cur;
  const std::uint32_t refDiv = clk.PllRefFreq[PllIdx] / (cur.Prescaler.Bits.IntDivValue + 1u);

  KEST_PLL_COEFF_s coeff;
  std::uint32_t postDivider;
  int result;
  if (PllIdx == KEST_PLL_HDMI || PllIdx == KEST_PLL_SD) {
    postDivider = 1;
    result = KestRTSL_CalculateHdmiPllCoeff(refDiv, Frequency, &coeff);
  } else {
    postDivider = PostDivider(PllIdx, Frequency);
    result = KestRTSL_CalculatePllCoeff(refDiv, Frequency * postDivider, &coeff);
  }
  if (result != 0) {
    return -1;
  }

  const std::uint32_t intProg = coeff.Coeff.Bits.IntProg;
  const std::uint32_t sdiv = coeff.Coeff.Bits.Sdiv;
  const std::uint32_t sout = coeff.Coeff.Bits.Sout;
  next.Ctrl.Bits.IntProg = intProg;
  next.Ctrl.Bits.Sdiv = sdiv;
  next.Ctrl.Bits.Sout = sout;
  next.Ctrl.Bits.PowerDown = 0;
  next.Postscaler.Bits.IntDivValue = (postDivider - 1u) & 0xFu;

  // What the coefficients give, and the fraction of a multiplier step that is missing.
  const std::int32_t actual = KestRTSL_PllTruncToS32(
      static_cast<double>(refDiv) * (intProg + 1u) * (sdiv + 1u) / (postDivider * (sout + 1u)) + 0.5);
  std::int32_t fraction = 0;
  if (static_cast<std::int64_t>(Frequency) != actual) {
    const std::int32_t missing = static_cast<std::int32_t>(Frequency - static_cast<std::uint32_t>(actual));
    const std::uint32_t stepBase = (sdiv + 1u) * refDiv;
    fraction = KestRTSL_PllTruncToS32(static_cast<double>(postDivider * (sout + 1u)) * missing / stepBase *
                                      kFractionScale);
  }
  next.Fraction = fraction;
  next.Ctrl.Bits.ForcePllLock = 1;
  next.Ctrl2.Data = (PllIdx == KEST_PLL_HDMI || PllIdx == KEST_PLL_VOUT_LCD) ? kCtrl2Video : kCtrl2Other;
  if (cur.Ctrl.Bits.FractionalMode != 0) {
    next.Ctrl3.Data = kCtrl3Fractional;
  } else {
    next.Ctrl3.Data = kCtrl3Integer;
    // In integer mode these two PLLs take the first multiplier step at or above the request.
    if ((PllIdx == KEST_PLL_IDSP || PllIdx == KEST_PLL_CORE) && fraction > 0) {
      next.Ctrl.Bits.IntProg = (intProg + 1u) & 0x7Fu;
    }
  }
  KestCSL_PllSetRegsVal(PllIdx, &cur, &next);
  return 0;
}

int KestRTSL_PllSetIdspClk(std::uint32_t Frequency) {
  KestRTSL_PllSetFreq(KEST_PLL_IDSP, Min(Frequency, kIdspCap));
  PLL_GetIdspClkFreq();
  return 0;
}

int KestRTSL_PllSetCoreClk(std::uint32_t Frequency) {
  KestRTSL_PllSetFreq(KEST_PLL_CORE, 2u * Min(Frequency, kCoreCap));
  PLL_GetCoreClkFreq();
  return 0;
}

int KestRTSL_PllSetCortexClk(std::uint32_t Frequency) {
  KestRTSL_PllSetFreq(KEST_PLL_CORTEX, Min(Frequency, kCortexCap));
  PLL_GetCortexClkFreq();
  return 0;
}

std::int32_t KestRTSL_PllSetSd48Clk(std::uint32_t Frequency) {
  SetSdDivider(pKestRCT_Reg->CgSd48, Frequency);
  return 0;
}

std::int32_t KestRTSL_PllSetSdioClk(std::uint32_t Frequency) {
  SetSdDivider(pKestRCT_Reg->CgSdio, Frequency);
  return 0;
}
