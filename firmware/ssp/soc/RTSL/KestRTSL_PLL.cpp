// The clock record and its readout: every clock domain's frequency from its PLL's registers,
// and the SD host clock sources below the SD PLL.
#include <cstdint>
#include <cstring>

#include "KestCSL_PWC.h"
#include "KestCSL_RCT.h"
#include "KestCSL_RTC.h"
#include "KestRTSL_PLL.h"

namespace {

// Turns PLL register settings into frequencies and keeps them in one shared record,
// KestClkDomainCtrl. Each getter settles its PLL's reference where it has a choice, has
// PLL_GetPllFreq work out the output, and stores the result under the PLL's index.
// KestRTSL_PllInit copies the external clocks, sets the PLL modes and then calls
// KestRTSL_PllSetClkRef, which runs the getters in table order. That order matters because the TV
// and HDMI getters share one slot.
constexpr std::uint32_t kDefaultRefFreq = 24000000u;
constexpr double kFractionUnit = 1.0 / 4294967296.0;  // 2^-32
// The TV video output runs at a tenth of the HDMI PLL.
constexpr std::uint32_t kVoutTvDivider = 10u;

KEST_CLK_DOMAIN_CTRL_s& Clk() { return KestClkDomainCtrl; }

// The external source that a selection register names (two bits: sources 0 to 3).
std::uint32_t ExternalSource(std::uint32_t Selection) {
  // The mask keeps the index inside the five-entry array; entry 4 cannot be selected here.
  return Clk().ExtClkConfig.VaSrcClkFreq[Selection & 3u];
}

// A divider below the SD PLL, with 0 read as 1 (no division).
std::uint32_t SdSourceOver(std::uint32_t PostDivider) {
  // Divides the stored output and reads no PLL register, so PLL_GetSdClkFreq must run after a
  // change to the SD PLL. Before the first readout the result is 0.
  return Clk().PllOutFreq[KEST_PLL_SD] / (PostDivider != 0 ? PostDivider : 1u);
}

}  // namespace

// Outputs, external clocks and VCO values start at zero; only the references are usable before the
// first readout.
KEST_CLK_DOMAIN_CTRL_s KestClkDomainCtrl = {
    kDefaultRefFreq,
    {kDefaultRefFreq, kDefaultRefFreq, kDefaultRefFreq, kDefaultRefFreq, kDefaultRefFreq,
     kDefaultRefFreq, kDefaultRefFreq, kDefaultRefFreq, kDefaultRefFreq, kDefaultRefFreq},
    {},
    {},
    {},
};

// Call order, not PLL index order. The LCD getter may copy the TV value, so it must follow the TV
// getter and precede the HDMI getter, which overwrites that slot with the full PLL output.
const KEST_PLL_GET_FREQ_f PLL_GetPllOutClkFreqTable[11] = {
    PLL_GetVoutTvClkFreq, PLL_GetVoutLcdClkFreq, PLL_GetSdClkFreq,    PLL_GetHdmiClkFreq,
    PLL_GetAudioClkFreq,  PLL_GetSensorClkFreq,  PLL_GetIdspClkFreq,  PLL_GetDdrioClkFreq,
    PLL_GetCoreClkFreq,   PLL_GetCortexClkFreq,  PLL_GetEnetClkFreq,
};

std::uint32_t PLL_GetPllFreq(std::uint8_t PllIdx) {
  KEST_PLL_REGS_VAL_s regs;
  KestCSL_PllGetRegsVal(PllIdx, &regs);
  const KEST_PLL_CTRL_REG_u ctrl = regs.Ctrl;
  // Tested before bypass, so a PLL that is powered down or in reset reads 0 even with its bypass
  // bit set. Both early returns leave PllVcoFreq unchanged.
  if (ctrl.Bits.ForcePllReset != 0 || ctrl.Bits.PowerDown != 0) {
    return 0;
  }
  const std::uint32_t ref = Clk().PllRefFreq[PllIdx];
  if (ctrl.Bits.Bypass != 0) {
    return ref;
  }
  const std::uint32_t base = ref * (ctrl.Bits.Sdiv + 1u);
  // Register fields hold the value minus one. With a 24 MHz reference, IntProg 24, Sout 1 and the
  // other fields 0, the VCO is 24 MHz * 25 = 600 MHz and the output 300 MHz.
  double multiplier = ctrl.Bits.IntProg + 1u;
  if (ctrl.Bits.FractionalMode != 0 && regs.Fraction != 0) {
    // The fraction adds part of one multiplier step: 0x80000000 adds 0.5, or 12 MHz at a 24 MHz
    // base.
    multiplier += regs.Fraction * kFractionUnit;
  }
  const double vco = base * multiplier / (regs.Prescaler.Bits.IntDivValue + 1u);
  Clk().PllVcoFreq[PllIdx] = static_cast<float>(vco);
  const double output = vco / ((ctrl.Bits.Sout + 1u) * (regs.Postscaler.Bits.IntDivValue + 1u));
  return KestRTSL_PllRoundToU32(output);
}

std::uint32_t PLL_GetVoutTvClkFreq(void) {
  Clk().PllRefFreq[KEST_PLL_HDMI] = pKestRCT_Reg->HdmiRefClkCtrl.Data & 1u
                                        ? ExternalSource(pKestRCT_Reg->VoutTvRefClkCtrl1.Data)
                                        : Clk().ClkRefFreq;
  // Leaves a tenth of the PLL output in the HDMI slot until PLL_GetHdmiClkFreq restores the full
  // value and the common reference.
  Clk().PllOutFreq[KEST_PLL_HDMI] = PLL_GetPllFreq(KEST_PLL_HDMI) / kVoutTvDivider;
  return Clk().PllOutFreq[KEST_PLL_HDMI];
}

std::uint32_t PLL_GetVoutLcdClkFreq(void) {
  if (pKestRCT_Reg->VoutLcdUseVoutTvClk.Data & 1u) {
    Clk().PllOutFreq[KEST_PLL_VOUT_LCD] = Clk().PllOutFreq[KEST_PLL_HDMI];
  } else {
    Clk().PllRefFreq[KEST_PLL_VOUT_LCD] = pKestRCT_Reg->VoutLcdRefClkCtrl0.Data & 1u
                                              ? ExternalSource(pKestRCT_Reg->VoutLcdRefClkCtrl1.Data)
                                              : Clk().ClkRefFreq;
    Clk().PllOutFreq[KEST_PLL_VOUT_LCD] = PLL_GetPllFreq(KEST_PLL_VOUT_LCD);
  }
  return Clk().PllOutFreq[KEST_PLL_VOUT_LCD];
}

std::uint32_t PLL_GetHdmiClkFreq(void) {
  Clk().PllRefFreq[KEST_PLL_HDMI] = Clk().ClkRefFreq;
  Clk().PllOutFreq[KEST_PLL_HDMI] = PLL_GetPllFreq(KEST_PLL_HDMI);
  return Clk().PllOutFreq[KEST_PLL_HDMI];
}

std::uint32_t PLL_GetAudioClkFreq(void) {
  Clk().PllRefFreq[KEST_PLL_AUDIO] = pKestRCT_Reg->AudioRefClkCtrl0.Data & 1u
                                         ? ExternalSource(pKestRCT_Reg->AudioRefClkCtrl1.Data)
                                         : Clk().ClkRefFreq;
  const std::uint32_t pll = PLL_GetPllFreq(KEST_PLL_AUDIO);
  // The PLL is read even when the external clock replaces its output, which keeps its VCO entry
  // current.
  Clk().PllOutFreq[KEST_PLL_AUDIO] =
      pKestRCT_Reg->AudioExtClkCtrl.Data & 1u ? Clk().ExtClkConfig.AudioFreq : pll;
  return Clk().PllOutFreq[KEST_PLL_AUDIO];
}

namespace {
// A clock domain that is its PLL's output, on the PLL's reference as it stands.
std::uint32_t ReadPllDomain(std::uint8_t PllIdx) {
  Clk().PllOutFreq[PllIdx] = PLL_GetPllFreq(PllIdx);
  return Clk().PllOutFreq[PllIdx];
}
}  // namespace

std::uint32_t PLL_GetSdClkFreq(void) { return ReadPllDomain(KEST_PLL_SD); }
std::uint32_t PLL_GetSensorClkFreq(void) { return ReadPllDomain(KEST_PLL_SENSOR); }
std::uint32_t PLL_GetIdspClkFreq(void) { return ReadPllDomain(KEST_PLL_IDSP); }
std::uint32_t PLL_GetDdrioClkFreq(void) { return ReadPllDomain(KEST_PLL_DDRIO); }
std::uint32_t PLL_GetCoreClkFreq(void) { return ReadPllDomain(KEST_PLL_CORE); }
std::uint32_t PLL_GetEnetClkFreq(void) { return ReadPllDomain(KEST_PLL_ENET); }

std::uint32_t PLL_GetCortexClkFreq(void) {
  const std::uint32_t freq = ReadPllDomain(KEST_PLL_CORTEX);
  // Both delay settings depend on the processor clock, so a clock change must be followed by this
  // getter, as KestRTSL_PllSetCortexClk does.
  KestCSL_PwcSetDelayTime(freq);
  KestCSL_RtcSetDelayTime(freq);
  return freq;
}

int KestRTSL_PllSetClkRef(std::uint32_t ClkRefFreq) {
  // An unchanged reference keeps the per-PLL entries, but the getters below still run and pick up
  // register changes.
  if (ClkRefFreq != Clk().ClkRefFreq) {
    Clk().ClkRefFreq = ClkRefFreq;
    for (std::uint32_t& ref : Clk().PllRefFreq) {
      ref = ClkRefFreq;
    }
  }
  for (const KEST_PLL_GET_FREQ_f getter : PLL_GetPllOutClkFreqTable) {
    getter();
  }
  return 0;
}

int KestRTSL_PllInit(std::uint32_t ClkRefFreq, KEST_PLL_EXT_CLK_CONFIG_s* pExtClkConfig) {
  if (pExtClkConfig != nullptr) {
    // Must precede the readout, whose getters may take external frequencies from this table. A
    // null pointer keeps the current table.
    std::memcpy(&Clk().ExtClkConfig, pExtClkConfig, sizeof(Clk().ExtClkConfig));
  }
  // Integer mode for the processor, memory, image and SD clocks; fractional mode for the
  // audio, network, sensor and video clocks.
  KestCSL_PllSetFractionalMode(KEST_PLL_CORTEX, false);
  KestCSL_PllSetFractionalMode(KEST_PLL_CORE, false);
  KestCSL_PllSetFractionalMode(KEST_PLL_DDRIO, false);
  KestCSL_PllSetFractionalMode(KEST_PLL_IDSP, false);
  KestCSL_PllSetFractionalMode(KEST_PLL_SD, false);
  KestCSL_PllSetFractionalMode(KEST_PLL_AUDIO, true);
  KestCSL_PllSetFractionalMode(KEST_PLL_ENET, true);
  KestCSL_PllSetFractionalMode(KEST_PLL_SENSOR, true);
  KestCSL_PllSetFractionalMode(KEST_PLL_HDMI, true);
  KestCSL_PllSetFractionalMode(KEST_PLL_VOUT_LCD, true);
  // Comes after the mode changes because PLL_GetPllFreq counts the fraction only in fractional
  // mode.
  KestRTSL_PllSetClkRef(ClkRefFreq);
  return 0;
}

// Only the low 16 bits are the divider: a 480 MHz SD PLL with divider 10 gives 48 MHz.
std::uint32_t KestRTSL_PllGetSd48Clk(void) { return SdSourceOver(pKestRCT_Reg->CgSd48.Data & 0xFFFFu); }

std::uint32_t KestRTSL_PllGetSdioClk(void) { return SdSourceOver(pKestRCT_Reg->CgSdio.Data & 0xFFFFu); }
