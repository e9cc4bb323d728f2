// PLL coefficient search and the conversions of the clock arithmetic back to integers.
#include <cstdint>

#include "KestRTSL_PLL.h"

namespace {

// The VCO runs at most this fast: the output divider is the largest that keeps it below.
constexpr std::uint32_t kVcoCeiling = 800000000u;

constexpr double kU32End = 4294967296.0;  // 2^32
constexpr double kS32Min = -2147483648.0;
constexpr double kS32End = 2147483648.0;

}  // namespace

std::uint32_t KestRTSL_PllRoundToU32(double Value) {
  const double rounded = Value + 0.5;
  if (!(rounded >= 0.0)) {  // also not a number
    return 0;
  }
  if (rounded >= kU32End) {
    return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(rounded);
}

std::int32_t KestRTSL_PllTruncToS32(double Value) {
  if (Value != Value) {
    return 0;
  }
  if (Value <= kS32Min) {
    return INT32_MIN;
  }
  if (Value >= kS32End) {
    return INT32_MAX;
  }
  return static_cast<std::int32_t>(Value);
}

int KestRTSL_CalculatePllCoeff(std::uint32_t Ref, std::uint32_t Target, KEST_PLL_COEFF_s* pCoeff) {
  pCoeff->Coeff.Bits.Sdiv = 0;
  // A target at or above the ceiling runs the VCO at the target itself: output divider 1.
  const std::uint32_t divider = Target != 0 ? kVcoCeiling / Target : 0;
  const std::uint32_t sout = divider != 0 ? divider - 1 : 0;
  pCoeff->Coeff.Bits.Sout = static_cast<std::uint16_t>(sout & 0xFu);
  const std::uint32_t outDiv = pCoeff->Coeff.Bits.Sout + 1u;
  const std::uint32_t multiplier =
      KestRTSL_PllRoundToU32(static_cast<double>(Target) * outDiv / static_cast<double>(Ref));
  pCoeff->Coeff.Bits.IntProg = static_cast<std::uint16_t>((multiplier - 1u) & 0x7Fu);
  pCoeff->Ratio = static_cast<double>(pCoeff->Coeff.Bits.IntProg + 1u) / outDiv;
  return 0;
}

// The HDMI and SD PLLs use the same search: their output divider is likewise 1 from the
// ceiling up.
int KestRTSL_CalculateHdmiPllCoeff(std::uint32_t Ref, std::uint32_t Target, KEST_PLL_COEFF_s* pCoeff) {
  return KestRTSL_CalculatePllCoeff(Ref, Target, pCoeff);
}
